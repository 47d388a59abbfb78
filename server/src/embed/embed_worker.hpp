// The embedding worker: qyx-server started again as a loopback HTTP child that turns texts into
// vectors. Its state, its four handlers and the watchdog that ends it when the parent is gone.
#pragma once
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qyx::embed {

struct EmbedWorkerStats {
  std::string token;
  std::atomic<std::uint64_t> requests{0};
  std::atomic<std::uint64_t> errors{0};
  std::atomic<std::uint64_t> last_ms{0};
  std::atomic<std::uint64_t> last_heartbeat{0};  // whole seconds since 1970
};

struct WorkerReply {
  int status;
  nlohmann::json body;
};

// The embedding status: inside the worker (and with the worker off) the in-process model's
// document; on the server the same with the worker object (defined beside the supervisor).
nlohmann::json embed_worker_status();

bool embed_token_valid(const EmbedWorkerStats& stats, const std::optional<std::string>& header);

WorkerReply embed_health_handler(const EmbedWorkerStats& stats);
WorkerReply embed_status_handler(const EmbedWorkerStats& stats);
WorkerReply embed_heartbeat_handler(EmbedWorkerStats& stats, const std::optional<std::string>& token);
WorkerReply embed_handler(EmbedWorkerStats& stats, const std::optional<std::string>& token,
                          std::vector<std::string> texts);

// How long the worker waits for a heartbeat: `limit` seconds without one end it, checked every
// `period`. QYX_EMBED_WATCHDOG_SECS (whole seconds, 1 to 86400, default 46) sets the limit; the
// period is a third of it (15 s for 46).
struct WatchdogTiming {
  std::chrono::seconds period{15};
  std::uint64_t limit = 46;
};
WatchdogTiming embed_watchdog_timing();

// Every period: `limit` seconds or more without a heartbeat log a WARN line and end the process
// (code 0).
void embed_parent_watchdog(std::shared_ptr<EmbedWorkerStats> stats, WatchdogTiming timing);

// Worker mode: parses --port and QYX_EMBED_TOKEN, serves 127.0.0.1:<port> until the process ends.
std::expected<void, std::string> run_embed_worker(const std::vector<std::string>& args);

inline constexpr std::size_t kEmbedMaxTexts = 2048;
inline constexpr std::size_t kEmbedBodyLimit = 2 * 1024 * 1024;

}  // namespace qyx::embed
