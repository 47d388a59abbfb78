// The facts about code that enrich a tool result: what the project's code index on this disk
// says about a file (outline, deps, dependents, tests), and the symbol and semantic lookups the
// connected desktop client runs over the project on the user's machine.
#pragma once
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hub/hub_dispatch.hpp"
#include "index-core/json_file_cache.hpp"
#include "llm/llm_settings.hpp"

namespace qyx::context {

using Insights = std::vector<std::string>;

// What the client lookups need: the hub, the embedding endpoint for the semantic search
// (empty: llm::embedding_settings), and the two waits.
struct ClientLookups {
  hub::HubDispatchPtr hub;
  std::function<llm::EmbeddingSettings()> load_embedding_settings;
  std::chrono::milliseconds symbol_wait{3000};
  std::chrono::milliseconds semantic_wait{8000};
};

// The items joined by ", ".
std::string join(const std::vector<std::string>& items);
// The member when it is a JSON string, else the empty text (also for a value not an object).
std::string text_of(const nlohmann::json& v, const char* key);
// The member as an unsigned integer (a non-negative integer of either JSON kind), else nothing.
std::optional<std::uint64_t> unsigned_member(const nlohmann::json& v, const char* key);

// path without a byte-exact root prefix and without leading "/" and "\".
std::string relative_slash_path(std::string_view root, std::string_view path);

// A file's entries in the project's index files: the first member of each "files" object, in
// byte order of the names, that is the project-relative path or ends with "/" and it; the
// documents are held so the entries stay valid. Each file is walked once, so one lookup serves
// the outline and the deps together.
struct IndexFile {
  std::string root;
  std::string key;         // the path as index keys are written
  index::JsonValue query;  // .qyx/aoci.query.json through the index's JSON cache
  index::JsonValue full;   // .qyx/aoci.json
  // Or, when the layer shards hold what those documents would answer, neither of them but the
  // file's layer shard (a first enrichment of a process reads no whole-index document).
  index::JsonValue shard;
  const nlohmann::json* in_query = nullptr;
  const nlohmann::json* in_full = nullptr;
  const nlohmann::json* in_shard = nullptr;
  // The entry's array under `field`, the shard's or the query cache's first; null when none has one.
  const nlohmann::json* array(const char* field) const;
};
IndexFile find_index_file(const std::string& root, std::string_view rel);

// The file's first symbol records (index::file_symbol_outline), in index order; empty when
// there are none.
std::vector<nlohmann::json> file_symbol_outline(const IndexFile& file);
// Up to `limit` text elements of the file's "dependents" (index::file_dependents).
std::vector<std::string> file_deps_and_dependents(const std::string& root, std::string_view rel, std::size_t limit);

// "deps: …" (five), "dependents: …" (five), "tests: …" (three of those dependents), each only
// when it has something.
Insights describe_file_dependencies(const IndexFile& file);
// The same for a path, made relative to the root first.
Insights describe_file_dependencies(const std::string& root, std::string_view path);

// The first word (runs of letters, digits and "_") of at least three bytes.
std::optional<std::string> symbol_search_term(std::string_view q);
// The words of q without outer quotes, apostrophes and slashes, leaving out those with ":",
// those beginning with "-" and or/and/not; stops once 80 bytes are reached.
std::string semantic_search_text(std::string_view q);

// The client's symbols for the term: the first one's file facts, then up to four
// "symbol <name> <file>:<line>[ (<kind>)]" lines. Waits at most lookups.symbol_wait.
Insights client_symbol_lookup(const ClientLookups& lookups, const std::string& root, const std::string& term);
// Up to two "semantic <file>:<line> <text>" lines from the client's semantic search. Waits at
// most lookups.semantic_wait.
Insights local_semantic_query(const ClientLookups& lookups, const std::string& root, std::string_view query);

}  // namespace qyx::context
