// Stand-in scanner and full build (see index_scan.hpp).
#include "index-core/index_scan.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "common/core/strings.hpp"
#include "common/core/time.hpp"
#include "common/core/unicode.hpp"
#include "index-core/dirty_marker.hpp"
#include "index-core/file_entry.hpp"
#include "index-core/index_store.hpp"
#include "index-core/module_resolve.hpp"
#include "index-core/project_walker.hpp"
#include "index-core/symbol_extract.hpp"

namespace qyx::index {

using nlohmann::json;

namespace {

std::mutex& build_mutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

std::expected<json, std::string> build_index(const fs::path& root, bool clear_marker) {
  // Taken before the index lock, so builds started by several threads of this process wait here in
  // turn instead of competing for that lock.
  std::lock_guard process_lock(build_mutex());
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return std::unexpected("project не найден: " + root.string());
  const auto t0 = std::chrono::steady_clock::now();
  auto lock = acquire_index_lock(root);
  if (!lock) return std::unexpected("index.lock занят: " + root.string());
  IndexLockRelease release(*lock);
  // Taken before the first file is read and handed to clear_dirty_marker at the end, so the
  // clearing works from the marker as it stood before the walk.
  const auto seen_marker = snapshot_dirty_marker(root);

  json files = json::object();
  json chunk_map = json::object();
  std::vector<std::string> paths;
  walk_project_files(root, root, paths, 0);
  std::sort(paths.begin(), paths.end());
  for (const auto& rel : paths) {
    auto file = read_indexable_file(root / rel);
    // A file that cannot be read for indexing is left out of both maps and the build goes on.
    if (!file) continue;
    files[rel] = build_file_entry(rel, *file);
    if (auto chunks = build_file_chunks(rel, file->text, file->mtime, file->size)) chunk_map[rel] = std::move(*chunks);
  }
  // Needs the map with all its entries, so it cannot move into the loop above; it also precedes
  // the tally, which reads deps as this call leaves them.
  resolve_module_imports(files);

  json layers = json::object();
  std::size_t symbols = 0, edges = 0;
  for (const auto& entry : files) {
    const std::string layer = entry.contains("layer") && entry["layer"].is_string() ? entry["layer"].get<std::string>() : "";
    // An entry without a string layer counts under the empty name: two entries of "a" and one
    // without a layer give {"a": 2, "": 1}.
    layers[layer] = layers.value(layer, 0) + 1;
    // The entry is const here, so [] cannot add a missing key: each entry must already have
    // symbols and deps.
    symbols += entry["symbols"].size();
    edges += entry["deps"].size();
  }
  const std::string indexed_at = core::now_rfc3339();
  // Read before files is moved into doc below; the builder record and the returned report still
  // need the number afterwards.
  const std::size_t count = files.size();
  json doc{{"version", 1},
           {"project", root.string()},
           {"indexed_at", indexed_at},
           {"stats", {{"files", count}, {"symbols", symbols}, {"reused", 0}, {"skipped", 0}, {"edges", edges}}},
           {"layers", std::move(layers)},
           {"files", std::move(files)}};
  auto ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  };
  json builder{{"mode", "build"}, {"build_ms", ms()}, {"files", count}, {"finished_at", core::now_rfc3339()}};
  // The first writer to fail ends the build: what was already written stays, and the dirty marker
  // is not cleared.
  if (auto r = write_aoci_json(root, doc); !r) return std::unexpected(r.error());
  if (auto r = write_chunks_json(root, chunk_map, indexed_at, true); !r) return std::unexpected(r.error());
  if (auto r = write_chunk_shards(root, chunk_map, indexed_at, true); !r) return std::unexpected(r.error());
  if (auto r = write_query_cache(root, build_query_cache(doc)); !r) return std::unexpected(r.error());
  if (auto r = write_index_shards(root, doc, "build", builder); !r) return std::unexpected(r.error());
  if (clear_marker) clear_dirty_marker(root, seen_marker);
  return json{{"ok", true}, {"files", count}, {"symbols", symbols}, {"ms", ms()}};
}

}  // namespace qyx::index
