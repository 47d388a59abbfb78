// The knowledge notes (knowledge.jsonl), the token log's cost and daily trend (tokens.jsonl),
// and the session and context-audit views. None of them asks the client.
#include <fstream>
#include <map>

#include "base/settings.hpp"
#include "common/core/fs.hpp"
#include "common/core/json_read.hpp"
#include "common/core/json_value.hpp"
#include "common/core/strings.hpp"
#include "common/core/time.hpp"
#include "common/core/unicode.hpp"
#include "context/context_audit_report.hpp"
#include "context/knowledge.hpp"
#include "llm/llm_settings.hpp"
#include "llm/pricing.hpp"
#include "llm/session_stats.hpp"
#include "packs/pack_client.hpp"
#include "tools/tool_args.hpp"

namespace qyx::packs {
namespace {

using nlohmann::json;
using tools::arg_count;
using tools::arg_str;

constexpr const char* kCompressNote = "компакция автоматическая (summary + anchor) при переполнении";

std::string_view without_cr(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// Appends one record to the notes file, stamped with the current time. dump() without an indent
// escapes newlines inside strings, so a note of several lines still fills one line, which
// knowledge_search relies on when it splits at "\n". The result of creating the folder is dropped;
// the reply's "ok" follows the append alone.
PackResult knowledge_add(const PackCall& c) {
  const json note{{"tags", arg_str(c.args, "tags")}, {"text", arg_str(c.args, "text")}, {"ts", core::now_rfc3339()}};
  const std::filesystem::path file = context::knowledge_path();
  (void)core::ensure_dir(file.parent_path());
  // One write on an append descriptor: concurrent notes never interleave.
  if (auto w = core::append_file(file, note.dump() + "\n"); !w)
    return agent::ToolResult(json{{"error", w.error()}, {"ok", false}});
  return agent::ToolResult(json{{"ok", true}});
}

// Scans the notes from the top of the file, so matches come in file order and the earliest ones
// fill the limit, 10 by default. A file that can't be read gives no results. With an empty query
// each line that parses is a hit, even one without a string "text"; otherwise only "text" is
// searched, ignoring case, and not the tags.
PackResult knowledge_search(const PackCall& c) {
  const std::string needle = core::unicode_lower(arg_str(c.args, "query"));
  const std::uint64_t limit = arg_count(c.args, "limit", 10);
  json results = json::array();
  if (limit > 0) {
    const std::string text = core::read_file(context::knowledge_path()).value_or("");
    for (std::string_view rest = text; !rest.empty();) {
      const auto nl = rest.find('\n');
      const std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      // A line without escapes holds its text verbatim: when even the whole lower-cased line
      // lacks the query, its text does too, and the parse is skipped.
      if (!needle.empty() && line.find('\\') == std::string_view::npos)
        if (auto low = core::unicode_lower_view(line); low && low->find(needle) == std::string_view::npos) continue;
      auto rec = core::parse_json(line);
      // A broken or blank line is passed over without using up the limit.
      if (!rec) continue;
      const json* t = rec->is_object() && rec->contains("text") && (*rec)["text"].is_string() ? &(*rec)["text"] : nullptr;
      const bool hit = t ? core::unicode_lower(t->get_ref<const std::string&>()).find(needle) != std::string::npos
                         : needle.empty();
      if (!hit) continue;
      results.push_back(std::move(*rec));
      if (results.size() >= limit) break;
    }
  }
  // Braced lists are evaluated left to right, so the count is taken before `results` is moved
  // away. The query goes back in its lower-cased form.
  return agent::ToolResult(json{{"count", results.size()}, {"query", needle}, {"results", std::move(results)}});
}

// A counter with no usable value adds 0; the record still counts as a row and its other counters
// are kept.
std::uint64_t count_of(const json& rec, const char* key) { return core::count_member(rec, key).value_or(0); }

// Token counts of one record, one day or the whole report. token_usage_report fills it by
// position, so reordering the fields would swap the counts without a compile error.
struct Sums {
  std::uint64_t hit = 0, miss = 0, completion = 0;
  void add(const Sums& o) { hit += o.hit, miss += o.miss, completion += o.completion; }
  json to_json() const { return json{{"completion", completion}, {"hit", hit}, {"miss", miss}}; }
};

// Both views come from the same pass over the log; cost_track returns one half and metrics_trend
// the other.
struct UsageReport {
  json cost;
  json trend;
};

// Only the first `limit` lines are read: the oldest records, an unparsable line counting too.
UsageReport token_usage_report(std::uint64_t limit) {
  // When the file can't be opened the loop never starts, and the report has zero rows and no days.
  std::ifstream in(base::resolve_data_dir() / "tokens.jsonl", std::ios::binary);
  Sums total;
  std::uint64_t rows = 0;
  std::map<std::string, Sums> days;
  std::string line;
  // `n` counts lines while `rows` counts usable records: with limit 200 and 3 broken lines among
  // the first 200, `rows` ends at 197.
  for (std::uint64_t n = 0; n < limit && in && std::getline(in, line); ++n) {
    // getline on a binary stream removes only the "\n", so a log with "\r\n" endings would leave a
    // "\r" on each line.
    auto rec = core::parse_json(without_cr(line));
    if (!rec || !rec->is_object()) continue;
    const Sums s{count_of(*rec, "prompt_cache_hit_tokens"), count_of(*rec, "prompt_cache_miss_tokens"),
                 count_of(*rec, "completion_tokens")};
    // In an RFC 3339 stamp the first ten characters are the date, so records of one day share a
    // key.
    const std::string day(core::utf8_prefix(core::string_member(*rec, "ts"), 10));
    total.add(s);
    days[day].add(s);
    ++rows;
  }
  const auto settings = llm::llm_settings();
  json trend = json::array();
  // The map iterates in key order, which for year-month-day keys is also the order of time.
  for (const auto& [day, s] : days) {
    json d = s.to_json();
    d["day"] = day;
    trend.push_back(std::move(d));
  }
  // The summed tokens are priced once, at the model configured now; no model is read from the
  // records.
  return {json{{"cost", llm::compute_turn_cost(settings.model, total.hit, total.miss, total.completion)},
               {"rows", rows},
               {"tokens", total.to_json()}},
          json{{"days", std::move(trend)}}};
}

PackResult cost_track(const PackCall& c) { return agent::ToolResult(token_usage_report(arg_count(c.args, "limit", 200)).cost); }
PackResult metrics_trend(const PackCall& c) {
  return agent::ToolResult(token_usage_report(arg_count(c.args, "limit", 200)).trend);
}
PackResult trace_stats(const PackCall&) { return agent::ToolResult(llm::session_stats_json()); }

// Joins the live session figures with the context audit in one reply. A member that either source
// lacks is sent as null, so the reply has the same keys each time.
PackResult dcp_stats(const PackCall&) {
  const json stats = llm::session_stats_json();
  const json report = context::context_audit_report(std::nullopt, 20);
  return agent::ToolResult(json{{"context", core::member_or_null(stats, "context")},
                                {"ctxmgr", core::member_or_null(report, "aggregate")},
                                {"latest", core::member_or_null(report, "latest")},
                                {"ok", true},
                                {"source", "session+ctxmgr"},
                                {"tokens", core::member_or_null(stats, "tokens")},
                                {"turns", core::member_or_null(stats, "turns")}});
}

// Starts no compaction: it reports the session's context figures next to the fixed note.
PackResult compress(const PackCall&) {
  return agent::ToolResult(json{{"context", core::member_or_null(llm::session_stats_json(), "context")}, {"note", kCompressNote}});
}

constexpr PackTool kRows[] = {
    {"knowledge_add", knowledge_add}, {"knowledge_search", knowledge_search}, {"cost_track", cost_track},
    {"metrics_trend", metrics_trend}, {"trace_stats", trace_stats},           {"dcp_stats", dcp_stats},
    {"compress", compress},
};

}  // namespace

std::span<const PackTool> knowledge_pack_tools() { return kRows; }

}  // namespace qyx::packs
