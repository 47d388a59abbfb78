// Full-text search over all chats: message contents, chat titles and project paths, the texts
// inside recorded tool events, and queued prompts. Matching ignores case by full Unicode
// lower-casing (Cyrillic included); there is no index, every call reads the whole store, through
// the store's search connection in one read transaction: it sees one snapshot and never holds
// up a save.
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
std::expected<std::vector<nlohmann::json>, StoreError> search_chats(ChatStore& store, std::string_view query,
                                                                   std::size_t limit);

// For tests: called between the message scan and the chat scan of every search (inside its read
// transaction); an empty function removes it. Not for concurrent use with running searches.
void set_search_pause_hook(std::function<void()> hook);

// About `width` characters of text around the first occurrence of the lower-cased needle,
// starting width/3 characters before it; white space runs become one blank, and "…" marks a
// cut at either end.
std::string search_snippet(std::string_view text, std::string_view needle, std::size_t width);

// (path, text) of one matching string inside a JSON value.
using TextMatch = std::pair<std::string, std::string>;

// Appends the string values under `value` whose lower-cased form contains the needle, with
// their paths ("a.b", "items[1]"). Strings holding a JSON object or array are searched inside,
// under the string's own path; keys are never matched and "images" entries are skipped. Stops
// once `out` holds max_matches entries.
void collect_text_matches(const nlohmann::json& value, const std::string& path, std::string_view needle,
                          std::vector<TextMatch>& out, std::size_t max_matches = static_cast<std::size_t>(-1));

}  // namespace qyx::store
