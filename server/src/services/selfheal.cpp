/*
 * Periodically probes the router and the portal over HTTP and, when either is down, brings the
 * Docker engine up, starts the containers concerned and probes again. The loop runs one pass after
 * another on a thread of the caller's stop group. Each pass merges its findings into the shared
 * self-heal status as it goes, so a reader sees the step under way and not just the end result.
 * The stop token is passed into the waits and docker commands, and a raised stop makes the pass
 * return without reporting the cut-short step as a failure.
 */
#include "services/selfheal.hpp"

#include <algorithm>
#include <utility>

#include "base/diag_log.hpp"
#include "base/version.hpp"
#include "common/core/env.hpp"
#include "common/core/strings.hpp"
#include "common/core/time.hpp"
#include "common/rt/blocking_pool.hpp"
#include "common/rt/channel.hpp"
#include "common/rt/pause.hpp"
#include "common/rt/stop_group.hpp"
#include "embed/embed_client.hpp"
#include "llm/router_url.hpp"
#include "services/docker_runner.hpp"
#include "services/selfheal_status.hpp"
#include "services/supervisor.hpp"

namespace qyx::services {

using namespace std::chrono;
using nlohmann::json;

namespace {

constexpr const char* kNoDocker = "Docker не установлен; self-heal отключён";

std::expected<DockerOutcome, std::string> run_docker(const std::vector<std::string>& args, milliseconds limit,
                                                     std::stop_token stop) {
  return restart_service_process(args, limit, {}, std::move(stop));
}

// "docker info" has to reach the engine for the server version, whereas "docker --version"
// succeeds with the client alone.
bool docker_daemon_ready(const SelfhealTiming& t, std::stop_token stop) {
  auto r = run_docker({"info", "--format", "{{.ServerVersion}}"}, t.query_limit, std::move(stop));
  return r && r->code == 0;
}

// The pieces of `text` between the separators, each trimmed, empty ones dropped.
std::vector<std::string> trimmed_parts(std::string_view text, char sep) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  // Splitting "a, ,b" at the comma gives "a" and "b": the blank middle piece is trimmed to nothing
  // and dropped.
  while (at < text.size()) {
    auto end = text.find(sep, at);
    if (end == std::string_view::npos) end = text.size();
    auto part = core::trim(text.substr(at, end - at));
    if (!part.empty()) parts.emplace_back(part);
    at = end + 1;
  }
  return parts;
}

// The health URL from its setting, used as set; else the base URL with "/healthz".
std::string health_url(const char* setting, const std::function<std::string()>& base) {
  if (auto v = core::env_get(setting)) return *v;
  return base() + "/healthz";
}

struct Health {
  bool router = false;
  bool portal = false;
};

// Both probes at once; nothing when `stop` was raised meanwhile.
std::optional<Health> probe_both(const std::string& router, const std::string& portal, milliseconds limit,
                                 std::stop_token stop) {
  auto probe = [limit](std::string url) {
    // The task owns its copy of the URL and ignores its own stop token; the probe is bounded by
    // `limit` instead.
    return rt::spawn_blocking([url = std::move(url), limit](std::stop_token) { return probe_http(url, limit).up; });
  };
  // Both tasks are started before either is waited for, so two dead services cost about one limit
  // rather than two.
  auto r = probe(router);
  auto p = probe(portal);
  std::optional<bool> r_up, p_up;
  r.wait(r_up, stop);
  p.wait(p_up, stop);
  if (stop.stop_requested()) return std::nullopt;
  // A probe that ended without a result counts as down.
  return Health{r_up.value_or(false), p_up.value_or(false)};
}

// The named container's status. Docker's name filter also matches names that merely contain
// the name, so when the status query lists more than one container the names are asked for.
std::optional<std::string> container_status(const std::string& name, const SelfhealTiming& t, std::stop_token stop) {
  auto q = run_docker({"ps", "-a", "--filter", "name=" + name, "--format", "{{.Status}}"}, t.query_limit, stop);
  // Nothing means docker could not be asked; an empty string means it answered but listed no
  // container. The caller gives up on the first and still tries a start on the second.
  if (!q || q->code != 0) return std::nullopt;
  auto lines = trimmed_parts(q->out, '\n');
  if (lines.size() <= 1) return lines.empty() ? std::string() : lines.front();
  auto named = run_docker({"ps", "-a", "--filter", "name=" + name, "--format", "{{.Names}} {{.Status}}"},
                          t.query_limit, stop);
  if (!named || named->code != 0) return std::nullopt;
  return status_of_named_container(named->out, name);
}

// One container's task: true when it runs already or was started.
bool ensure_container_running(const std::string& name, const SelfhealTiming& t, std::stop_token stop) {
  auto status = container_status(name, t, stop);
  if (!status) return false;
  // Docker words a running container's status as "Up 3 hours" and a stopped one's as "Exited (0) 2
  // days ago", so the prefix decides.
  if (status->starts_with("Up")) return true;
  // Written before the start command, which may take up to start_limit, so the status names the
  // container being worked on.
  merge_selfheal_status(json{{"last_action", "start " + name}});
  auto r = run_docker({"start", name}, t.start_limit, stop);
  return r && r->code == 0;
}

// Starts every container at once; the actions in the order the tasks finish. Nothing when `stop`
// was raised meanwhile (the tasks' docker commands are then ended).
std::optional<std::vector<std::string>> start_containers(const std::vector<std::string>& names, const SelfhealTiming& t,
                                                         std::stop_token stop) {
  std::vector<std::string> actions;
  if (names.empty()) return actions;
  // There is room for one answer per task, and each task sends at most one.
  auto [tx, rx] = rt::channel<std::pair<std::string, bool>>(names.size());
  std::vector<rt::BlockingTask<bool>> tasks;
  for (const auto& name : names)
    tasks.push_back(rt::spawn_blocking([name, t, tx = tx](std::stop_token st) mutable {
      const bool ok = ensure_container_running(name, t, st);
      tx.send({name, ok});
      return ok;
    }));
  tx.reset();  // the tasks hold the only senders: a task lost without an answer closes the channel
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto r = rx.recv(stop);
    // Reached when the channel closes early or `stop` is raised; the test after the loop tells the
    // two apart, and a closed channel still returns the answers received so far.
    if (!r) break;
    // "start " also covers a container that was found running already, since its task answers true
    // as well.
    actions.push_back((r->second ? "start " : "failed ") + r->first);
  }
  if (stop.stop_requested()) return std::nullopt;
  return actions;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

}  // namespace

// Unset or unparsable text gives 15 seconds; a number is kept within 5 to 300, so "0" becomes 5
// and "1000" becomes 300.
std::uint64_t selfheal_interval_from(const char* value) {
  if (!value) return 15;
  auto n = core::parse_unsigned(core::trim(value), UINT64_MAX);
  if (!n) return 15;
  return std::clamp<std::uint64_t>(*n, 5, 300);
}

std::uint64_t selfheal_interval_secs() {
  auto v = core::env_get("QYX_SELF_HEAL_INTERVAL_SECS");
  return selfheal_interval_from(v ? v->c_str() : nullptr);
}

std::string router_container_name() { return core::env_get("QYX_ROUTER_CONTAINER").value_or("qyx-router"); }

std::vector<std::string> portal_container_names() {
  // The default applies only when the variable is unset; a value of nothing but commas and blanks
  // gives an empty list, and then no portal container is started.
  return trimmed_parts(core::env_get("QYX_PORTAL_CONTAINERS").value_or("qyx-portal-local,qyx-portal-db"), ',');
}

// Compares the whole first word, not a prefix. Looking for "db" in "db-old Up 2 hours" and "db
// Exited (0)" skips the first line and returns "Exited (0)". A name without a status and a name
// not found both give an empty string.
std::string status_of_named_container(std::string_view names_and_statuses, std::string_view name) {
  for (const auto& line : trimmed_parts(names_and_statuses, '\n')) {
    auto blank = line.find(' ');
    if (std::string_view(line).substr(0, blank) != name) continue;
    return blank == std::string::npos ? std::string() : std::string(core::trim(std::string_view(line).substr(blank)));
  }
  return {};
}

void selfheal_pass(const SelfhealTiming& t, std::stop_token stop) {
  const bool enabled = selfheal_enabled();
  // Written even when self-heal is off, so last_check shows that the loop is alive; the switch is
  // asked again on every pass.
  merge_selfheal_status(json{{"enabled", enabled}, {"last_check", core::now_rfc3339()}});
  if (!enabled || stop.stop_requested()) return;

  // Handled ahead of the Docker steps, whose early returns would otherwise skip the embed worker
  // whenever the engine is unavailable.
  if (embed::embed_worker_enabled()) {
    if (t.keep_embed_worker)
      t.keep_embed_worker();
    else
      (void)embed::start_embed_worker();
  }
  if (stop.stop_requested()) return;

  const std::string router_url = health_url("QYX_SELF_HEAL_ROUTER_URL", llm::resolve_router_url);
  const std::string portal_url = health_url("QYX_SELF_HEAL_PORTAL_URL", base::vendor_base_url);
  auto health = probe_both(router_url, portal_url, t.probe_limit, stop);
  if (!health) return;
  // With both services up Docker is not asked at all, so the checks then carry no "docker" entry.
  json checks = {{"portal", health->portal}, {"router", health->router}};
  std::vector<std::string> actions;

  if (!health->router || !health->portal) {
    if (!docker_daemon_ready(t, stop)) {
      // A raised stop also makes the readiness test answer false, so it is ruled out before Docker
      // Desktop is started.
      if (stop.stop_requested()) return;
      merge_selfheal_status(json{{"error", ""}, {"last_action", "start Docker Desktop"}});
      // On an engine-only install this fails at once; only the readiness tests below decide.
      (void)run_docker({"desktop", "start"}, t.desktop_limit, stop);
      bool up = false;
      // The pause comes before each test to give the engine time to come up; the loop ends at the
      // first success or after engine_tests tries.
      for (int i = 0; i < t.engine_tests && !up; ++i) {
        if (!rt::pause_for(t.engine_pause, stop)) return;
        up = docker_daemon_ready(t, stop);
      }
      if (stop.stop_requested()) return;
      if (!up) {
        merge_selfheal_status(json{{"error", "Docker Desktop не поднялся"}});
        // The pass ends here without touching containers, and the checks keep the probe results
        // from its beginning.
        checks["docker"] = false;
        merge_selfheal_status(json{{"checks", checks}, {"error", "Docker Desktop недоступен"}});
        return;
      }
      base::diag_log("INFO", "selfheal: Docker Desktop готов");
    }
    checks["docker"] = true;

    std::vector<std::string> names;
    // Only the side that failed its probe is started, and each side has its own switch. If both
    // switches are off the list is empty, and the pass goes on to the second probe without any
    // action.
    if (core::env_flag_default_on("QYX_SELF_HEAL_ROUTER") && !health->router) names.push_back(router_container_name());
    if (core::env_flag_default_on("QYX_SELF_HEAL_PORTAL") && !health->portal)
      for (auto& n : portal_container_names()) names.push_back(std::move(n));
    auto started = start_containers(names, t, stop);
    if (!started) return;
    actions = std::move(*started);

    // Freshly started containers need a moment before they answer; probing at once would report
    // them as down.
    if (!rt::pause_for(t.settle_pause, stop)) return;
    auto again = probe_both(router_url, portal_url, t.probe_limit, stop);
    if (!again) return;
    checks["portal"] = again->portal;
    checks["router"] = again->router;
  }

  const std::string action = joined(actions);
  // The empty error clears one left by an earlier pass, and an empty action likewise replaces the
  // last "start ..." text once nothing needed doing.
  merge_selfheal_status(json{{"checks", checks}, {"error", ""}, {"last_action", action}});
  if (!actions.empty()) base::diag_log("INFO", "selfheal: " + action);
}

void selfheal_loop(std::stop_token stop, milliseconds interval, const SelfhealTiming& t) {
  while (!stop.stop_requested()) {
    selfheal_pass(t, stop);
    // The interval runs from the end of one pass to the start of the next, so a slow pass never
    // overlaps another in this loop.
    if (!rt::pause_for(interval, stop)) return;
  }
}

bool start_selfheal_thread(rt::StopGroup& group, SelfhealTiming timing) {
  if (!selfheal_enabled()) {
    merge_selfheal_status(json{{"enabled", false}});
    return false;
  }
  // Any value of QYX_SELF_HEAL_DOCKER skips the version test; without it, a failed "docker
  // --version" leaves the thread unstarted and the reason in the status.
  if (!core::env_get("QYX_SELF_HEAL_DOCKER") && !docker_version_ok(timing.version_limit)) {
    merge_selfheal_status(json{{"enabled", false}, {"error", kNoDocker}});
    return false;
  }
  // Worked out before `timing` is moved into the thread's function, and fixed from then on: a
  // later change of the variable does not reach the running loop.
  const milliseconds interval = timing.interval.value_or(seconds(selfheal_interval_secs()));
  auto started = group.spawn(
      [timing = std::move(timing), interval](std::stop_token stop) { selfheal_loop(stop, interval, timing); });
  if (!started) base::diag_log("WARN", "selfheal: " + started.error());
  return started.has_value();
}

}  // namespace qyx::services
