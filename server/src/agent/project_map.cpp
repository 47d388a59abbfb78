/*
 * Gathers context for a user's question before the model answers and records each step as a tool
 * event. auto_project_map checks the texts and the back-off table, then runs the index query, the
 * semantic search and the map build one after another through run_limited, which turns errors,
 * exceptions and timeouts into a Lookup value. Each look-up adds a call record, a result record
 * and, on success, lines for the final block. Only the index query's outcome changes the back-off
 * table once the look-ups have begun, and its failure suspends all three for later turns on that
 * project.
 */
#include "common/core/json_value.hpp"
#include "agent/project_map.hpp"

#include <charconv>
#include <exception>
#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>
#include <utility>

#include "agent/assist_text.hpp"
#include "agent/preview_text.hpp"
#include "agent/tool_phase.hpp"
#include "common/core/json_write.hpp"
#include "common/core/plural.hpp"
#include "common/core/strings.hpp"
#include "common/core/time.hpp"

namespace qyx::agent {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// ---- Back-off table

AociBackoffTable::AociBackoffTable(Clock now) : now_(std::move(now)) {
  // Calling an empty std::function throws, so the default clock is filled in here and now_ can be
  // called without a check.
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
}

std::optional<AociBackoffTable::Read> AociBackoffTable::get(std::string_view path) {
  const std::string key = assist::unquote_arg(path);
  const auto now = now_();
  std::lock_guard lk(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  // The entry is already dead at the exact expiry moment: stored at second 0 with 300 s to live,
  // it is returned at 299 and erased at 300. Expired entries go only when their own path is asked
  // for, replaced or removed.
  if (now >= it->second.expires) {
    entries_.erase(it);
    return std::nullopt;
  }
  // first_read has to be taken before the flag is set. Both happen under the same lock, so of
  // several chats asking at once just one sees first_read as true.
  Read r{it->second.text, !it->second.read};
  it->second.read = true;
  return r;
}

void AociBackoffTable::put(std::string_view path, std::string_view text) {
  std::string key = assist::unquote_arg(path);
  Entry e{std::string(text), now_() + kAociBackoffFor, false};
  std::lock_guard lk(mu_);
  // Replacing the whole entry also resets its read flag, so a new failure is announced again even
  // if the previous one had been read.
  entries_.insert_or_assign(std::move(key), std::move(e));
}

void AociBackoffTable::remove(std::string_view path) {
  const std::string key = assist::unquote_arg(path);
  std::lock_guard lk(mu_);
  if (auto it = entries_.find(key); it != entries_.end()) entries_.erase(it);
}

AociBackoffTable& aoci_backoff_table() {
  static AociBackoffTable table;
  return table;
}

std::optional<AociBackoffTable::Read> aoci_backoff_get(std::string_view path) { return aoci_backoff_table().get(path); }
void aoci_backoff_put(std::string_view path, std::string_view text) { aoci_backoff_table().put(path, text); }
void aoci_backoff_remove(std::string_view path) { aoci_backoff_table().remove(path); }

std::string aoci_backoff_note(std::string_view failure) {
  std::string out =
      "\n\n## AUTO_RETRIEVAL (AOCI временно приостановлен)\nAOCI не повторяется автоматически после ошибки: ";
  out += failure;
  out += ". Повтор через ~";
  out += std::to_string(kAociBackoffFor.count());
  out += " c или после исправления project_path. Явный вызов aoci_query разрешён.";
  return out;
}

// ---- Texts and filters

std::string normalize_retrieval_text(std::string_view text) {
  std::string_view head = text;
  // The line break is part of the pattern, so a heading on the very first line does not cut the
  // text; only a later one does.
  if (std::size_t cut = head.find("\n## "); cut != std::string_view::npos) head = head.substr(0, cut);
  head = core::trim_unicode(head);
  // Carriage returns are white space already, so folding the runs turns them into blanks too.
  std::string out;
  // A run of white space is only remembered here and written as one blank when the next visible
  // byte arrives. Leading and trailing runs therefore leave nothing: "a \r\n b" becomes "a b". The
  // length limit is applied after folding, so the blanks removed do not count towards it.
  bool pending_blank = false;
  for (std::size_t i = 0; i < head.size();) {
    if (std::size_t n = core::unicode_space_len(head, i)) {
      pending_blank = true;
      i += n;
      continue;
    }
    if (pending_blank && !out.empty()) out += ' ';
    pending_blank = false;
    out += head[i++];
  }
  return std::string(core::utf8_prefix(out, kRetrievalMaxChars));
}

namespace {

// A missing or non-string member gives an empty string, which matches none of the filter patterns,
// so a hit without a path is kept. The text is lowered, so the patterns must be written in lower
// case.
std::string lower_string_member(const json& hit, const char* key) {
  if (!hit.is_object()) return {};
  auto it = hit.find(key);
  return it != hit.end() && it->is_string() ? core::ascii_lower(it->get_ref<const std::string&>()) : std::string();
}

}  // namespace

bool keep_aoci_hit(const json& hit) {
  const std::string p = lower_string_member(hit, "path");
  return !(core::contains(p, "_attic/") || p.starts_with("obsoletepyversion/") || core::contains(p, "/_attic/"));
}

// Unlike the index filter, this one finds "obsoletepyversion/" anywhere in the path:
// "src/obsoletepyversion/a.py" is dropped here but kept by keep_aoci_hit.
bool keep_semantic_hit(const json& hit) {
  const std::string f = lower_string_member(hit, "file");
  return !(core::contains(f, "_attic/") || core::contains(f, "obsoletepyversion/") || core::contains(f, "/.venv/"));
}

namespace {

// ---- Hit fields

using core::string_member;

double number_member(const json& hit, const char* key) {
  if (!hit.is_object()) return 0;
  auto it = hit.find(key);
  return it != hit.end() && it->is_number() ? it->get<double>() : 0;
}

// Reads a count without ever wrapping: the unsigned case comes first so that values above the
// signed range survive, and a negative, fractional or missing value gives 0.
std::uint64_t whole_member(const json& obj, const char* key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  if (it == obj.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return 0;
}

// Shortest text that reads back to the same value, never with an exponent; whole numbers
// without a fraction ("12").
std::string shortest_decimal(double v) {
  // Fixed notation of the largest double takes 309 digits before the point, so 512 bytes hold any
  // finite value; format_f64 is only the fallback.
  char buf[512];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return ec == std::errc() ? std::string(buf, end) : core::format_f64(v);
}

// Rounds to a fixed width for the semantic scores: 0.876 gives "0.88" and 12 gives "12.00".
std::string two_decimals(double v) {
  char buf[512];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 2);
  return ec == std::errc() ? std::string(buf, end) : core::format_f64(v);
}

// Returns a reference into `reply`, or to a shared empty array when there are no usable results,
// so callers can loop without checks but must keep `reply` alive meanwhile.
const json& results_of(const json& reply) {
  static const json empty = json::array();
  if (!reply.is_object()) return empty;
  auto it = reply.find("results");
  return it != reply.end() && it->is_array() ? *it : empty;
}

// Keeps the source's order and stops at the fifth hit that passes the filter. The index is asked
// for 15 hits and can lose ten of them; the semantic search is asked for just five, so each one
// filtered out there shortens the list.
template <class Keep>
json kept_hits(const json& reply, Keep keep) {
  json kept = json::array();
  for (const json& hit : results_of(reply)) {
    if (kept.size() == kRetrievalHitsKept) break;
    if (keep(hit)) kept.push_back(hit);
  }
  return kept;
}

json success_value(json kept) {
  // Must be read before `kept` is moved into the object below, or it would describe the moved-from
  // value.
  const bool empty = kept.empty();
  return json{{"results", std::move(kept)}, {"empty", empty}};
}

// The presence of "error" is what auto_project_map tests to set `ok` in the result record, so
// success_value must not use that key.
json failure_value(std::string_view error) { return json{{"results", json::array()}, {"error", error}}; }

// ---- Records

json call_record(const char* name, const std::string& id, const json& args, const std::string& ts) {
  // The arguments are stored as a string of compact JSON, not as a nested object.
  return json{{"kind", "call"}, {"name", name}, {"auto", true}, {"id", id}, {"arguments", core::json_compact(args)},
              {"ts", ts}};
}

// The stored preview of a look-up's value, bounded as a tool result's stored preview is
// (tool_store_chars), yet still JSON that the page reads: items go from the end of its longest
// array (a map's edges and nodes, the hits) until it fits, an edge going with a node it names,
// and `cut` says how many went. A value that does not fit even so is cut as text.
std::string bounded_preview(json value, std::size_t chars) {
  std::string whole = core::json_compact(value);
  // The limit counts characters here, while the trimming below counts bytes. A text has at least
  // as many bytes as characters, so reaching the limit in bytes meets it in characters too.
  if (core::utf8_length(whole) <= chars || !value.is_object()) return preview_cut(whole, chars);
  struct List {
    // Points into `value`, so the arrays may shrink during the trimming but must not be moved or
    // replaced until it is over.
    json* items;
    std::vector<std::size_t> sizes;
    std::size_t bytes = 0;
  };
  std::vector<List> lists;
  for (const char* key : {"nodes", "edges", "results"})
    if (auto it = value.find(key); it != value.end() && it->is_array()) {
      List l{&*it, {}, 0};
      // The extra 1 stands for the comma after the item. Sizes are measured once, so dropping an
      // item needs only a subtraction and not a new serialization.
      for (const json& item : *it) l.bytes += l.sizes.emplace_back(core::json_compact(item).size() + 1);
      lists.push_back(std::move(l));
    }
  // The key itself takes 7 bytes, and the rest leaves room for the digits of the count.
  constexpr std::size_t kCutKey = 24;  // ,"cut":N
  std::size_t bytes = whole.size() + kCutKey, cut = 0;
  // With a limit of 200 and a text of 300 bytes the count starts at 324. Given 8 edges of 21 bytes
  // and 5 nodes of 20, four edges go first (240 left, edges now 84 against 100), then a node
  // (220), then an edge (199), and the loop ends with cut at 6.
  while (bytes > chars) {
    auto longest = std::max_element(lists.begin(), lists.end(), [](const List& a, const List& b) { return a.bytes < b.bytes; });
    // When the longest list is empty all of them are, and nothing more can be dropped.
    if (longest == lists.end() || longest->items->empty()) break;
    longest->items->erase(longest->items->end() - 1);
    bytes -= longest->sizes.back();
    longest->bytes -= longest->sizes.back();
    longest->sizes.pop_back();
    ++cut;
  }
  if (cut == 0) return preview_cut(whole, chars);
  // Dropping nodes can leave edges pointing at ids that are gone. If node "c" was dropped, the
  // edge from "a" to "c" goes too and is counted in `cut`; an edge without string ends cannot be
  // checked and stays.
  if (auto nodes = value.find("nodes"), edges = value.find("edges");
      nodes != value.end() && edges != value.end() && nodes->is_array() && edges->is_array()) {
    std::set<std::string> ids;
    for (const json& n : *nodes)
      if (n.is_object() && n.contains("id") && n["id"].is_string()) ids.insert(n["id"].get<std::string>());
    json kept = json::array();
    for (json& e : *edges) {
      const bool named = e.is_object() && e.contains("from") && e.contains("to") && e["from"].is_string() && e["to"].is_string();
      if (!named || (ids.contains(e["from"].get<std::string>()) && ids.contains(e["to"].get<std::string>())))
        kept.push_back(std::move(e));
      else
        ++cut;
    }
    *edges = std::move(kept);
  }
  value["cut"] = cut;
  // Changes nothing when the trimmed value fits. It cuts the text only when the members outside
  // the three arrays are too long by themselves.
  return preview_cut(core::json_compact(value), chars);
}

// Carries the same id and time as its call record, which ties the two together; `ts` is therefore
// when the look-up started, not when it ended.
json result_record(const char* name, const std::string& id, bool ok, std::string preview, const std::string& ts) {
  return json{{"kind", "result"}, {"name", name}, {"auto", true},
              {"id", id},         {"ok", ok},     {"preview", std::move(preview)},
              {"ts", ts}};
}

// ---- Look-ups on the blocking pool

struct Lookup {
  // Ok fills `value`, Failed and Crashed fill `text`, and Timeout fills neither, so the caller
  // words the timeout itself.
  enum class Kind { Ok, Failed, Timeout, Crashed };
  Kind kind = Kind::Failed;
  json value;
  std::string text;
};

// Runs `work(stop)` on the pool and waits at most `limit`. Past the limit the handle is dropped
// (raising the work's stop token) and the worker's eventual result goes nowhere.
template <class Work>
Lookup run_limited(rt::BlockingPool& pool, Clock::duration limit, Work work) {
  // The work is moved into the task because it may outlive this call after a timeout. It must own
  // what it uses: the lambdas passed in capture by value, never by reference to the caller's
  // locals.
  auto task = rt::spawn_blocking(
      [work = std::move(work)](std::stop_token stop) mutable -> Lookup {
        // An exception becomes a Crashed result inside the worker, which lets the caller tell it
        // from an error the work returned.
        try {
          std::expected<json, std::string> r = work(stop);
          if (r) return {Lookup::Kind::Ok, std::move(*r), {}};
          return {Lookup::Kind::Failed, {}, std::move(r.error())};
        } catch (const std::exception& e) {
          return {Lookup::Kind::Crashed, {}, e.what()};
        } catch (...) {
          return {Lookup::Kind::Crashed, {}, "unknown error"};
        }
      },
      pool);
  std::optional<Lookup> out;
  // The deadline counts from here, after the task was handed over, so any wait for a free worker
  // uses up the limit as well.
  switch (task.wait_until(out, Clock::now() + limit)) {
    case rt::OneShotStatus::Ready:
      return std::move(*out);
    case rt::OneShotStatus::Timeout:
    case rt::OneShotStatus::Stopped:
      return {Lookup::Kind::Timeout, {}, {}};
    case rt::OneShotStatus::Closed:
      break;
  }
  return {Lookup::Kind::Crashed, {}, "worker ended without a result"};
}

constexpr const char* kNoIndex = "code index not available";

constexpr const char* kBlockHead =
    "\n\n## AUTO_RETRIEVAL (сервер, read-only, до ответа)\n"
    "Это автоматически найденный контекст; используй его как отправную точку и проверь по файлам. "
    "Не считай его заменой анализу.\n";

// Writes no title for an empty list and no line break after the last line; the break that starts
// the next section ends it.
void append_lines(std::string& out, const char* title, const std::vector<std::string>& lines) {
  if (lines.empty()) return;
  out += '\n';
  out += title;
  out += '\n';
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
}

}  // namespace

std::optional<ProjectMapOutcome> auto_project_map(const hub::HubDispatchPtr& hub, const ProjectServices& services,
                                                  std::string_view project_path, std::string_view user_text,
                                                  const ProjectMapOptions& options) {
  const std::string_view user = core::trim_unicode(user_text);
  if (core::trim_unicode(project_path).empty() || core::utf8_length(user) < kRetrievalMinChars) return std::nullopt;
  const std::string text = normalize_retrieval_text(user);
  // Checked again because cutting at a heading can leave too little: "Fix it\n## Log" passes the
  // first test, but only the 6 characters of "Fix it" remain.
  if (core::utf8_length(text) < kRetrievalMinChars) return std::nullopt;

  // The resolved folder, not the path as given, is the back-off key and the root of all three
  // look-ups, so different spellings that resolve to one folder share one suspension.
  const std::string root = services.resolve_project_path ? services.resolve_project_path(project_path)
                                                         : default_resolve_project_path(project_path);
  AociBackoffTable& backoff = options.backoff ? *options.backoff : aoci_backoff_table();
  rt::BlockingPool& pool = options.pool ? *options.pool : rt::blocking_pool();

  if (auto entry = backoff.get(root)) {
    if (!entry->first_read) return std::nullopt;
    return ProjectMapOutcome{aoci_backoff_note(entry->text), {}};
  }
  std::error_code ec;
  // The overload with an error code does not throw; a folder whose status cannot be read counts as
  // missing.
  if (!std::filesystem::is_directory(std::filesystem::path(root), ec)) {
    const std::string missing = "project не найден: " + root;
    backoff.put(root, missing);
    return ProjectMapOutcome{aoci_backoff_note(missing), {}};
  }

  ProjectMapOutcome outcome;
  // The clamp matters where size_t is narrower than 64 bits: a huge setting then becomes the
  // largest size instead of wrapping to a small one.
  const std::size_t store_chars = static_cast<std::size_t>(std::min<std::uint64_t>(tool_store_chars(), SIZE_MAX));
  std::vector<std::string> index_lines, semantic_lines, graph_lines;
  // This copy of the shared pointer is captured by the workers, so an abandoned look-up keeps the
  // index alive until it ends.
  const CodeIndexPtr index = services.code_index;

  // Code index.
  const std::string query = assist::detect_fem_keywords(text);
  const std::string t1 = core::now_rfc3339();
  outcome.records.push_back(call_record("aoci_query", "auto-aoci-" + t1, json{{"query", text}, {"path", root}}, t1));
  // The stop token is ignored here and in the map build, so after a timeout the call still
  // occupies its worker until it returns.
  Lookup q = run_limited(pool, options.lookup_limit, [index, root, query](std::stop_token) {
    if (!index) return std::expected<json, std::string>(std::unexpected(std::string(kNoIndex)));
    return index->query_index(root, query, std::string(), kAociHitsAsked, 0);
  });
  json index_value;
  if (q.kind == Lookup::Kind::Ok) {
    json kept = kept_hits(q.value, keep_aoci_hit);
    for (const json& hit : kept)
      index_lines.push_back("- " + string_member(hit, "path") + " (score " +
                            shortest_decimal(number_member(hit, "score")) + ")");
    // There was no live entry when this turn began, but another chat may have added one since; a
    // query that works lifts that suspension.
    backoff.remove(root);
    index_value = success_value(std::move(kept));
  } else {
    std::string failure = q.kind == Lookup::Kind::Timeout   ? std::string("aoci query timeout (8s)")
                          : q.kind == Lookup::Kind::Crashed ? "aoci query worker: " + q.text
                                                            : std::move(q.text);
    // A timeout, a crash and a missing index all suspend the project as an error does. The current
    // turn still goes on to the other two look-ups; the suspension is met by the next one.
    backoff.put(root, failure);
    index_value = failure_value(failure);
  }
  outcome.records.push_back(result_record("aoci_query", "auto-aoci-" + t1, !index_value.contains("error"),
                                          bounded_preview(index_value, store_chars), t1));

  // Embedding settings for the client's semantic search.
  const llm::EmbeddingSettings emb =
      services.load_embedding_settings ? services.load_embedding_settings() : llm::embedding_settings();

  // Semantic search on the desktop client.
  outcome.records.push_back(call_record("semantic_search", "auto-sem-" + t1,
                                        json{{"query", text}, {"path", root}, {"limit", kRetrievalHitsKept}}, t1));
  // Built apart from the recorded arguments above, which leave out the endpoint's address, model
  // and key.
  json job_args = {{"path", root},   {"query", query},     {"limit", kRetrievalHitsKept},
                   {"url", emb.url}, {"model", emb.model}, {"key", emb.api_key}};
  // The client is given the standard limit even when options.lookup_limit is shorter; the option
  // changes only how long this thread waits.
  const auto job_secs = static_cast<std::uint64_t>(kLookupLimit.count());
  Lookup s =
      run_limited(pool, options.lookup_limit, [hub, job_args = std::move(job_args), job_secs](std::stop_token stop) {
        if (!hub) return std::expected<json, std::string>(std::unexpected(std::string("no client hub")));
        return hub->dispatch_job("local_semantic", job_args, job_secs, stop);
      });
  json semantic_value;
  if (s.kind == Lookup::Kind::Ok) {
    json kept = kept_hits(s.value, keep_semantic_hit);
    for (const json& hit : kept) {
      // Cut first, then line breaks become blanks, so each hit stays on one line of the block, as
      // in "- src/a.cpp:42 (score 0.88) text". A hit without a usable line number shows 0.
      std::string shown(core::utf8_prefix(string_member(hit, "text"), kSemanticTextChars));
      for (char& c : shown)
        if (c == '\n') c = ' ';
      semantic_lines.push_back("- " + string_member(hit, "file") + ":" + std::to_string(whole_member(hit, "line")) +
                               " (score " + two_decimals(number_member(hit, "score")) + ") " + shown);
    }
    semantic_value = success_value(std::move(kept));
  } else {
    // A failed semantic search is only recorded. It does not touch the back-off table, so the next
    // turn tries again.
    semantic_value = failure_value(s.kind == Lookup::Kind::Timeout ? std::string("timeout") : s.text);
  }
  outcome.records.push_back(result_record("semantic_search", "auto-sem-" + t1, !semantic_value.contains("error"),
                                          bounded_preview(semantic_value, store_chars), t1));

  // Project map summary.
  const std::string t2 = core::now_rfc3339();
  outcome.records.push_back(call_record("aoci_graph", "auto-map-" + t2,
                                        json{{"project", root}, {"mode", "map"}, {"limit", kMapMaxFiles}}, t2));
  Lookup m = run_limited(pool, options.lookup_limit, [index, root](std::stop_token) {
    if (!index) return std::expected<json, std::string>(std::unexpected(std::string(kNoIndex)));
    return index->build_project_map(root, kMapMaxFiles, kMapMaxSymbols);
  });
  if (m.kind == Lookup::Kind::Ok) {
    static const json no_stats = json::object();
    // Refers into m.value when the map has statistics, so the summary line must be built before
    // m.value is moved into the preview below.
    const json& stats = m.value.is_object() && m.value.contains("stats") ? m.value["stats"] : no_stats;
    graph_lines.push_back("MAP: " + core::ru_count(whole_member(stats, "files"), "файл", "файла", "файлов") + ", " +
                          core::ru_count(whole_member(stats, "symbols"), "символ", "символа", "символов") + ", " +
                          core::ru_count(whole_member(stats, "nodes"), "узел", "узла", "узлов"));
    outcome.records.push_back(result_record("aoci_graph", "auto-map-" + t2, true, bounded_preview(std::move(m.value), store_chars), t2));
  } else {
    std::string failure = m.kind == Lookup::Kind::Timeout   ? std::string("project map timeout (8s)")
                          : m.kind == Lookup::Kind::Crashed ? "project map worker: " + m.text
                                                            : std::move(m.text);
    // The failure goes in as plain text, whereas the other two look-ups store a JSON object with
    // an "error" member.
    outcome.records.push_back(result_record("aoci_graph", "auto-map-" + t2, false, std::move(failure), t2));
  }

  outcome.block = kBlockHead;
  append_lines(outcome.block, "AOCI:", index_lines);
  append_lines(outcome.block, "SEMANTIC:", semantic_lines);
  append_lines(outcome.block, "GRAPH (dependents):", graph_lines);
  // A successful map build always adds its line, even with zero counts, so this sentence appears
  // only when the map failed and both searches gave no lines.
  if (index_lines.empty() && semantic_lines.empty() && graph_lines.empty())
    outcome.block += "\nАвтопоиск не дал релевантных результатов (это зафиксировано в tool_events).\n";
  return outcome;
}

}  // namespace qyx::agent
