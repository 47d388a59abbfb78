// The compact symbol table of the code index: beside each layer's shard in .qyx/aoci.shards, a
// small text file of that layer's files and the symbols a name lookup answers with, named in
// the layer's manifest record. A first lookup of a process reads the manifest and these files,
// not a whole-index document; the shard writers make them with the shards, before the manifest
// that names them (a writer stopped before it leaves the files the old manifest names whole).
#pragma once
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qyx::index {

namespace fs = std::filesystem;

// The keys of a layer's manifest record that name its symbol file and its fnv1a64_hex.
inline constexpr const char* kSymbolFileKey = "symbol_file";
inline constexpr const char* kSymbolHashKey = "symbol_hash";
// The same of its link file: what an update that adds a file or resolves a C# import needs of
// every entry, which the symbol file does not hold.
inline constexpr const char* kLinkFileKey = "link_file";
inline constexpr const char* kLinkHashKey = "link_hash";

// Whether a name in the shard folder is a symbol file's (<stem>.<hash8>.sym).
bool is_symbol_file_name(std::string_view name);
// Whether it is a link file's (<stem>.<hash8>.links).
bool is_link_file_name(std::string_view name);

// The text of one layer's file, its members in path order: a head line, the layer, then per
// file "F<path>\t<1 when its entry carries symbols_detail, else 0>" and after it per named
// symbol "S<name>\t<lower-cased name, empty when the same>\t<kind>\t<line>", kind and line as a
// lookup answers them (a kind that is no text is "fn", a line that is no non-negative integer
// 0). Tabs, line feeds and backslashes in a field are written \t, \n and \\.
std::string symbol_file_text(std::string_view layer, const std::vector<nlohmann::json::const_iterator>& members);

// The text of one layer's link file, its members in path order: a head line, the layer, then
// per file "F<path>\t<ext>\t<namespace>\t<links>" (ext and namespace the entry's texts, empty
// when none; links the links_hash of its lists) and after it per import text "I<import>",
// escaped as in the symbol file.
std::string link_file_text(std::string_view layer, const std::vector<nlohmann::json::const_iterator>& members);
// An FNV-1a 64 hash (16 hex digits) of an entry's `deps` and `dependents` as they are (null when
// missing): a resolution that makes lists of another hash changes the entry.
std::string links_hash(const nlohmann::json& deps, const nlohmann::json& dependents);

// Makes the symbol file of every layer of `layers` (each with its members in path order) in
// the shard folder `dir`, with its link file, those not there with the same bytes as one batch,
// and names both in its record of `records` (added to `names`, the files the folder keeps). The
// error of a write.
std::expected<void, std::string> write_symbol_files(
    const fs::path& dir, const std::map<std::string, std::vector<nlohmann::json::const_iterator>>& layers,
    nlohmann::json& records, std::set<std::string>& names);

// One symbol file read back: its files in path order, each with its range of `symbols`. The
// views lead into `text` and `unescaped`, which the value owns (moving it keeps them).
struct SymbolFileRows {
  struct File {
    std::string_view path;
    bool has_detail_key = false;
    std::uint32_t first = 0, end = 0;
  };
  struct Symbol {
    std::string_view name, lower, kind;
    std::uint64_t line = 0;
  };
  std::string_view layer;
  std::unique_ptr<const std::string> text;  // held apart: a short text moved would leave the views behind
  std::deque<std::string> unescaped;
  std::vector<File> files;
  std::vector<Symbol> symbols;
};
// The file named by a manifest record, when it is there whole (its fnv1a64_hex is `hash`) and
// in the form above; nothing otherwise. Without `symbols`, only its files are taken (their
// ranges empty).
std::optional<SymbolFileRows> read_symbol_file(const fs::path& file, std::string_view hash, bool symbols = true);

// One link file read back: its files in path order, each with its range of `imports`. Views
// into the text and `unescaped` the value owns, as in SymbolFileRows.
struct LinkFileRows {
  struct File {
    std::string_view path, ext, space, links;
    std::uint32_t first = 0, end = 0;
  };
  std::string_view layer;
  std::unique_ptr<const std::string> text;
  std::deque<std::string> unescaped;
  std::vector<File> files;
  std::vector<std::string_view> imports;
};
// The link file named by a manifest record, when it is there whole (its fnv1a64_hex is
// `hash`) and in the form above; nothing otherwise.
std::optional<LinkFileRows> read_link_file(const fs::path& file, std::string_view hash);

}  // namespace qyx::index
