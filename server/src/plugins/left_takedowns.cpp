/*
 * Keeps a list of client removal jobs in a JSON file and works it off as clients turn up. A
 * removal merges its names into the job of the same plugin and kind; a polling client is then
 * asked for the jobs, and the names it settles are struck out until the file itself disappears.
 * Every read-change-write of the file runs under one lock, which is let go while a client is being
 * asked. Which poller was asked what is remembered in memory only, so a restarted server asks
 * again.
 */
#include "plugins/left_takedowns.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "base/diag_log.hpp"
#include "common/core/fs.hpp"
#include "common/core/json_read.hpp"
#include "common/core/json_write.hpp"
#include "plugins/plugin_install.hpp"
#include "plugins/plugin_services.hpp"

namespace qyx::plugins {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// One entry of the file, where `kind` is stored under the key "job".
struct LeftJob {
  std::string plugin, kind;
  std::vector<std::string> names;
};

fs::path takedowns_path() { return plugins_dir() / "takedowns.json"; }

// Reads and writes of the file.
std::mutex& file_lock() {
  static auto* m = new std::mutex;  // never destroyed: a worker may still use it at exit
  return *m;
}

// The caller holds the file lock. A file that is missing or is not a JSON array reads as no jobs,
// and an entry counts only with a plugin, a job and at least one string name.
std::vector<LeftJob> read_jobs() {
  std::vector<LeftJob> out;
  const auto text = core::read_file(takedowns_path());
  if (!text) return out;
  const auto v = core::parse_json(*text);
  if (!v || !v->is_array()) return out;
  for (const auto& e : *v) {
    if (!e.is_object()) continue;
    LeftJob j;
    if (auto p = e.find("plugin"); p != e.end() && p->is_string()) j.plugin = p->get<std::string>();
    if (auto k = e.find("job"); k != e.end() && k->is_string()) j.kind = k->get<std::string>();
    if (auto n = e.find("names"); n != e.end() && n->is_array())
      for (const auto& x : *n)
        if (x.is_string()) j.names.push_back(x.get<std::string>());
    if (!j.plugin.empty() && !j.kind.empty() && !j.names.empty()) out.push_back(std::move(j));
  }
  return out;
}

// The file holds the jobs, or is gone when there are none.
std::expected<void, std::string> write_jobs(const std::vector<LeftJob>& jobs) {
  // takedowns_pending looks only at whether the file exists, so an empty list has to remove it,
  // not write [].
  if (jobs.empty()) {
    std::error_code ec;
    fs::remove(takedowns_path(), ec);
    return {};
  }
  json arr = json::array();
  for (const auto& j : jobs) arr.push_back({{"job", j.kind}, {"names", j.names}, {"plugin", j.plugin}});
  return core::write_atomic(takedowns_path(), core::json_pretty(arr));
}

// The names an answer settles: those the client removed, or kept as not the plugin's.
std::set<std::string> settled(const json& outcome) {
  // An answer of {"Ok": {"removed": ["a"], "kept": ["b"]}} settles a and b. Without an "Ok"
  // object, or with "error" inside it, nothing is settled and the job stays for another client.
  std::set<std::string> out;
  const auto ok = outcome.find("Ok");
  if (ok == outcome.end() || !ok->is_object() || ok->contains("error")) return out;
  for (const char* key : {"removed", "kept"})
    if (auto it = ok->find(key); it != ok->end() && it->is_array())
      for (const auto& n : *it)
        if (n.is_string()) out.insert(n.get<std::string>());
  return out;
}

}  // namespace

// Names are merged without duplicates: a job holding a and b that is given b and c ends with a, b,
// c.
std::expected<void, std::string> keep_left_takedown(const std::string& plugin, std::string_view kind,
                                                    const std::vector<std::string>& names) {
  std::lock_guard lock(file_lock());
  auto jobs = read_jobs();
  auto it = std::find_if(jobs.begin(), jobs.end(), [&](const LeftJob& j) { return j.plugin == plugin && j.kind == kind; });
  // The insertion may move the vector's storage, so the iterator is taken from its result.
  if (it == jobs.end()) it = jobs.insert(jobs.end(), LeftJob{plugin, std::string(kind), {}});
  for (const auto& n : names)
    if (std::find(it->names.begin(), it->names.end(), n) == it->names.end()) it->names.push_back(n);
  return write_jobs(jobs);
}

// Takes no lock and parses nothing; a failed look counts as none pending.
bool takedowns_pending() {
  std::error_code ec;
  return fs::exists(takedowns_path(), ec);
}

void take_down_left_on(const hub::HubDispatchPtr& hub, const std::string& poller, std::stop_token stop) {
  // Each poller is asked each job once: a client that has none of those entries is not asked
  // again at every poll.
  static auto* asked_mu = new std::mutex;  // never destroyed, as the file's lock
  // The key is file path, poller, plugin and kind, so the same job in another plugins folder is
  // asked separately.
  static auto* asked = new std::set<std::tuple<std::string, std::string, std::string, std::string>>;
  std::vector<LeftJob> todo;
  {
    std::lock_guard lock(file_lock());
    std::lock_guard a(*asked_mu);
    // The insertion succeeds only the first time a key is seen, and that alone puts the job on
    // this round's list.
    for (auto& j : read_jobs())
      if (asked->insert({takedowns_path().string(), poller, j.plugin, j.kind}).second) todo.push_back(std::move(j));
  }
  for (const auto& j : todo) {
    const json outcome = plugin_takedown_job(hub, j.kind, j.plugin, j.names, stop);
    const std::set<std::string> done = settled(outcome);
    if (done.empty()) continue;
    // The file is read afresh because it may have changed while the client was answering; writing
    // the earlier list back would lose names kept meanwhile. With a, b, c stored and a settled, b
    // and c remain for the next poller.
    std::lock_guard lock(file_lock());
    auto jobs = read_jobs();
    for (auto& k : jobs)
      if (k.plugin == j.plugin && k.kind == j.kind) std::erase_if(k.names, [&](const std::string& n) { return done.contains(n); });
    std::erase_if(jobs, [](const LeftJob& k) { return k.names.empty(); });
    if (auto r = write_jobs(jobs); !r) base::diag_log("WARN", "plugin takedowns not recorded: " + r.error());
    else base::diag_log("INFO", "plugin " + j.plugin + ": " + j.kind + " done on a client after its removal");
  }
}

void start_taking_down_left(hub::HubDispatchPtr hub, std::string poller) {
  static std::mutex mu;
  static std::atomic<bool> busy{false};
  static std::jthread worker;
  std::lock_guard lock(mu);
  // A call during a running round returns at once, and its poller is not queued.
  if (busy.exchange(true)) return;
  if (worker.joinable()) worker.join();  // ended: it cleared busy
  // At exit the static jthread raises its stop token and joins; the token is handed on to the
  // client jobs, so they can see the request.
  worker = std::jthread([hub = std::move(hub), poller = std::move(poller)](std::stop_token stop) {
    take_down_left_on(hub, poller, stop);
    busy = false;
  });
}

}  // namespace qyx::plugins
