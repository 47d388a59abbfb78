// The agent pollers: a supervisor keeps the wanted number of poller threads alive; each
// long-polls the server's hub for one job at a time, runs it through the local job dispatcher
// and posts the answer back, while a heartbeat thread of its own tells the hub that its client
// id is alive, also through a long job.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qyx::client::bridge {

// What the tools list of every poll names (for display on the server only).
inline constexpr const char* kOfferedTools =
    "local_exec,local_tool,local_fs,local_mcp_catalog,local_mcp_call,local_cancel";

struct PollerOptions {
  // Runs one job; empty: dispatch_local_job.
  std::function<nlohmann::json(std::string_view name, const nlohmann::json& args)> run_job;
  // The wanted number of pollers, asked every second; empty: effective_pollers.
  std::function<std::uint64_t()> wanted;
  // Runs as a poller's thread starts, before its loop; what it throws ends that poller, as a
  // failure of the thread would (tests).
  std::function<void(std::size_t index)> on_start;
};

// One index's place in the supervisor. The supervisor starts a poller for an index only while
// no poller of that index is alive, so one client id never runs twice; a poller whose
// generation is no longer the slot's stops at its next check.
struct PollerSlot {
  std::atomic<std::uint64_t> generation{0};
  std::atomic<bool> alive{false};
};

// "<computer name>-<pid>-<index>".
std::string poller_client_id(std::size_t index);
// The base URL without its trailing "/" characters.
std::string trim_base_url(std::string_view base);

// The job of a poll answer: id and name when they are texts (else ""), args as sent (else null).
struct PolledJob {
  std::string id;
  std::string name;
  nlohmann::json args;
};
PolledJob read_polled_job(const nlohmann::json& body);
// {"client","id","result"} in this order.
std::string result_body(std::string_view client, std::string_view job_id, const nlohmann::json& result);

// The poll loop of one poller; returns when its index is no longer below poller_target, its
// slot has another generation, or `stop` is raised. Its heartbeats end with it.
void agent_poll_loop(const std::string& base, std::size_t index, std::stop_token stop, const PollerOptions& options,
                     const PollerSlot* slot = nullptr, std::uint64_t generation = 0);
// Thread body of one poller: the poll loop under the crash guard; marks the slot dead at the end.
void poller_thread(std::string base, std::size_t index, std::stop_token stop, std::shared_ptr<const PollerOptions> options,
                   std::shared_ptr<PollerSlot> slot, std::uint64_t generation);

// Thread body of the supervisor: every second, poller_target = the wanted number; pollers of
// lower indexes that are not alive are started. Runs until `stop` (never, in the client), then
// waits a while for its pollers to end.
void pollers_supervisor(std::string base, std::stop_token stop);
void pollers_supervisor(std::string base, std::stop_token stop, PollerOptions options);

}  // namespace qyx::client::bridge
