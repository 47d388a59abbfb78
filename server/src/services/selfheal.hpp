// The self-heal loop: one background thread that keeps the embedding worker running, probes the
// health endpoints of the LLM router and the portal, and when one does not answer makes sure the
// Docker engine runs and starts that service's containers. What it finds and does goes into the
// self-heal status document (services/selfheal_status.hpp) and the server log.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace qyx::rt {
class StopGroup;
}

namespace qyx::services {

// The waits and limits of the loop; tests shorten them.
struct SelfhealTiming {
  std::optional<std::chrono::milliseconds> interval;            // empty: selfheal_interval_secs()
  std::chrono::milliseconds version_limit{10000};               // "docker --version" at start
  std::chrono::milliseconds probe_limit{3000};                  // one health probe
  std::chrono::milliseconds query_limit{5000};                  // "docker info", "docker ps"
  std::chrono::milliseconds desktop_limit{90000};               // "docker desktop start"
  std::chrono::milliseconds engine_pause{2000};                 // before each engine test
  int engine_tests = 45;                                        // after the Docker Desktop start
  std::chrono::milliseconds start_limit{45000};                 // one container start
  std::chrono::milliseconds settle_pause{3000};                 // before the second probe
  // Keeps the embedding worker running (its outcome is not used); empty: the real worker.
  std::function<void()> keep_embed_worker;
};

// The interval rule on a raw value (nullptr: unset): trimmed, unsigned decimal with at most one
// leading "+", 15 when unreadable, clamped to 5..300.
std::uint64_t selfheal_interval_from(const char* value);
// QYX_SELF_HEAL_INTERVAL_SECS through that rule.
std::uint64_t selfheal_interval_secs();

// QYX_ROUTER_CONTAINER as set (not trimmed), else "qyx-router".
std::string router_container_name();
// QYX_PORTAL_CONTAINERS split at commas, each trimmed, empty names dropped; unset:
// "qyx-portal-local", "qyx-portal-db".
std::vector<std::string> portal_container_names();

// The status of container `name` from the lines of "docker ps -a --format {{.Names}} {{.Status}}"
// (name, one blank, status); the empty text when it is not listed.
std::string status_of_named_container(std::string_view names_and_statuses, std::string_view name);

// One pass: publishes its start, keeps the embedding worker, probes, and when needed starts
// Docker and the containers and probes again, then publishes what it found. A raised `stop` ends
// it between steps without its final publication, and ends any docker command it runs.
void selfheal_pass(const SelfhealTiming& timing = {}, std::stop_token stop = {});

// Passes with the interval between the end of one and the start of the next, until `stop`.
void selfheal_loop(std::stop_token stop, std::chrono::milliseconds interval, const SelfhealTiming& timing = {});

// At start-up: QYX_SELF_HEAL off publishes "enabled" false; with QYX_SELF_HEAL_DOCKER unset, a
// "docker --version" that cannot run, fails or passes its limit publishes "enabled" false with
// the error "Docker не установлен; self-heal отключён". Otherwise the loop starts on a thread of
// `group`, whose stop ends it. True when the thread was started.
bool start_selfheal_thread(rt::StopGroup& group, SelfhealTiming timing = {});

}  // namespace qyx::services
