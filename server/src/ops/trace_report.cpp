/*
 * Turns a JSONL trace of chat events into a report of anomalies with a score from 0 to 100.
 * read_window streams the file through a WindowReader, which counts the JSON lines and keeps the
 * newest `limit` of them; Analysis then takes those events one by one in file order, since its
 * per-turn counters depend on what came before. analyze_trace_file joins the two and adds up the
 * weighted counts. The single-chat entry point checks the id first, and the folder-wide one runs
 * the same analysis per file and sums the results. No state outlives a call.
 */
#include "ops/trace_report.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <map>
#include <string_view>
#include <vector>

#include "common/core/ids.hpp"
#include "common/core/json_read.hpp"
#include "common/core/plural.hpp"
#include "common/core/strings.hpp"
#include "common/core/unicode.hpp"
#include "ops/json_check.hpp"
#include "store/trace.hpp"

namespace qyx::ops {
namespace {

using nlohmann::json;

constexpr std::size_t kReadBlock = 1 << 20;
// Reasoning is measured in characters, and both bounds are exclusive: a round of exactly 20000
// passes and one of 20001 is flagged.
constexpr std::uint64_t kRoundReasoning = 20000;
constexpr std::uint64_t kTurnReasoning = 60000;
constexpr std::uint64_t kLongTurnMs = 600000;
constexpr std::uint64_t kToolTimeoutMs = 120000;
constexpr std::uint64_t kRepeatCount = 3;
constexpr std::uint64_t kMaxScore = 100;

// The six counters and their score weights, in the report's order.
struct Counter {
  const char* name;
  std::uint64_t weight;
};
// The names are the keys of Analysis::counts, so a counter passed to add() must be spelled as here
// or it never reaches the score. Two double run starts and one long turn score 2*4 + 1*2 = 10.
constexpr Counter kCounters[] = {{"double_run_start", 4}, {"empty_turn", 3},        {"tool_timeout", 2},
                                 {"repeated_tool_call", 3}, {"bloated_reasoning", 1}, {"long_turn", 2}};

// Closes the descriptor on every way out of read_window; a failed open leaves -1 and nothing to
// close.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The last `limit` lines that are JSON, in file order, and how many lines were JSON in all. The
// file is read forward in blocks; only the window's lines are kept.
struct Window {
  std::vector<json> events;
  std::uint64_t total = 0;
};

// A ring of line texts. With a limit of 3 and lines A to E, the slots end as D, E, C with next_ at
// 2, so finish() reads C, D, E.
class WindowReader {
 public:
  explicit WindowReader(std::size_t limit) : limit_(limit) {}

  // Only checks the text here; the parse waits for finish(), so lines that fall out of the window
  // never reach parse_json.
  void line(std::string_view text) {
    if (!is_json_value(text)) return;
    ++total_;
    // A zero limit still counts lines, and leaving here keeps the modulo below from dividing by
    // zero.
    if (limit_ == 0) return;
    if (ring_.size() < limit_) {
      ring_.emplace_back(text);
      return;
    }
    ring_[next_].assign(text);
    next_ = (next_ + 1) % limit_;
  }

  Window finish() {
    Window w;
    w.total = total_;
    w.events.reserve(ring_.size());
    for (std::size_t i = 0; i < ring_.size(); ++i) {
      const std::string& text = ring_[(next_ + i) % ring_.size()];
      auto v = core::parse_json(text);
      // Nested past the reader's depth: still an event, one that triggers nothing.
      w.events.push_back(v ? std::move(*v) : json());
    }
    return w;
  }

 private:
  std::size_t limit_;
  std::vector<std::string> ring_;
  std::size_t next_ = 0;  // the oldest line once the ring is full
  std::uint64_t total_ = 0;
};

Window read_window(const std::filesystem::path& path, std::size_t limit) {
  WindowReader reader(limit);
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return reader.finish();
  std::string block(kReadBlock, '\0');
  std::string carry;  // the start of a line that continues in the next block
  for (;;) {
    ssize_t got = ::read(f.fd, block.data(), block.size());
    if (got < 0 && errno == EINTR) continue;
    // A failed read drops all that was gathered, total included, so the report covers zero events
    // rather than part of a file.
    if (got < 0) return WindowReader(limit).finish();
    if (got == 0) break;
    std::string_view rest(block.data(), static_cast<std::size_t>(got));
    while (!rest.empty()) {
      const void* nl = std::memchr(rest.data(), '\n', rest.size());
      if (!nl) {
        carry.append(rest);
        break;
      }
      const auto len = static_cast<std::size_t>(static_cast<const char*>(nl) - rest.data());
      if (carry.empty()) {
        reader.line(rest.substr(0, len));
      } else {
        carry.append(rest.substr(0, len));
        reader.line(carry);
        carry.clear();
      }
      rest.remove_prefix(len + 1);
    }
  }
  // The last line may lack its newline; it counts if it is whole JSON.
  if (!carry.empty()) reader.line(carry);
  return reader.finish();
}

// A non-negative integer, else 0.
std::uint64_t count_of(const json& ev, const char* key) {
  auto it = ev.find(key);
  if (it == ev.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return 0;
}

bool positive(const json& ev, const char* key) {
  auto it = ev.find(key);
  if (it == ev.end()) return false;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>() > 0;
  return it->is_number_integer() && it->get<std::int64_t>() > 0;
}

std::string text_or(const json& ev, const char* key, const char* fallback) {
  auto it = ev.find(key);
  return it != ev.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
}

json member_or_null(const json& ev, const char* key) {
  auto it = ev.find(key);
  return it == ev.end() ? json(nullptr) : *it;
}

// Milliseconds as minutes with one digit after the point.
std::string minutes_text(std::uint64_t ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(ms) / 60000.0);
  return buf;
}

// State carried from event to event. turn, run_starts and turn_reasoning follow the current turn,
// while calls and counts run over the whole window.
struct Analysis {
  // Ordinal inside the window, not the chat: 0 for events ahead of the first turn_start seen.
  std::uint64_t turn = 0;
  std::uint64_t run_starts = 0;
  std::uint64_t turn_reasoning = 0;
  std::map<std::string, std::uint64_t> calls;
  json anomalies = json::array();
  std::map<std::string, std::uint64_t> counts;

  // The reference returned points into the anomalies array and holds only until the next add(), so
  // callers set their extra fields at once. A null counter lists the anomaly without raising the
  // score.
  json& add(const json& ev, const char* kind, const char* severity, std::string detail, const char* counter) {
    anomalies.push_back(
        {{"kind", kind}, {"severity", severity}, {"ts", member_or_null(ev, "ts")}, {"turn", turn}, {"detail", detail}});
    if (counter) ++counts[counter];
    return anomalies.back();
  }

  void event(const json& ev) {
    if (!ev.is_object()) return;
    auto k = ev.find("kind");
    if (k == ev.end() || !k->is_string()) return;
    const std::string& kind = k->get_ref<const std::string&>();
    if (kind == "turn_start") {
      ++turn;
      run_starts = 0;
      turn_reasoning = 0;
    } else if (kind == "turn_resume") {
      // A resume runs the turn again once its earlier run has ended: no run beside another.
      run_starts = 0;
    } else if (kind == "run_start") {
      // The second start without a reset between is flagged, and so is each later one: three
      // starts give two anomalies, with 2 and 3 in the text.
      if (++run_starts >= 2)
        add(ev, "double_run_start", "high", "в одном ходу " + std::to_string(run_starts) + " параллельных run_start",
            "double_run_start");
    } else if (kind == "llm_response") {
      const std::uint64_t reasoning = count_of(ev, "reasoning_chars");
      turn_reasoning += reasoning;
      auto calls_it = ev.find("tool_calls");
      const bool has_calls = calls_it != ev.end() && calls_it->is_array() && !calls_it->empty();
      if (!positive(ev, "content_chars") && !has_calls)
        add(ev, "empty_llm_response", "medium", "LLM вернул пустой ответ без tool_calls", nullptr)["round"] =
            member_or_null(ev, "round");
      if (reasoning > kRoundReasoning)
        add(ev, "bloated_reasoning", "medium", "reasoning " + std::to_string(reasoning) + " символов",
            "bloated_reasoning")["round"] = member_or_null(ev, "round");
    } else if (kind == "tool_result") {
      const std::string name = text_or(ev, "name", "?");
      // Equality, not >=, reports a call once, at its third use; the fourth adds nothing. The
      // count spans turns, as turn_start does not clear it.
      if (++calls[name + ":" + text_or(ev, "arguments", "")] == kRepeatCount)
        add(ev, "repeated_tool_call", "high",
            name + " вызван " + std::to_string(kRepeatCount) + " раза с одинаковыми аргументами",
            "repeated_tool_call")["name"] = name;
      auto ok = ev.find("ok");
      const bool failed = ok != ev.end() && ok->is_boolean() && !ok->get<bool>();
      const std::uint64_t elapsed = count_of(ev, "elapsed_ms");
      // A slow call that succeeded is not flagged, however long it took.
      if (failed) {
        const std::string result = core::unicode_lower(text_or(ev, "result", ""));
        // The HTTP tools say "timed out"; the tool phase files the class it saw.
        if (elapsed >= kToolTimeoutMs || result.find("timeout") != std::string::npos ||
            result.find("timed out") != std::string::npos || result.find("таймаут") != std::string::npos ||
            text_or(ev, "error_class", "") == "timeout") {
          json& a = add(ev, "tool_timeout", "high", name + ": таймаут/ошибка за " + std::to_string(elapsed) + " мс",
                        "tool_timeout");
          a["name"] = name;
          a["elapsed_ms"] = elapsed;
        }
      }
    } else if (kind == "turn_done") {
      // Catches a sum no single round shows: four rounds of 16000 make 64000. It shares the
      // counter of the per-round check.
      if (turn_reasoning > kTurnReasoning)
        add(ev, "bloated_turn_reasoning", "medium", "суммарный reasoning " + std::to_string(turn_reasoning) + " символов",
            "bloated_reasoning");
      // The runner's stock text after empty retries is an answer of no content.
      const auto empty = ev.find("empty_answer");
      const bool stock = empty != ev.end() && empty->is_boolean() && empty->get<bool>();
      if (!positive(ev, "text_chars") || stock)
        add(ev, "empty_turn", "high", "ход завершился без текста ответа", "empty_turn");
      auto stats = ev.find("stats");
      const std::uint64_t ms = stats != ev.end() && stats->is_object() ? count_of(*stats, "ms") : 0;
      // Ten minutes exactly is allowed; 754000 ms is reported as 12.6.
      if (ms > kLongTurnMs)
        add(ev, "long_turn", "medium", "ход длился " + minutes_text(ms) + " мин",
            "long_turn")["elapsed_ms"] = ms;
      run_starts = 0;
    } else if (kind == "turn_error" || kind == "turn_cancelled") {
      // Listed but not scored, so a report may hold anomalies with a score of 0.
      add(ev, kind.c_str(), "high", text_or(ev, "error", ""), nullptr);
    }
  }
};

}  // namespace

json analyze_trace_file(const std::filesystem::path& path, const std::string& chat_id, std::size_t limit) {
  Window w = read_window(path, limit);
  Analysis a;
  std::uint64_t turns = 0;
  for (const auto& ev : w.events) {
    // value() throws on anything but an object, so the type test must come first.
    if (ev.is_object() && ev.value("kind", json()) == "turn_start") ++turns;
    a.event(ev);
  }
  json counts = json::object();
  std::uint64_t score = 0;
  for (const auto& c : kCounters) {
    // operator[] gives 0 for a counter never raised, so all six names appear in the report.
    const std::uint64_t n = a.counts[c.name];
    counts[c.name] = n;
    score += n * c.weight;
  }
  score = std::min(score, kMaxScore);
  // Taken before the array is moved into the result, as the summary is built after that move.
  const std::size_t found = a.anomalies.size();
  return {{"chat", chat_id},
          {"path", path.string()},
          {"events", w.total},
          {"events_analyzed", w.events.size()},
          {"turns", turns},
          {"score", score},
          {"counts", std::move(counts)},
          {"anomalies", std::move(a.anomalies)},
          {"summary", found ? "найдено " + core::ru_count(found, "аномалия", "аномалии", "аномалий") + " (score " + std::to_string(score) + ")"
                       : std::string("аномалий не найдено")}};
}

json analyze_turn_trace(const std::string& chat_id, std::size_t limit) {
  const auto path = store::trace_file_path(chat_id);
  // An id that could step out of the trace folder is never opened.
  if (core::is_safe_id(chat_id)) return analyze_trace_file(path, chat_id, limit);
  // The empty path fails to open, which gives the zero-event report; its path field is then set to
  // the name the id would give.
  json r = analyze_trace_file(std::filesystem::path(), chat_id, 0);
  r["path"] = path.string();
  return r;
}

json analyze_all_traces(std::size_t limit) {
  std::uint64_t events = 0;
  std::uint64_t anomalies = 0;
  json counts = json::object();
  std::vector<json> rows;
  std::error_code ec;
  std::filesystem::directory_iterator it(store::trace_dir(), ec);
  // An entry that cannot be read ends the listing; what was listed is still reported.
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const auto& p = it->path();
    if (p.extension() != ".jsonl" || p.filename() == "system.jsonl") continue;
    // Its own error code, so an entry whose type cannot be read is skipped without ending the loop
    // through `ec`.
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    std::string stem = p.stem().string();
    // json::dump throws on invalid UTF-8 by default, so such a file keeps its row under an empty
    // name.
    if (!core::is_valid_utf8(stem)) stem.clear();
    json r = analyze_trace_file(p, stem, limit);
    events += r["events"].get<std::uint64_t>();
    anomalies += r["anomalies"].size();
    for (const auto& [name, n] : r["counts"].items())
      counts[name] = counts.value(name, std::uint64_t{0}) + (n.is_number_unsigned() ? n.get<std::uint64_t>() : 0);
    rows.push_back({{"chat", std::move(stem)},
                    {"score", r["score"]},
                    {"events", r["events"]},
                    {"summary", r["summary"]},
                    {"anomalies", std::move(r["anomalies"])}});
  }
  std::stable_sort(rows.begin(), rows.end(), [](const json& a, const json& b) {
    return a["score"].get<std::uint64_t>() > b["score"].get<std::uint64_t>();
  });
  const std::size_t traces = rows.size();
  return {{"ok", true},
          {"traces", traces},
          {"events", events},
          {"anomalies", anomalies},
          {"counts", std::move(counts)},
          {"chats", std::move(rows)},
          {"summary", core::ru_count(traces, "trace-файл", "trace-файла", "trace-файлов") + ", " +
                          core::ru_count(events, "событие", "события", "событий") + ", " +
                          core::ru_count(anomalies, "аномалия", "аномалии", "аномалий")}};
}

}  // namespace qyx::ops
