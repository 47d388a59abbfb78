/*
 * Finds repositories whose HEAD commit changed and runs a Python script to index them.
 * update_sg_index_state scans the heads and compares them with the commits saved in a JSON file:
 * without a saved state it only records a baseline, later it indexes one changed repository per
 * call and saves that commit on success. A full index runs apart from this as a job on the
 * blocking pool, limited to one at a time by an atomic flag. Both report their progress through
 * merge_indexer_status.
 */
#include "services/sg_index.hpp"

#include <atomic>
#include <filesystem>

#include "base/settings.hpp"
#include "common/core/fs.hpp"
#include "common/core/strings.hpp"
#include "common/proc/run_limited.hpp"
#include "common/rt/blocking_pool.hpp"
#include "services/service_status.hpp"

namespace qyx::services {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Counts the repositories whose head was read, not the folder entries looked at.
constexpr std::size_t kMaxRepos = 200;

// Set by start_index_all and cleared when the job ends or cannot be started.
std::atomic<bool>& index_all_flag() {
  static std::atomic<bool> running{false};
  return running;
}

fs::path state_path() { return base::resolve_data_dir() / "sg_index_state.json"; }

bool script_exists(const std::string& script) {
  std::error_code ec;
  // symlink_status does not follow links, so a script path that is itself a symbolic link counts
  // as absent.
  return fs::is_regular_file(fs::symlink_status(script, ec));
}

// Part seconds are dropped: 1500 ms reads "1".
std::string seconds_text(std::chrono::milliseconds d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

struct ScriptRun {
  std::optional<int> code;  // nothing: cut off at the limit
  std::string out, err;
};

std::expected<ScriptRun, std::string> run_script(std::vector<std::string> args, std::chrono::milliseconds limit,
                                                 std::stop_token stop) {
  proc::SpawnOptions opts;
  opts.argv.push_back(python_program());
  for (auto& a : args) opts.argv.push_back(std::move(a));
  // Starts from the server's own environment so that the script keeps PATH and the rest, then
  // makes Python write UTF-8 whatever the locale is.
  auto env = proc::current_environment();
  env["PYTHONIOENCODING"] = "utf-8";
  env["PYTHONUTF8"] = "1";
  opts.env = std::move(env);
  std::error_code ec;
  opts.cwd = fs::current_path(ec);
  // When the current folder cannot be read, the option is left unset rather than passed as an
  // empty path.
  if (ec) opts.cwd.reset();
  opts.output_cap = 1024 * 1024;
  auto r = proc::run_limited(opts, limit, stop);
  if (!r) return std::unexpected(r.error());
  return ScriptRun{r->code, core::utf8_lossy(r->out), core::utf8_lossy(r->err)};
}

// A file that is missing, malformed or an empty object gives nothing, which the caller treats as a
// first scan. As long as no repository is found, each pass is therefore an initial scan again.
std::optional<SgIndexState> read_state() {
  auto text = core::read_file(state_path());
  if (!text) return std::nullopt;
  auto st = parse_sg_index_state(*text);
  if (!st || st->empty()) return std::nullopt;
  return st;
}

// Takes its arguments by value because it runs after the caller has returned. It passes an empty
// stop token, so the time limit is what cuts the script off, not a server stop.
void run_index_all_job(std::string script, IndexTiming timing) {
  auto r = run_script({script, "--all"}, timing.all, {});
  if (!r)
    merge_indexer_status({{"state", "error"}, {"error", "index-all: " + r.error()}});
  else if (!r->code)
    merge_indexer_status({{"state", "error"}, {"error", "index-all: timeout after " + seconds_text(timing.all) + " s"}});
  else if (*r->code != 0)
    merge_indexer_status({{"state", "error"}, {"error", "index-all: " + std::string(core::utf8_prefix(r->err, 300))}});
  else
    merge_indexer_status({{"state", "idle"}, {"last", "index-all done"}, {"error", ""}});
}

// Starts the job on the blocking pool unless one runs; false when one already runs.
bool start_index_all(const std::string& script, const IndexTiming& timing) {
  bool expected = false;
  // Test and set are one atomic step, so of two callers at the same moment only one starts the
  // job.
  if (!index_all_flag().compare_exchange_strong(expected, true)) return false;
  merge_indexer_status({{"state", "indexing-all"}});
  auto task = rt::spawn_blocking([script, timing](std::stop_token) {
    // The destructor clears the flag on every way out, exceptions included; a flag left set would
    // block all later full runs. It runs after the job has published its outcome.
    struct Clear {
      ~Clear() { index_all_flag().store(false); }
    } clear;
    run_index_all_job(script, timing);
    return 0;
  });
  // The job body never ran here, so its guard cannot clear the flag. The result is still true,
  // because false is kept for a job that already runs.
  if (task.start_error()) {
    index_all_flag().store(false);
    merge_indexer_status({{"state", "error"}, {"error", "index-all: " + *task.start_error()}});
    return true;
  }
  task.detach();
  return true;
}

}  // namespace

std::optional<SgIndexState> parse_sg_index_state(std::string_view text) {
  // With exceptions turned off, bad JSON comes back as a discarded value.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  SgIndexState st;
  for (const auto& [k, v] : j.items()) {
    // One value that is not a string rejects the whole state, not just its key.
    if (!v.is_string()) return std::nullopt;
    st[k] = v.get<std::string>();
  }
  return st;
}

void save_sg_index_state(const SgIndexState& state) {
  json j = json::object();
  for (const auto& [k, v] : state) j[k] = v;
  (void)core::write_atomic(state_path(), j.dump(2));
}

std::vector<RepoHead> scan_repo_heads(const fs::path& root, const IndexTiming& timing, std::stop_token stop) {
  std::vector<RepoHead> heads;
  std::error_code ec;
  fs::directory_iterator it(root, ec), end;
  // A root that is missing or cannot be opened gives an empty list, not an error.
  if (ec) return heads;
  for (; it != end && heads.size() < kMaxRepos; it.increment(ec)) {
    if (ec || stop.stop_requested()) break;
    const fs::path entry = it->path();
    std::error_code e2;
    // Tests only that ".git" exists, as a folder or a file, so linked worktrees and submodules
    // count too.
    if (!fs::exists(fs::symlink_status(entry / ".git", e2))) continue;
    proc::SpawnOptions opts;
    opts.argv = {git_program(), "-C", entry.string(), "rev-parse", "HEAD"};
    opts.output_cap = 64 * 1024;
    auto r = proc::run_limited(opts, timing.rev_parse, stop);
    // A repository without a commit fails "rev-parse HEAD" and is skipped; so is one that passes
    // the time limit.
    if (!r || !r->code || *r->code != 0) continue;
    heads.push_back({core::utf8_lossy(entry.filename().string()), std::string(core::trim(core::utf8_lossy(r->out)))});
  }
  return heads;
}

void update_sg_index_state(const ServicesSettings& settings, const IndexTiming& timing, std::stop_token stop) {
  auto heads = scan_repo_heads(settings.repos_root, timing, stop);
  // A stopped scan may be partial. Saved as the baseline, it would make the repositories it left
  // out look changed on the next pass.
  if (stop.stop_requested()) return;
  auto state = read_state();
  if (!state) {
    SgIndexState fresh;
    for (const auto& h : heads) fresh[h.name] = h.commit;
    save_sg_index_state(fresh);
    const bool all = u8_switch_set_nonzero("QYX_SG_INDEX_ALL_ON_START");
    merge_indexer_status({{"state", all ? "indexing-all" : "idle"},
                          {"repos", heads.size()},
                          {"changed", json::array()},
                          {"last", "initial scan"},
                          {"error", ""}});
    if (all && script_exists(settings.sg_index_script)) start_index_all(settings.sg_index_script, timing);
    return;
  }
  // With a saved state of a=1, b=2 and heads a=1, b=3, c=4, "changed" is [b, c] and `first` is b.
  // A repository that has vanished from the root is not noticed and keeps its saved commit.
  json changed = json::array();
  // Points into `heads`, which must not be altered while this is in use.
  const RepoHead* first = nullptr;
  for (const auto& h : heads) {
    auto it = state->find(h.name);
    if (it != state->end() && it->second == h.commit) continue;
    changed.push_back(h.name);
    if (!first) first = &h;
  }
  merge_indexer_status(
      {{"repos", heads.size()}, {"changed", changed}, {"state", first ? "queued" : "idle"}, {"error", ""}});
  if (!first) return;
  if (!script_exists(settings.sg_index_script)) {
    merge_indexer_status({{"state", "error"}, {"error", "index script not found: " + settings.sg_index_script}});
    return;
  }
  merge_indexer_status({{"state", "indexing"}, {"repo", first->name}});
  // Runs on the calling thread and holds up the pass until the script ends, the limit passes or a
  // stop is raised.
  auto r = run_script({settings.sg_index_script, "--hook", first->name}, timing.hook, stop);
  const std::string prefix = "index " + first->name + ": ";
  if (!r) {
    merge_indexer_status({{"state", "error"}, {"error", prefix + r.error()}});
  } else if (!r->code) {
    merge_indexer_status({{"state", "error"}, {"error", prefix + "timeout after " + seconds_text(timing.hook) + " s"}});
  } else if (*r->code != 0) {
    // Joins both streams, so the message is kept whichever one the script wrote it to.
    std::string both = r->out + "\n" + r->err;
    merge_indexer_status(
        {{"state", "error"}, {"error", prefix + std::string(core::trim(core::utf8_prefix(both, 800)))}});
  } else {
    (*state)[first->name] = first->commit;
    // Only this repository's commit is updated, so the other changed ones are found again on the
    // next pass. After a failure nothing is saved, and this one stays due as well.
    save_sg_index_state(*state);
    merge_indexer_status({{"state", "idle"}, {"last", "indexed " + first->name}, {"changed", json::array()}});
  }
}

json run_index_script(const ServicesSettings& settings, const IndexTiming& timing) {
  if (!script_exists(settings.sg_index_script)) return json{{"ok", false}, {"error", "index script not found"}};
  // The result is not used: the answer is the same whether this call started the job or one was
  // already running.
  start_index_all(settings.sg_index_script, timing);
  return json{{"ok", true}, {"state", "indexing-all"}};
}

bool index_all_running() { return index_all_flag().load(); }

}  // namespace qyx::services
