/*
 * Runs passes that probe the services, record each outcome in the shared status table, then try to
 * restart those that keep failing. The three web probes run as blocking tasks, while the embedding
 * worker and the git daemon are checked on the calling thread. Restarts begin only after all
 * probes of the pass are recorded, because they are decided from the recorded failure counts. The
 * loop adds an indexing step between passes and looks at the stop token between its stages.
 */
#include "services/supervisor.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <map>
#include <mutex>

#include "base/diag_log.hpp"
#include "common/core/env.hpp"
#include "common/net/http_client.hpp"
#include "common/rt/blocking_pool.hpp"
#include "common/rt/pause.hpp"
#include "embed/embed_client.hpp"
#include "embed/embed_worker.hpp"
#include "services/docker_runner.hpp"
#include "services/service_status.hpp"

namespace qyx::services {

using namespace std::chrono;
using nlohmann::json;

namespace {

std::uint64_t elapsed_ms(steady_clock::time_point t0) {
  auto d = duration_cast<milliseconds>(steady_clock::now() - t0).count();
  return d < 0 ? 0 : static_cast<std::uint64_t>(d);
}

bool real_embed_up() {
  // A status without "ready" yields null, which does not equal true, so the worker is then started
  // as part of the probe.
  if (embed::embed_worker_status().value("ready", json()) == true) return true;
  return embed::start_embed_worker().has_value();
}

// Failure texts last logged per service, so one that repeats every pass is written once per
// log_repeat.
struct LoggedFailures {
  std::mutex mu;
  std::map<std::string, std::pair<std::string, steady_clock::time_point>> last;
};

LoggedFailures& logged_restart_failures() {
  // Never deleted, so no destructor at process exit can pull the map from under a thread still
  // logging.
  static auto* m = new LoggedFailures();
  return *m;
}

void log_restart_failure(const std::string& id, const std::string& message, milliseconds repeat) {
  auto& l = logged_restart_failures();
  const auto now = steady_clock::now();
  std::lock_guard lk(l.mu);
  auto it = l.last.find(id);
  // The window runs from the last written line, not the last failure. With a repeat of 300 s, the
  // same text at 299 s is dropped and at 301 s written; a different text is written at once and
  // replaces the remembered one.
  if (it != l.last.end() && it->second.first == message && now - it->second.second <= repeat) return;
  base::diag_log("WARN", "services: " + id + ": " + message);
  l.last[id] = {message, now};
}

void consider_restart(const std::string& id, const ServicesSettings& settings, const SupervisorTiming& t,
                      std::stop_token stop) {
  auto entry = service_status(id);
  if (!entry || entry->failures < 2) return;
  bool allowed = false;
  const auto now = steady_clock::now();
  update_service_status(id, [&](ServiceStatus& e) {
    // Check and stamp share one update. The stamp is set before the attempt, so failed attempts
    // also wait and the pause counts from the start: after an attempt lasting 40 s, a pause of 30
    // s has already passed.
    allowed = !e.last_restart || now - *e.last_restart > t.restart_pause;
    if (allowed) {
      e.action = "restarting";
      e.last_restart = now;
    }
  });
  if (!allowed) return;
  auto r = restart_service(id, settings, t.restart, stop);
  if (r) {
    update_service_status(id, [&](ServiceStatus& e) {
      e.action = *r;
      ++e.restarts;
      // Cleared only on success; a failed attempt leaves the count standing.
      e.failures = 0;
    });
    base::diag_log("INFO", "services: " + id + " restarted");
    return;
  }
  update_service_status(id, [&](ServiceStatus& e) {
    e.error = r.error();
    e.action = "restart failed";
  });
  log_restart_failure(id, r.error(), t.log_repeat);
}

}  // namespace

ProbeResult probe_http(const std::string& url, milliseconds limit) {
  const auto t0 = steady_clock::now();
  net::ClientOptions opts;
  // One second above the head limit, so the head limit is the one that decides: 3000 ms gives a
  // total of 4000 ms.
  opts.timeouts.total = limit + milliseconds(1000);
  net::HttpClient client(opts);
  net::HttpRequest req;
  req.url = url;
  req.timeouts.head = limit;
  // The body is not wanted: the head decides.
  auto r = client.send_streamed(req, [](const net::HttpResponse&) { return false; }, [](std::string_view) { return false; });
  return {r && r->success(), elapsed_ms(t0)};
}

ProbeResult probe_tcp(std::uint16_t port, milliseconds limit) {
  const auto t0 = steady_clock::now();
  // Non-blocking, so that poll bounds the wait instead of the system's own connect timeout.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return {false, elapsed_ms(t0)};
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (!up && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) == 1) {
      // A refused connection also wakes poll, so only a zero SO_ERROR proves that the connection
      // was made.
      int err = 0;
      socklen_t len = sizeof err;
      up = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return {up, elapsed_ms(t0)};
}

void supervise_services_once(const ServicesSettings& settings, const SupervisorTiming& t, std::stop_token stop) {
  const std::array<std::pair<const char*, std::string>, 3> web = {{
      {"sourcegraph", without_trailing_slashes(settings.sg_url) + "/healthz"},
      {"zoekt", without_trailing_slashes(settings.zoekt_url) + "/"},
      {"searxng", without_trailing_slashes(settings.searx_url) + "/"},
  }};
  std::vector<rt::BlockingTask<ProbeResult>> probes;
  // Captures copies, so a task does not depend on this function's locals.
  for (const auto& [id, url] : web)
    probes.push_back(rt::spawn_blocking([url, limit = t.http_limit](std::stop_token) { return probe_http(url, limit); }));
  for (std::size_t i = 0; i < web.size(); ++i) {
    std::optional<ProbeResult> r;
    probes[i].wait(r);
    // A task that left no result counts as down with latency 0.
    const ProbeResult p = r.value_or(ProbeResult{});
    record_service_status(web[i].first, p.up, p.latency_ms);
  }
  const bool embed = t.embed_up ? t.embed_up() : real_embed_up();
  record_service_status("embed", embed, 0);
  const ProbeResult git = probe_tcp(settings.git_daemon_port, t.tcp_limit);
  record_service_status("git-daemon", git.up, git.latency_ms);
  // Publishes the probe results before restarts, which may take long; the second call adds their
  // outcome.
  services_status_table(settings);
  for (std::string_view id : kServiceIds) {
    if (stop.stop_requested()) return;
    consider_restart(std::string(id), settings, t, stop);
  }
  services_status_table(settings);
}

void services_loop(std::stop_token stop, const SupervisorTiming& t) {
  const ServicesSettings settings = load_services_settings();
  // Starting from now delays the first indexing step by a full period.
  auto last_index = steady_clock::now();
  const milliseconds pause = t.interval.value_or(seconds(settings.interval));
  while (!stop.stop_requested()) {
    supervise_services_once(settings, t, stop);
    if (stop.stop_requested()) return;
    if (!u8_switch_off("QYX_SG_AUTO_INDEX") && steady_clock::now() - last_index > t.index_period) {
      // Stamped before the step, so the period runs from start to start.
      last_index = steady_clock::now();
      update_sg_index_state(settings, t.index, stop);
    }
    if (!rt::pause_for(pause, stop)) return;
  }
}

bool services_wanted(milliseconds version_limit) {
  if (auto v = core::env_get("QYX_SERVICES")) return !u8_switch_off("QYX_SERVICES");
  return docker_version_ok(version_limit);
}

bool start_services_thread(rt::StopGroup& group, SupervisorTiming timing) {
  if (!services_wanted()) return false;
  // The closure owns the timing, which keeps the loop's reference valid for the thread's life.
  auto started = group.spawn([timing = std::move(timing)](std::stop_token stop) { services_loop(stop, timing); });
  if (!started) base::diag_log("WARN", "services: " + started.error());
  return started.has_value();
}

}  // namespace qyx::services
