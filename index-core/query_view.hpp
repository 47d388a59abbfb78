// The prepared docs of a ranked query made straight from an index file's text, without the
// file's whole JSON tree: what a query needs of each entry is taken as the file is read, so a
// view of a large index costs a fraction of its parsed document. A text that is not the plain
// JSON the writers write (a float, a negative number, a byte-order mark, a repeated member of
// what is read, nesting deeper than writers go) is left to the caller, which parses it whole.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "index-core/query_scoring.hpp"

namespace qyx::index {

// Docs tokenised since the process started (by both functions here).
std::uint64_t prepared_docs_made();

// An earlier doc of `path`, when there is one: taken over when its layer and entry text are the
// new entry's, instead of tokenising it again.
using EarlierDoc = std::function<std::shared_ptr<const PreparedDoc>(std::string_view path)>;

// Given a doc with its path, layer and search text, gives it the token counts of that text
// when they are known (a doc of the same text counted before): true then, else false.
using KnownTokens = std::function<bool(PreparedDoc& doc)>;

// The doc of one entry of a parsed files map; tokenised unless `known` gives its counts.
std::shared_ptr<const PreparedDoc> prepare_doc(const std::string& path, const nlohmann::json& entry,
                                               const EarlierDoc& earlier = nullptr, const KnownTokens& known = nullptr);

// The docs of an index document's text (the full index, the query cache or a layer shard).
struct ScannedIndex {
  nlohmann::json indexed_at;  // its top-level "indexed_at" (null when absent)
  bool has_files = false;     // its "files" is an object
  std::vector<std::shared_ptr<const PreparedDoc>> docs;  // ascending byte order of path
};
// Nothing when the text is anything but what the scan takes (see above), valid or not.
std::optional<ScannedIndex> scan_index_text(std::string_view text, const EarlierDoc& earlier = nullptr);

// The members of an index document's "files" object as they come in the text, each its key and
// its value's text, for a reader that needs a few fields of every entry without the whole tree:
// the document's top-level "indexed_at" (null when absent), or nothing when the text is not
// what the scan takes (the reader then parses it whole).
// `has_files`, when given, is set to whether "files" is there (as an object).
std::optional<nlohmann::json> scan_index_entries(
    std::string_view text, const std::function<void(std::string&& path, std::string_view entry)>& each,
    bool* has_files = nullptr);

}  // namespace qyx::index
