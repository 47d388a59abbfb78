#include "tier2/index_ops.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "common/core/unicode.hpp"
#include "index-core/index_build.hpp"
#include "index-core/index_health.hpp"
#include "index-core/json_file_cache.hpp"
#include "index-core/module_graph.hpp"

namespace qyx::tier2 {
namespace {

using nlohmann::json;

struct Installed {
  std::mutex mu;
  IndexOps ops;
};

Installed& installed() {
  static Installed i;
  return i;
}

IndexOps with_defaults(IndexOps ops) {
  if (!ops.build_index) ops.build_index = default_build_index;
  if (!ops.query_index) ops.query_index = default_query_index;
  if (!ops.module_graph) ops.module_graph = default_module_graph;
  if (!ops.check_index_health) ops.check_index_health = default_check_index_health;
  return ops;
}

const std::string& text_of(const json& v, const char* key) {
  static const std::string empty;
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get_ref<const std::string&>() : empty;
}

std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> words;
  std::string cur;
  for (char c : core::unicode_lower(text)) {
    if (static_cast<unsigned char>(c) < 0x80 && !std::isalnum(static_cast<unsigned char>(c)) && c != '_') {
      if (!cur.empty()) words.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

}  // namespace

IndexOps index_ops() {
  std::lock_guard lk(installed().mu);
  return with_defaults(installed().ops);
}

IndexOps install_index_ops(IndexOps ops) {
  std::lock_guard lk(installed().mu);
  return with_defaults(std::exchange(installed().ops, std::move(ops)));
}

// `force` reads no previous index: every file is extracted afresh.
IndexReply default_build_index(const std::string& root, bool force) {
  return index::build_index(root, index::BuildOptions{.force = force});
}

// Word hits in the path, the symbols and the keywords of each file, best first.
IndexReply default_query_index(const std::string& root, const std::string& query, const std::string& layer,
                               std::size_t candidates) {
  auto doc = index::load_aoci_json(root);
  if (!doc || !doc->is_object() || !doc->contains("files") || !(*doc)["files"].is_object())
    return std::unexpected("AOCI: индекс не найден: " + root);
  const auto words = words_of(query);
  std::vector<std::pair<double, json>> hits;
  for (const auto& [path, entry] : (*doc)["files"].items()) {
    if (!layer.empty() && text_of(entry, "layer") != layer) continue;
    std::string hay = core::unicode_lower(path);
    for (const char* key : {"symbols", "keywords"})
      if (auto it = entry.find(key); it != entry.end() && it->is_array())
        for (const auto& s : *it)
          if (s.is_string()) hay += " " + core::unicode_lower(s.get<std::string>());
    double score = 0;
    for (const auto& w : words)
      if (hay.find(w) != std::string::npos) score += 1.0;
    if (score > 0 || words.empty())
      hits.emplace_back(score, json{{"path", path}, {"score", score}, {"layer", text_of(entry, "layer")}});
  }
  std::stable_sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  json results = json::array();
  for (std::size_t i = 0; i < hits.size() && i < std::max<std::size_t>(candidates, 1); ++i)
    results.push_back(std::move(hits[i].second));
  return json{{"ok", true}, {"query", query}, {"results", std::move(results)}};
}

// The library's walk: direction as given ("" is both), at most 30 nodes and 60 edges.
IndexReply default_module_graph(const std::string& root, const std::string& target, const std::string& direction,
                                std::size_t depth) {
  return index::module_graph(root, target, direction, depth);
}

json default_check_index_health(const std::string& root) { return index::check_index_health(root); }

}  // namespace qyx::tier2
