#include "bridge/agent_pollers.hpp"

#include <unistd.h>

#include <chrono>
#include <exception>
#include <map>
#include <thread>

#include "app/client_settings.hpp"
#include "app/crash_log.hpp"
#include "app/server_access.hpp"
#include "bridge/local_jobs.hpp"
#include "common/core/json_read.hpp"
#include "common/net/http_client.hpp"
#include "common/net/http_server.hpp"
#include "common/platform/host.hpp"
#include "common/rt/detached_thread.hpp"
#include "common/rt/pause.hpp"
#include "mcp/child_registry.hpp"

namespace qyx::client::bridge {

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kPollLimit = 40s;
constexpr auto kHeartbeatLimit = 3s;
constexpr auto kResultLimit = 30s;
constexpr auto kErrorPause = 2s;
constexpr auto kHeartbeatPause = 2s;
constexpr auto kSupervisorPass = 1s;
constexpr auto kWatchPause = 1s;
// A server that wants a token this client lacks answers every request alike: ask seldom.
constexpr auto kRefusedPause = 30s;

// The hub sees these requests as the client sends them: no user agent, no headers but the
// client's id and token.
net::HttpClient hub_client() {
  net::ClientOptions o;
  o.user_agent.clear();
  o.follow_redirects = false;
  return net::HttpClient(o);
}

net::HttpRequest hub_request(std::string method, std::string url, std::chrono::milliseconds limit,
                             std::stop_token stop) {
  net::HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.timeouts.total = limit;
  r.stop = std::move(stop);
  app::add_server_headers(r);
  return r;
}

// The pause after an answer that is no job: long after a refusal of the token, else short.
std::chrono::seconds pause_after(const std::expected<net::HttpResponse, net::HttpError>& answer) {
  return answer && app::note_server_answer(answer->status) ? kRefusedPause : kErrorPause;
}

// Every 2 s after the previous request ended, until the poller's loop ends.
void heartbeat_loop(const std::string& url, std::stop_token stop) {
  const auto http = hub_client();
  while (!stop.stop_requested()) {
    auto answer = http.send(hub_request("GET", url, kHeartbeatLimit, stop));
    const bool refused = answer && app::note_server_answer(answer->status);
    if (!rt::pause_for(refused ? kRefusedPause : kHeartbeatPause, stop)) return;
  }
}

// While a job runs: asks the hub (a long heartbeat naming the job) whether it gave the job up,
// and ends the job's processes when it did. An answer that comes back at once (a server that
// does not watch jobs, a client it forgot) is asked again a second later.
void watch_job_cancel(const std::string& url, const std::string& job_id, std::stop_token stop) {
  const auto http = hub_client();
  while (!stop.stop_requested()) {
    const auto asked = std::chrono::steady_clock::now();
    auto answer = http.send(hub_request("GET", url, kPollLimit, stop));
    if (stop.stop_requested()) return;
    if (answer && answer->success()) {
      auto body = core::parse_json(answer->body);
      if (body && body->is_object())
        if (auto it = body->find("cancelled"); it != body->end() && *it == true) {
          mcp::kill_job_children(job_id);
          return;
        }
    }
    if (std::chrono::steady_clock::now() - asked < kWatchPause && !rt::pause_for(kWatchPause, stop)) return;
  }
}

json run_job_caught(const PollerOptions& options, const PolledJob& job) {
  std::string failure;
  try {
    return options.run_job ? options.run_job(job.name, job.args) : dispatch_local_job(job.name, job.args);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  // The arguments stay out of the entry: they may carry keys.
  app::write_crash_log("local job " + job.name + " failed: " + failure);
  return {{"error", "local job failed: " + failure}};
}

}  // namespace

std::string poller_client_id(std::size_t index) {
  return platform::host_name() + "-" + std::to_string(::getpid()) + "-" + std::to_string(index);
}

std::string trim_base_url(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base);
}

PolledJob read_polled_job(const json& body) {
  PolledJob job;
  if (!body.is_object()) return job;
  if (auto it = body.find("id"); it != body.end() && it->is_string()) job.id = it->get<std::string>();
  if (auto it = body.find("name"); it != body.end() && it->is_string()) job.name = it->get<std::string>();
  if (auto it = body.find("args"); it != body.end()) job.args = *it;
  return job;
}

std::string result_body(std::string_view client, std::string_view job_id, const json& result) {
  const auto text = [](const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); };
  return "{\"client\":" + text(json(client)) + ",\"id\":" + text(json(job_id)) + ",\"result\":" + text(result) + "}";
}

void agent_poll_loop(const std::string& base_url, std::size_t index, std::stop_token stop, const PollerOptions& options,
                     const PollerSlot* slot, std::uint64_t generation) {
  const auto http = hub_client();
  const std::string id = poller_client_id(index);
  const std::string base = trim_base_url(base_url);
  const std::string poll_url = base + "/api/agent/poll?client=" + id + "&tools=" + kOfferedTools;
  const std::string result_url = base + "/api/agent/result";

  std::jthread heartbeats([url = base + "/api/agent/heartbeat?client=" + id](std::stop_token st) { heartbeat_loop(url, st); });
  std::stop_callback end_heartbeats(stop, [&] { heartbeats.request_stop(); });

  while (!stop.stop_requested()) {
    if (index >= app::poller_target.load(std::memory_order_relaxed)) return;
    if (slot && slot->generation.load() != generation) return;
    auto answer = http.send(hub_request("GET", poll_url, kPollLimit, stop));
    if (!answer || !answer->success()) {
      if (!rt::pause_for(pause_after(answer), stop)) return;
      continue;
    }
    app::note_server_answer(answer->status);
    auto body = core::parse_json(answer->body);
    if (!body) continue;  // the empty 204 of a poll that found no job
    const PolledJob job = read_polled_job(*body);
    json result;
    {
      const mcp::JobScope scope(job.id);
      std::jthread watch([url = base + "/api/agent/heartbeat?client=" + id + "&job=" + net::percent_encode(job.id),
                          job_id = job.id](std::stop_token st) { watch_job_cancel(url, job_id, st); });
      std::stop_callback end_watch(stop, [&] { watch.request_stop(); });
      result = run_job_caught(options, job);
    }
    auto post = hub_request("POST", result_url, kResultLimit, stop);
    post.headers.set("Content-Type", "application/json");
    post.body = result_body(id, job.id, result);
    // Not repeated: the hub's waiting side has its own time limit.
    if (auto sent = http.send(post)) app::note_server_answer(sent->status);
  }
}

void poller_thread(std::string base, std::size_t index, std::stop_token stop, std::shared_ptr<const PollerOptions> options,
                   std::shared_ptr<PollerSlot> slot, std::uint64_t generation) {
  struct MarkDead {
    PollerSlot& s;
    ~MarkDead() { s.alive.store(false); }
  } mark{*slot};
  app::run_guarded("agent poller " + std::to_string(index),
                   [&] {
                     if (options->on_start) options->on_start(index);
                     agent_poll_loop(base, index, stop, *options, slot.get(), generation);
                   });
}

void pollers_supervisor(std::string base, std::stop_token stop) { pollers_supervisor(std::move(base), stop, {}); }

void pollers_supervisor(std::string base, std::stop_token stop, PollerOptions options_in) {
  const auto options = std::make_shared<const PollerOptions>(std::move(options_in));
  std::map<std::size_t, std::shared_ptr<PollerSlot>> slots;
  while (!stop.stop_requested()) {
    const std::uint64_t n = options->wanted ? options->wanted() : app::effective_pollers();
    app::poller_target.store(n, std::memory_order_relaxed);
    // Pollers above the count stop by themselves at their next check.
    for (std::size_t i = 0; i < n; ++i) {
      auto& slot = slots[i];
      if (!slot) slot = std::make_shared<PollerSlot>();
      // One still alive (also one dropped a moment ago that has not reached its check yet) is
      // kept: a second poller with its id would share its client in the hub.
      if (slot->alive.load()) continue;
      const std::uint64_t generation = slot->generation.fetch_add(1) + 1;
      slot->alive.store(true);
      auto begun = rt::start_detached_thread(
          [base, i, stop, options, slot, generation] { poller_thread(base, i, stop, options, slot, generation); });
      if (!begun) {
        // Tried again at the next pass.
        slot->alive.store(false);
      }
    }
    rt::pause_for(kSupervisorPass, stop);
  }
  // Asked to stop (tests): the pollers' requests end at once; a running job is waited for.
  const auto end = std::chrono::steady_clock::now() + 60s;
  for (const auto& [i, slot] : slots)
    while (slot->alive.load() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
}

}  // namespace qyx::client::bridge
