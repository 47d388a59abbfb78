// Runs the client harness (client/tests/harness) for one command: JSON in, JSON out.
#pragma once
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/proc/process.hpp"
#include "tests/fixtures/build_paths.hpp"

namespace qyx::client::testing {

struct HarnessRun {
  std::optional<int> exit;  // nothing: still running at the time limit
  nlohmann::json answer;    // the parsed answer; discarded when there is none
  std::string out, err;
};

// The harness started with this process's environment changed by `env` (an entry whose value
// is nullopt is removed).
inline std::unique_ptr<proc::Child> start_harness(const std::string& command, const nlohmann::json& input,
                                                  const std::map<std::string, std::optional<std::string>>& env = {}) {
  auto vars = proc::current_environment();
  for (const auto& [k, v] : env) {
    if (v) vars[k] = *v;
    else vars.erase(k);
  }
  auto c = proc::Child::spawn({.argv = {qyx::testing::client_harness_bin(), command, input.dump()}, .env = vars});
  return c ? std::move(*c) : nullptr;
}

inline HarnessRun finish_harness(proc::Child& c, std::chrono::milliseconds limit = std::chrono::seconds(120)) {
  HarnessRun r;
  r.exit = c.wait_for(limit);
  r.out = c.out();
  r.err = c.err();
  r.answer = nlohmann::json::parse(r.out, nullptr, false);
  return r;
}

inline HarnessRun run_harness(const std::string& command, const nlohmann::json& input,
                              const std::map<std::string, std::optional<std::string>>& env = {},
                              std::chrono::milliseconds limit = std::chrono::seconds(120)) {
  auto c = start_harness(command, input, env);
  if (!c) return {};
  return finish_harness(*c, limit);
}

}  // namespace qyx::client::testing
