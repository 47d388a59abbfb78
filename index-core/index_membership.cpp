/*
 * Answers whether a project knows a file by searching the keys of the loaded index document first,
 * and asks the disk only when no key matches.
 */
#include "index-core/index_membership.hpp"

#include <algorithm>
#include <filesystem>
#include <string>

#include "common/core/strings.hpp"
#include "index-core/json_file_cache.hpp"

namespace qyx::index {

bool index_contains_file(std::string_view project, std::string_view ref) {
  std::string r(core::trim_unicode(ref));
  if (r.empty()) return false;
  std::replace(r.begin(), r.end(), '\\', '/');
  const fs::path root{std::string(project)};
  if (JsonValue doc = load_aoci_json(root); doc && doc->is_object()) {
    auto files = doc->find("files");
    if (files != doc->end() && files->is_object()) {
      // The leading slash makes a match begin at a path component: "b.cpp" matches "src/b.cpp" but
      // not "src/ab.cpp".
      const std::string tail = "/" + r;
      for (const auto& [key, entry] : files->items())
        if (key == r || key.ends_with(tail)) return true;
    }
  }
  std::error_code ec;
  return fs::is_regular_file(root / r, ec);
}

}  // namespace qyx::index
