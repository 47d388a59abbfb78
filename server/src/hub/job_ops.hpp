// The operations on background jobs: starting one on a thread of its own that hands it to the
// hub and records its outcome, listing and killing, the JSON view of a record, and the cut of a
// job's output to a token budget.
#pragma once
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "hub/hub_dispatch.hpp"
#include "hub/job_registry.hpp"

namespace qyx::hub {

// The registry of the process as a shared handle; tests pass registries of their own.
std::shared_ptr<JobRegistry> shared_job_registry();

// The job's limit in whole seconds: ms / 1000 within 30..86400.
std::uint64_t job_limit_secs(std::uint64_t limit_ms);

// At most this many characters of an answer are kept.
inline constexpr std::size_t kJobOutputChars = 4'000'000;

struct JobStart {
  HubDispatchPtr hub;  // null: the job fails as with no client connected
  std::string tool;
  nlohmann::json args;
  std::uint64_t limit_ms = 0;
  std::string owner;
};

// Registers the job "running" and starts its thread; the new id at once. The thread waits on
// the hub within the job's limit and ends early when the job is killed or orphaned.
std::string start_job(JobStart job, std::shared_ptr<JobRegistry> reg = shared_job_registry());

// The job's task, on the calling thread: the hub's answer as compact JSON (first 4,000,000
// characters) → "done"; the hub's deadline → "timeout"; any other failure → "error".
void run_job(JobRegistry& reg, const std::string& id, const JobStart& job, std::stop_token stop);

// {done, elapsed_ms, error, id, output_chars (bytes), owner, status, tool}.
nlohmann::json job_to_json(const JobRecord& job, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
// {"jobs": [...], "ok": true}.
nlohmann::json list_jobs(const JobRegistry& reg = job_registry());
// A running job becomes "killed" and its task is stopped; a finished one answers its status;
// an unknown id {"error": "job not found", "id", "ok": false}.
nlohmann::json kill_job(const std::string& id, JobRegistry& reg = job_registry());

struct TokenCut {
  std::string text;
  std::size_t tokens = 0;
  bool truncated = false;
  std::size_t probes = 0;  // count calls made
};
// The longest character prefix of `text` within `budget` tokens (`count` counts them; the
// embedded tokenizer by default): a binary search over the length, then the rest of the word
// it ends in, whose partial forms may count fewer tokens. When not even one character fits,
// the first min(budget, 1024) characters. Never cuts inside a character.
TokenCut truncate_to_token_budget(std::string_view text, std::size_t budget,
                                  std::size_t (*count)(std::string_view) = nullptr);

}  // namespace qyx::hub
