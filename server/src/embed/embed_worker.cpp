/*
 * Answers the embedding worker's requests and ends its process once heartbeats stop. The handlers
 * and the watchdog thread share one EmbedWorkerStats: a heartbeat stores the time there and the
 * watchdog compares it with the clock, while embedding updates the counters that the status reply
 * reads. Heartbeat and embedding check the token before they touch any of it.
 */
#include "embed/embed_worker.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "base/diag_log.hpp"
#include "common/core/env.hpp"
#include "common/core/constant_time.hpp"
#include "common/core/strings.hpp"
#include "common/core/time.hpp"
#include "embed/model_runtime.hpp"

namespace qyx::embed {

using nlohmann::json;

bool embed_token_valid(const EmbedWorkerStats& stats, const std::optional<std::string>& header) {
  if (!header) return false;
  for (char c : *header) {
    auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u <= 0x7E))) return false;
  }
  return core::equal_constant_time(*header, stats.token);
}

WorkerReply embed_health_handler(const EmbedWorkerStats&) {
  return {200, json{{"model", embed_worker_status()}, {"ok", true}, {"pid", static_cast<long long>(::getpid())}}};
}

WorkerReply embed_status_handler(const EmbedWorkerStats& s) {
  return {200, json{{"embedding", embed_worker_status()},
                    {"errors", s.errors.load()},
                    {"last_ms", s.last_ms.load()},
                    {"ok", true},
                    {"pid", static_cast<long long>(::getpid())},
                    {"requests", s.requests.load()}}};
}

WorkerReply embed_heartbeat_handler(EmbedWorkerStats& s, const std::optional<std::string>& token) {
  if (!embed_token_valid(s, token)) return {401, json{{"error", "bad token"}}};
  // Embedding requests do not store this time, so a worker that is busy but gets no heartbeats
  // still ends.
  s.last_heartbeat = core::unix_seconds();
  return {200, json{{"ok", true}}};
}

WorkerReply embed_handler(EmbedWorkerStats& s, const std::optional<std::string>& token, std::vector<std::string> texts) {
  if (!embed_token_valid(s, token)) return {401, json{{"error", "bad token"}}};
  if (texts.empty()) return {400, json{{"error", "texts empty"}}};
  if (texts.size() > kEmbedMaxTexts) texts.resize(kEmbedMaxTexts);
  // Counted after the checks, so 401 and 400 replies appear in neither requests nor errors.
  s.requests++;
  auto t0 = std::chrono::steady_clock::now();
  auto r = embed_texts_local(texts);
  if (!r) {
    s.errors++;
    // Tells the server that the model itself is missing, not this one request's embedding.
    const bool missing = process_model_runtime().status().state == "error";
    return {500, json{{"error", r.error()}, {"model_missing", missing}}};
  }
  s.last_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
  json vectors = json::array();
  for (auto& v : *r) {
    json row = json::array();
    // JSON has no NaN or infinity; null in its place keeps the row's length.
    for (float f : v) row.push_back(std::isfinite(f) ? json(static_cast<double>(f)) : json(nullptr));
    vectors.push_back(std::move(row));
  }
  return {200, json{{"ok", true}, {"vectors", std::move(vectors)}}};
}

WatchdogTiming embed_watchdog_timing() {
  const std::int64_t secs = core::env_number("QYX_EMBED_WATCHDOG_SECS", 46, 1, 86400);
  // A limit of 2 gives 2 / 3 = 0, raised to 1 so that the watchdog loop never spins without
  // sleeping.
  return {std::chrono::seconds(std::max<std::int64_t>(secs / 3, 1)), static_cast<std::uint64_t>(secs)};
}

void embed_parent_watchdog(std::shared_ptr<EmbedWorkerStats> stats, WatchdogTiming timing) {
  std::thread([stats = std::move(stats), timing] {
    for (;;) {
      std::this_thread::sleep_for(timing.period);
      std::uint64_t now = core::unix_seconds();
      if (now == 0) continue;
      std::uint64_t last = stats->last_heartbeat.load();
      // A clock set back would make the unsigned difference wrap to a huge idle time; it counts as
      // 0 instead.
      std::uint64_t idle = now > last ? now - last : 0;
      // Idle time is seen only at each wake: with 15 and 46, a last heartbeat at the start passes
      // at 45 s and ends the process at about 60 s.
      if (idle >= timing.limit) {
        base::diag_log("WARN", "embed worker: parent heartbeat lost, exiting");
        ::_exit(0);
      }
    }
  }).detach();
}

}  // namespace qyx::embed
