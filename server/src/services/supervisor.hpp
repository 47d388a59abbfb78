// Threads that watch optional local services, self-heal container services and the code indexes.
// The services thread: each pass probes the five local services (Sourcegraph, zoekt, SearXNG,
// the embedding worker, a git daemon), restarts one that failed twice in a row (attempts more
// than the restart pause apart), refreshes the status snapshot, and between passes drives the
// repository indexing at most once per index period.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "common/rt/stop_group.hpp"
#include "services/service_restart.hpp"
#include "services/service_settings.hpp"
#include "services/sg_index.hpp"
#include "store/chat_store.hpp"

namespace qyx::services {

// The waits of the supervisor; tests shorten them.
struct SupervisorTiming {
  std::optional<std::chrono::milliseconds> interval;  // nothing: the settings' interval
  std::chrono::milliseconds restart_pause{30000};     // between two attempts of one service
  std::chrono::milliseconds index_period{60000};      // between two indexing steps
  std::chrono::milliseconds log_repeat{300000};       // one failure text logged at most once per this
  std::chrono::milliseconds http_limit{3000};         // each HTTP probe
  std::chrono::milliseconds tcp_limit{2000};          // the git daemon probe
  RestartTiming restart;
  IndexTiming index;
  // The embedding worker's probe: up when its status says ready or starting it succeeds.
  // Empty: the real worker.
  std::function<bool()> embed_up;
};

struct ProbeResult {
  bool up = false;
  std::uint64_t latency_ms = 0;
};

// GET `url`; up only for a 2xx head within the limit. Never fails.
ProbeResult probe_http(const std::string& url, std::chrono::milliseconds limit);
// A TCP connection to 127.0.0.1:port within the limit, closed at once.
ProbeResult probe_tcp(std::uint16_t port, std::chrono::milliseconds limit);

// One pass: probes, restarts, the snapshot twice.
void supervise_services_once(const ServicesSettings& settings, const SupervisorTiming& timing,
                             std::stop_token stop = {});

// The loop of the services thread until `stop` is raised; settings loaded once.
void services_loop(std::stop_token stop, const SupervisorTiming& timing = {});

// Whether the services thread should start: QYX_SERVICES reading as 0 says no; any other set
// value says yes; unset asks "docker --version" (cut off after `version_limit`, its group
// killed): yes only for exit 0.
bool services_wanted(std::chrono::milliseconds version_limit = std::chrono::seconds(10));

// Starts the services thread in `group` when wanted; true when it was started.
bool start_services_thread(rt::StopGroup& group, SupervisorTiming timing = {});

}  // namespace qyx::services
