// The token files of the code index: beside each layer's shard in .qyx/aoci.shards, the layer's
// docs as a ranked query prepares them (path, layer, what a match copies, the lower-cased
// search text, the token count) and their tokens inverted, in a binary form that loads without
// parsing or tokenising anything. Named in the layer's manifest record with their hash, written
// with the shards before the manifest (a writer stopped before it leaves the files the old
// manifest names whole). A first ranked query of a process reads these instead of the query
// cache; an index without them, or with one that is not there whole, is read as before.
#pragma once
#include <cstdint>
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

#include "index-core/query_scoring.hpp"

namespace qyx::index {

namespace fs = std::filesystem;

// The keys of a layer's manifest record that name its token file and its token_file_hash.
inline constexpr const char* kTokenFileKey = "token_file";
inline constexpr const char* kTokenHashKey = "token_hash";

// Whether a name in the shard folder is a token file's (<stem>.<hash8>.tok).
bool is_token_file_name(std::string_view name);

// The fingerprint of a token file's bytes as 16 hexadecimal digits: read eight bytes at a time,
// so that a query checks a whole layer's file in a fraction of what reading it takes.
std::string token_file_hash(std::string_view bytes);

// The bytes of one layer's file from its members (in path order), the docs made as a query
// makes them from the entries. The form: "qyx-tokens 1\n", the layer, the docs and the distinct
// tokens (little-endian u32 each), the tokens in all (u64); per doc its path, whether its layer
// is a string (one byte), its layer, what a match copies of its entry (a JSON text, see
// PreparedDoc::entry), its search text and its token count; per token in ascending byte order
// the token, its doc count and per doc (ascending) the doc's number (after the first, its
// distance from the one before) and the token's count in it. Texts are their length and bytes;
// lengths, numbers and counts after the head are varints (seven bits a byte, lowest first).
// With `earlier` (the layer's file before, read back), a doc of the same path and search text
// takes its counts from there instead of being tokenised.
std::string token_file_bytes(std::string_view layer, const std::vector<nlohmann::json::const_iterator>& members,
                             const ViewSegment* earlier = nullptr);

// The bytes of every layer's file of `layers`, by layer, made a few layers at once.
using TokenFileBytes = std::map<std::string, std::string, std::less<>>;
TokenFileBytes token_files_of(const std::map<std::string, std::vector<nlohmann::json::const_iterator>>& layers,
                              const std::map<std::string, std::shared_ptr<const ViewSegment>>& earlier = {});

// Makes the token file of every layer of `layers` (each with its members in path order) in the
// shard folder `dir`, those not there with the same bytes as one batch, and names each in its
// record of `records` (added to `names`, the files the folder keeps). `made`: bytes made
// before (token_files_of), of the same members; `earlier_records`: the layers' records of the
// manifest before (an update's), whose token files lend the counts of unchanged docs. The error
// of a write.
std::expected<void, std::string> write_token_files(
    const fs::path& dir, const std::map<std::string, std::vector<nlohmann::json::const_iterator>>& layers,
    nlohmann::json& records, std::set<std::string>& names, const TokenFileBytes* made = nullptr,
    const nlohmann::json* earlier_records = nullptr);

// The segment of the file a manifest record names, when it is there whole (its hash is `hash`)
// and in the form above; nothing otherwise.
std::shared_ptr<const ViewSegment> read_token_file(const fs::path& file, std::string_view hash);

// Docs read from token files since the process started.
std::uint64_t token_file_docs_read();

}  // namespace qyx::index
