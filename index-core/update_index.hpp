// The client's incremental update of a project's code index: re-reads the listed files that
// still exist, drops the ones that are gone, re-links the module graph around them and writes
// the layer and chunk shards of the layers it touched with both manifests, which lay those
// shards over aoci.json, chunks.json and aoci.query.json (left as the last build wrote them;
// see index_overlay.hpp). Calls within one process run one after another; across processes the
// project's index lock keeps writers apart.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qyx::index {

namespace fs = std::filesystem;

// `changed`: paths relative to `root` ("\" or "/", leading "./" allowed). The report, or the
// error "project не найден: <root>", "index.lock занят: <root>" or a writer's error text.
// Files not of one pass (a writer stopped between them) or none to build on: a build makes
// them all again, and the report is {ok, rebuilt true, files, symbols, chunks, manifest,
// shard_layers, chunk_layers, ms}.
// After a successful pass the dirty marker is removed unless a marking changed it meanwhile;
// `clear_marker` false leaves it to a caller that took the marker away itself, so that every
// marking made since stays for the next pass.
std::expected<nlohmann::json, std::string> update_project_index(const fs::path& root,
                                                                 const std::vector<std::string>& changed,
                                                                 bool clear_marker = true);

// The update's pass for a writer that holds both locks already (a build that found a few files
// changed): its report, or {needs_build true} when the files are not of one pass.
std::expected<nlohmann::json, std::string> update_index_pass(const fs::path& root,
                                                             const std::vector<std::string>& changed,
                                                             bool clear_marker, std::uint64_t lock_wait_ms);

// Where the calling thread's last update that wrote spent its time, in ms: {"decide_ms", "copy_ms",
// "graph_ms", "document_ms", "chunk_shards_ms", "layer_shards_ms", "query_cache_ms" (the current
// documents kept in memory), "layer_shards_split_ms" {assemble_and_hash, read, write_and_sync,
// clean, manifest}} (null before any). For the benchmark's split.
nlohmann::json last_update_phases();

// Test hook of the index's writers (this update and build_index): called with "locked" once the
// index lock is held and with "done" just before the lock is released; it may throw to stand
// for a failure inside the pass. Empty by default.
void set_update_step_hook_for_tests(std::function<void(std::string_view step)> hook);
// Calls the hook above, when one is set.
void run_index_step_hook(std::string_view step);

// A writing pass of the project's index (a build, an update): `pass(lock_wait_ms)` runs holding
// the process's build mutex and the project's index lock (the ms it waited for the lock given),
// then the step hook is called with "done". Without the lock another writer is at work on this
// index: writing beside it could mix two versions, so nothing is written and the dirty marker
// keeps the work for the next pass. "project не найден: <root>" for a root that is no folder;
// what the pass throws becomes `failed_label` and its text.
std::expected<nlohmann::json, std::string> locked_index_pass(
    const fs::path& root, std::string_view failed_label,
    const std::function<std::expected<nlohmann::json, std::string>(std::uint64_t lock_wait_ms)>& pass);

}  // namespace qyx::index
