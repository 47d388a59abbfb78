// The client's code index as the other client areas reach it: the dirty marker that file
// changes call, and the symbol query behind the local_symbols job and the local API. Behind
// them, per project: one watcher thread for the life of the process and at most one index
// thread at a time, both started by the first symbol query that needs them.
#pragma once
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qyx::client::bridge {

// Tells the index of a changed path, after the change succeeded; never fails. Records
// {path, ts} in .qyx/index.dirty.json of the nearest of the 12 folders from the path up that
// holds a .qyx folder; nothing when none does.
void mark_index_dirty(const std::filesystem::path& path);
// Symbols of the project at `root` matching `query`, at most `limit`; never waits for an
// index pass. Either the index's answer {ok true, source "aoci", symbols, truncated} (with
// age_secs and refreshing true when the index is marked dirty or older than the symbol TTL, and
// a refresh runs: the index pass for a marked one, the index's bounded refresh for an old one) or the building answer, after making sure the project's watcher runs and,
// when the index could not answer, that an index pass runs.
nlohmann::json query_local_symbols(std::string_view root, std::string_view query, std::size_t limit);

// The key both threads and both root sets use: the canonical path, else the text unchanged.
std::string project_root_key(std::string_view root);
// Thread bodies, each given a root key. The index thread consumes the dirty marker and runs one
// update of its paths (a full build without a usable list); the watcher runs an update or a
// build for each 450 ms batch of changes below the root.
void index_thread(const std::string& root_key);
void watch_files_thread(const std::string& root_key);

// What tests watch and steer. Hooks are called on the threads themselves.
namespace index_testing {

struct Pass {
  std::string root;
  bool from_watcher = false;
  bool build = false;               // a full build; else an update of `paths`
  std::vector<std::string> paths;
  bool ok = false;                  // set for pass_ended only
};

struct Hooks {
  std::function<void(const Pass&)> before_work;  // may throw, standing for a failing pass
  std::function<void(const Pass&)> pass_ended;   // after the index thread gave up its key
  std::function<void(const std::string& root, std::size_t watches)> watcher_ready;
  std::function<std::chrono::system_clock::time_point()> clock;  // the age window's now
};
void set_hooks(Hooks hooks);
std::size_t watchers_started();
std::size_t index_threads_started();
bool is_indexing(const std::string& root_key);

}  // namespace index_testing

}  // namespace qyx::client::bridge
