// The tool phase of a round and the per-call step that puts each result into the conversation.
#include "agent/tool_phase.hpp"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <unordered_map>
#include <utility>

#include "agent/chat_images.hpp"
#include "context/enrich_mode.hpp"
#include "agent/preview_text.hpp"
#include "agent/round_request.hpp"
#include "agent/tool_error_hints.hpp"
#include "agent/tool_output_store.hpp"
#include "agent/tool_result_truncate.hpp"
#include "agent/vision.hpp"
#include "common/core/env.hpp"
#include "common/core/json_read.hpp"
#include "common/core/json_write.hpp"
#include "common/core/strings.hpp"
#include "common/core/time.hpp"
#include "context/enrich_mode.hpp"
#include "context/tool_weight.hpp"
#include "llm/session_stats.hpp"
#include "llm/usage_log.hpp"
#include "base/diag_log.hpp"
#include "ops/incident.hpp"
#include "store/chat_ops.hpp"
#include "store/trace.hpp"

namespace qyx::agent {
namespace {

using nlohmann::json;

// Shared by the tool_call event and the stored call record, so the client and the saved log show
// the same cut of the arguments. The trace has its own, shorter limit.
constexpr std::size_t kCallArgumentsPreview = 8000;
constexpr std::size_t kTraceArgumentsPreview = 4000;
constexpr std::size_t kResultTraceArguments = 1200;
constexpr std::size_t kResultTraceResult = 1800;
constexpr std::size_t kIncidentArguments = 3000;
constexpr std::size_t kIncidentResult = 4000;
// Defaults for QYX_TOOL_PREVIEW (the tool_result event) and QYX_TOOL_STORE (the stored record).
// Both cut the text already prepared for the model, not the raw result.
constexpr std::uint64_t kDefaultToolPreview = 30000;
constexpr std::uint64_t kDefaultToolStore = 60000;

// Exact, case-sensitive match: a tool name spelled differently falls into no group and counts only
// against the total tool budget.
bool in_list(std::string_view name, std::initializer_list<std::string_view> names) {
  for (auto n : names)
    if (n == name) return true;
  return false;
}

// The groups may overlap. http_request is both an action and a search tool, so one call of it uses
// up one unit of each budget.
bool is_action_tool(std::string_view n) { return in_list(n, {"local_exec", "run_command", "http_request"}); }
bool is_search_tool(std::string_view n) {
  return in_list(n, {"grep", "glob", "ast_grep", "code_search", "find_symbol", "web_search", "local_tool", "aoci_query",
                     "http_request"});
}
bool is_advanced_tool(std::string_view n) {
  return in_list(n, {"aoci_build", "aoci_repair", "spec_create", "spawn_subtask", "spawn_subagent", "take_screenshot",
                     "screenshot_context"});
}
// Only these tools have their image_uri and image_uris shown as pictures; the image_url key is
// read for every tool.
bool is_image_tool(std::string_view n) { return in_list(n, {"web_fetch", "read_image", "take_screenshot", "screenshot_context"}); }
// The error classes that write an incident. The empty class of a successful call is not among
// them, so a success never writes one.
bool is_incident_class(std::string_view c) { return in_list(c, {"mcp", "timeout", "http_403", "client_disconnected"}); }

std::string budget_text(const char* head, std::uint64_t budget, const char* tail) {
  return std::string(head) + std::to_string(budget) + tail;
}

// Steps 6.1–6.5: counts every call against the turn's budgets and gives the refusals by call
// id (a later refusal of the same id replaces an earlier one).
std::unordered_map<std::string, std::string> decide_refusals(TurnState& state, const std::vector<llm::ToolCall>& calls) {
  std::unordered_map<std::string, std::string> refusals;
  const ToolBudgets& b = state.budgets;
  ToolCounts& c = state.counts;
  for (const auto& call : calls) {
    // Counted before the check, so a refused call uses up its number too. With a budget of 2 the
    // third call makes the count 3, and 3 > 2 refuses it.
    ++c.tool;
    if (b.tool != 0 && c.tool > b.tool) {
      refusals[call.id] = budget_text("tool budget: не более ", b.tool, " вызовов за ход");
      // A call over the total budget leaves the group counters and the remembered plan untouched.
      continue;
    }
    if (call.name == "todo_write") {
      if (state.last_todo_arguments && *state.last_todo_arguments == call.arguments) {
        refusals[call.id] = std::string(kRepeatedPlanRefusal);
        continue;
      }
      state.last_todo_arguments = call.arguments;
    }
    std::optional<std::string> refusal;
    // The increment stands before the test for 0, so the group is counted even when it has no
    // limit. These three checks do not exclude each other: an http_request over both its budgets
    // is refused with the search text, since that one is assigned last.
    if (is_action_tool(call.name) && ++c.action > b.action && b.action != 0)
      refusal = budget_text("action budget: не более ", b.action, " http/run вызовов за ход");
    if (is_search_tool(call.name) && ++c.search > b.search && b.search != 0)
      refusal = budget_text("search budget: не более ", b.search, " поисковых вызовов за ход");
    if (is_advanced_tool(call.name) && ++c.advanced > b.advanced && b.advanced != 0)
      refusal = budget_text("advanced budget: не более ", b.advanced, " AOCI/субагентов/скриншотов за ход");
    if (refusal) refusals[call.id] = std::move(*refusal);
  }
  return refusals;
}

// Step 7: every call as a job of the blocking pool, waited for from this thread; the outcomes
// in call order. A cancel of the turn ends the waits at once: each call not finished by then
// answers "cancelled", and dropping its pending call raises the stop token the tool works under
// (its HTTP request, child process or hub job ends as soon as it looks).
std::vector<ToolCallOutcome> run_calls(const TurnArgs& args, const TurnState& state, const std::vector<llm::ToolCall>& calls,
                                       const std::unordered_map<std::string, std::string>& refusals,
                                       std::uint64_t timeout_secs, const ToolExecutorPtr& executor) {
  // All calls are started before the first one is waited for, so they can overlap and a slow one
  // does not delay the start of the next. A refused call is started as a task as well, carrying
  // its refusal, so every call id gets an outcome and later a tool message.
  std::vector<PendingToolCall> pending;
  pending.reserve(calls.size());
  for (const auto& call : calls) {
    ToolCallTask task;
    task.call = call;
    if (auto it = refusals.find(call.id); it != refusals.end()) task.refusal = it->second;
    task.timeout_secs = timeout_secs;
    task.context = tool_exec_context(args);
    task.context.offered_tools = state.offered_tools;
    pending.push_back(start_tool_call(std::move(task), executor));
  }
  std::vector<ToolCallOutcome> outcomes;
  outcomes.reserve(calls.size());
  const rt::CancelStop cancelled(args.cancel.get());
  // Waiting in call order keeps the outcomes, and so the tool messages, in the order the model
  // made the calls, whichever finishes first.
  for (auto& call : pending) outcomes.push_back(finish_tool_call(std::move(call), cancelled.token()));
  return outcomes;
}

// Step 8.2.
void count_outcome(const TurnArgs& args, std::uint64_t elapsed_ms) {
  with_cell(args.usage_totals, [&](json& totals) {
    // Totals that are not an object yet are replaced by an empty one, and a missing count starts
    // from 0. For example tools 2 and tool_ms 300 become 3 and 350 after a call of 50 ms.
    if (!totals.is_object()) totals = json::object();
    totals["tools"] = llm::usage_count(totals, "tools").value_or(0) + 1;
    totals["tool_ms"] = llm::usage_count(totals, "tool_ms").value_or(0) + elapsed_ms;
  });
}

// Step 8.6: the tool_result trace and the turn's one automatic incident.
void trace_outcome(TurnState& state, const ToolCallOutcome& o, const std::string& result_text, bool ok, int importance,
                   const std::string& error_class) {
  if (!state.trace_chat_id) return;
  // Taken over the whole result text, not the shortened one in the trace, so two failures that
  // differ only after the cut are still fingerprinted on different texts.
  const std::string fingerprint = ok ? std::string() : tool_failure_fingerprint(o.name, error_class, result_text);
  store::trace_event(*state.trace_chat_id, "tool_result",
                     {{"name", o.name},
                      {"ok", ok},
                      {"elapsed_ms", o.elapsed_ms},
                      {"importance", importance},
                      {"error_class", error_class},
                      {"fingerprint", fingerprint},
                      {"arguments", preview_cut(o.arguments, kResultTraceArguments)},
                      {"result", preview_cut(result_text, kResultTraceResult)}});
  if (state.incident_written || !is_incident_class(error_class)) return;
  // Set before the write is tried: a failed write is not repeated for later failures in the same
  // turn.
  state.incident_written = true;
  const json details = {{"tool", o.name},
                        {"error_class", error_class},
                        {"round", state.round},
                        {"arguments", preview_cut(o.arguments, kIncidentArguments)},
                        {"result", preview_cut(result_text, kIncidentResult)}};
  auto path = ops::write_incident(*state.trace_chat_id, "auto:" + error_class, details);
  if (!path) {
    // The turn goes on; with no file written there is nothing for a trace record to point at.
    base::log_warn("incident not written: " + path.error());
    return;
  }
  store::trace_event(*state.trace_chat_id, "incident",
                     {{"reason", error_class}, {"path", path->string()}, {"fingerprint", fingerprint}});
}

// Step 8.7: chat_image events, saved copies and the round's images.
void show_images(TurnArgs& args, TurnState& state, const std::string& tool, const json& value) {
  // Needs the value with its pictures still in it, so it has to run before take_pictures_out,
  // which erases the keys read here.
  if (!value.is_object()) return;
  if (is_image_tool(tool)) {
    std::vector<std::string> urls;
    if (auto it = value.find("image_uri"); it != value.end() && it->is_string()) urls.push_back(it->get<std::string>());
    if (auto it = value.find("image_uris"); it != value.end() && it->is_array())
      for (const auto& u : *it)
        if (u.is_string()) urls.push_back(u.get<std::string>());
    for (const auto& url : urls) {
      // The limit is on the length of the address text itself, which for a data URL is the encoded
      // picture. A longer one gets no event and no copy and is not sent to the model.
      if (url.size() > kMaxRoundImageBytes) continue;
      // A picture already queued for the model in this round is passed over entirely, without a
      // second event or saved copy.
      if (std::find(state.round_images.begin(), state.round_images.end(), url) != state.round_images.end()) continue;
      json ev = {{"uri", url}, {"name", tool}};
      if (args.chat) {
        // When there is no chat or the copy cannot be saved, the event still goes out with the uri
        // alone.
        if (auto file = save_data_url_image_in(chat_images_dir(args.project_path, args.chat->chat_id), url, tool)) {
          std::string address = "/api/chats/" + args.chat->chat_id + "/images/" + *file;
          with_cell(args.chat->chat_images, [&](std::vector<std::string>& list) { list.push_back(address); });
          ev["url"] = std::move(address);
        }
      }
      llm::send_event(args.events, "chat_image", std::move(ev));
      // Queued only for a model with vision; run_tool_phase sends the queue after all the tool
      // results of the round.
      if (state.vision) state.round_images.push_back(url);
    }
  }
  // A plain web address is only announced to the client. It is neither saved nor queued for the
  // model, and anything but http or https is ignored.
  if (auto it = value.find("image_url"); it != value.end() && it->is_string()) {
    const auto& address = it->get_ref<const std::string&>();
    if (address.starts_with("http://") || address.starts_with("https://"))
      llm::send_event(args.events, "chat_image", {{"url", address}, {"name", tool}});
  }
}

// Before the result is weighed: the vision description of a read_image picture, then the
// pictures themselves (image_uri, image_uris) taken out, since show_images has handled them and
// their base64 text is no reading for the model. True when the value changed.
bool take_pictures_out(const TurnArgs& args, const TurnState& state, ToolCallOutcome& o) {
  if (!o.outcome || !o.outcome->is_object()) return false;
  json& value = *o.outcome;
  bool changed = false;
  if (o.name == "read_image" && state.vision && !core::env_equals("QYX_VISION_ENRICH", "0")) {
    auto uri = value.find("image_uri");
    if (uri != value.end() && uri->is_string()) {
      // The description is one of the turn's requests: traced and counted as any other.
      if (state.trace_chat_id)
        store::trace_event(*state.trace_chat_id, "llm_request",
                           {{"round", state.round}, {"model", args.llm.model}, {"purpose", "vision"}, {"images", 1}});
      std::optional<llm::LlmUsage> usage;
      auto described =
          request_vision_description(args.llm, {uri->get<std::string>()}, std::string(kVisionPrompt), {}, &usage);
      // Usage is added before the answer is checked, so a request that failed but reported its
      // tokens is still counted.
      if (usage) with_cell(args.usage_totals, [&](json& t) { llm::add_usage_to_totals(t, *usage); });
      llm::record_request_usage(args.chat ? args.chat->chat_id : std::string(), usage);
      if (!described) {
        // A failed description does not fail the tool: the reason goes into the value beside the
        // tool's own fields. A blank description adds nothing.
        value["vision_error"] = described.error();
        changed = true;
      } else if (!core::trim_unicode(*described).empty()) {
        value["vision"] = *described;
        changed = true;
      }
    }
  }
  // Both erases run, as the sum needs both operands and is compared with 0 only afterwards. This
  // happens with or without vision, so the encoded pictures never reach the text made from the
  // value.
  changed |= value.erase("image_uri") + value.erase("image_uris") > 0;
  return changed;
}

// The per-call result step: the result value made into the tool message the model reads.
// `value_text` is the compact text of the outcome's value as it stands after its pictures were
// taken out; it is used again when nothing below changes the value, so a large result is not
// written out twice.
void put_result(TurnArgs& args, TurnState& state, const ToolPhaseServices& services, ToolCallOutcome& o,
                std::string value_text, bool ok, int importance, const std::string& error_class) {
  // Both stay null when the result has no such key, so the tool_result event carries edits and
  // diff in every case.
  json edits = nullptr;
  json diff = nullptr;
  std::string result_text;
  if (o.outcome) {
    json& value = *o.outcome;
    bool changed = false;
    json parsed_args = json::object();
    // Arguments that are not valid JSON reach the enrich service as an empty object, and the
    // result is still handled.
    if (auto p = core::parse_json(o.arguments)) parsed_args = std::move(*p);
    std::optional<std::string> extra;
    if (services.enrich) extra = services.enrich(o.name, args.project_path, parsed_args, value, args.hub);
    if (extra) {
      // The block enters the result only in the modes "auto" and "on", and only for an object or
      // null. In other cases it is just logged, so an array or a string keeps its form.
      const std::string mode = context::enrich_mode();
      if ((value.is_object() || value.is_null()) && (mode == "auto" || mode == "on")) {
        // A null result has no keys to keep, so it becomes the object holding the block alone.
        if (value.is_null()) value = json::object();
        value["enrich"] = *extra;
        changed = true;
      }
      context::log_enrich_shadow(o.name, *extra);
    }
    if (value.is_object()) {
      if (auto it = value.find("edits"); it != value.end()) edits = *it;
      if (auto it = value.find("diff"); it != value.end()) diff = *it;
    }
    // The text must match the value from here on, because both are handed to store_tool_output.
    // Once the enrich block is added the old text is out of date and the value is written out
    // again.
    result_text = changed ? core::json_compact(value) : std::move(value_text);
  } else {
    // The model reads a failure as an object with an "error" key, while importance and error class
    // were worked out from the bare error text.
    result_text = core::json_compact(json{{"error", o.outcome.error()}});
  }

  // The importance decides how much of the result stays in the conversation. The limit counts
  // characters, not bytes, so Cyrillic text is not cut at half the length. A result of exactly cap
  // characters is kept whole.
  const std::size_t cap = context::tool_result_cap(importance);
  std::optional<StoredToolOutput> spill;
  std::string context;
  if (core::utf8_length(result_text) > cap) {
    // Without a chat the file goes to a shared "unknown" folder.
    const std::string_view chat = args.chat ? std::string_view(args.chat->chat_id) : std::string_view("unknown");
    spill = o.outcome ? store_tool_output(chat, o.name, o.id, result_text, *o.outcome)
                      : store_tool_output(chat, o.name, o.id, result_text);
    // When the file could not be saved there is nothing to point to, so the text is only shortened
    // and spill stays null.
    context = spill ? compact_tool_output(*spill, result_text, cap) : truncate_tool_result(result_text, cap);
  } else {
    context = result_text;
  }
  if (!ok) {
    // The hint is chosen from the full result and added after the cut, so shortening cannot remove
    // it. The lessons below are put in front for the same reason, which means the final message
    // may be longer than cap.
    const std::string hint = tool_error_hint(o.name, result_text);
    if (!hint.empty()) context += std::string(kToolHintMarker) + hint;
  }
  const auto lessons = services.load_lessons ? services.load_lessons(args.project_path) : load_lessons(args.project_path);
  const auto rules = match_tool_lessons(lessons, o.name, o.arguments);
  if (!rules.empty()) {
    std::string block(kLessonsHead);
    for (const auto& r : rules) block += "- " + r + "\n";
    context = block + context;
  }

  const json spill_json = spill ? stored_tool_output_to_json(*spill) : json(nullptr);
  const auto preview_chars = parse_preview_chars(core::as_view(core::env_get("QYX_TOOL_PREVIEW")), kDefaultToolPreview);
  llm::send_event(args.events, "tool_result",
                     {{"id", o.id},
                      {"name", o.name},
                      {"ok", ok},
                      {"edits", edits},
                      {"diff", diff},
                      {"ts", core::now_rfc3339()},
                      {"elapsed_ms", o.elapsed_ms},
                      {"spill", spill_json},
                      {"preview", preview_cut(context, preview_chars)}});

  const auto store_chars = tool_store_chars();
  // Built like the event but with its own preview length, and without edits and diff.
  json record = {{"kind", "result"},    {"id", o.id},           {"name", o.name},
                 {"ok", ok},            {"ts", core::now_rfc3339()}, {"elapsed_ms", o.elapsed_ms},
                 {"spill", spill_json}, {"preview", preview_cut(context, store_chars)}};
  // The failure's class goes with the stored record, so the quality report files it as the trace does.
  if (!ok) record["error_class"] = error_class;
  with_cell(args.tool_events, [&](std::vector<json>& log) { log.push_back(std::move(record)); });

  // The text is moved out here, so both previews above must be taken before this line. The
  // tool_call_id ties the message to the call the model made.
  state.messages.push_back({{"role", "tool"}, {"tool_call_id", o.id}, {"content", std::move(context)}});
  // Saved after each result rather than once per round, so results already handled do not wait for
  // the remaining ones.
  if (args.chat) save_conversation(*args.chat, state.messages);
}

}  // namespace

std::uint64_t parse_tool_timeout(std::optional<std::string_view> text) {
  if (!text) return kDefaultToolTimeoutSecs;
  // Text that is not an accepted number gives the default, just as an unset variable does. No
  // lower limit is applied here.
  return core::parse_unsigned(*text, std::numeric_limits<std::uint64_t>::max()).value_or(kDefaultToolTimeoutSecs);
}

std::uint64_t parse_preview_chars(std::optional<std::string_view> text, std::uint64_t def) {
  if (!text) return def;
  return core::parse_unsigned(*text, std::numeric_limits<std::uint64_t>::max()).value_or(def);
}

std::uint64_t tool_store_chars() {
  return parse_preview_chars(core::as_view(core::env_get("QYX_TOOL_STORE")), kDefaultToolStore);
}

// A result fails on any one sign, so {"ok": true, "error": "no access"} is a failure. A blank
// error string is no sign, and a value that is not an object, null included, counts as success.
bool tool_outcome_ok(const ToolResult& outcome) {
  if (!outcome) return false;
  const json& v = *outcome;
  if (!v.is_object()) return true;
  // Only a real boolean true counts; the string "true" or the number 1 does not mark a failure.
  auto is_true = [&](const char* key) {
    auto it = v.find(key);
    return it != v.end() && it->is_boolean() && it->get<bool>();
  };
  if (auto it = v.find("ok"); it != v.end() && it->is_boolean() && !it->get<bool>()) return false;
  if (auto it = v.find("error"); it != v.end() && it->is_string() &&
                                 !core::trim_unicode(it->get_ref<const std::string&>()).empty())
    return false;
  return !is_true("check_failed") && !is_true("isError");
}

std::string tool_failure_fingerprint(std::string_view tool, std::string_view error_class, std::string_view result) {
  std::string text;
  // The 2 is for the two bars. Tool "grep", class "timeout" and result "late" give
  // "grep|timeout|late", 4 + 7 + 4 + 2 = 17 bytes.
  text.reserve(tool.size() + error_class.size() + result.size() + 2);
  text.append(tool).append("|").append(error_class).append("|").append(result);
  return text_fingerprint(text);
}

// Announces the calls, decides refusals, runs them all, then handles the outcomes one by one on
// this thread. Each outcome is shown, stripped of pictures, weighed, traced and put into the
// conversation, in that order, since each step relies on what the one before left.
void run_tool_phase(TurnArgs& args, TurnState& state, const std::vector<llm::ToolCall>& calls,
                    const ToolPhaseServices& services) {
  // Calls are announced before refusals are decided, so the client also sees a call that will be
  // refused, followed by its result.
  for (const auto& call : calls)
    llm::send_event(args.events, "tool_call",
                       {{"id", call.id},
                        {"name", call.name},
                        {"arguments", preview_cut(call.arguments, kCallArgumentsPreview)},
                        {"ts", core::now_rfc3339()}});
  if (state.trace_chat_id)
    for (const auto& call : calls)
      store::trace_event(*state.trace_chat_id, "tool_call",
                         {{"id", call.id}, {"name", call.name}, {"arguments", preview_cut(call.arguments, kTraceArgumentsPreview)}});
  with_cell(args.tool_events, [&](std::vector<json>& log) {
    for (const auto& call : calls)
      log.push_back({{"kind", "call"},
                     {"id", call.id},
                     {"name", call.name},
                     {"arguments", preview_cut(call.arguments, kCallArgumentsPreview)},
                     {"ts", core::now_rfc3339()}});
  });
  llm::stats_add_steps(calls.size());
  const std::uint64_t timeout_secs = parse_tool_timeout(core::as_view(core::env_get("QYX_TOOL_TIMEOUT")));

  const auto refusals = decide_refusals(state, calls);
  auto outcomes = run_calls(args, state, calls, refusals, timeout_secs, services.executor);

  for (auto& o : outcomes) {
    llm::stats_add_tool_ms(o.elapsed_ms);
    count_outcome(args, o.elapsed_ms);
    const bool ok = tool_outcome_ok(o.outcome);
    if (o.outcome) show_images(args, state, o.name, *o.outcome);
    (void)take_pictures_out(args, state, o);
    // Weighed and traced on the text the model will read: a multi-megabyte picture is neither
    // searched for error words nor allowed to spell one.
    std::string result_text = o.outcome ? core::json_compact(*o.outcome) : o.outcome.error();
    // Without an importance service the built-in error check gives the weight. Either is held to 0
    // to 10 before it is traced and used to choose the cap.
    const int importance =
        std::clamp(services.importance ? services.importance(o.name, o.arguments, result_text, ok)
                                       : context::looks_like_tool_error(o.name, o.arguments, result_text, ok),
                   0, 10);
    const std::string error_class = ok ? std::string() : classify_tool_error(result_text);
    trace_outcome(state, o, result_text, ok, importance, error_class);
    // Comes last because it takes over result_text, which the trace above still reads. The trace
    // therefore shows the result without the enrich block, hint or lessons.
    put_result(args, state, services, o, std::move(result_text), ok, importance, error_class);
  }

  // The pictures follow as one user message after the last tool message, so the results of the
  // round stay together behind the calls they answer.
  if (!state.round_images.empty()) {
    json content = json::array({{{"type", "text"}, {"text", kScreenshotText}}});
    for (const auto& url : state.round_images) content.push_back({{"type", "image_url"}, {"image_url", {{"url", url}}}});
    state.messages.push_back({{"role", "user"}, {"content", std::move(content)}});
    // Emptied so that the next round neither sends these pictures again nor skips a new showing of
    // the same one as a duplicate.
    state.round_images.clear();
  }
}

}  // namespace qyx::agent
