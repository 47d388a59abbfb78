/*
 * Measures each model request and estimates how much of it a provider's prefix cache can reuse.
 * audit_context_request fingerprints the messages and tools, compares them with the chat's
 * previous snapshot, counts tokens, scores the result and stores an entry. The handle it returns
 * goes to record_context_cache_usage once the answer's usage is known, which completes the same
 * entry if no other round has replaced it. Snapshots, last entries and recall notes sit in
 * process-wide maps keyed by chat, each under its own mutex. Both phases are also logged and
 * traced.
 */
#include "context/context_audit.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "common/core/hash.hpp"
#include "common/core/json_value.hpp"
#include "common/core/strings.hpp"
#include "common/core/time.hpp"
#include "context/context_audit_log.hpp"
#include "llm/token_count_cache.hpp"
#include "llm/tokenizer.hpp"
#include "store/trace.hpp"

namespace qyx::context {

namespace {

using json = nlohmann::json;

// Keeps role and content apart in the hashed bytes, so text cannot move from one to the other
// unnoticed. JSON output escapes this control character, so the content part never holds it raw.
constexpr std::string_view kUnitSeparator = "\x1f";

// What is remembered of a chat's previous request: fingerprints only, never texts.
struct PrefixSnapshot {
  // Fingerprint of the first message, whatever its role.
  std::uint64_t system = 0;
  std::uint64_t tools = 0;
  // One for each message in request order; the first repeats `system`.
  std::vector<std::uint64_t> messages;
};
using SnapshotPtr = std::shared_ptr<const PrefixSnapshot>;

// Snapshots are shared immutable values, so the copy taken under the lock is one pointer.
struct PrefixRegistry {
  // Guards the map only. A snapshot is const once stored, so a holder of its pointer reads it
  // without the lock.
  std::mutex mu;
  std::unordered_map<std::string, SnapshotPtr> map;
};
PrefixRegistry& prefix_registry() {
  static PrefixRegistry r;
  return r;
}

// Invalid UTF-8 is replaced instead of making dump throw. Object keys come out sorted, so equal
// values give equal text, which the fingerprints depend on.
std::string compact(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

// Each chat's entry is kept as its compact text: one block, where the tree would be hundreds of
// small nodes made amid a turn's short-lived buffers, each keeping a page of the heap those
// buffers freed from going back to the system.
struct LastAudits {
  std::mutex mu;
  std::unordered_map<std::string, std::string> map;
};
LastAudits& last_audits() {
  static LastAudits l;
  return l;
}

void keep_last_audit(const std::string& key, const json& entry) {
  // Serialised before the lock is taken, so other chats do not wait for it.
  std::string text = compact(entry);
  auto& last = last_audits();
  std::lock_guard lk(last.mu);
  last.map.insert_or_assign(key, std::move(text));
}

// Each chat's last recall note, as compact text for the reason given above.
LastAudits& recall_notes() {
  // A separate instance with its own mutex; it shares only the type with last_audits.
  static LastAudits l;
  return l;
}

// Requests without a usable chat id share one key, so each is compared with the previous one of
// any such request.
std::string chat_key(const std::optional<std::string>& chat_id) {
  if (!chat_id || core::trim_unicode(*chat_id).empty()) return kGlobalChatKey;
  return *chat_id;
}

// FNV-1a of role, U+001F and the compact JSON of content (null when missing).
std::uint64_t fingerprint(const json& message) {
  // A message that is not an object hashes like an empty one: no role and null content.
  std::string role;
  json content;
  if (message.is_object()) {
    if (auto it = message.find("role"); it != message.end() && it->is_string()) role = it->get<std::string>();
    if (auto it = message.find("content"); it != message.end()) content = *it;
  }
  std::string bytes = role;
  bytes += kUnitSeparator;
  bytes += compact(content);
  return core::fnv1a64(bytes);
}

// A string content as it is; the text members of a part list joined with line feeds.
std::string content_text(const json& message) {
  if (!message.is_object()) return {};
  auto it = message.find("content");
  if (it == message.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  std::string out;
  if (it->is_array()) {
    // A flag rather than a test for empty output, so that an empty first part still gets its line
    // feed.
    bool first = true;
    for (const auto& part : *it) {
      if (!part.is_object()) continue;
      auto t = part.find("text");
      if (t == part.end() || !t->is_string()) continue;
      if (!first) out += '\n';
      out += t->get_ref<const std::string&>();
      first = false;
    }
  }
  return out;
}

// The view points into `message`, which must outlive it.
std::string_view role_of(const json& message) {
  if (!message.is_object()) return {};
  auto it = message.find("role");
  return it != message.end() && it->is_string() ? std::string_view(it->get_ref<const std::string&>()) : std::string_view();
}

std::size_t count(std::string_view text) { return llm::message_token_cache().count(text); }

double number_or_zero(const json& obj, const char* key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  return it != obj.end() && it->is_number() ? it->get<double>() : 0;
}

// A member that is present but null gives a pointer to a null value; nullptr means that there is
// no such member or that `obj` is not an object.
const json* member(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it != obj.end() ? &*it : nullptr;
}

// Does nothing when the member is missing or not an array, so an entry of another shape is left as
// it is.
void push_text(json& entry, const char* key, const char* text) {
  if (auto it = entry.find(key); it != entry.end() && it->is_array()) it->push_back(text);
}

}  // namespace

// A percentage with one decimal: 1 of 3 gives round(333.33) / 10 = 33.3. A base of 0 counts as 1,
// so an empty history gives 0 instead of a NaN that would spread through the figures.
double pct1(double part, double base) {
  if (base == 0) base = 1;
  return std::round(1000.0 * part / base) / 10.0;
}

// Status and grade share the limit of 55, so "bad" and "D" go together, but the upper limits
// differ: 82 is "good" and still only "B".
std::string_view audit_status(double score) { return score >= 80 ? "good" : score >= 55 ? "watch" : "bad"; }

std::string_view audit_grade(double score) {
  return score >= 85 ? "A" : score >= 70 ? "B" : score >= 55 ? "C" : "D";
}

// Takes penalties off a starting score, each with its warning and advice. A first request 90%
// full, with a tools share of 25% and a system text of 150 characters, gets 97 - 20 - 8 - 8 = 61,
// which is "watch" and "C".
AuditScore score_request(const AuditFigures& f) {
  AuditScore s;
  if (f.first) {
    s.score = 97;
    s.recommendations.emplace_back("Первый запрос: кэш-префикс ещё не прогрет.");
  }
  auto fire = [&](int penalty, const char* warning, const char* recommendation) {
    s.score = std::max(0, s.score - penalty);
    s.warnings.emplace_back(warning);
    s.recommendations.emplace_back(recommendation);
  };
  // A first request has nothing to compare with and its forecast is 0, so without this test it
  // would be charged for a poor cache.
  if (!f.first) {
    // A changed system text also makes the caller's forecast 0, so this penalty comes together
    // with the 20 for a low forecast, 45 in all.
    if (f.system_changed)
      fire(25, "system изменился между запросами", "Держать system-префикс стабильным между ходами.");
    if (f.tools_changed)
      fire(18, "tool schema изменилась между запросами", "Не менять набор tools/паки mid-turn; стабилизировать schema.");
    if (f.projected < 35)
      fire(20, "низкий прогноз prefix-cache", "Сохранять стабильный system+tools и не переписывать середину истории.");
    else if (f.projected < 60)
      fire(8, "средний прогноз prefix-cache", "Проверить, что меняется в начале запроса.");
  }
  // In each pair below only the higher band fires, and a figure equal to the limit does not: 85.0
  // counts as above 70.
  if (f.fill > 85)
    fire(20, "контекст заполнен >85%", "Запустить компакцию/сократить историю или tool-результаты.");
  else if (f.fill > 70)
    fire(8, "контекст заполнен >70%", "Следить за компакцией до следующего хода.");
  if (f.tools_share > 35)
    fire(18, "tools schema занимает >35% контекста", "Сузить TOOL_PROFILE/TOOL_PACKS или убрать нерелевантные MCP.");
  else if (f.tools_share > 20)
    fire(8, "tools schema занимает >20% контекста", "Проверить packs/MCP schema budget.");
  if (f.duplicates > 10) fire(10, "много дубликатов сообщений", "Дедуплицировать историю/повторные tool results.");
  if (f.tool_messages > 55)
    fire(8, "tool-результаты занимают >55% истории", "Сжимать tool results или увеличить интервал компакции.");
  if (f.system_chars < 200) fire(8, "очень короткий system", "Проверить, что system prompt действительно загружен.");
  s.score = std::clamp(s.score, 0, 100);
  return s;
}

// Keeps one note for each chat, the latest. It must be set before the audit that is to show it,
// and it stays for later audits until another replaces it.
void note_context_recall(const std::optional<std::string>& chat_id, const json& recall) {
  auto& notes = recall_notes();
  std::lock_guard lk(notes.mu);
  notes.map.insert_or_assign(chat_key(chat_id), compact(recall));
}

// Reads the old snapshot first and replaces it only near the end, so the comparison is always with
// an earlier request. `written`, when given, is the tools list already serialised; it is hashed
// and counted in place of `tools`.
ContextAuditHandle audit_context_request(const std::optional<std::string>& chat_id, std::uint64_t round,
                                         const llm::LlmSettings& settings, const std::vector<json>& messages,
                                         const std::vector<json>& tools, const std::string* written) {
  const std::string key = chat_key(chat_id);

  // Fingerprints.
  auto current = std::make_shared<PrefixSnapshot>();
  current->messages.reserve(messages.size());
  for (const auto& m : messages) current->messages.push_back(fingerprint(m));
  // With no messages the fingerprint of an empty object stands in, so two empty requests compare
  // as unchanged.
  current->system = messages.empty() ? fingerprint(json::object()) : current->messages.front();
  std::string own;
  // Builds the array in one fixed form. The hash covers the bytes, so even a change of spacing or
  // order in the tools text counts as a changed schema.
  if (!written) {
    own = "[";
    for (std::size_t i = 0; i < tools.size(); ++i) {
      if (i) own += ',';
      own += compact(tools[i]);
    }
    own += ']';
  }
  const std::string& tools_text = written ? *written : own;
  current->tools = core::fnv1a64(tools_text);

  // Only the pointer is copied under the lock; the shared ownership keeps the old snapshot alive
  // even if another request replaces it meanwhile.
  SnapshotPtr previous;
  {
    auto& reg = prefix_registry();
    std::lock_guard lk(reg.mu);
    if (auto it = reg.map.find(key); it != reg.map.end()) previous = it->second;
  }

  // Sizes.
  std::vector<std::uint64_t> message_tokens(messages.size(), 0);
  std::uint64_t system_tokens = 0, tools_tokens = count(tools_text), all_messages = 0;
  std::uint64_t tool_tokens = 0, user_tokens = 0, assistant_tokens = 0;
  std::size_t system_chars = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const std::string text = content_text(messages[i]);
    const std::uint64_t n = count(text);
    message_tokens[i] = n;
    all_messages += n;
    if (i == 0) {
      system_tokens = n;  // the same text, counted once
      system_chars = core::utf8_length(text);
    }
    const std::string_view role = role_of(messages[i]);
    if (role == "tool") tool_tokens += n;
    else if (role == "user") user_tokens += n;
    else if (role == "assistant") assistant_tokens += n;
  }
  const std::uint64_t total = all_messages + tools_tokens + system_tokens;
  const std::uint64_t total1 = total == 0 ? 1 : total;

  // Changes, common prefix and forecast.
  const bool first = !previous;
  const bool system_changed = previous && previous->system != current->system;
  const bool tools_changed = previous && previous->tools != current->tools;
  std::size_t common = 0;
  std::uint64_t prefix_tokens = 0;
  // A prefix cache is usable only up to the first difference, so counting stops there: with ten
  // earlier messages and the tenth rewritten, common is 9 even if more follow. A changed system or
  // tools text leaves it at 0.
  if (previous && !system_changed && !tools_changed && !messages.empty()) {
    const std::size_t n = std::min(previous->messages.size(), current->messages.size());
    while (common < n && previous->messages[common] == current->messages[common]) prefix_tokens += message_tokens[common++];
  }
  const double projected = previous && !system_changed && !tools_changed
                               ? pct1(double(system_tokens + tools_tokens + prefix_tokens), double(total1))
                               : 0.0;

  // Shares.
  std::size_t duplicates = 0;
  {
    std::unordered_set<std::uint64_t> seen;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      if (role_of(messages[i]) == "system") continue;
      // The first appearance is not a duplicate, so three equal messages count as two. Equality
      // means equal fingerprints, that is role and content.
      if (!seen.insert(current->messages[i]).second) ++duplicates;
    }
  }
  AuditFigures f;
  f.first = first;
  f.system_changed = system_changed;
  f.tools_changed = tools_changed;
  f.projected = projected;
  f.fill = pct1(double(total1), double(settings.context_size));
  f.tools_share = pct1(double(tools_tokens), double(total1));
  const double system_share = pct1(double(system_tokens), double(total1));
  // The role shares are taken of the messages alone, without the tools schema, unlike tools_share
  // and system_share.
  f.tool_messages = pct1(double(tool_tokens), double(all_messages));
  const double user_share = pct1(double(user_tokens), double(all_messages));
  const double assistant_share = pct1(double(assistant_tokens), double(all_messages));
  f.duplicates = pct1(double(duplicates), double(messages.size()));
  f.system_chars = system_chars;
  AuditScore s = score_request(f);

  // The request entry.
  const auto now = std::chrono::system_clock::now();
  // Part of the entry's id, so that a round number used again in the same chat still gets an id of
  // its own.
  const auto unix_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // complete_with_usage later reads score, prefix.projected_cache_hit_pct and tokens.context_limit
  // back from this entry, so those names must change in both places. Until then phase is "request"
  // and usage is null.
  json entry = {
      {"api_base", settings.api_base},
      {"chat", key},
      {"context",
       {{"fill_pct", f.fill},
        {"tools_share_pct", f.tools_share},
        {"system_share_pct", system_share},
        {"tool_messages_share_pct", f.tool_messages},
        {"duplicate_pct", f.duplicates},
        {"user_share_pct", user_share},
        {"assistant_share_pct", assistant_share},
        {"messages", messages.size()},
        {"tools", tools.size()}}},
      {"id", key + ":" + std::to_string(round) + ":" + std::to_string(unix_ms)},
      {"model", settings.model},
      {"ok", true},
      {"optimality",
       {{"grade", audit_grade(s.score)},
        {"score", s.score},
        {"projected_cache_pct", projected},
        {"fill_pct", f.fill},
        {"tools_share_pct", f.tools_share}}},
      {"phase", "request"},
      {"prefix",
       {{"system_hash", core::hex64(current->system)},
        {"tools_hash", core::hex64(current->tools)},
        {"system_changed", system_changed},
        {"tools_changed", tools_changed},
        {"common_messages", common},
        {"projected_cache_hit_pct", projected}}},
      {"recommendations", s.recommendations},
      {"round", round},
      {"score", s.score},
      {"status", audit_status(s.score)},
      {"tokens",
       {{"total", total1},
        {"system", system_tokens},
        {"tools", tools_tokens},
        {"messages", all_messages},
        {"tokenizer", llm::kTokenizerLabel},
        {"exact", true},
        {"context_limit", settings.context_size},
        {"max_out", settings.max_tokens}}},
      {"ts", core::rfc3339_utc(now)},
      {"usage", nullptr},
      {"warnings", s.warnings},
  };

  {
    auto& notes = recall_notes();
    std::lock_guard lk(notes.mu);
    if (auto it = notes.map.find(key); it != notes.map.end()) entry["recall"] = json::parse(it->second, nullptr, false);
  }
  // From here on last_context_audit can find the entry, which the usage phase relies on.
  keep_last_audit(key, entry);
  {
    auto& reg = prefix_registry();
    std::lock_guard lk(reg.mu);
    reg.map.insert_or_assign(key, std::move(current));
  }
  append_context_audit(entry);
  trace_context_audit(entry, "request");
  // The chat key and round are all the usage phase needs to find the entry again.
  return json{{"chat", key}, {"round", round}};
}

// Brings two reporting styles to one shape: a direct hit count is preferred, then cached_tokens in
// the details. With 1000 prompt tokens, 750 cached and no miss count, the miss is 1000 - 750 = 250
// and the hit rate 75.0.
json usage_summary(const json& usage) {
  const auto prompt = core::count_member(usage, "prompt_tokens").value_or(0);
  const auto completion = core::count_member(usage, "completion_tokens").value_or(0);
  std::optional<std::uint64_t> hit = core::count_member(usage, "prompt_cache_hit_tokens");
  const json* details = member(usage, "prompt_tokens_details");
  if (!hit && details) hit = core::count_member(*details, "cached_tokens");
  const std::uint64_t h = hit.value_or(0);
  // The comparison protects the unsigned subtraction, which would wrap to a huge number if more
  // hits than prompt tokens were reported.
  const std::uint64_t miss = core::count_member(usage, "prompt_cache_miss_tokens").value_or(prompt > h ? prompt - h : 0);
  const json* reported_hit = member(usage, "prompt_cache_hit_tokens");
  const json* cached = details ? member(*details, "cached_tokens") : nullptr;
  // Tells a reported hit count of 0 from one that was not reported at all; both give h = 0.
  const bool provider = (reported_hit && reported_hit->is_number()) || (cached && cached->is_number());
  return json{{"prompt", prompt},
              {"hit", h},
              {"miss", miss},
              {"completion", completion},
              {"cache_hit_pct", pct1(double(h), double(h + miss))},
              {"cache_source", provider ? "provider" : "not_reported"}};
}

// Corrects the forecast-based score with the real figures and changes `entry` in place. It is
// meant to run once on an entry, as a second run would adjust the score and add warnings again.
void complete_with_usage(json& entry, const json& usage) {
  json summary = usage_summary(usage);
  const double actual = summary["cache_hit_pct"].get<double>();
  const double projected = number_or_zero(entry.value("prefix", json::object()), "projected_cache_hit_pct");
  double score = number_or_zero(entry, "score");
  if (summary["cache_source"] == "provider") {
    // The forecast may miss by 20 points without a penalty. With 90.0 forecast, 60.0 reached and a
    // score of 92, the score drops to 82 and the grade from "A" to "B".
    if (projected > actual + 20) {
      push_text(entry, "warnings", "фактический cache hit ниже прогноза");
      score = std::max(0.0, score - 10);
      push_text(entry, "recommendations", "Проверить, что system/tools не менялись; фактический prefix-cache хуже прогноза.");
    } else if (actual > 70) {
      score = std::min(100.0, score + 5);
    }
  } else {
    // The score stays as it was, because a hit rate of 0 here means no data, not a poor cache.
    push_text(entry, "warnings", "провайдер не вернул cache-usage; фактический cache hit неизвестен");
  }
  // Must come after the block above, which may add advice; the all-is-well text is only for a list
  // still empty.
  if (auto it = entry.find("recommendations"); it != entry.end() && it->is_array() && it->empty())
    it->push_back("Контекст сбалансирован; продолжать в том же режиме.");

  const auto rounded = static_cast<std::int64_t>(std::llround(score));
  entry["phase"] = "usage";
  entry["score"] = rounded;
  entry["status"] = audit_status(score);
  // operator[] adds a missing member as null, and the next line turns that, or any other
  // non-object, into an object that can take fields.
  json& opt = entry["optimality"];
  if (!opt.is_object()) opt = json::object();
  opt["grade"] = audit_grade(score);
  opt["score"] = rounded;
  opt["actual_cache_pct"] = actual;

  const std::uint64_t prompt = summary["prompt"].get<std::uint64_t>();
  // A count of 0 also stands for missing usage data, so no actual size is written then.
  if (prompt > 0) {
    json& tokens = entry["tokens"];
    if (!tokens.is_object()) tokens = json::object();
    tokens["actual"] = prompt;
    if (auto limit = core::count_member(tokens, "context_limit")) {
      json& ctx = entry["context"];
      if (!ctx.is_object()) ctx = json::object();
      ctx["actual_fill_pct"] = pct1(double(prompt), double(*limit));
    }
  }
  // Moved in last, since the prompt count is still read from the summary above.
  entry["usage"] = std::move(summary);
}

// Second phase of an audit. It does nothing when the handle lacks its chat or round, the entry is
// gone or belongs to another round, or no usage came; the stored entry then stays in its "request"
// phase.
void record_context_cache_usage(const ContextAuditHandle& handle, const std::optional<json>& usage) {
  const json* chat = member(handle, "chat");
  const auto round = core::count_member(handle, "round");
  if (!chat || !chat->is_string() || !round) return;
  const std::string key = chat->get<std::string>();
  auto kept = last_context_audit(key);
  if (!kept) return;
  json entry = std::move(*kept);
  if (core::count_member(entry, "round") != round) return;  // a newer request of the chat replaced it
  if (!usage) return;
  complete_with_usage(entry, *usage);
  // Replaces the request version in memory, while the log receives a further record for the same
  // id.
  keep_last_audit(key, entry);
  append_context_audit(entry);
  trace_context_audit(entry, "usage");
}

void trace_context_audit(const json& entry, std::string_view phase) {
  const json* chat = member(entry, "chat");
  // Requests without a chat are stored under the global key and have no chat whose trace could
  // take the event.
  if (!chat || !chat->is_string() || chat->get_ref<const std::string&>() == kGlobalChatKey) return;
  json payload = json::object();
  for (const char* k : {"id", "round", "score", "status", "optimality", "tokens", "context", "prefix", "usage",
                        "warnings", "recommendations"}) {
    const json* v = member(entry, k);
    // Missing members are sent as null, so each payload has the same set of keys in both phases.
    payload[k] = v ? *v : json(nullptr);
  }
  payload["phase"] = phase;
  store::trace_event(chat->get<std::string>(), "context_manager", std::move(payload));
}

// The text is copied under the lock and parsed after it is released, so a large entry does not
// hold up other chats. The caller gets its own value, and changing it does not touch the stored
// one.
std::optional<json> last_context_audit(const std::string& chat_key) {
  std::string text;
  {
    auto& last = last_audits();
    std::lock_guard lk(last.mu);
    auto it = last.map.find(chat_key);
    if (it == last.map.end()) return std::nullopt;
    text = it->second;
  }
  json entry = json::parse(text, nullptr, false);
  if (entry.is_discarded()) return std::nullopt;
  return entry;
}

PrefixRegistryFigures prefix_registry_figures() {
  auto& reg = prefix_registry();
  std::lock_guard lk(reg.mu);
  PrefixRegistryFigures f;
  f.chats = reg.map.size();
  // Counts message fingerprints only; the system and tools hashes of each snapshot are left out.
  for (const auto& [k, snap] : reg.map) f.fingerprints += snap->messages.size();
  return f;
}

}  // namespace qyx::context
