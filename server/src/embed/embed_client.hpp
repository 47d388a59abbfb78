// The server's side of the embedding worker: texts in, one vector per text out, the worker
// started on demand, kept alive with heartbeats and restarted once after a failed call.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/net/http_client.hpp"
#include "common/proc/process.hpp"

namespace qyx::embed {

// The running worker as the server knows it.
struct EmbedWorkerInfo {
  std::string token;
  std::chrono::steady_clock::time_point started_at;
  std::uint32_t pid = 0;
  std::uint16_t port = 0;
  // Started to replace a worker that answered a server fault: the same answer from it soon
  // after is the fault's, not the process's, and starts no further worker.
  bool replaces_faulty = false;
};

// One per process. The info slot names the worker the server talks to; the process slot owns
// the process (dropping it kills and reaps it). The two locks are never held together nor
// across a wait; the start lock is held for a whole start.
struct EmbedWorkerState {
  std::mutex info_mu;
  std::optional<EmbedWorkerInfo> info;
  std::mutex process_mu;
  std::unique_ptr<proc::Child> process;
  // Set by end_embed_worker under process_mu: a start still under way then ends its child
  // rather than leaving it behind the server.
  bool closed = false;
  // Set under info_mu when a worker is forgotten for a server fault; the next start takes it.
  bool fault_replacement_due = false;
  std::mutex start_mu;
  std::once_flag heartbeat_latch;
  std::stop_source heartbeat_stop;
  // Milliseconds between heartbeats, read before each pause. Tests shorten it.
  std::atomic<std::int64_t> heartbeat_period_ms{5000};
  // The worker's program; empty takes the running executable. Tests give the real server.
  std::filesystem::path program;
};

EmbedWorkerState& embed_worker_state();

inline constexpr std::size_t kEmbedRequestTexts = 2048;
// Under the worker's 2 MiB body limit with room for the request's own framing.
inline constexpr std::size_t kEmbedRequestBytes = 1536 * 1024;

// Off when QYX_EMBED_WORKER is exactly "0" or "false" in any letter case.
bool embed_worker_enabled();
// QYX_EMBED_TOKEN when set and not empty, else a fresh 32-hex token.
std::string embed_token();
// A port that was free a moment ago on 127.0.0.1, or 0.
std::uint16_t free_loopback_port();
std::optional<EmbedWorkerInfo> embed_worker_info();
bool probe_embed_health(const net::HttpClient& client, std::uint16_t port);
// The running worker when it is healthy, otherwise a freshly started one.
std::expected<EmbedWorkerInfo, std::string> start_embed_worker();
// Forgets and ends the current worker and starts a new one; true when it answered.
bool restart_embed_worker();
// Starts the heartbeat task once per process; it ends with end_embed_worker.
void spawn_embed_heartbeat();
// When serving ends: the heartbeat stops and the worker process is killed and reaped; no worker
// starts after it.
void end_embed_worker();

// One vector per text, in the order of the texts, or an error text when the worker cannot be
// started or reached or answers with an error.
// Goes through the model gate: a model known to be unavailable answers its reason at once, a
// load under way is waited for, and the first call after a failed load's pause attempts again.
std::expected<std::vector<std::vector<float>>, std::string> embed_via_worker(const std::vector<std::string>& texts);

// The same for callers that never wait on the model (a turn's recall): unless the model is
// loaded, the reason at once, with a load attempt started in the background when one is due.
std::expected<std::vector<std::vector<float>>, std::string> embed_if_loaded(const std::vector<std::string>& texts);

// The restart route and the page's button: the failures are forgotten, the worker is restarted
// and a load is attempted at once in the background. True when the worker answered.
bool restart_embedding_model();

}  // namespace qyx::embed
