#include "tier2/index_ops.hpp"

#include <algorithm>
#include <cctype>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "common/core/unicode.hpp"
#include "index-core/index_build.hpp"
#include "index-core/index_health.hpp"
#include "index-core/json_file_cache.hpp"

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

// The index's entry for a module path: the key itself, or the key that ends with "/" and it.
const json* find_entry(const json& files, const std::string& target, std::string* key) {
  if (auto it = files.find(target); it != files.end()) {
    *key = target;
    return &*it;
  }
  for (auto it = files.begin(); it != files.end(); ++it)
    if (it.key().size() > target.size() && it.key().ends_with(target) && it.key()[it.key().size() - target.size() - 1] == '/') {
      *key = it.key();
      return &*it;
    }
  return nullptr;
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

// A walk along `deps` (or `dependents` for that direction) from the target, `depth` steps.
IndexReply default_module_graph(const std::string& root, const std::string& target, const std::string& direction,
                                std::size_t depth) {
  if (target.empty()) return std::unexpected(std::string("module_graph: нужен target"));
  auto doc = index::load_aoci_json(root);
  if (!doc || !doc->is_object() || !doc->contains("files") || !(*doc)["files"].is_object())
    return std::unexpected("AOCI: индекс не найден: " + root);
  const json& files = (*doc)["files"];
  std::string start;
  if (!find_entry(files, target, &start)) return std::unexpected("module_graph: модуль не найден: " + target);
  const bool dependents = core::unicode_lower(direction) == "dependents";
  const char* link = dependents ? "dependents" : "deps";
  json nodes = json::array(), edges = json::array();
  std::set<std::string> seen{start};
  std::deque<std::pair<std::string, std::size_t>> todo{{start, 0}};
  nodes.push_back({{"path", start}});
  while (!todo.empty()) {
    auto [at, d] = todo.front();
    todo.pop_front();
    if (d >= depth) continue;
    auto it = files.find(at);
    if (it == files.end() || !it->contains(link) || !(*it)[link].is_array()) continue;
    for (const auto& next : (*it)[link]) {
      if (!next.is_string()) continue;
      const std::string n = next.get<std::string>();
      edges.push_back(dependents ? json{{"from", n}, {"to", at}} : json{{"from", at}, {"to", n}});
      if (seen.insert(n).second) {
        nodes.push_back({{"path", n}});
        todo.emplace_back(n, d + 1);
      }
    }
  }
  return json{{"direction", link}, {"edges", std::move(edges)}, {"nodes", std::move(nodes)}, {"target", start}};
}

json default_check_index_health(const std::string& root) { return index::check_index_health(root); }

}  // namespace qyx::tier2
