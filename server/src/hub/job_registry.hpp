// Background jobs handed to the desktop client: one record per job behind one process-wide
// lock, held only for one map operation. A record, once finished, never changes again, so a
// late answer of a job that was given up leaves it as it was given up.
#pragma once
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

namespace qyx::hub {

struct JobRecord {
  std::string id;     // "job-" and 32 lower-case hex digits; the key
  std::string tool;   // the client job's name
  std::string owner;  // the chat id of the turn that started it; may be empty
  std::string output;
  std::string error;
  std::chrono::steady_clock::time_point started{};
  std::string status = "running";  // "running", "done", "error", "timeout", "killed", "orphaned"
  // Stops the task that runs or awaits the job.
  std::stop_source task;
  bool done = false;
};

// "job-" and the hex digits of a random UUID v4.
std::string new_job_id();

class JobRegistry {
 public:
  // Above this many records an insert first drops the finished ones.
  static constexpr std::size_t kPruneAbove = 80;

  // Inserts (or replaces a record of the same id).
  void insert(JobRecord record);
  // Writes a job's outcome and marks it finished; false for an unknown or finished job.
  bool update_job(const std::string& id, std::string status, std::string output, std::string error);
  // Every running, unfinished job of the chat becomes "orphaned", finished, with the error
  // "client disconnected", and its task is stopped. The number of such jobs.
  std::size_t orphan_chat_jobs(const std::string& chat_id);
  // A running job becomes "killed", finished, and its task is stopped; the status the job has
  // afterwards, or nothing for an unknown id.
  std::optional<std::string> kill_job(const std::string& id);

  std::optional<JobRecord> get(const std::string& id) const;
  std::vector<JobRecord> list() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, JobRecord> jobs_;
};

// The registry of the process.
JobRegistry& job_registry();

}  // namespace qyx::hub
