// Stand-in storage of the code index (see index_store.hpp).
#include "index-core/index_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "common/core/fs.hpp"
#include "common/core/json_write.hpp"
#include "common/core/strings.hpp"
#include "common/core/unicode.hpp"
#include "index-core/symbol_extract.hpp"

namespace qyx::index {

using nlohmann::json;

// Matches symbols whose name contains the query, ignoring case, walking the entries in the
// document's key order until `limit` matches are held. The query cache is tried first and the full
// index second. Answers `ok` with the matches, or `ok` false with state "absent", "stale" or
// "building".
json lookup_symbols_detail(std::string_view root_text, std::string_view query, std::size_t limit) {
  if (limit == 0) limit = 1;
  const fs::path root{std::string(root_text)};
  auto doc = load_query_cache_json(root);
  // One entry with an array of details is enough to choose the query cache; one whose details are
  // all null falls back to the full index.
  bool use_query = false;
  if (doc->is_object()) {
    if (auto f = doc->find("files"); f != doc->end() && f->is_object())
      for (const auto& e : *f)
        // The query form writes every key of its entries, null where the full entry had none.
        if (e.is_object() && e.contains("symbols_detail") && e["symbols_detail"].is_array()) {
          use_query = true;
          break;
        }
  }
  if (!use_query) doc = load_aoci_json(root);
  if (doc->is_null()) return json{{"error", "index не построен"}, {"ok", false}, {"state", "absent"}};

  // The age is that of aoci.json even when the document came from the query cache. If it can't be
  // read, the staleness check below is skipped.
  std::error_code ec;
  std::optional<fs::file_time_type> index_time;
  if (auto t = fs::last_write_time(aoci_json_path(root), ec); !ec) index_time = t;

  auto files = doc->is_object() ? doc->find("files") : doc->end();
  if (!doc->is_object() || files == doc->end() || !files->is_object() || files->empty())
    return json{{"ok", true}, {"source", "aoci"}, {"symbols", json::array()}, {"truncated", false}};

  // A blank query becomes an empty needle, which matches every named symbol.
  const std::string needle = core::unicode_lower(core::trim_unicode(query));
  json symbols = json::array();
  bool has_detail = false;
  for (auto it = files->begin(); it != files->end() && symbols.size() < limit; ++it) {
    const json& entry = it.value();
    const json* detail = nullptr;
    if (entry.is_object()) {
      if (auto d = entry.find("symbols_detail"); d != entry.end() && d->is_array()) {
        has_detail = true;
        detail = &*d;
      }
    }
    // Runs before the entry's details are looked at, so a newer file without symbols also makes
    // the answer stale, and matches already gathered are dropped. A file whose time can't be read
    // is not counted as newer.
    if (index_time) {
      auto t = fs::last_write_time(root / it.key(), ec);
      if (!ec && t > *index_time) return json{{"error", "файл новее индекса"}, {"ok", false}, {"state", "stale"}};
    }
    if (!detail || !detail->is_array()) continue;
    for (const auto& sym : *detail) {
      if (!sym.is_object()) continue;
      auto name = sym.find("name");
      if (name == sym.end() || !name->is_string() || name->get_ref<const std::string&>().empty()) continue;
      const std::string& text = name->get_ref<const std::string&>();
      if (!needle.empty()) {
        auto lower = core::unicode_lower_view(text);
        const std::string owned = lower ? std::string() : core::unicode_lower(text);
        if (!core::contains(lower ? *lower : std::string_view(owned), needle)) continue;
      }
      auto kind = sym.find("kind");
      auto line = sym.find("line");
      symbols.push_back(json{{"file", it.key()},
                             {"kind", kind != sym.end() && kind->is_string() ? kind->get<std::string>() : "fn"},
                             {"line", line != sym.end() && line->is_number_integer() && line->get<std::int64_t>() >= 0
                                          ? line->get<std::uint64_t>()
                                          : 0},
                             {"name", text}});
      if (symbols.size() >= limit) break;
    }
  }
  // An empty details array still counts as detail, so "building" means that no entry visited had
  // the array, not that nothing matched.
  if (!has_detail) return json{{"error", "в индексе нет symbols_detail"}, {"ok", false}, {"state", "building"}};
  const bool truncated = symbols.size() == limit;
  return json{{"ok", true}, {"source", "aoci"}, {"symbols", std::move(symbols)}, {"truncated", truncated}};
}

}  // namespace qyx::index
