/*
 * Answers lookups of a single file against a project's stored index. Both public lookups ask
 * file_entry_from_shards first and read a whole index document only when that returns nothing.
 * Document keys are compared with the normalised path by key_matches_target, so a request may be
 * just the tail of a key.
 */
#include "index-core/file_membership.hpp"

#include <algorithm>
#include <system_error>

#include "common/core/strings.hpp"
#include "index-core/json_file_cache.hpp"
#include "index-core/symbol_lookup.hpp"

namespace qyx::index {

using nlohmann::json;

std::string index_target(std::string_view requested) {
  std::string target(core::trim_unicode(requested));
  std::replace(target.begin(), target.end(), '\\', '/');
  return target;
}

// For the target "b.cpp" the key "src/b.cpp" matches and "src/ab.cpp" does not. The strict size
// test keeps the subtraction below from wrapping around.
bool key_matches_target(std::string_view key, std::string_view target) {
  if (key == target) return true;
  return key.size() > target.size() && key.ends_with(target) && key[key.size() - target.size() - 1] == '/';
}

IndexMatch find_index_entry(const json& files, std::string_view target) {
  if (!files.is_object()) return {};
  for (auto it = files.begin(); it != files.end(); ++it)
    if (key_matches_target(it.key(), target)) return {&it.key(), &*it};
  return {};
}

// A trailing slash fails too: "src/" leaves an empty last component.
bool index_key_inside_root(std::string_view key) {
  if (key.empty() || key.front() == '/' || key.find('\0') != std::string_view::npos) return false;
  std::size_t at = 0;
  for (;;) {
    const std::size_t slash = key.find('/', at);
    const std::string_view part = key.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    at = slash + 1;
  }
}

namespace {

const json* files_of(const JsonValue& doc) {
  if (!doc || !doc->is_object()) return nullptr;
  auto files = doc->find("files");
  if (files == doc->end() || !files->is_object() || files->empty()) return nullptr;
  return &*files;
}

}  // namespace

std::vector<std::string> file_dependents(const fs::path& root, std::string_view path, std::size_t limit) {
  std::vector<std::string> out;
  // The entry from its layer's shard when the symbol files hold the index, else from a document.
  const json* entry = nullptr;
  // Declared outside the branch because `entry` points into it until the end of the function.
  JsonValue doc;
  // A result from the shards is final even when its entry is null; the documents are then not
  // read.
  const auto from_shards = file_entry_from_shards(root, path);
  if (from_shards) {
    entry = from_shards->entry;
  } else {
    doc = load_query_cache_json(root);
    // A query cache that parses but is no object is still the document read: no fallback.
    if (!doc || doc->is_null()) doc = load_aoci_json(root);
    const json* files = files_of(doc);
    if (!files) return out;
    entry = find_index_entry(*files, index_target(path)).entry;
  }
  if (!entry || !entry->is_object()) return out;
  auto deps = entry->find("dependents");
  if (deps == entry->end() || !deps->is_array()) return out;
  for (const auto& d : *deps) {
    // Elements that are not strings are skipped without counting towards the limit.
    if (out.size() >= limit) break;
    if (d.is_string()) out.push_back(d.get<std::string>());
  }
  return out;
}

bool index_contains_file(std::string_view root_text, std::string_view path) {
  const std::string target = index_target(path);
  if (target.empty()) return false;
  const fs::path root{std::string(root_text)};
  if (const auto from_shards = file_entry_from_shards(root, target, IndexDocument::full_index, false)) {
    // An empty key means the shards answered without a match, so only the disk check below
    // remains.
    if (!from_shards->key.empty()) return true;
  } else if (const json* files = files_of(load_aoci_json(root)); files && find_index_entry(*files, target)) {
    return true;
  }
  // Must come before the join: with an absolute right side, operator/ drops the root.
  if (!index_key_inside_root(target)) return false;
  std::error_code ec;
  return fs::is_regular_file(root / target, ec);
}

}  // namespace qyx::index
