/*
 * Finds one spec in the project's status report and collects messages about what it lacks. The
 * status list is built anew for each call, the name is matched against it, and the summary found
 * is checked for acceptance boxes, task boxes and resolvable code references. An unknown name
 * gives an error object in place of the message list.
 */
#include "workflow/spec_validate.hpp"

#include <string>
#include <vector>

#include "common/core/strings.hpp"
#include "index-core/file_membership.hpp"
#include "workflow/spec_status.hpp"

namespace qyx::workflow {
namespace {

using nlohmann::json;

bool text_is(const json& item, const char* key, std::string_view name) {
  auto it = item.find(key);
  return it != item.end() && it->is_string() && it->get_ref<const std::string&>() == name;
}

// A legacy spec's file below specs/, never the absolute path: the project's own folder names
// must not pick a spec.
std::string place_under_specs(const json& item) {
  auto files = item.find("files");
  if (!item.contains("legacy") || files == item.end() || !files->is_array() || files->empty() ||
      !(*files)[0].is_string())
    return {};
  std::string_view f = (*files)[0].get_ref<const std::string&>();
  // "specs/planned/12-login.md" becomes "planned/12-login.md", so the word "specs" alone matches
  // no file by its folder.
  if (f.starts_with("specs/")) f.remove_prefix(6);
  return std::string(f);
}

// The count must be above zero; a missing key, a non-object or a non-integer total reads as no
// count. Signed and unsigned numbers are compared in their own type, so a negative total is not
// taken for a huge one.
bool has_count(const json& item, const char* key) {
  auto it = item.find(key);
  if (it == item.end() || !it->is_object()) return false;
  auto total = it->find("total");
  return total != it->end() && total->is_number_integer() &&
         (total->is_number_unsigned() ? total->get<std::uint64_t>() > 0 : total->get<std::int64_t>() > 0);
}

// Accepts a string or an array. "a.rs, b.rs;" gives two references, because the empty piece after
// the last separator is dropped; array entries that are not strings are skipped.
std::vector<std::string> code_refs(const json& item) {
  std::vector<std::string> refs;
  auto it = item.find("aoci_refs");
  if (it == item.end()) return refs;
  if (it->is_string()) {
    std::string_view rest = it->get_ref<const std::string&>();
    while (true) {
      const std::size_t cut = rest.find_first_of(",;\n");
      const std::string_view piece = core::trim_unicode(rest.substr(0, cut));
      if (!piece.empty()) refs.emplace_back(piece);
      if (cut == std::string_view::npos) break;
      rest.remove_prefix(cut + 1);
    }
  } else if (it->is_array()) {
    for (const json& e : *it)
      if (e.is_string()) refs.push_back(e.get<std::string>());
  }
  return refs;
}

}  // namespace

std::optional<json> find_spec_by_slug(const json& items, std::string_view name) {
  if (name.empty() || !items.is_array()) return std::nullopt;
  for (const json& item : items) {
    if (!item.is_object()) continue;
    // The first match in list order wins, and the place is matched by substring: "login" finds
    // "planned/12-login.md" if no earlier item matches.
    if (text_is(item, "slug", name) || text_is(item, "id", name) || core::contains(place_under_specs(item), name))
      return item;
  }
  return std::nullopt;
}

json spec_validate(std::string_view project, std::string_view name) {
  const json status = spec_status_all(project);
  // A failed status report has no `items`; it becomes an empty list and ends as "not found".
  const json items = status.contains("items") && status["items"].is_array() ? status["items"] : json::array();
  auto spec = find_spec_by_slug(items, name);
  if (!spec) return json{{"error", "spec не найден: " + std::string(name)}, {"valid", false}};
  std::vector<std::string> messages;
  if (!has_count(*spec, "acceptance")) messages.emplace_back("нет acceptance criteria");
  if (!has_count(*spec, "tasks")) messages.emplace_back("нет tasks");
  for (const std::string& ref : code_refs(*spec))
    if (!index::index_contains_file(project, ref))
      messages.push_back("aoci_ref отсутствует в индексе/на диске: " + ref);
  // Decided before the messages are cut to kSpecValidateMaxErrors.
  const bool valid = messages.empty();
  if (messages.size() > kSpecValidateMaxErrors) messages.resize(kSpecValidateMaxErrors);
  return json{{"errors", messages}, {"spec", std::move(*spec)}, {"valid", valid}};
}

}  // namespace qyx::workflow
