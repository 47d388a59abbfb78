/*
 * Reads the audit log back and turns it into one JSON report. The whole text is walked line by
 * line; lines that parse and belong to the requested chat are folded into one entry per id, sorted
 * by their "ts" text and cut to the limit. The aggregates are computed after the cut, so they
 * describe exactly the list the caller gets under "recent". Nothing is cached between calls: the
 * file is read anew for each report.
 */
#include "context/context_audit_report.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/core/fs.hpp"
#include "common/core/json_read.hpp"
#include "context/context_audit_log.hpp"

namespace qyx::context {

namespace {

using json = nlohmann::json;

// Null for a missing key and for a value that is not an object, so malformed log entries can be
// probed without exceptions. The pointer leads into obj and is good only while obj stays alive and
// unchanged.
const json* member(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it != obj.end() ? &*it : nullptr;
}

const std::string& string_or_empty(const json& obj, const char* key) {
  static const std::string empty;
  const json* v = member(obj, key);
  return v && v->is_string() ? v->get_ref<const std::string&>() : empty;
}

const json* number_member(const json& obj, const char* outer, const char* key) {
  const json* o = member(obj, outer);
  const json* v = o ? member(*o, key) : nullptr;
  return v && v->is_number() ? v : nullptr;
}

double one_decimal(double v) { return std::round(10.0 * v) / 10.0; }

// An entry without a numeric score adds 0 yet still counts in the divisor of avg_score, while
// cache and fill are divided by their own counters. Two entries, one with a cache hit of 80 and
// one without usage, therefore average to 80.0 and not to 40.0.
json aggregate(const std::vector<json>& recent) {
  if (recent.empty()) return json{{"count", 0}};
  double score_sum = 0, cache_sum = 0, fill_sum = 0;
  std::size_t bad = 0, cache_n = 0, fill_n = 0;
  std::map<std::string, std::uint64_t, std::less<>> warnings;
  for (const json& e : recent) {
    if (const json* s = member(e, "score"); s && s->is_number()) score_sum += s->get<double>();
    if (string_or_empty(e, "status") == "bad") ++bad;
    if (const json* c = number_member(e, "usage", "cache_hit_pct")) {
      cache_sum += c->get<double>();
      ++cache_n;
    }
    // The actual figure wins over the forecast, and an entry adds at most one of the two to the
    // fill average.
    const json* fill = number_member(e, "context", "actual_fill_pct");
    if (!fill) fill = number_member(e, "context", "fill_pct");
    if (fill) {
      fill_sum += fill->get<double>();
      ++fill_n;
    }
    if (const json* w = member(e, "warnings"); w && w->is_array())
      for (const json& t : *w)
        if (t.is_string()) ++warnings[t.get<std::string>()];
  }
  // The map holds the texts in ascending byte order; a stable sort by count keeps it among equals.
  std::vector<std::pair<std::string, std::uint64_t>> ranked(warnings.begin(), warnings.end());
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  if (ranked.size() > 5) ranked.resize(5);
  json top = json::array();
  for (auto& [text, n] : ranked) top.push_back(json{{"warning", text}, {"count", n}});
  return json{{"count", recent.size()},
              {"avg_score", one_decimal(score_sum / double(recent.size()))},
              {"bad", bad},
              {"avg_cache_hit_pct", cache_n ? one_decimal(cache_sum / double(cache_n)) : 0.0},
              {"avg_fill_pct", fill_n ? one_decimal(fill_sum / double(fill_n)) : 0.0},
              {"top_warnings", std::move(top)}};
}

}  // namespace

json context_audit_report(const std::optional<std::string>& chat, std::uint64_t limit) {
  limit = std::clamp<std::uint64_t>(limit, 1, kAuditReportMax);
  const std::string text = core::read_file(context_audit_path()).value_or(std::string());

  // One entry per id, the last line of it winning, in the order ids first appeared.
  std::vector<json> entries;
  // Positions rather than pointers, because entries reallocates as it grows.
  std::unordered_map<std::string, std::size_t> by_id;
  std::string_view rest(text);
  while (!rest.empty()) {
    // Without a final newline nl is npos, so substr takes the whole remainder and the last line is
    // still read.
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    auto parsed = core::parse_json(line);
    if (!parsed) continue;
    if (chat) {
      const json* c = member(*parsed, "chat");
      if (!c || !c->is_string() || c->get_ref<const std::string&>() != *chat) continue;
    }
    std::string id = string_or_empty(*parsed, "id");
    // A later line takes over the slot of the earlier one, so an entry completed with its usage
    // replaces the plain request entry.
    if (auto it = by_id.find(id); it != by_id.end()) {
      entries[it->second] = std::move(*parsed);
    } else {
      by_id.emplace(std::move(id), entries.size());
      entries.push_back(std::move(*parsed));
    }
  }
  // Compares text, so this is newest first as long as timestamps share one fixed-width format;
  // entries without "ts" go last.
  std::sort(entries.begin(), entries.end(),
            [](const json& a, const json& b) { return string_or_empty(a, "ts") > string_or_empty(b, "ts"); });
  if (entries.size() > limit) entries.resize(limit);

  json report = json::object();
  report["ok"] = true;
  report["chat"] = chat ? json(*chat) : json(nullptr);
  // Has to come before entries is moved into "recent" below, as does the aggregate.
  report["latest"] = entries.empty() ? json(nullptr) : entries.front();
  report["aggregate"] = aggregate(entries);
  report["recent"] = std::move(entries);
  return report;
}

}  // namespace qyx::context
