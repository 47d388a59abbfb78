// Ranked queries over a project's code index: the choice of the file a query reads (a layer's
// shard, the query cache or the full index), the process-wide cache of prepared (tokenised)
// views, and the build of a missing index. Writes no index file and takes no lock; a build
// goes through build_index, a refresh of an old or marked index through index_freshness.
//
// Safe from any thread. The view cache and its mutex are never destroyed, so threads may query
// while the process ends.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "index-core/json_file_cache.hpp"
#include "index-core/query_scoring.hpp"

namespace qyx::index {

namespace fs = std::filesystem;

// The file a query reads, found by resolve_query_source.
struct QuerySource {
  fs::path path;
  std::string kind;  // "shard", "legacy_shard", "query_cache", "aoci"
  unsigned __int128 mtime_ns = 0;
  std::uint64_t size = 0;
  std::uint64_t age_secs = 999999;
};

// What a query runs on: the document (null when none) and its source name.
struct IndexView {
  JsonValue doc;
  std::string source;
};

// A `shard` of the manifest that names a file inside the shard folder itself: non-empty, no '/'
// or '\', not "." or "..", no NUL. Anything else is no shard name (it would open another file).
bool is_plain_shard_name(std::string_view name);

std::optional<QuerySource> resolve_query_source(const fs::path& root, const std::string& layer);

enum class ShardReadState { absent, corrupt };
struct ShardReadError {
  ShardReadState state;
  fs::path path;
};
// One layer's shard document, through the JSON file cache.
std::expected<JsonValue, ShardReadError> read_layer_shard(const fs::path& root, const std::string& layer);
// The shard a manifest's layer record names, in the folder `dir`, through the JSON file cache:
// its one file's document, or for a layer of parts one document of all their members (the
// first part's head, the record's indexed_at). Absent (with the part's path when it has a
// plain name) when a part is no regular file, corrupt when one does not load.
std::expected<JsonValue, ShardReadError> read_shard_of_record(const fs::path& dir, const nlohmann::json& record);

// Whole seconds since the layer shards' manifest was written; 999999 when unknown or in the future.
std::uint64_t shards_manifest_age_secs(const fs::path& root);

IndexView load_index_view(const fs::path& root, const std::string& layer);

// The entries of `files` whose string "layer" equals `layer`.
nlohmann::json filter_index_by_layer(const nlohmann::json& files, const std::string& layer);

// Every string of an array, each followed by one blank; "" for anything but an array.
std::string join_json_strings(const nlohmann::json& value);

// The tokenised form of the files map (an object of path -> entry; anything else is no file).
// With `previous` (a view of an earlier state of the same map) its docs of the paths whose
// entries are unchanged are shared, and only the other entries are tokenised; the result is the
// same as without it.
std::shared_ptr<const PreparedView> prepare_query_view(const nlohmann::json& files, std::string indexed_at,
                                                      const PreparedView* previous = nullptr);

// The reply of a ranked query (see build_query_response) from the index there is, with
// `age_secs` and `refreshing` added when it is not current (marked dirty or older than
// kIndexFreshSecs; its refresh then runs in the background); or an error text: the first
// build's error, "index не создан: <build result>", or "project не найден: <root>".
std::expected<nlohmann::json, std::string> query_index(const std::string& root, const std::string& query,
                                                       const std::string& layer, std::uint64_t limit,
                                                       std::uint64_t offset);

namespace testing {
std::size_t query_view_cache_size();
// Docs tokenised by prepare_query_view since the process started.
std::uint64_t docs_tokenised();
void reset_query_view_cache();
// Whether a whole-index view may be read from the layers' token files (on unless switched off),
// for tests that compare the replies with those of the texts.
void read_token_files(bool on);
// Whole-index views made from token files since the process started.
std::uint64_t token_views_made();
}  // namespace testing

}  // namespace qyx::index
