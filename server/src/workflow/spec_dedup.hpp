// When two spec summaries are one spec: the key both lists compare, and the rule that keeps
// every native spec but drops a legacy one whose key was already listed.
#pragma once
#include <nlohmann/json.hpp>

#include <set>
#include <string>

namespace qyx::workflow {

using SeenSpecKeys = std::set<std::string>;

// The `title` (when text) trimmed and lower-cased; when that is empty, the `slug` (when text)
// lower-cased and not trimmed; "" for anything else, a non-object included.
std::string spec_dedup_key(const nlohmann::json& item);

// True when the item's key was not in `seen`, which then records it; false (nothing changes)
// when it was.
bool matches_title_or_slug(SeenSpecKeys& seen, const nlohmann::json& item);

// The lists' rule: a native item (no `legacy` true) is always kept and its key recorded, so a
// native spec never hides behind another of the same title; a legacy item is kept only when
// its key is new.
bool keep_listed_spec(SeenSpecKeys& seen, const nlohmann::json& item);

}  // namespace qyx::workflow
