// The turn loop: start, round head and request, failed requests and the reply, end of round and
// the exits. The tool phase itself is a separate step (tool_phase).
#include "common/core/json_value.hpp"
#include "agent/agent_turn.hpp"

#include <algorithm>
#include <cmath>
#include <thread>

#include "agent/injected_messages.hpp"
#include "agent/intent_words.hpp"
#include "agent/message_repair.hpp"
#include "agent/partial_replies.hpp"
#include "agent/preview_text.hpp"
#include "agent/prompt_sections.hpp"
#include "agent/round_request.hpp"
#include "agent/subagent_registry.hpp"
#include "agent/text_tool_calls.hpp"
#include "agent/tool_phase.hpp"
#include "base/diag_log.hpp"
#include "catalog/fit_tool_schemas.hpp"
#include "common/core/env.hpp"
#include "common/core/fill.hpp"
#include "common/core/json_write.hpp"
#include "common/core/packed_bytes.hpp"
#include "common/core/strings.hpp"
#include "common/core/time.hpp"
#include "common/core/unicode.hpp"
#include "llm/context_probe.hpp"
#include "llm/http_failure.hpp"
#include "llm/n_ctx_text.hpp"
#include "llm/session_stats.hpp"
#include "llm/token_count_cache.hpp"
#include "llm/tool_names.hpp"
#include "llm/usage_log.hpp"
#include "store/chat_ops.hpp"
#include "store/trace.hpp"

namespace qyx::agent {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// These caps bound text copied into the prompt, the notes to the client and the trace records;
// each is applied where the text is copied, so the full text stays with its source.
constexpr std::size_t kTodoPlanChars = 2200;
constexpr std::size_t kPreviousPlanChars = 7000;
constexpr std::size_t kLastUserChars = 1200;
constexpr std::size_t kSkillBodyChars = 6000;
constexpr std::size_t kInjectNoteChars = 160;
constexpr std::size_t kResponseTextChars = 1600;
constexpr std::size_t kResponseReasoningChars = 1200;
constexpr std::size_t kAssistantEventChars = 8000;
constexpr std::size_t kRepeatArgsChars = 600;
// With the default the twelfth identical call of a turn is the first that trips the guard in
// end_of_round, because a count below the limit passes.
constexpr std::uint64_t kDefaultRepeatLimit = 12;
// Floor of the budget the conversation is trimmed to after an overflow. Three tenths of a small
// window would leave almost nothing: a window of 8000 gives 2400 and is raised to 4000.
constexpr std::uint64_t kOverflowMinBudget = 4000;

constexpr const char* kFallbackNote = "🧠 Бюджет мышления исчерпан — перехожу к действиям без длинных рассуждений.";
// The two retry instructions are sent as user messages on a copy of the conversation, so they
// reach the model but are never stored.
constexpr const char* kEmptyFirst =
    "Предыдущий ответ оборвался на reasoning. Не рассуждай. Верни краткий финальный ответ пользователю: что "
    "сделано, что осталось, следующий шаг. Не оставляй пустой ответ.";
constexpr const char* kEmptySecond = "Верни только короткий финальный ответ. Без reasoning и без пустого текста.";
// This text and the plain variant below double as markers: is_empty_answer_stock recognises them
// by exact comparison, so a reply kept with an earlier wording stops matching once the wording is
// edited.
constexpr const char* kEmptyFallback =
    "⚠️ Модель вернула пустой ответ после reasoning и двух автоповторов. Отправьте «продолжай».";
// The same stop when no request of the turn reasoned: the text claims nothing that did not happen.
constexpr const char* kEmptyFallbackPlain = "⚠️ Модель трижды вернула пустой ответ (два автоповтора). Отправьте «продолжай».";
// The three closing instructions differ only in the reason they give; limits_exit picks one by
// stop_reason, and all forbid tool calls because the closing request offers none.
constexpr const char* kCloseRepeat =
    "Обнаружен цикл повторяющихся инструментов. Без вызова инструментов кратко подведи итог: что сделано, что "
    "осталось, следующий шаг.";
constexpr const char* kCloseTime =
    "Достигнут мягкий лимит времени хода. Без вызова инструментов кратко подведи итог: что сделано, что осталось, "
    "следующий шаг.";
constexpr const char* kCloseRounds =
    "Достигнут лимит шагов инструментов. Без вызова инструментов кратко подведи итог: что сделано, что осталось, "
    "следующий шаг.";

// Whitespace in the Unicode sense counts as nothing, so a reply of spaces and line breaks is
// handled as an empty answer.
bool blank(std::string_view s) { return core::trim_unicode(s).empty(); }

using core::finite_or_null;
using core::string_member;
using core::value_or_null;

// A missing count reads as 0, so sums and texts can use the result without a check.
std::uint64_t count_of(const json& obj, const char* key) { return core::count_member(obj, key).value_or(0); }

// QYX_REPEAT_LIMIT, read at the end of every round; 0 is accepted.
std::uint64_t repeat_limit_from_env() {
  auto v = core::env_get("QYX_REPEAT_LIMIT");
  if (!v) return kDefaultRepeatLimit;
  // A value that does not parse as a number falls back to the default instead of switching the
  // guard off.
  return core::parse_unsigned(*v, UINT64_MAX, true).value_or(kDefaultRepeatLimit);
}

// Working object of one turn. It refers to the caller's arguments and dependencies, so it must not
// outlive them, and it changes the arguments as it goes: effort, reasoning budget, window size,
// temperature and history. It is good for a single run(), which empties the history.
class Turn {
 public:
  // Each message is counted once: every round's guard, trim and usage estimate ask the count
  // cache, which with the real tokenizer is the one the send preparation filled.
  Turn(TurnArgs& args, const TurnDeps& deps) : a_(args), d_(deps), count_(llm::cached_counter(deps.count_tokens)) {}

  // Gives the answer text with its reasoning, or an error string when the turn failed or was
  // cancelled. Reaching a limit is an answer, not an error.
  TurnResult run();

 private:
  // Start.
  std::string system_prompt() const;
  void build_conversation(const std::vector<json>& todos);
  void confirm_plan_and_map();
  void trace_start();

  // Rounds.
  void round_head();
  void take_subagent_results();
  void take_pending_plan();
  void take_injected();
  void choose_tools();
  void fit_tools_to_window();
  // Ok leaves a complete reply in st_.round_reply. Recovered means the conversation was cut down
  // and nothing was answered, so the caller must start a new round. Failed comes with the error
  // text set.
  enum class Sent { Ok, Recovered, Failed };
  Sent send_round_request(std::string& error);
  bool backoff(std::chrono::milliseconds wait);
  std::chrono::milliseconds rate_limit_wait_cap() const;
  void account_usage(const std::optional<llm::LlmUsage>& usage);
  void after_success(const json& forecast);
  std::optional<TurnResult> handle_reply();
  TurnResult empty_answer_retries();
  bool end_of_round(const std::vector<llm::ToolCall>& calls);
  TurnResult limits_exit();

  // The error string is written only on failure, so a caller passes in an empty one and tests it
  // for emptiness afterwards.
  void stream(const std::vector<llm::LlmMessage>& messages, const ToolList* tools,
              const std::optional<std::string>& effort, llm::LlmReply& reply, std::string* error = nullptr);
  // A request of the turn besides the round's own (an empty-answer retry, the closing request):
  // traced, timed and accounted like any other, so every count holds every request.
  void side_request(const std::vector<llm::LlmMessage>& messages, const std::optional<std::string>& effort,
                    llm::LlmReply& reply, const char* purpose);
  void trace_request(const std::vector<llm::LlmMessage>& messages, const ToolList* tools,
                     const std::optional<std::string>& effort, const char* purpose);
  void time_reply(const llm::LlmReply& reply, Clock::time_point started);
  // Without a trace id the payload is dropped, but the caller has already built it; costly
  // payloads are therefore guarded by their own check of trace_chat_id.
  void trace(const char* kind, json payload) const {
    if (st_.trace_chat_id) store::trace_event(*st_.trace_chat_id, kind, std::move(payload));
  }
  void note(std::string text) { llm::send_event(a_.events, "note", json{{"content", std::move(text)}}); }
  // Does nothing for a turn without a chat or without a store, so the callers need no check of
  // their own.
  void save() const {
    if (!a_.chat || !a_.chat->store) return;
    save_conversation(*a_.chat, st_.messages);
  }
  std::string chat_id_or_empty() const { return a_.chat ? a_.chat->chat_id : std::string(); }

  TurnArgs& a_;
  const TurnDeps& d_;
  TurnState st_;
  TokenCounter count_;
};

// Appends the skill index and the plugin section to the configured prompt, leaving out the heading
// of an empty section. a_.system_prompt itself is not changed.
std::string Turn::system_prompt() const {
  std::string prompt = a_.system_prompt;
  const std::string index = build_skill_index(a_.project_path);
  if (!core::trim(index).empty())
    prompt = core::fill("{}\n\n## СКИЛЛЫ (загрузи skill(name), если релевантно; компактный индекс)\n{}", prompt, index);
  const std::string plugins = plugins_prompt_section(a_.plugins);
  if (!blank(plugins)) prompt += "\n\n" + plugins;
  return prompt;
}

void Turn::build_conversation(const std::vector<json>& todos) {
  const std::string prompt = system_prompt();
  if (st_.resumed) {
    st_.messages = *a_.resume_messages;
    // Roles are filtered first, so that the check for a leading system message looks at what
    // really remains.
    retain_messages_by_role(st_.messages);
    if (st_.messages.empty() || message_role(st_.messages.front()) != "system")
      st_.messages.insert(st_.messages.begin(), json{{"role", "system"}, {"content", prompt}});
    // The repair runs once the list has its final set of messages; done before the filtering, it
    // could be undone by a message dropped later.
    repair_tool_call_history(st_.messages);
    ensure_reasoning_content(st_.messages);
    return;
  }
  st_.messages.push_back(json{{"role", "system"}, {"content", prompt}});
  // Images belong to the newest user message alone, so its index is found first by walking back
  // from the end. With an empty history or no user item it stays unset and no images are attached.
  std::optional<std::size_t> newest_user;
  for (std::size_t i = a_.history.size(); i-- > 0;)
    if (a_.history[i].role == "user") {
      newest_user = i;
      break;
    }
  for (std::size_t i = 0; i < a_.history.size(); ++i) {
    const auto& item = a_.history[i];
    json msg{{"role", item.role}, {"content", item.content}};
    if (newest_user && i == *newest_user && !a_.images.empty()) {
      // A model with vision gets the content as an array of parts, text first and then one part
      // per image. Without vision the content stays a string and only tells the model how many
      // images there were.
      if (st_.vision) {
        json parts = json::array({json{{"type", "text"}, {"text", item.content}}});
        for (const auto& img : a_.images)
          parts.push_back(json{{"type", "image_url"}, {"image_url", json{{"url", img}}}});
        msg["content"] = std::move(parts);
      } else {
        msg["content"] = core::fill("{}\n\n[приложено изображений: {}]", item.content, a_.images.size());
      }
    }
    st_.messages.push_back(std::move(msg));
  }
  // The plan joins the last user message instead of becoming a message of its own, so the order of
  // roles in the conversation is not disturbed.
  if (!todos.empty()) {
    std::string rendered;
    render_todo_list(todos, "", 0, rendered);
    append_to_last_user_message(
        st_.messages,
        core::fill("\n\n## ПЛАН (TODO)\n{}\n\nПеред финальным ответом ОБЯЗАТЕЛЬНО приведи план в порядок: "
                    "завершённые задачи с note сверни в note родителя и удали, оставь только актуальные/pending, "
                    "держи ≤10 пунктов.",
                    core::utf8_prefix(rendered, kTodoPlanChars)));
  }
}

// Turns a bare go-ahead into something to work on, then adds the project map. It needs
// st_.user_text set and the conversation built, since both blocks are appended to the last user
// message.
void Turn::confirm_plan_and_map() {
  if (st_.resumed) return;
  if (is_go_ahead_request(st_.user_text)) {
    if (auto prev = last_assistant_message(a_.history)) {
      std::string plan(core::utf8_prefix(prev->content, kPreviousPlanChars));
      append_to_last_user_message(
          st_.messages,
          core::fill("\n\n## ПОДТВЕРЖДЁННЫЙ ПЛАН\nПользователь ответил «{}». Выполняй именно предыдущий план, не "
                      "переисследуй проект заново. Начни с первого шага и доведи до проверяемого результата.\n\n{}",
                      core::trim_unicode(st_.user_text), plan));
      // From here the plan stands in for the user's short reply, so the project map below searches
      // for what the plan talks about and not for a word like "yes".
      st_.user_text = std::move(plan);
      note("confirmation: предыдущий план передан в исполнение");
    }
  }
  // The text is tested again because it may have been replaced above. It is still a go-ahead when
  // there was no earlier assistant message to take a plan from, and such a text gives the map
  // nothing to search for.
  if (is_go_ahead_request(st_.user_text) || !d_.project_map) return;
  auto mapped = d_.project_map(a_.hub, a_.project_path, st_.user_text);
  if (!mapped) return;
  append_to_last_user_message(st_.messages, mapped->block);
  // The map's records go into the turn's tool log as well, beside the entries that handle_reply
  // adds there.
  with_cell(a_.tool_events, [&](std::vector<json>& log) {
    for (auto& r : mapped->records) log.push_back(std::move(r));
  });
  note("auto-retrieval: AOCI + semantic контекст добавлен");
  trace("auto_retrieval", json{{"chars", mapped->block.size()}});
}

// Must run before run() releases a_.history, because the history size and the last user text are
// read from it.
void Turn::trace_start() {
  if (st_.resumed)
    trace("resume_context", json{{"messages", st_.messages.size()}, {"chars", text_content_bytes(st_.messages)}});
  const std::string newest = newest_user_text(a_.history);
  trace("run_start", json{{"model", a_.llm.model},
                          {"api_base", a_.llm.api_base},
                          {"system_chars", a_.system_prompt.size()},
                          {"history", a_.history.size()},
                          {"temperature", finite_or_null(a_.temperature)},
                          {"max_tokens", value_or_null(a_.max_tokens)},
                          {"reasoning_effort", value_or_null(a_.reasoning_effort)},
                          {"packs", read_cell(a_.packs)},
                          {"mcp_filter", a_.mcp_filter},
                          {"depth", a_.depth},
                          {"super_mode", a_.super_mode},
                          {"yolo", a_.yolo},
                          {"last_user", preview_cut(newest, kLastUserChars)}});
}

// Relies on a_.chat being set, which round_head checks for it and its two siblings. The
// conversation is saved once after the loop, and only if a result arrived.
void Turn::take_subagent_results() {
  auto results = subagent_registry().subagent_result_json(a_.chat->chat_id);
  for (const auto& r : results) {
    append_to_last_user_message(
        st_.messages,
        core::fill("## SUBAGENT FINISHED\nid: {}\nrole: {}\nstatus: {}\ntokens: {}\nresult: {}\nПрочитай полный "
                    "результат через subagent_output, если нужно.",
                    string_member(r, "id"), string_member(r, "role"), string_member(r, "status"),
                    count_of(r, "tokens"), string_member(r, "output")));
    // A missing field becomes JSON null and is printed as "null" in the note, where at() alone
    // would throw.
    auto member = [&](const char* key) { return r.contains(key) ? r.at(key) : json(nullptr); };
    note(core::fill("🧩 Субагент {} завершён: {}", core::json_compact(member("id")),
                     core::json_compact(member("title"))));
  }
  if (!results.empty()) save();
}

// Applies a planner's choice between rounds. Only the fields the plan sets override the turn's
// own; a plan with just a temperature leaves effort, tool packs and skills as they were.
void Turn::take_pending_plan() {
  std::optional<PlannerChoice> plan;
  // The exchange empties the cell in the same access that reads it, so a plan is applied once and
  // a plan set later is not lost.
  with_cell(a_.chat->pending_plan, [&](std::optional<PlannerChoice>& pending) { plan = std::exchange(pending, std::nullopt); });
  if (!plan) return;
  if (plan->temperature) a_.temperature = plan->temperature;
  if (plan->thinking) a_.reasoning_effort = plan->thinking;
  if (!plan->tool_packs.empty()) {
    with_cell(a_.packs, [&](std::vector<std::string>& packs) { packs = plan->tool_packs; });
    // The cached list was built for the old packs. Dropping it makes choose_tools build a new one
    // in this same round.
    st_.tool_list_cache.reset();
  }
  if (plan->skill)
    if (auto body = load_skill_body(*plan->skill, a_.project_path))
      append_to_last_user_message(st_.messages,
                                  core::fill("## СКИЛЛ: {}\n{}", *plan->skill, core::utf8_prefix(*body, kSkillBodyChars)));
}

// Puts messages sent during the turn into the last user message, records each in user_sent, and
// saves once if there were any.
void Turn::take_injected() {
  auto texts = take_injected_messages(a_.chat->chat_id);
  for (const auto& t : texts) {
    append_to_last_user_message(st_.messages, "## СООБЩЕНИЕ ПОЛЬЗОВАТЕЛЯ (вне очереди)\n" + t);
    with_cell(a_.chat->user_sent, [&](std::vector<json>& sent) { sent.push_back(json{{"text", t}, {"images", json::array()}}); });
    note(core::fill("📨 Вброшено в текущий ход: {}", core::utf8_prefix(t, kInjectNoteChars)));
  }
  if (!texts.empty()) save();
}

// Everything that arrived since the previous round is taken in here, before the tools are chosen
// and the prompt is measured, so both see the new text and the new packs.
void Turn::round_head() {
  if (!a_.chat) return;
  take_subagent_results();
  take_pending_plan();
  take_injected();
}

// The list is shared with every turn of the same inputs; only the chat's tool filter makes a
// copy of the turn's own.
void Turn::choose_tools() {
  // The cache lives across rounds until new packs or a tool that changes the tool set resets it.
  // round_tools is a separate pointer because fitting may replace it for a single round.
  if (!st_.tool_list_cache) st_.tool_list_cache = round_tool_list(d_.tool_list, a_);
  st_.round_tools = st_.tool_list_cache;
}

// The last resort once the conversation can give no more: a request still past its window offers
// fewer tools this round, narrowed by the fit's priorities to what the window leaves them.
// The shared list stays as it is: the round offers a fitted copy.
void Turn::fit_tools_to_window() {
  // A window of 0 means the size is not known, and then nothing is narrowed.
  const std::uint64_t window = a_.llm.context_size;
  const std::uint64_t estimate = estimate_prompt_tokens_from_text(st_.messages, st_.round_tools->text, count_);
  if (window == 0 || st_.round_tools->defs.empty() || estimate + st_.out_cap <= window) return;
  // Example: an estimate of 30000 with an output allowance of 4000 in a window of 32000 is 2000
  // over; if the tools take 9000, they are fitted into 7000. When the excess is larger than the
  // tools themselves the budget is 0, since the unsigned subtraction would wrap to a huge number.
  const std::uint64_t over = estimate + st_.out_cap - window;
  const std::uint64_t tools = count_(st_.round_tools->text);
  const std::size_t before = st_.round_tools->defs.size();
  std::vector<llm::ToolDef> fitted = st_.round_tools->defs;
  catalog::fit_tool_schemas(fitted, catalog::SchemaBudget{tools > over ? tools - over : 0, true});
  // Only the round's pointer moves to the fitted copy. The cache keeps the full list, so a later
  // round with more room offers all its tools again.
  st_.round_tools = share_tool_list(std::move(fitted));
  trace("context_guard_tools", json{{"before_tools", before},
                                    {"after_tools", st_.round_tools->defs.size()},
                                    {"after_tokens", estimate_prompt_tokens_from_text(st_.messages, st_.round_tools->text, count_)},
                                    {"max_context", window},
                                    {"out_cap", st_.out_cap}});
}

void Turn::stream(const std::vector<llm::LlmMessage>& messages, const ToolList* tools,
                  const std::optional<std::string>& effort, llm::LlmReply& reply, std::string* error) {
  // The stored conversation keeps its own reasoning rule; the form that is sent carries the
  // empty reasoning every assistant message needs for endpoints that insist on it.
  // The sent form goes into the request body, so it is not kept while the answer streams. The
  // turn's own conversation is moved into it rather than copied, after it was written out in
  // its compact binary form, deflated, which is all the turn keeps meanwhile (the stream lasts
  // seconds, with dozens of turns at once); it is read back when the request has ended.
  std::vector<std::uint8_t> parked;
  std::vector<llm::LlmMessage> sent;
  // The turn's conversation is told apart by address. A retry or closing list is a separate copy
  // made by its caller, so it is copied once more and st_.messages stays untouched.
  if (&messages == &st_.messages) {
    json all(std::move(st_.messages));  // moved in and out again, not copied
    st_.messages = {};
    parked = core::pack_bytes(json::to_cbor(all));
    sent = std::move(*all.get_ptr<json::array_t*>());
  } else {
    sent = messages;
  }
  // Done after the conversation was packed, so the empty reasoning fields go into the sent copy
  // only and never reach the stored messages.
  ensure_reasoning_content(sent);
  // Each attempt starts from an empty reply; text or tool calls of a failed attempt would
  // otherwise mix with those of the next.
  reply = llm::LlmReply{};
  // A named empty list lets both branches of the choice below be an existing object, so the tool
  // definitions are passed without being copied.
  static const std::vector<llm::ToolDef> none;
  const llm::WrittenTools written = tools ? tools->written() : llm::WrittenTools{};
  auto r = llm::stream_llm_request(a_.llm, a_.temperature, effort, a_.reasoning_budget, std::move(sent),
                                   tools ? tools->defs : none, a_.events, a_.cancel.get(), reply, d_.limits, count_,
                                   tools ? &written : nullptr);
  // The packed form is empty for a caller's own list, and then there is nothing to restore. The
  // restore comes before the error is passed on, so a failed request leaves the conversation
  // complete for trimming or another try.
  if (!parked.empty()) {
    // Our own bytes of a moment before: they always read back (a failure throws, as a broken
    // CBOR text would).
    json back = json::from_cbor(core::unpack_bytes(parked).value());
    // Swapping with an empty vector gives the memory back, which clear() would not do.
    std::vector<std::uint8_t>().swap(parked);
    st_.messages = std::move(back.get_ref<json::array_t&>());
  }
  if (!r && error) *error = r.error();
}

// Returns before the record is built when the turn is not traced, since the record covers the
// whole conversation. A null purpose marks the round's own request.
void Turn::trace_request(const std::vector<llm::LlmMessage>& messages, const ToolList* tools,
                         const std::optional<std::string>& effort, const char* purpose) {
  if (!st_.trace_chat_id) return;
  LlmRequestFacts facts{st_.round, a_.llm.model, a_.temperature, a_.max_tokens, effort, read_cell(a_.packs)};
  json record = tools ? llm_request_record(facts, messages, tools->defs, &tools->text) : llm_request_record(facts, messages, {});
  if (purpose) record["purpose"] = purpose;
  trace("llm_request", std::move(record));
}

// The session's request time and time to the first token, of any request that answered.
void Turn::time_reply(const llm::LlmReply& reply, Clock::time_point started) {
  // The clamp below keeps a negative value from turning into an enormous one in the unsigned cast.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  llm::stats_add_llm_ms(static_cast<std::uint64_t>(ms < 0 ? 0 : ms));
  if (reply.first_token_ms) llm::stats_add_ttft(*reply.first_token_ms);
}

// Offers no tools and passes no error to its caller: after a failure the reply holds whatever
// arrived, so callers decide by whether its text is blank.
void Turn::side_request(const std::vector<llm::LlmMessage>& messages, const std::optional<std::string>& effort,
                        llm::LlmReply& reply, const char* purpose) {
  trace_request(messages, nullptr, effort, purpose);
  const auto started = Clock::now();
  std::string err;
  stream(messages, nullptr, effort, reply, &err);
  if (err.empty()) time_reply(reply, started);
  // Usage is counted whether or not the request succeeded, while the time above counts only when
  // it did.
  account_usage(reply.usage);
  // Its usage goes into the trace beside the rounds' own, so the token statistics read from
  // it count every request the endpoint answered.
  if (reply.usage) trace("llm_usage", json{{"round", st_.round}, {"purpose", purpose}, {"usage", *reply.usage}});
}

// The longest a rate-limited request waits for its retry: kMaxRateLimitWait, and no further than
// the turn's soft time limit when it has one.
std::chrono::milliseconds Turn::rate_limit_wait_cap() const {
  std::chrono::milliseconds cap = kMaxRateLimitWait;
  if (st_.soft_secs != 0) {
    // Example: a limit of 600 seconds with 590 used leaves 10, so the cap is at most 10 seconds.
    // Past the limit the remainder is negative and is raised to 0, and then a request to wait even
    // one second is refused.
    const auto used = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - st_.started_at);
    const auto left = std::chrono::seconds(st_.soft_secs) - used;
    cap = std::min(cap, std::max(left, std::chrono::milliseconds(0)));
  }
  return cap;
}

// The pause before a retry; false when the turn was cancelled, before or during it.
bool Turn::backoff(std::chrono::milliseconds wait) {
  // A sleep given in the dependencies replaces the real waiting entirely. Otherwise the wait goes
  // through the cancel token if there is one, so that a cancel need not sit out the whole pause.
  if (d_.backoff_sleep)
    d_.backoff_sleep(wait);
  else if (a_.cancel)
    a_.cancel->wait_cancelled_until(Clock::now() + wait);
  else
    std::this_thread::sleep_for(wait);
  return !(a_.cancel && a_.cancel->cancelled());
}

// Adds one request's usage in two places, the turn's totals and the session's record. A request
// without reported usage changes neither.
void Turn::account_usage(const std::optional<llm::LlmUsage>& usage) {
  if (!usage) return;
  with_cell(a_.usage_totals, [&](json& t) { llm::add_usage_to_totals(t, *usage); });
  // Every request adds to the session's tokens (and so to its cost), not only a turn's last one.
  llm::record_request_usage(chat_id_or_empty(), usage);
}

// Repeats the round's request until it succeeds, gives up or needs a new round. The checks run in
// order: reasoning budget, context overflow, then the general retry; the first two come earlier
// because sending the same request again would not cure them.
Turn::Sent Turn::send_round_request(std::string& error) {
  for (;;) {
    std::string err;
    stream(st_.messages, st_.round_tools.get(), a_.reasoning_effort, st_.round_reply, &err);
    if (err.empty()) return Sent::Ok;

    // Retried at once, without a pause, since the cause is the request itself. The lower effort
    // and zero budget are written to the arguments and so hold for later rounds too. It shares the
    // attempt counter with the retries below, and at two attempts the error falls through to them.
    if (err == "reasoning_budget_exceeded" && st_.attempt < 2) {
      ++st_.attempt;
      a_.reasoning_effort = "low";
      a_.reasoning_budget = 0;
      note(kFallbackNote);
      trace("reasoning_budget_exceeded", json{{"round", st_.round}});
      continue;
    }
    if (is_context_overflow_error(err)) {
      // Recovery is allowed once in a turn: the flag is not cleared between rounds, so an endpoint
      // that keeps refusing cannot hold the loop in endless trimming.
      if (st_.overflow_recovered) {
        error = "context_exceeded";
        return Sent::Failed;
      }
      st_.overflow_recovered = true;
      // When the refusal names the window, the size is remembered for this endpoint and model, and
      // the minimum makes sure the turn's own figure is only ever lowered.
      if (auto n = llm::parse_n_ctx(err)) {
        llm::remember_n_ctx(a_.llm.api_base, a_.llm.model, *n);
        a_.llm.context_size = std::min<std::uint64_t>(a_.llm.context_size, *n);
      } else {
        // A refusal that names no window still says the window is below the request: trimmed to
        // a share of a window it already fitted, the same request would go out again.
        const std::uint64_t refused = estimate_prompt_tokens_from_text(st_.messages, st_.round_tools->text, count_);
        a_.llm.context_size = std::min<std::uint64_t>(a_.llm.context_size, refused);
      }
      // Trimming goes well below the window to leave room for the tools, the answer and the next
      // rounds: 32768 gives 9830, while 8192 gives 2457 and is raised to the floor of 4000.
      const std::uint64_t budget = std::max<std::uint64_t>(a_.llm.context_size * 3 / 10, kOverflowMinBudget);
      trim_messages_to_budget(st_.messages, budget, count_);
      llm::send_event(a_.events, "overflow_recovery", json{{"messages", st_.messages.size()}});
      // The request is not sent again from here. A new round repeats the guard, the tool fitting
      // and the forecast with the lowered window, and it counts against the round limit.
      return Sent::Recovered;
    }
    const bool transient = is_transient_error(err);
    // The kind of failure sets how many retries it gets; the counter itself is shared, so a round
    // that fails in different ways does not start over.
    const int limit = transient ? kTransientAttempts : kOtherAttempts;
    // A refused key is not retried; a rate limit waits what the endpoint asks, when the turn
    // has that long, instead of the fixed steps.
    const auto http = llm::parse_http_failure(err);
    // The default pause grows in a straight line: one step before the first retry, two before the
    // second, three before the third.
    std::chrono::milliseconds wait = kRetryStep * (st_.attempt + 1);
    bool beyond_limits = http && llm::is_key_refused(*http);
    if (http && llm::is_rate_limited(*http) && http->retry_after_secs) {
      wait = std::chrono::seconds(*http->retry_after_secs);
      // A wait beyond the cap ends the retries instead of being shortened, as a request sent
      // earlier than asked would be refused again. With 45 seconds left, a demanded 120 gives up
      // and a demanded 30 waits.
      beyond_limits = wait > rate_limit_wait_cap();
    }
    // Once answer text has arrived there is no retry, because a new attempt would start the answer
    // again from its beginning. Tool calls alone block a retry only when the failure is not a
    // transient one, as they have not been run yet.
    const bool give_up = beyond_limits || st_.attempt >= limit || err == llm::kCancelled ||
                         !st_.round_reply.text.empty() || (!transient && !st_.round_reply.tool_calls.empty());
    if (!give_up) {
      // Counted before the note, so the user sees the first retry as 1 of the limit.
      ++st_.attempt;
      note(core::fill("⚠️ LLM-поток оборвался ({}); повтор {}/{}…", err, st_.attempt, limit));
      trace("llm_retry", json{{"round", st_.round}, {"attempt", st_.attempt}, {"max", limit}, {"error", err},
                              {"wait_ms", static_cast<std::uint64_t>(wait.count())}});
      if (backoff(wait)) continue;
      err = llm::kCancelled;  // cancelled during the wait: the turn ends as any cancel ends it
    }
    // A failed or cancelled request may still have reported tokens, and these belong in the
    // totals.
    account_usage(st_.round_reply.usage);
    trace("llm_error", json{{"round", st_.round}, {"error", err}});
    // Only a cancel keeps the half-written reply, and only in a turn with a chat to keep it for;
    // other errors leave just the error text.
    if (err == llm::kCancelled && a_.chat)
      store_partial_reply(a_.chat->chat_id, a_.cancel, st_.round_reply.text, st_.round_reply.reasoning);
    error = std::move(err);
    return Sent::Failed;
  }
}

// Books a successful round: cache audit, reasoning log, timings and usage. It must run before
// handle_reply, which reads the timings and returns the log.
void Turn::after_success(const json& forecast) {
  const auto& reply = st_.round_reply;
  if (d_.audit.record_context_cache_usage) d_.audit.record_context_cache_usage(forecast, reply.provider_usage);
  // Reasoning gathers over all rounds with a blank line between them, and goes out with the final
  // answer.
  if (!blank(reply.reasoning)) {
    if (!st_.reasoning_log.empty()) st_.reasoning_log += "\n\n";
    st_.reasoning_log += reply.reasoning;
  }
  // Measured from the start of the round, so the failed attempts and the pauses before the
  // successful one are included.
  st_.total_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - st_.round_started_at).count());
  st_.ttft_ms = reply.first_token_ms;
  st_.generate_ms = round_generate_ms(st_.total_ms, reply.first_token_ms, reply.last_token_ms);
  time_reply(reply, st_.round_started_at);
  account_usage(reply.usage);
}

// Decides whether the turn goes on. No value means the reply holds tool calls, already stored as
// an assistant message; a value is the final answer.
std::optional<TurnResult> Turn::handle_reply() {
  auto& reply = st_.round_reply;
  // Checked here as well as in trace(), so that previews and lengths are not computed for a turn
  // without a trace.
  if (st_.trace_chat_id) {
    json names = json::array();
    for (const auto& c : reply.tool_calls) names.push_back(c.name);
    const auto duration = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - st_.round_started_at);
    trace("llm_response", json{{"round", st_.round},
                               {"duration_ms", static_cast<std::uint64_t>(duration.count())},
                               {"content_chars", core::utf8_length(reply.text)},
                               {"content", preview_cut(reply.text, kResponseTextChars)},
                               {"reasoning_chars", core::utf8_length(reply.reasoning)},
                               {"reasoning", preview_cut(reply.reasoning, kResponseReasoningChars)},
                               {"tool_calls", std::move(names)},
                               {"usage", reply.usage ? *reply.usage : json(nullptr)},
                               {"ttft_ms", value_or_null(st_.ttft_ms)},
                               {"generate_ms", st_.generate_ms},
                               {"total_ms", st_.total_ms}});
  }
  if (!reply.tool_calls.empty()) {
    // The totals may not be an object yet, for example when no usage has been reported so far, and
    // then one is made before the counter is written.
    with_cell(a_.usage_totals, [&](json& t) {
      if (!t.is_object()) t = json::object();
      t["steps"] = count_of(t, "steps") + reply.tool_calls.size();
    });
  } else {
    // Without structured calls the text itself is searched for calls. If some are found, the reply
    // goes the same way as one with structured calls.
    parse_text_tool_calls(reply.text, reply.tool_calls);
    // A call written as text names its tool as the model saw it offered.
    if (!reply.tool_calls.empty() && st_.round_tools) {
      // Maps offered names back to the real ones; a name not in the map stays as the model wrote
      // it.
      const auto back = llm::wire_name_map(st_.round_tools->defs);
      for (auto& c : reply.tool_calls)
        if (auto it = back.find(c.name); it != back.end()) c.name = it->second;
    }
  }

  if (!reply.tool_calls.empty()) {
    // The calls are written in the chat API's own form and added before any tool runs, because
    // tool results have to follow the assistant message that asked for them.
    json calls = json::array();
    for (const auto& c : reply.tool_calls)
      calls.push_back(json{{"id", c.id}, {"type", "function"}, {"function", json{{"name", c.name}, {"arguments", c.arguments}}}});
    json msg{{"role", "assistant"}, {"content", reply.text}, {"tool_calls", std::move(calls)}};
    // The field is left out when there was no reasoning; stream() adds an empty one to the sent
    // copy if needed.
    if (!blank(reply.reasoning)) msg["reasoning_content"] = reply.reasoning;
    st_.messages.push_back(std::move(msg));
    // Saved before the tools start, so the stored conversation already shows the calls while they
    // work, which may take long.
    save();
    // Text written beside tool calls is not the final answer, so it goes into the tool log, where
    // it keeps its place among the round's entries.
    if (!blank(reply.text))
      with_cell(a_.tool_events, [&](std::vector<json>& log) {
        log.push_back(json{{"kind", "assistant"}, {"text", preview_cut(reply.text, kAssistantEventChars)}});
      });
    return std::nullopt;  // on to the tool phase
  }

  // Only a round without tool calls gets this far, so the statistics describe the last regular
  // request and not the sum of the turn.
  if (reply.usage) {
    const json& u = *reply.usage;
    const std::uint64_t hit = llm::usage_hit_tokens(u).value_or(0);
    const std::uint64_t miss = llm::usage_miss_tokens(u).value_or(0);
    double completion_num = 0;
    if (u.is_object())
      if (auto it = u.find("completion_tokens"); it != u.end() && it->is_number()) completion_num = it->get<double>();
    // The floor of one millisecond avoids a division by zero when no generation time was measured.
    // The rate is rounded to one decimal: 100 tokens in 3000 ms give 33.3.
    const double secs = std::max(static_cast<double>(st_.generate_ms) / 1000.0, 0.001);
    const double tps = std::round(completion_num / secs * 10.0) / 10.0;
    // Passes the provider's figure on as it came, or null when it is missing, so an absent count
    // is not shown as 0.
    auto copy = [&](const char* key) { return u.is_object() && u.contains(key) ? u.at(key) : json(nullptr); };
    llm::send_event(a_.events, "stats",
                       json{{"prompt_tokens", copy("prompt_tokens")},
                            {"completion_tokens", copy("completion_tokens")},
                            {"total_tokens", copy("total_tokens")},
                            {"cache_hit", hit},
                            {"cache_miss", miss},
                            {"tps", finite_or_null(tps)},
                            {"ttft_ms", value_or_null(st_.ttft_ms)},
                            {"generate_ms", st_.generate_ms},
                            {"total_ms", st_.total_ms}});
  }
  if (!blank(reply.text)) return TurnResult(std::pair{reply.text, st_.reasoning_log});
  return empty_answer_retries();
}

// Asks twice more for a text answer and otherwise returns a stock one, so the turn never ends with
// an empty reply. The conversation is copied, and st_.messages keeps no trace of the retries.
TurnResult Turn::empty_answer_retries() {
  trace("empty_retry", json{{"round", st_.round}, {"retry", 1}});
  std::vector<llm::LlmMessage> retry = st_.messages;
  retry.push_back(json{{"role", "user"}, {"content", kEmptyFirst}});
  llm::LlmReply first;
  side_request(retry, a_.reasoning_effort, first, "empty_retry");
  if (!blank(first.text)) return std::pair{first.text, st_.reasoning_log};

  trace("empty_retry", json{{"round", st_.round}, {"retry", 2}});
  // Added after the first instruction, which stays, so the second retry carries both.
  retry.push_back(json{{"role", "user"}, {"content", kEmptySecond}});
  llm::LlmReply second;
  // Low effort this time, whatever the turn uses, to leave the model more of its output for the
  // text.
  side_request(retry, std::string("low"), second, "empty_retry");
  if (!blank(second.text)) return std::pair{second.text, st_.reasoning_log};
  // Reasoning in any round or in either retry selects the text that mentions it.
  const bool reasoned = !blank(st_.reasoning_log) || !blank(first.reasoning) || !blank(second.reasoning);
  return std::pair{std::string(reasoned ? kEmptyFallback : kEmptyFallbackPlain), st_.reasoning_log};
}

// Takes in forced messages, saves, refreshes the tool list if needed and counts repeated calls.
// Returns false when the turn should close with limits_exit.
bool Turn::end_of_round(const std::vector<llm::ToolCall>& calls) {
  if (a_.chat && a_.chat->store) {
    for (const auto& item : store::take_forced_queue_items(*a_.chat->store, a_.chat->chat_id)) {
      // Items that are blank after trimming are skipped, so no empty user message enters the
      // conversation.
      std::string text(core::trim_unicode(string_member(item, "text")));
      if (text.empty()) continue;
      // A forced item becomes a user message of its own at the end, after whatever the tool phase
      // added, unlike injected messages, which are appended to the last user message.
      st_.messages.push_back(json{{"role", "user"}, {"content", "[[FORCED_MESSAGE]] " + text}});
      json images = item.contains("images") && item["images"].is_array() ? item["images"] : json::array();
      with_cell(a_.chat->user_sent, [&](std::vector<json>& sent) { sent.push_back(json{{"text", text}, {"images", std::move(images)}}); });
      llm::send_event(a_.events, "queue_forced", json{{"text", text}});
    }
  }
  // Runs even when nothing was forced, because the tool phase may have added its results to the
  // conversation.
  save();
  // These tools can change which tools are offered, so one such call is enough to have the list
  // built anew in the next round.
  for (const auto& c : calls)
    if (c.name == "plugin_manager" || c.name == "use_tools" || c.name == "self_tune") {
      st_.tool_list_cache.reset();
      break;
    }
  const std::uint64_t limit = repeat_limit_from_env();
  for (const auto& c : calls) {
    // The key is the name with the exact argument text, counted over the whole turn and not only
    // for calls in a row. The same arguments with different spacing count as another call.
    const std::uint64_t n = ++st_.repeat_counts[c.name + ":" + c.arguments];
    // Counting goes on after a stop reason is set, but the first reason is kept and no second note
    // is sent.
    if (n < limit || st_.stop_reason) continue;
    if (!is_light_tool(c.name)) {
      st_.stop_reason = "repeat";
      note(core::fill("⚠️ Повторный вызов {} {} раз без прогресса — подвожу итог.", c.name, n));
      // Tools outside the light set end the turn here, while light ones, used for polling a
      // status, only produce a note at each multiple of the limit: at 12, 24 and 36 with the
      // default. The test for a limit above 0 there prevents a modulo by zero.
      trace("repeat_guard", json{{"name", c.name}, {"count", n}, {"arguments", preview_cut(c.arguments, kRepeatArgsChars)}});
    } else if (limit > 0 && n % limit == 0) {
      note(core::fill("⏳ {}: проверка статуса {} раз — продолжаю ждать.", c.name, n));
      trace("repeat_poll", json{{"name", c.name}, {"count", n}});
    }
  }
  return !st_.stop_reason;
}

// Ends a turn that hit a limit with one last request asking for a summary. The instruction goes to
// a copy, so a later continuation does not find it in the conversation.
TurnResult Turn::limits_exit() {
  base::diag_log("WARN", core::fill("agent: достигнут лимит раундов ({})", st_.round));
  std::vector<llm::LlmMessage> closing = st_.messages;
  // No stop reason means the round limit, the one exit that sets none.
  const char* instruction = st_.stop_reason == "repeat" ? kCloseRepeat
                            : st_.stop_reason == "time" ? kCloseTime
                                                        : kCloseRounds;
  closing.push_back(json{{"role", "user"}, {"content", instruction}});
  llm::LlmReply reply;
  side_request(closing, a_.reasoning_effort, reply, "closing");
  std::string text =
      blank(reply.text)
          ? core::fill("Достигнут лимит шагов ({}). Отправьте «продолжай», чтобы я продолжил с этого места.", st_.round)
          : reply.text;
  return std::pair{std::move(text), std::move(reply.reasoning)};
}

TurnResult Turn::run() {
  // Start. The soft time limit counts from here, so a slow start (the project map) uses it up.
  st_.started_at = Clock::now();
  // Set before anything is traced, since trace() drops every record until the id is there.
  st_.trace_chat_id = turn_trace_id(a_);
  st_.budgets = tool_budgets_from_env();
  // The echo quotes what the user wrote: the newest history item also carries the blocks the
  // server appended to it (web results, skills, the prompt brief).
  if (!endpoint_configured(a_.llm))
    return echo_exit(a_.chat && !a_.chat->user_text.empty() ? a_.chat->user_text : newest_user_text(a_.history),
                     a_.events, d_.echo_pause);
  // Must be known before build_conversation, which chooses between image parts and a plain text
  // note by it.
  st_.vision = turn_vision(a_.llm.api_base, a_.llm.model, vision_forced_from_env());
  const auto todos = read_cell(a_.todos);
  // An empty list of resume messages counts as none, and the turn is then built from the history.
  st_.resumed = a_.resume_messages && !a_.resume_messages->empty();
  build_conversation(todos);
  // Read while the history still exists; confirm_plan_and_map may replace it with the confirmed
  // plan.
  st_.user_text = newest_user_text(a_.history);
  confirm_plan_and_map();
  st_.max_rounds = max_rounds_from_env();
  trace_start();
  // The conversation holds the history from here on; the items it was built from go before
  // the save, which may wait behind the saves of dozens of other turns.
  a_.history = std::vector<HistoryItem>();
  save();
  // Zero switches the soft limit off, both in the loop below and in rate_limit_wait_cap.
  st_.soft_secs = turn_soft_secs_from_env();

  // What the listing tools tell the model is what its next request offers. The copy keeps only
  // what the list is built from: a call may outlive the turn once it has been abandoned.
  TurnArgs view;
  view.hub = a_.hub;
  view.mcp_filter = a_.mcp_filter;
  view.packs = a_.packs;
  view.plugins = a_.plugins;
  view.llm.context_size = a_.llm.context_size;
  view.tool_filter = a_.tool_filter;
  // Captures the builder and the view by value and not the Turn, so the function stays usable
  // after this object is gone.
  st_.offered_tools = [build = d_.tool_list, view = std::move(view)] { return round_tool_list(build, view); };

  // Dependencies may supply their own tool phase. The default one captures this, which holds
  // because the phase is a local of run().
  const ToolPhase phase = d_.tool_phase ? d_.tool_phase
                                       : ToolPhase([this](TurnArgs& args, TurnState& state,
                                                          const std::vector<llm::ToolCall>& calls) {
                                           run_tool_phase(args, state, calls, d_.tools);
                                         });

  for (;;) {
    // Checked only between rounds, so a running request or tool is not interrupted. Whole seconds
    // are compared: at 599.9 of 600 another round still starts.
    if (st_.soft_secs != 0) {
      const auto secs = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - st_.started_at).count());
      if (secs >= st_.soft_secs) {
        st_.stop_reason = "time";
        trace("turn_soft_limit", json{{"secs", secs}, {"budget", st_.soft_secs}});
        return limits_exit();
      }
    }
    // Comes before the round limit check, so results and messages that arrived in the meantime are
    // still part of the closing request.
    round_head();
    choose_tools();
    // round counts the rounds already begun: with a limit of 3 the fourth pass ends here. Without
    // a limit the test is skipped.
    if (st_.max_rounds && st_.round >= *st_.max_rounds) return limits_exit();
    ++st_.round;
    if (a_.cancel && a_.cancel->cancelled()) return std::unexpected(std::string(llm::kCancelled));

    st_.round_reply = llm::LlmReply{};
    st_.round_started_at = Clock::now();
    // Computed anew each round, as an overflow may have lowered the window, and before the guard
    // and the tool fitting, which both reserve this room for the answer.
    st_.out_cap = output_allowance(a_.llm.max_tokens, a_.max_tokens, a_.llm.context_size);
    // The conversation is trimmed first and the tools are narrowed only if that was not enough.
    // The trace and the forecast follow, so they describe what is really sent.
    if (auto guard = apply_context_guard_from_text(st_.messages, st_.round_tools->text, a_.llm.context_size, st_.out_cap, count_))
      trace("context_guard", std::move(*guard));
    fit_tools_to_window();
    trace_request(st_.messages, st_.round_tools.get(), a_.reasoning_effort, nullptr);
    json forecast = d_.audit.audit_context_request
                        ? d_.audit.audit_context_request(chat_id_or_empty(), st_.round, a_.llm, st_.messages,
                                                         st_.round_tools->defs, &st_.round_tools->text)
                        : json(nullptr);
    // Retries are counted per round, so trouble in one round leaves the next its full number of
    // attempts.
    st_.attempt = 0;

    std::string error;
    switch (send_round_request(error)) {
      case Sent::Failed:
        return std::unexpected(std::move(error));
      case Sent::Recovered:
        // Inside the switch this continues the outer loop, so neither after_success nor
        // handle_reply sees the reply of a refused request.
        continue;  // a new round, with a new round head
      case Sent::Ok:
        break;
    }
    after_success(forecast);
    if (auto done = handle_reply()) return std::move(*done);

    // A copy, because the tool phase gets the whole state by reference and end_of_round still
    // needs the calls as the model made them.
    const std::vector<llm::ToolCall> calls = st_.round_reply.tool_calls;
    phase(a_, st_, calls);
    if (!end_of_round(calls)) return limits_exit();
    // A cancel during the tools ends the turn here, before the next round builds its tool list;
    // a round limit reached still takes its closing answer first, as at the top of the loop.
    const bool at_round_limit = st_.max_rounds && st_.round >= *st_.max_rounds;
    if (!at_round_limit && a_.cancel && a_.cancel->cancelled())
      return std::unexpected(std::string(llm::kCancelled));
  }
}

}  // namespace

// Never returns null: a missing builder or a null result becomes an empty list, which lets the
// loop use round_tools without a check.
SharedToolList round_tool_list(const ToolListBuilder& build, const TurnArgs& a) {
  const auto packs = read_cell(a.packs);
  SharedToolList list = build ? build(a.hub, a.mcp_filter, packs, a.plugins, a.llm.context_size) : nullptr;
  if (!list) list = share_tool_list({});
  // Without a filter the shared list itself is returned, so turns with the same inputs keep using
  // one object. With a filter the definitions are copied before any are removed.
  if (a.tool_filter.mode == ToolFilter::Mode::All) return list;
  std::vector<llm::ToolDef> defs = list->defs;
  std::erase_if(defs, [&](const llm::ToolDef& def) {
    const auto fn = def.is_object() ? def.find("function") : def.end();
    const std::string name = fn == def.end() ? std::string() : string_member(*fn, "name");
    // A definition without a readable function name is removed too, since the filter has no name
    // to judge it by.
    return name.empty() || !a.tool_filter.allows(name);
  });
  return share_tool_list(std::move(defs));
}

bool is_empty_answer_stock(std::string_view text) { return text == kEmptyFallback || text == kEmptyFallbackPlain; }

bool is_context_overflow_error(std::string_view error) { return llm::is_context_refusal(error); }

// Looks for known phrases anywhere in the lowercased message, so capitals and surrounding text do
// not matter. A match selects the retry limit for transient errors and permits a retry even when
// tool calls had already arrived.
bool is_transient_error(std::string_view error) {
  const std::string lower = core::unicode_lower(error);
  for (std::string_view f : {"stream error", "error decoding response body", "error sending request", "connection reset",
                             "connection refused", "timed out", "incomplete"})
    if (lower.find(f) != std::string_view::npos) return true;
  return false;
}

// The returned function owns the sources and can be called long after this one has returned. The
// window size is turned into a schema budget at each call, so a changed window leads to a
// different list.
ToolListBuilder tool_list_builder(ToolListSources sources) {
  return [sources = std::move(sources)](const hub::HubDispatchPtr& hub, const std::vector<std::string>& mcp_filter,
                                        const std::vector<std::string>& packs, const std::vector<std::string>& plugins,
                                        std::uint64_t context_size) {
    return shared_tool_list(sources, hub, mcp_filter, packs, plugins, {}, catalog::schema_budget_for_window(context_size));
  };
}

// Binds the services and options by value in the same way, leaving only the hub, project and user
// text to be given for each turn.
ProjectMapper project_mapper(ProjectServices services, ProjectMapOptions options) {
  return [services = std::move(services), options](const hub::HubDispatchPtr& hub, std::string_view project_path,
                                                   std::string_view user_text) {
    return auto_project_map(hub, services, project_path, user_text, options);
  };
}

// The arguments are taken by value, and Turn refers to this copy, which lives until run() returns.
// Effort, window and history changed during the turn therefore leave the caller's object as it
// was.
TurnResult run_agent_turn(TurnArgs args, const TurnDeps& deps) {
  Turn turn(args, deps);
  return turn.run();
}

}  // namespace qyx::agent
