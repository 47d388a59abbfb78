/*
 * Runs background jobs and shapes what callers see of them. start_job records a job and gives it a
 * detached thread, where run_job blocks on the hub and writes the outcome back under the job's id.
 * That thread and kill_job meet only through the JobRegistry and the record's stop source, so the
 * registry must outlive the thread. The token cut at the end is independent of the jobs and works
 * on text alone.
 */
#include "hub/job_ops.hpp"

#include <algorithm>
#include <thread>

#include "common/core/json_write.hpp"
#include "common/core/strings.hpp"
#include "hub/client_hub.hpp"
#include "llm/tokenizer.hpp"

namespace qyx::hub {

std::shared_ptr<JobRegistry> shared_job_registry() {
  // The process registry lives as long as the program; the handle owns nothing.
  return std::shared_ptr<JobRegistry>(std::shared_ptr<void>(), &job_registry());
}

// Whole seconds, rounded down, then clamped: 45,999 ms gives 45, 0 gives 30 and 100,000,000 ms
// gives 86400.
std::uint64_t job_limit_secs(std::uint64_t limit_ms) { return std::clamp<std::uint64_t>(limit_ms / 1000, 30, 86400); }

void run_job(JobRegistry& reg, const std::string& id, const JobStart& job, std::stop_token stop) {
  const std::uint64_t secs = job_limit_secs(job.limit_ms);
  if (!job.hub) {
    reg.update_job(id, "error", "", kNoClientText);
    return;
  }
  auto r = job.hub->dispatch_job(job.tool, job.args, secs, stop);
  // A killed or orphaned job keeps what it was given up as.
  if (stop.stop_requested()) return;
  if (r) {
    const std::string text = core::json_compact(*r);
    reg.update_job(id, "done", std::string(core::utf8_prefix(text, kJobOutputChars)), "");
  } else if (r.error() == kDeadlineText) {
    // The deadline is told from other failures by its exact text alone; any other wording ends as
    // "error".
    reg.update_job(id, "timeout", "", "job timeout: " + std::to_string(secs) + "s (no response)");
  } else {
    reg.update_job(id, "error", "", r.error());
  }
}

std::string start_job(JobStart job, std::shared_ptr<JobRegistry> reg) {
  JobRecord rec;
  rec.id = new_job_id();
  rec.tool = job.tool;
  rec.owner = job.owner;
  rec.started = std::chrono::steady_clock::now();
  const std::string id = rec.id;
  // Taken before the record moves into the registry; the token shares the source's state, so a
  // kill through the stored record reaches the thread.
  const std::stop_token stop = rec.task.get_token();
  reg->insert(std::move(rec));
  std::thread([reg = std::move(reg), id, job = std::move(job), stop] { run_job(*reg, id, job, stop); }).detach();
  return id;
}

nlohmann::json job_to_json(const JobRecord& job, std::chrono::steady_clock::time_point now) {
  // A `now` earlier than the start gives a negative count, shown as 0 rather than wrapping to a
  // huge unsigned value.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - job.started).count();
  return {{"done", job.done},
          {"elapsed_ms", ms < 0 ? 0 : static_cast<std::uint64_t>(ms)},
          {"error", job.error},
          {"id", job.id},
          {"output_chars", job.output.size()},
          {"owner", job.owner},
          {"status", job.status},
          {"tool", job.tool}};
}

nlohmann::json list_jobs(const JobRegistry& reg) {
  nlohmann::json jobs = nlohmann::json::array();
  const auto now = std::chrono::steady_clock::now();
  for (const auto& j : reg.list()) jobs.push_back(job_to_json(j, now));
  return {{"jobs", std::move(jobs)}, {"ok", true}};
}

nlohmann::json kill_job(const std::string& id, JobRegistry& reg) {
  auto killed = reg.kill_job(id);
  if (!killed) return {{"error", "job not found"}, {"id", id}, {"ok", false}};
  return {{"id", id}, {"ok", true}, {"status", *killed}};
}

namespace {
// How far past the binary search's prefix the word it ends in is followed.
constexpr std::size_t kWordScanChars = 32;
}  // namespace

TokenCut truncate_to_token_budget(std::string_view text, std::size_t budget, std::size_t (*count)(std::string_view)) {
  TokenCut out;
  auto tokens = [&](std::string_view s) {
    ++out.probes;
    return count ? count(s) : llm::count_tokens(s);
  };
  if (text.empty() || budget == 0) {
    out.truncated = !text.empty();
    return out;
  }
  if (const std::size_t whole = tokens(text); whole <= budget) {
    out.text = std::string(text);
    out.tokens = whole;
    return out;
  }
  std::size_t lo = 0, hi = core::utf8_length(text);
  while (lo < hi) {
    // Rounded up so that `lo = mid` always advances: with lo 4 and hi 5, rounding down would test
    // 4 forever.
    const std::size_t mid = lo + (hi - lo + 1) / 2;
    if (tokens(core::utf8_prefix(text, mid)) > budget)
      hi = mid - 1;
    else
      lo = mid;
  }
  // Counts are not monotonic inside a word ("functio" may take more tokens than "function"),
  // so the rest of the word after the prefix found is tried character by character.
  std::size_t best = lo;
  // `at` is a byte offset and `n` a character count; the loop moves both one character at a time,
  // so substr never cuts inside one.
  std::size_t at = core::utf8_prefix(text, lo).size();
  for (std::size_t n = lo + 1; n <= lo + kWordScanChars && at < text.size(); ++n) {
    if (core::unicode_space_len(text, at) > 0) break;
    core::decode_utf8(text, at);
    if (tokens(text.substr(0, at)) <= budget) best = n;
  }
  const std::size_t keep = best > 0 ? best : std::min<std::size_t>(budget, 1024);
  out.text = std::string(core::utf8_prefix(text, keep));
  // Counted afresh, because the fallback for a `best` of 0 can hold more tokens than the budget.
  out.tokens = tokens(out.text);
  out.truncated = true;
  return out;
}

}  // namespace qyx::hub
