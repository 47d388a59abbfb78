// Import strings to dependency edges between indexed files: lexical rules per importing
// language turn a string into candidate paths, each probed with a fixed list of extensions and
// folder index names; a last fallback matches a file by its stem. Only the files map is read.
#pragma once
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qyx::index {

// The key of `files` (path -> entry) that `spec`, as `importer` writes it, resolves to; nothing
// when it resolves to none. The importer's extension is its entry's `ext` when it has one.
std::optional<std::string> resolve_import_path(std::string_view importer, std::string_view spec,
                                               const nlohmann::json& files);
// resolve_import_path for many imports against one map, whose lookups are indexed once (a
// single call scans the map for the stem fallback). `files` must outlive it and keep its keys
// and their `ext` and `namespace`; other members may change meanwhile.
class ImportResolver {
 public:
  // `indexed` false answers each resolution from the map itself (probes and, for the stem
  // fallback, a scan) instead of indexing every path first: the cheaper choice for a few.
  explicit ImportResolver(const nlohmann::json& files, bool indexed = true);
  ~ImportResolver();
  ImportResolver(const ImportResolver&) = delete;
  ImportResolver& operator=(const ImportResolver&) = delete;
  std::optional<std::string> resolve(std::string_view importer, std::string_view spec) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Sets `deps` (resolved imports, ascending, never the file itself) and `dependents` of every
// entry of `files` afresh. Linear in the imports: the stem and namespace lookups are indexed;
// the entries are resolved a few at once. Answers, for each entry in the map's order, whether
// either list came out other than it was (an entry whose lists stay keeps its serialised texts).
std::vector<bool> resolve_module_imports(nlohmann::json& files);

// The entries of `files` (path -> entry) whose imports new files at the paths `added` could
// come to resolve to: those with an import one of whose words (runs of letters, digits, "_" and
// "-") is a word of a new file's name or of its folder's name, which every form and stem that
// could name the file shares. Nothing when a new file may be named without its own name (an
// index.*, mod.rs or __init__.py, found by its folder; a C# file, found by its namespace): only a
// pass over the whole graph then tells.
std::optional<std::vector<std::string>> importers_of_new_files(const nlohmann::json& files,
                                                               const std::vector<std::string>& added);
// The words of the new files' names and folders that importers_of_new_files matches imports
// with (nothing where it answers nothing), and whether an import string has one of them.
using NewFileWords = std::set<std::string, std::less<>>;
std::optional<NewFileWords> new_file_words(const std::vector<std::string>& added);
bool may_name_new_file(const NewFileWords& words, std::string_view spec);

// `rel` joined onto the folder `base` and normalised: "." dropped, ".." removes the last part
// and never leaves the root, a leading "/" starts from the root; nothing when no part is left.
std::optional<std::string> join_normalized(std::string_view base, std::string_view rel);

}  // namespace qyx::index
