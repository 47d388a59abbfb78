/*
 * Builds one report from two inputs, the stored chat documents and the tails of the trace files.
 * Both feed a single Tally, which is then turned into JSON, written to disk and returned. The
 * build mutex is held from start to finish, and the set of failures already logged relies on it.
 * Fixed limits bound the trace reading and the list of recent errors, while the call counters run
 * over all chats that parse.
 */
#include "ops/quality.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/settings.hpp"
#include "common/core/fs.hpp"
#include "common/core/log_file.hpp"
#include "common/core/strings.hpp"
#include "common/core/time.hpp"
#include "ops/tail_lines.hpp"
#include "store/chat_record.hpp"
#include "store/trace.hpp"

namespace qyx::ops {

using nlohmann::json;

namespace {

// Bounds the recent_errors list; failures past it still count in the totals.
constexpr std::size_t kMaxRecords = 100;
constexpr std::size_t kLoggedPerBuild = 20;
constexpr std::size_t kTextChars = 500;
// Shorter than kTextChars, so long messages that differ only further on fall into one group.
constexpr std::size_t kSignatureChars = 90;
constexpr std::size_t kTraceFiles = 5000;
constexpr std::size_t kTraceLines = 3000;
constexpr std::uint64_t kErrorsRotateBytes = 10ull * 1024 * 1024;

// The documents are copied out inside one read snapshot on the read-only connection and parsed
// afterwards, so a build never holds up a chat save.
std::vector<std::string> read_chat_docs(const store::ChatStorePtr& store) {
  std::vector<std::string> docs;
  if (!store) return docs;
  store->with_reader(store::ChatStore::Reader::Lists, [&](sqlite3* db) {
    store::in_read_transaction(db, [&](sqlite3*) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT doc FROM chats", -1, &st, nullptr) != SQLITE_OK) {
        // Finalizing a null statement does nothing in SQLite, so this fits a failed prepare too;
        // the caller then gets an empty list.
        sqlite3_finalize(st);
        return;
      }
      while (sqlite3_step(st) == SQLITE_ROW) {
        if (sqlite3_column_type(st, 0) != SQLITE_TEXT) continue;
        // The text is fetched before its byte count, the order SQLite recommends, and copied
        // because the pointer does not outlive the next step.
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        if (text) docs.emplace_back(text, static_cast<std::size_t>(sqlite3_column_bytes(st, 0)));
      }
      sqlite3_finalize(st);
    });
  });
  return docs;
}

bool is_nonblank_text(const json& v) { return v.is_string() && !core::trim(v.get_ref<const std::string&>()).empty(); }

// One sign is enough: ok false, an error with visible text, or an error_class outside the neutral
// words below. A call with ok true and error "timeout" thus counts as failed, while a missing ok
// alone says nothing.
bool event_failed(const json& ev) {
  if (!ev.is_object()) return false;
  if (auto it = ev.find("ok"); it != ev.end() && it->is_boolean() && !it->get<bool>()) return true;
  if (auto it = ev.find("error"); it != ev.end() && is_nonblank_text(*it)) return true;
  if (auto it = ev.find("error_class"); it != ev.end() && is_nonblank_text(*it)) {
    const auto& c = it->get_ref<const std::string&>();
    if (c != "ok" && c != "success" && c != "unknown" && c != "none") return true;
  }
  return false;
}

// One record a call: its outcome ("result", or a record of no kind as older chats keep them); the
// "call" half, the turn's "turn_stats" and the other records are not calls.
bool is_call_outcome(const json& ev) {
  if (!ev.is_object()) return false;
  const auto it = ev.find("kind");
  // A kind that is present but not a string makes the record no outcome.
  return it == ev.end() || (it->is_string() && it->get_ref<const std::string&>() == "result");
}

std::string text_or(const json& ev, const char* key, std::string fallback) {
  if (!ev.is_object()) return fallback;
  auto it = ev.find(key);
  return it != ev.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// What one build gathers. `failed` counts each failed call, while `seen` keeps repeats out of
// `records`, so the list can be shorter than the count even below its limit.
struct Tally {
  std::uint64_t tokens[5] = {};
  std::uint64_t messages = 0, calls = 0, failed = 0, trace_total = 0;
  std::map<std::string, std::uint64_t> by_tool, by_signature, by_project, by_kind;
  std::set<std::string> seen;
  json records = json::array();
};

// The order matches Tally::tokens by index; the same names are read from a chat's stats and
// written to the report.
constexpr const char* kTokenKeys[5] = {"hit", "miss", "out", "requests", "turns"};

void count_chat(Tally& t, const store::Chat& chat) {
  if (chat.stats.is_object())
    for (int i = 0; i < 5; ++i)
      if (auto it = chat.stats.find(kTokenKeys[i]); it != chat.stats.end() && it->is_number_unsigned())
        t.tokens[i] += it->get<std::uint64_t>();
  t.messages += chat.messages.size();
  for (const json& ev : chat.tool_events) {
    if (!is_call_outcome(ev)) continue;
    ++t.calls;
    if (!event_failed(ev)) continue;
    const std::string tool = text_or(ev, "name", "?");
    ++t.by_tool[tool];
    ++t.by_project[chat.project_path];
    std::string text;
    // The first of these members that holds a string supplies the text; with none of them it stays
    // empty.
    for (const char* key : {"error", "message", "result", "preview"})
      if (auto it = ev.find(key); it != ev.end() && it->is_string()) {
        text = it->get<std::string>();
        break;
      }
    // Cut before it enters the `seen` key, so two failures that differ only beyond the cut give
    // one record.
    text = std::string(core::utf8_prefix(text, kTextChars));
    std::string cls = text_or(ev, "error_class", "");
    if (cls.empty() || cls == "unknown") cls = "tool_error";
    // Class "timeout" with text "no answer" is counted under "timeout:no answer"; a missing or
    // "unknown" class has become "tool_error" by now.
    ++t.by_signature[cls + ":" + std::string(core::utf8_prefix(text, kSignatureChars))];
    // The same chat, tool and text give one record, which keeps the time of the first occurrence
    // met.
    if (t.seen.insert(chat.id + "|" + tool + "|" + text).second && t.records.size() < kMaxRecords)
      t.records.push_back({{"chat", chat.id}, {"error", text}, {"error_class", cls}, {"project", chat.project_path},
                           {"title", chat.title}, {"tool", tool}, {"ts", text_or(ev, "ts", "")}});
    ++t.failed;
  }
}

void count_traces(Tally& t) {
  std::error_code ec;
  std::filesystem::directory_iterator it(store::trace_dir(), ec), end;
  // With the error_code overloads a missing or unreadable folder ends the loop instead of
  // throwing. The limit counts directory entries, which come in no specified order.
  for (std::size_t seen = 0; !ec && it != end && seen < kTraceFiles; it.increment(ec), ++seen) {
    // Just the end of each file is read, so records further back than kTraceLines lines are not
    // counted.
    for (const json& rec : read_last_json(it->path(), kTraceLines)) {
      if (!rec.is_object()) continue;
      auto k = rec.find("kind");
      if (k == rec.end() || !k->is_string()) continue;
      const auto& kind = k->get_ref<const std::string&>();
      if (kind == "incident" || kind == "llm_error" || kind == "turn_error" || kind == "client_error") {
        ++t.trace_total;
        ++t.by_kind[kind];
      }
    }
  }
}

json assemble(const Tally& t, std::uint64_t chats) {
  json tokens = json::object();
  for (int i = 0; i < 5; ++i) tokens[kTokenKeys[i]] = t.tokens[i];
  // Without calls the rate is 0 instead of a division by zero; 3 failed calls of 12 give 0.25.
  const double rate = t.calls == 0 ? 0.0 : static_cast<double>(t.failed) / static_cast<double>(t.calls);
  // The maps turn into JSON objects keyed by their strings. The signatures appear under
  // by_error_class, so those keys hold the class and the start of the text.
  return {{"chats", chats},
          {"generated_at", core::now_rfc3339()},
          {"messages", t.messages},
          {"recent_errors", t.records},
          {"tokens", tokens},
          {"tools",
           {{"by_error_class", json(t.by_signature)},
            {"by_project", json(t.by_project)},
            {"by_tool", json(t.by_tool)},
            {"error_rate", rate},
            {"errors", t.failed},
            {"total", t.calls}}},
          {"trace_errors", {{"by_kind", json(t.by_kind)}, {"total", t.trace_total}}}};
}

// The failures appended to errors.jsonl by this process, by their distinct key; guarded by the
// build mutex.
std::set<std::string>& logged_keys() {
  // Lives as long as the process, so after a restart the failures still in the report are logged
  // once more.
  static std::set<std::string> keys;
  return keys;
}

// The folder copies failure texts: only its owner may read it.
void write_files(const json& report) {
  const auto dir = base::resolve_data_dir() / "quality";
  std::error_code ec;
  // The chmod that follows is needed because creation depends on the umask and leaves the mode of
  // an existing folder as it was.
  std::filesystem::create_directories(dir, ec);
  ::chmod(dir.c_str(), 0700);
  (void)core::write_atomic(dir / "report.json", report.dump(2), 0600);
  const core::LogFile log{dir / "errors.jsonl", kErrorsRotateBytes, 1, 0600, false};
  // Creates the log empty, so that it is there even when no failure has been found.
  if (!std::filesystem::exists(log.path, ec)) (void)core::append_file(log.path, "", 0600);
  std::size_t n = 0;
  for (const json& rec : report["recent_errors"]) {
    if (n++ == kLoggedPerBuild) break;
    // The same three parts in the same order as the `seen` key in count_chat().
    const std::string key = rec["chat"].get<std::string>() + "|" + rec["tool"].get<std::string>() + "|" +
                            rec["error"].get<std::string>();
    if (!logged_keys().insert(key).second) continue;
    core::append_log_line(log, rec.dump());
  }
}

}  // namespace

json build_quality_report(const store::ChatStorePtr& store) {
  // One build at a time: overlapping builds would interleave their writes of both files.
  static std::mutex build_mu;
  std::lock_guard lk(build_mu);
  Tally t;
  std::uint64_t chats = 0;
  for (const std::string& doc : read_chat_docs(store)) {
    auto chat = store::parse_chat_doc(doc);
    // A document that does not parse is left out of the chat count as well.
    if (!chat) continue;
    ++chats;
    count_chat(t, *chat);
  }
  count_traces(t);
  json report = assemble(t, chats);
  write_files(report);
  return report;
}

}  // namespace qyx::ops
