// The full build of a project's code index: the walk, the extraction of every new or changed
// file (unchanged ones keep their entries), the module graph, and every index file written.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qyx::index {

namespace fs = std::filesystem;

struct BuildOptions {
  // Read no previous index: every file is extracted afresh.
  bool force = false;
  // Remove the dirty marker after a successful build, when no marking changed it meanwhile.
  // False for a caller that took the marker away itself (the client's index thread), so that
  // every marking made since stays for its next pass.
  bool clear_marker = true;
};

// The build's reply (IndexBuildResult): {builder, chunk_layers, chunk_manifest, chunks, files,
// indexed_at, layers, manifest, ok true, path, project, reused, shard_bytes, shard_layers,
// skipped, symbols}; or the error "project не найден: <root>", "index.lock занят: <root>" when
// another process held the index lock through all attempts, or a writer's text. Runs under
// the process's build mutex and the project's index lock. A build that finds nothing changed
// writes nothing (builder mode "unchanged", `unchanged` true). One that finds up to half the
// files changed (added, edited, removed) writes what an update of them writes (mode "update",
// `changed` their number), unless the shards updates laid over aoci.json hold more than a
// quarter of the layer shards' bytes: then, as when more changed, it writes every file anew,
// those shards folded in (mode "build"). The reply reports the whole index either way.
std::expected<nlohmann::json, std::string> build_index(const fs::path& root, BuildOptions options = {});

// Whole seconds from the moment a build or update in this process last wrote the index of
// `root` with this `indexed_at`, or found it so with nothing changed, to `now`; nothing when none
// did or that moment lies after `now`. A build that finds nothing to do writes no file, so the
// index's own time no longer says when it was last known to be current: readers ask this.
std::optional<std::uint64_t> secs_since_index_confirmed(
    const fs::path& root, std::string_view indexed_at,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// Records the moment for secs_since_index_confirmed (the writers call it: a pass that wrote the
// index with its own `indexed_at` time, one that found nothing changed with the time it looked).
void note_index_confirmed(const fs::path& root, std::string_view indexed_at,
                          std::chrono::system_clock::time_point when = std::chrono::system_clock::now());

// FNV-1a 64 of the text as 16 lower-case hex digits, the `content_hash` of an entry.
std::string content_hash_hex(std::string_view text);

}  // namespace qyx::index
