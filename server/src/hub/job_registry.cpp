/*
 * Keeps the job records and settles which outcome of a job counts. Finishing a job, whether by
 * answer, kill or orphaning, checks and sets `done` under one lock, so the first to arrive wins
 * and later ones change nothing. Readers get copies, which stay valid after the lock is released.
 */
#include "hub/job_registry.hpp"

#include "common/core/ids.hpp"

namespace qyx::hub {

std::string new_job_id() { return "job-" + core::uuid_v4_hex(); }

void JobRegistry::insert(JobRecord record) {
  std::lock_guard lk(mu_);
  // Checked before the new record goes in, so 81 stored records trigger it; unfinished ones stay,
  // and the map may still grow past the limit.
  if (jobs_.size() > kPruneAbove) std::erase_if(jobs_, [](const auto& kv) { return kv.second.done; });
  std::string id = record.id;
  jobs_.insert_or_assign(std::move(id), std::move(record));
}

bool JobRegistry::update_job(const std::string& id, std::string status, std::string output, std::string error) {
  std::lock_guard lk(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end() || it->second.done) return false;
  it->second.status = std::move(status);
  it->second.output = std::move(output);
  it->second.error = std::move(error);
  it->second.done = true;
  return true;
}

std::size_t JobRegistry::orphan_chat_jobs(const std::string& chat_id) {
  std::vector<std::stop_source> stops;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, job] : jobs_) {
      if (job.owner != chat_id || job.done || job.status != "running") continue;
      job.status = "orphaned";
      job.done = true;
      job.error = "client disconnected";
      // A copied stop source shares its state with the stored one, so the stop still reaches the
      // task after the lock is released, even if the record is pruned by then.
      stops.push_back(job.task);
    }
  }
  // Stopping runs the task's stop callbacks; never under the registry's lock.
  for (auto& s : stops) s.request_stop();
  return stops.size();
}

std::optional<std::string> JobRegistry::kill_job(const std::string& id) {
  std::stop_source stop;
  {
    std::lock_guard lk(mu_);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return std::nullopt;
    if (it->second.done) return it->second.status;
    it->second.status = "killed";
    it->second.done = true;
    stop = it->second.task;
  }
  stop.request_stop();
  return std::string("killed");
}

std::optional<JobRecord> JobRegistry::get(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return std::nullopt;
  return it->second;
}

std::vector<JobRecord> JobRegistry::list() const {
  std::lock_guard lk(mu_);
  std::vector<JobRecord> out;
  out.reserve(jobs_.size());
  for (const auto& [id, job] : jobs_) out.push_back(job);
  return out;
}

JobRegistry& job_registry() {
  static JobRegistry registry;
  return registry;
}

}  // namespace qyx::hub
