// The local SearXNG service: probed from the server at its fixed loopback address
// (searxng_status), its container restarted on the user's machine and polled until it answers
// (searxng_restart), and a web search through the system's search (searxng_search).
#pragma once
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "tier2/t2_frame.hpp"

namespace qyx::tier2 {

// Where the service is looked for and how long the probes wait; the tools use the defaults.
struct SearxngProbe {
  std::string url = "http://127.0.0.1:8085/";
  // The status check: three probes, a failed one followed by attempt × step of waiting.
  std::chrono::milliseconds status_timeout{5000};
  std::chrono::milliseconds status_step{800};
  // The poll after a restart: each try waits, then probes.
  std::chrono::milliseconds poll_wait{2000};
  std::chrono::milliseconds poll_timeout{3000};
  int poll_tries = 30;
  // Told of each failed probe of the status check (numbered from 1), before its wait.
  std::function<void(int attempt)> on_failed_probe;
};

// {"attempt", "status", "up"} after an answer, {"error", "up"} after three failed probes;
// nothing when `stop` ended a wait.
std::optional<nlohmann::json> searxng_status(const SearxngProbe& probe, std::stop_token stop);
// {"restart": the client's run answer, "up"}; nothing when stopped.
std::optional<nlohmann::json> searxng_restart(const agent::ToolExecContext& ctx, const SearxngProbe& probe,
                                              std::stop_token stop);

// Not mine for any other name.
tools::ArmReply searxng_tool(const T2Call& call);

}  // namespace qyx::tier2
