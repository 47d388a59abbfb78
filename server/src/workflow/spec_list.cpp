/*
 * Shortens the full status report to rows of nine fixed keys, drops the rows keep_listed_spec
 * rejects and cuts what is left to kSpecListRows. The count is taken on both sides of the cut, so
 * a reader can tell a shortened list from a complete one.
 */
#include "workflow/spec_list.hpp"

#include "workflow/spec_dedup.hpp"
#include "workflow/spec_status.hpp"

namespace qyx::workflow {
namespace {

using nlohmann::json;

// A non-object and a missing key both read as null, so rows of native and legacy specs have the
// same keys.
json member(const json& item, const char* key) {
  if (!item.is_object()) return nullptr;
  auto it = item.find(key);
  return it == item.end() ? json(nullptr) : *it;
}

json compact_row(const json& item) {
  const json legacy = member(item, "legacy");
  return json{{"acceptance", member(item, "acceptance")},
              {"converged", member(item, "converged")},
              {"id", legacy == true ? member(item, "id") : member(item, "slug")},
              {"legacy", legacy},
              {"phase", member(item, "phase")},
              {"slug", member(item, "slug")},
              {"status", member(item, "status")},
              {"tasks", member(item, "tasks")},
              {"title", member(item, "title")}};
}

}  // namespace

json spec_list_json(std::string_view project) {
  const json status = spec_status_all(project);
  json rows = json::array();
  SeenSpecKeys seen;
  if (auto items = status.find("items"); items != status.end() && items->is_array())
    for (const json& item : *items) {
      json row = compact_row(item);
      if (keep_listed_spec(seen, row)) rows.push_back(std::move(row));
    }
  // Counted before the cut: 25 kept rows give total 25 and shown 20.
  const std::size_t total = rows.size();
  if (rows.size() > kSpecListRows) rows.erase(rows.begin() + kSpecListRows, rows.end());
  const std::size_t shown = rows.size();
  return json{{"constitution", member(status, "constitution")},
              {"items", std::move(rows)},
              {"ok", true},
              {"project", std::string(project)},
              {"shown", shown},
              {"total", total}};
}

}  // namespace qyx::workflow
