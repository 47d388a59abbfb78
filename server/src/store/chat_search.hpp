// Full-text search over all chats: message contents, chat titles and project paths, the texts
// inside recorded tool events, and queued prompts. Matching ignores case by full Unicode
// lower-casing (Cyrillic included). Once the trigram index (search_index.hpp) is complete, a
// needle reads each kind of text newest first, judging the newest few entries directly and
// otherwise only the candidates the index gives, and stops once the limit's newest hits are
// settled. A needle of 3 or more characters has its candidates from a trigram match, a shorter
// one from the index's trigrams that begin with it and the texts' tails. Every search while the
// index is missing or being built reads the whole store. Both ways read through the store's
// search connection in one read transaction: a search sees one snapshot and never holds up a
// save.
#pragma once
#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/chat_store.hpp"
#include "store/store_error.hpp"

namespace qyx::store {

// Each hit is an object of six strings: chat_id, title, role, kind, ts, snippet. Greatest ts
// first (byte order, stable: equal times keep message, chat/tool, queue order); at most
// max(limit, 1) hits. A blank query gives [] without touching the database. A read that fails,
// also part-way, gives the error rather than the hits found so far.
// Scan forces the reading of the whole store: the reference the index is measured against.
// IndexLookup and IndexWalk, for tests, force one of the index's two ways of reading its
// candidates (each looked up, or the entries walked newest first) where Auto chooses per kind.
enum class SearchPath { Auto, Scan, IndexLookup, IndexWalk };
std::expected<std::vector<nlohmann::json>, StoreError> search_chats(ChatStore& store, std::string_view query,
                                                                   std::size_t limit, SearchPath path = SearchPath::Auto);

// Whether the last search of the calling thread took its candidates from the index. For tests.
bool last_search_used_index();

// For tests: called between the message scan and the chat scan of every search (inside its read
// transaction); an empty function removes it. Not for concurrent use with running searches.
void set_search_pause_hook(std::function<void()> hook);

// About `width` characters of text around the first occurrence of the lower-cased needle,
// starting width/3 characters before it (the occurrence is found on the text lower-cased one
// character at a time, so its position counts the text's own characters); white space runs become one blank, and "…" marks a
// cut at either end.
std::string search_snippet(std::string_view text, std::string_view needle, std::size_t width);

// (path, text) of one matching string inside a JSON value.
using TextMatch = std::pair<std::string, std::string>;

// Appends the string values under `value` whose lower-cased form contains the needle, with
// their paths ("a.b", "items[1]"). Strings holding a JSON object or array are searched inside,
// under the string's own path; keys are never matched and "images" entries are skipped. Stops
// once `out` holds max_matches entries.
// Calls visit(path, text) for each string collect_text_matches looks at, in its order, until
// visit returns false.
void visit_search_texts(const nlohmann::json& value, const std::string& path,
                        const std::function<bool(const std::string&, const std::string&)>& visit);

void collect_text_matches(const nlohmann::json& value, const std::string& path, std::string_view needle,
                          std::vector<TextMatch>& out, std::size_t max_matches = static_cast<std::size_t>(-1));

}  // namespace qyx::store
