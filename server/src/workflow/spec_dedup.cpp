/*
 * Reduces a spec summary to one comparison key and uses a caller-owned set of keys, filled in
 * listing order, to decide which summaries stay.
 */
#include "workflow/spec_dedup.hpp"

#include "common/core/strings.hpp"
#include "common/core/unicode.hpp"

namespace qyx::workflow {

std::string spec_dedup_key(const nlohmann::json& item) {
  if (!item.is_object()) return {};
  if (auto title = item.find("title"); title != item.end() && title->is_string()) {
    std::string key = core::unicode_lower(core::trim_unicode(title->get_ref<const std::string&>()));
    if (!key.empty()) return key;
  }
  auto slug = item.find("slug");
  return slug != item.end() && slug->is_string() ? core::unicode_lower(slug->get_ref<const std::string&>())
                                                 : std::string();
}

bool matches_title_or_slug(SeenSpecKeys& seen, const nlohmann::json& item) {
  return seen.insert(spec_dedup_key(item)).second;
}

bool keep_listed_spec(SeenSpecKeys& seen, const nlohmann::json& item) {
  const bool legacy = item.is_object() && item.contains("legacy") && item["legacy"] == true;
  // Runs before the legacy test so that a native item's key is recorded too. Native "Login"
  // followed by legacy " login " drops the second; in the opposite order both stay.
  const bool fresh = matches_title_or_slug(seen, item);
  return fresh || !legacy;
}

}  // namespace qyx::workflow
