// The per-file symbol lists of a project's code index read back: symbols by name across the
// index, the first symbols of one file, and the symbols of one layer from its shard. Only
// reads, through the JSON file cache; never fails (every outcome is a JSON reply).
//
// Safe from any thread. The name tables (each document's names lower-cased once) live in a
// small process-wide cache behind its own mutex, never destroyed.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qyx::index {

// Symbols whose lower-cased name contains the trimmed, lower-cased query (every named symbol
// for an empty one), in path order then stored order, as {file, kind, line, name}: the first
// file is always examined, a further one only while fewer than `limit` records were found.
// Replies {ok true, source "aoci", symbols, truncated (records >= limit)}, or {error, ok false,
// state}: "absent" without an index document, "stale" when a file it takes symbols from was
// written after aoci.json (no other file is looked at), "building" when no examined entry has a `symbols_detail` key. Reads the query
// cache when one of its entries has `symbols_detail`, else the full index. (A null
// `symbols_detail`, which the query cache writes for an entry without one, is no key.) The
// layers' symbol files give the same answer without either document when they hold what those
// would answer (see symbol_table.hpp): a first lookup of a process reads only them.
nlohmann::json lookup_symbols_detail(std::string_view root, std::string_view query, std::size_t limit);
// Where a lookup's time went, for benchmarks: choosing the document (and its name table),
// matching names, and the staleness stats; the figures are added.
struct SymbolLookupTimes {
  std::uint64_t choose_ns = 0, match_ns = 0, stat_ns = 0;
};
nlohmann::json lookup_symbols_detail(std::string_view root, std::string_view query, std::size_t limit,
                                     SymbolLookupTimes* times);

// Copies of the first 12 `symbols_detail` elements of the first file (path order) matching the
// path (see index_target); empty when there is none. Read from the file's layer shard when the
// symbol files hold the index, as the lookup reads them.
std::vector<nlohmann::json> file_symbol_outline(std::string_view root, std::string_view path);

// What the layers' symbol files say of one file, for the lookups of one file that would read a
// whole-index document: the first key (path order) matching the path (see index_target), empty
// when none does, and, with `read_entry`, its entry as its layer's shard holds it (`shard` keeps
// it). Nothing when the symbol files do not hold what that document would answer (see
// lookup_symbols_detail): the caller reads the document. `over` names that document: the query
// cache when there is one, else aoci.json; or aoci.json alone.
enum class IndexDocument { query_cache_first, full_index };
struct FileEntryFromShards {
  std::string key;
  std::shared_ptr<const nlohmann::json> shard;
  const nlohmann::json* entry = nullptr;
};
std::optional<FileEntryFromShards> file_entry_from_shards(const std::filesystem::path& root, std::string_view path,
                                                         IndexDocument over = IndexDocument::query_cache_first,
                                                         bool read_entry = true);

// The layer manifest when the layer shards hold what the whole-index document `over` names would
// answer: that document is of the full pass the shards lie over and no newer than the manifest,
// and every shard newer than it is in step with the manifest. Null otherwise (an index of the
// form before, a writer stopped between its files, a file written since): the reader then reads
// the document. Reads the manifest and the last bytes of the document, nothing else.
std::shared_ptr<const nlohmann::json> shards_hold_document(const std::filesystem::path& root,
                                                           IndexDocument over = IndexDocument::query_cache_first);

// The symbols of one layer from its shard, narrowed by the filter as lookup_symbols_detail
// narrows by its query, at most `limit` (0 gives 1). A layer without a shard falls back to
// lookup_symbols_detail over the whole index, keeping that layer's symbols ("fallback" true,
// "layers_read" "all"); an unusable shard gives state "corrupt_shard" with the repair hint; a
// shard whose files carry no `symbols_detail` gives state "building".
nlohmann::json layer_symbols(std::string_view root, std::string_view layer, std::string_view filter,
                             std::uint64_t limit);

// Keeps, in order, the elements of the array whose "file" (the empty text when it is no text)
// lies in the layer by layer_of_path.
void retain_symbols_of_layer(nlohmann::json& symbols, std::string_view layer);

namespace testing {
// Empties the name-table caches.
void reset_symbol_tables();
// Whether the calling thread's last lookup_symbols_detail answered from the symbol files.
bool last_lookup_read_symbol_files();
// lookup_symbols_detail as it answers from the whole-index documents, the symbol files left aside.
nlohmann::json lookup_symbols_from_documents(std::string_view root, std::string_view query, std::size_t limit);
// While one lives, the calling thread's lookups (these and those of file_membership.hpp) and
// the readers of the edge files leave the layers' symbol and edge files aside.
bool documents_only();
class DocumentsOnly {
 public:
  DocumentsOnly();
  ~DocumentsOnly();
  DocumentsOnly(const DocumentsOnly&) = delete;
  DocumentsOnly& operator=(const DocumentsOnly&) = delete;
};
}  // namespace testing

}  // namespace qyx::index
