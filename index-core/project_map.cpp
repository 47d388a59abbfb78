/*
 * Builds a graph of a project's code files as one JSON value, picking the files by how many
 * symbols the index has stored for them. The list of files comes either from the edge table or,
 * failing that, from the whole index document, and both are reduced to the same small rows. The
 * rows are sorted and cut to the file limit first, so that the single pass over them can tell
 * which imports have both ends in the map. That pass writes a file's node, then its symbols, then
 * its imports, and the edges are cut to their own budget at the end.
 */
#include "index-core/project_map.hpp"

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "common/core/strings.hpp"
#include "index-core/dirty_marker.hpp"
#include "index-core/edge_table.hpp"
#include "index-core/file_entry.hpp"
#include "index-core/file_membership.hpp"
#include "index-core/json_file_cache.hpp"
#include "index-core/query_engine.hpp"
#include "index-core/symbol_extract.hpp"

namespace qyx::index {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kEdgesPerFile = 8;

// Quotes go after the outer white space, so white space inside the quotes stays part of the path.
// Quotes need not be paired.
std::string_view trim_root(std::string_view root) {
  root = core::trim_unicode(root);
  while (!root.empty() && root.front() == '"') root.remove_prefix(1);
  while (!root.empty() && root.back() == '"') root.remove_suffix(1);
  return root;
}

// A missing or malformed list counts as 0, which leaves the file in the running but ranks it last.
std::size_t detail_count(const json& entry) {
  if (!entry.is_object()) return 0;
  auto d = entry.find("symbols_detail");
  return d != entry.end() && d->is_array() ? d->size() : 0;
}

// One candidate file. Exactly one of `entry` and `edges` is set, and the later steps choose their
// source by testing `edges`. The path is a view into that source, not a copy.
struct Kept {
  std::string_view path;
  std::size_t stored;
  const json* entry;                // from the document
  const EdgeFileRows::File* edges;  // or from the edge files
};

}  // namespace

bool is_map_code_file(std::string_view path) {
  static const std::set<std::string, std::less<>> kCode = {"py", "pyw", "rs", "js",   "jsx",  "ts",
                                                          "tsx", "go", "cs", "dart", "java", "kt"};
  return kCode.contains(file_ext(path));
}

std::expected<json, std::string> build_project_map(std::string_view root_text, std::size_t max_files,
                                                   std::size_t max_symbols) {
  const std::string root_str(trim_root(root_text));
  const fs::path root{root_str};
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return std::unexpected("project не найден: " + root_str);
  // The edge files when they hold the index (a first map of a process reads no whole-index
  // document), else the document.
  const bool dirty = fs::is_regular_file(dirty_marker_path(root), ec);
  // With the marker present neither source is read here, so the refresh below runs first and what
  // it leaves is read afterwards.
  std::shared_ptr<const ProjectEdges> table = dirty ? nullptr : project_edges(root);
  JsonValue doc = table || dirty ? nullptr : load_aoci_json(root);
  // Without an index, or with files marked that it has not taken in, a query (which builds, or
  // takes the marked files in first) comes before the map.
  if (!table && (!doc || doc->is_null() || dirty)) {
    doc.reset();
    if (auto q = refresh_index_before_read(root); !q) return std::unexpected(std::move(q.error()));
    // Both sources are looked up again after the refresh, in the same order of preference.
    table = project_edges(root);
    if (!table) doc = load_aoci_json(root);
    if (!table && (!doc || doc->is_null())) return std::unexpected(std::string("AOCI: индекс не создан"));
  }

  // The rows point into `table` or `doc`, so both must stay held and unchanged until the last row
  // is used.
  std::vector<Kept> kept;
  if (table) {
    for (const EdgeFileRows::File* f : table->files)
      if (is_map_code_file(f->path)) kept.push_back({f->path, f->detail, nullptr, f});
  } else if (doc->is_object()) {
    if (auto files = doc->find("files"); files != doc->end() && files->is_object())
      for (auto it = files->begin(); it != files->end(); ++it)
        if (is_map_code_file(it.key())) kept.push_back({it.key(), detail_count(*it), &*it, nullptr});
  }
  // Paths are unique and already ascending: a stable sort by count keeps them in path order.
  std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.stored > b.stored; });
  // Cutting after the sort drops the files with the fewest symbols. With a limit of 2 and counts
  // a.py 3, b.py 5, c.py 3, the rows left are b.py, a.py.
  if (kept.size() > max_files) kept.resize(max_files);
  // Filled after the cut, so an import edge can only point to a file that has a node.
  std::set<std::string_view> kept_paths;
  for (const auto& k : kept) kept_paths.insert(k.path);

  json nodes = json::array(), edges = json::array();
  // The pairs already joined, so a dependency listed twice gives one edge. The kind is not in the
  // key: "defines" leads to an "s:" id and "imports" to an "f:" id, so the two cannot collide.
  std::set<std::pair<std::string, std::string>> linked;
  auto add_edge = [&](const std::string& from, std::string to, const char* kind) {
    if (linked.emplace(from, to).second) edges.push_back(json{{"from", from}, {"kind", kind}, {"to", std::move(to)}});
  };
  // Counted over all files. The files richest in symbols come first and may use up the limit;
  // later ones still get their file node and imports, but are not opened.
  std::size_t symbol_nodes = 0;
  for (const Kept& k : kept) {
    const std::string path(k.path);
    const std::string file_id = "f:" + path;
    json layer = nullptr;
    if (k.entry && k.entry->is_object() && k.entry->contains("layer")) layer = (*k.entry)["layer"];
    // The writer put it there as compact JSON.
    if (k.edges && !k.edges->layer.empty()) layer = json::parse(k.edges->layer, nullptr, false);
    const std::size_t slash = path.rfind('/');
    // `symbols` is the count stored in the index, which ranked the file. It can differ from the
    // number of symbol nodes, which come from the text on disk.
    nodes.push_back(json{{"file", path},
                         {"id", file_id},
                         {"kind", "file"},
                         {"label", slash == std::string::npos ? path : path.substr(slash + 1)},
                         {"layer", std::move(layer)},
                         {"line", 0},
                         {"path", path},
                         {"symbols", k.stored}});
    // A key that is no plain path below the root is not opened: it counts as unreadable.
    if (symbol_nodes < max_symbols && index_key_inside_root(path)) {
      const auto text = read_indexable_file(root / path);
      const FileSymbols found = extract_file_symbols(file_ext(path), text ? std::string_view(text->text) : std::string_view());
      std::size_t position = 0;
      for (const auto& detail : found.detail) {
        const std::size_t at = position++;
        if (symbol_nodes >= max_symbols) break;
        const json* name = detail.is_object() && detail.contains("name") ? &detail["name"] : nullptr;
        if (!name || !name->is_string() || name->get_ref<const std::string&>().empty()) continue;
        const std::string& n = name->get_ref<const std::string&>();
        const json* kind = detail.contains("kind") ? &detail["kind"] : nullptr;
        const json* line = detail.contains("line") ? &detail["line"] : nullptr;
        const std::uint64_t line_no = line && line->is_number_unsigned() ? line->get<std::uint64_t>() : 0;
        const std::string id = "s:" + path + ":" + std::to_string(line_no) + ":" + n + ":" + std::to_string(at);
        nodes.push_back(json{{"file", path},
                             {"id", id},
                             {"kind", kind && kind->is_string() ? *kind : json("fn")},
                             {"label", n},
                             {"line", line_no},
                             {"path", path + "#" + n}});
        ++symbol_nodes;
        add_edge(file_id, id, "defines");
      }
    }
    if (k.edges) {
      for (std::string_view d : table->deps(*k.edges))
        if (kept_paths.contains(d)) add_edge(file_id, "f:" + std::string(d), "imports");
    } else if (k.entry->is_object()) {
      if (auto deps = k.entry->find("deps"); deps != k.entry->end() && deps->is_array())
        for (const auto& d : *deps)
          if (d.is_string() && kept_paths.contains(d.get_ref<const std::string&>()))
            add_edge(file_id, "f:" + d.get<std::string>(), "imports");
    }
  }
  // For 10 files and 100 symbols this is 100 + 8 * 10 = 180 edges. Edges were added file by file,
  // so the cut takes those of the lowest-ranked files.
  const std::size_t edge_budget = max_symbols + kEdgesPerFile * max_files;
  if (edges.size() > edge_budget) edges.erase(edges.begin() + static_cast<std::ptrdiff_t>(edge_budget), edges.end());
  // Taken before the arrays are moved into the answer, which leaves them without their items.
  const std::size_t node_count = nodes.size(), edge_count = edges.size();
  // `truncated` tells that a limit was reached, so it is also true when the files or symbols
  // number exactly the limit.
  return json{{"edges", std::move(edges)},
              {"edges_count", edge_count},
              {"mode", "symbols"},
              {"nodes", std::move(nodes)},
              {"ok", true},
              {"project", root_str},
              {"source", "project_map"},
              {"stats",
               {{"edges", edge_count},
                {"files", kept.size()},
                {"max_files", max_files},
                {"max_symbols", max_symbols},
                {"nodes", node_count},
                {"symbols", symbol_nodes}}},
              {"target", "*"},
              {"truncated", symbol_nodes >= max_symbols || kept.size() >= max_files}};
}

}  // namespace qyx::index
