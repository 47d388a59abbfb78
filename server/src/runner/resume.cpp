/*
 * Picks up an interrupted turn. prepare_resume reserves the chat, then either stores an answer
 * whose save had failed or rebuilds the history with a context note and starts
 * run_resume_generation as a task. That function runs the agent loop on a working copy of the chat
 * and ends it as finished, paused or failed, each with its own rule for what is saved. The turn's
 * cancel cell serves as its identity when the reservation is taken and given back. cut_answer_at
 * decides whether new text joins the last stored answer or becomes a message of its own.
 */
#include "runner/resume.hpp"

#include "agent/partial_replies.hpp"
#include "base/diag_log.hpp"
#include "common/core/fill.hpp"
#include "common/core/ids.hpp"
#include "common/core/json_value.hpp"
#include "common/core/strings.hpp"
#include "common/core/time.hpp"
#include "context/auto_tune.hpp"
#include "llm/llm_settings.hpp"
#include "plugins/plugin_services.hpp"
#include "runner/checkpoint.hpp"
#include "runner/disconnect_watch.hpp"
#include "runner/history_select.hpp"
#include "runner/plan_services.hpp"
#include "runner/stop_reasons.hpp"
#include "runner/turn_merge.hpp"
#include "runner/turn_plan.hpp"
#include "runner/turn_tasks.hpp"
#include "runner/turn_wiring.hpp"
#include "runner/unsaved_answers.hpp"
#include "store/chat_ops.hpp"
#include "store/trace.hpp"

namespace qyx::runner {

using nlohmann::json;

namespace {

bool blank(std::string_view s) { return core::trim_unicode(s).empty(); }

// An assistant entry with tool calls does not count: it belongs to the turn's work and must stay
// in the list, while a plain text answer can be replaced by the longer one.
bool plain_answer(const json& m) {
  if (!m.is_object() || core::string_member(m, "role") != "assistant") return false;
  auto calls = m.find("tool_calls");
  return calls == m.end() || calls->is_null() || calls->empty();
}
// Recognised by its exact text, so after a change of kContinueCutAnswer the asks in lists stored
// earlier are no longer removed.
bool continuation_ask(const json& m) {
  return m.is_object() && core::string_member(m, "role") == "user" && core::string_member(m, "content") == kContinueCutAnswer;
}

// The in-flight list of a resume that continues a cut answer: what the turn had sent, then the
// answer so far as the assistant's and the ask to go on from there. A list stored by an earlier
// continuation ends with an older answer so far and its ask: they go first, so the answer is
// never sent twice.
std::vector<json> continuation_messages(std::vector<json> in_flight, const std::string& answer_so_far) {
  while (!in_flight.empty() && (plain_answer(in_flight.back()) || continuation_ask(in_flight.back()))) in_flight.pop_back();
  // For a stored [user, "A", ask] and an answer so far of "AB", the loop removes the ask and "A",
  // and the list becomes [user, "AB", ask].
  in_flight.push_back(json{{"role", "assistant"}, {"content", answer_so_far}});
  in_flight.push_back(json{{"role", "user"}, {"content", kContinueCutAnswer}});
  return in_flight;
}

// Runs the resumed turn to its end and sends exactly one closing event. The cells made here are
// shared with the agent loop, which fills them while it runs; they are read back into the chat
// once it returns.
void run_resume_generation(TurnInput in) {
  const agent::TurnDeps& deps = in.services.deps ? *in.services.deps : turn_deps();
  store::Chat chat = std::move(in.chat);  // the working copy; the input's is not read again
  const llm::LlmSettings llm = llm::resolve_chat_llm(chat);
  auto log = agent::make_cell<std::vector<json>>();
  auto stats = agent::make_cell(chat.stats);
  const std::uint64_t turn = turn_index(chat.messages);
  auto still_current = owns_chat(in.services.generations, in.chat_id, in.cancel.cell().get());
  // The checkpoint task shares the log and stats cells with the turn, so it sees the progress made
  // while the agent loop is still running.
  CheckpointStop checkpoint = spawn_checkpoint_task({in.services.store, in.chat_id, log, stats, turn, still_current});
  auto collector = agent::make_cell<std::vector<std::string>>();
  auto user_sent = agent::make_cell<std::vector<json>>();

  agent::TurnArgs a = bind_turn_args(in, chat, llm, {agent::make_cell(chat.tool_packs), log, stats, collector, user_sent});
  a.reasoning_budget = budget_of(llm.context_size, 0.3);
  const auto proposed = context::auto_tune_params(chat);
  a.temperature = turn_temperature(proposed ? std::optional(proposed->temperature) : std::nullopt, chat.temperature);
  // A proposed effort replaces the chat's own setting; without a proposal the chat's value, which
  // may be unset, is used.
  a.reasoning_effort = proposed ? std::optional(proposed->effort) : chat.reasoning_effort;
  a.plugins = chat.active_plugins ? *chat.active_plugins : plugins::load_active_plugins();
  // A cut answer goes on from where it stopped: the model is given it and asked to continue,
  // and the reader gets it first, so the stream carries the whole answer as it is stored.
  const std::optional<std::size_t> cut = cut_answer_at(chat);
  // Three cases: a cut answer with an in-flight list gets the list rebuilt around it; a cut answer
  // without one leaves this empty and is continued through the history below; with no cut answer
  // the stored list goes out as it is.
  a.resume_messages = cut && !chat.resume_messages.empty()
                          ? continuation_messages(chat.resume_messages, chat.messages[*cut].content)
                          : chat.resume_messages;
  a.system_prompt = std::move(in.system_prompt);
  a.history = std::move(in.history);
  // The history was selected from messages that end with the cut answer, so here only the ask has
  // to be added.
  if (cut && chat.resume_messages.empty()) a.history.push_back({"user", kContinueCutAnswer});
  if (cut) llm::send_event(in.events, "text", json{{"content", chat.messages[*cut].content}});
  store::trace_event(in.chat_id, "turn_resume", json{{"turn", turn}, {"continues_answer", cut.has_value()}});
  a.images = std::move(in.images);
  a.project_path = chat.project_path;
  a.mcp_filter = chat.mcp_servers;
  const agent::TurnResult result = agent::run_agent_turn(std::move(a), deps);

  // As the resume found them; a cut answer that this turn completes in place is no longer the
  // stored one, so a kept answer continues the stored chat up to it.
  const std::size_t stored_messages = cut ? *cut : chat.messages.size();
  // Comes after stored_messages is taken, because this call is handed chat.messages and the count
  // must describe the chat as the resume found it.
  store_user_sent(user_sent, chat.messages);
  chat.stats = agent::read_cell(stats);
  for (json r : agent::read_cell(log)) {
    // The turn number ties each record to its turn; a record that is not an object cannot take the
    // key and is kept unchanged.
    if (r.is_object()) r["turn"] = turn;
    chat.tool_events.push_back(std::move(r));
  }
  // Keeps the newest 600 records: with 650, the first 50 are erased.
  if (chat.tool_events.size() > 600)
    chat.tool_events.erase(chat.tool_events.begin(),
                           chat.tool_events.begin() + static_cast<std::ptrdiff_t>(chat.tool_events.size() - 600));
  // Ended before any save below, since the task holds the same store and chat id as this turn's
  // final save.
  checkpoint.stop();

  // The result is inverted: nullopt means saved, a value is the error text. still_current goes
  // along so that the merge can tell whether this turn still owns the chat.
  auto save = [&](ResumeList resume) -> std::optional<std::string> {
    auto r = merge_and_save_chat(*in.services.store, chat, MergeOptions{resume, still_current});
    if (!r) base::diag_log("ERROR", core::fill("turn save failed chat={}: {}", in.chat_id, r.error()));
    return r ? std::nullopt : std::optional<std::string>(r.error());
  };
  llm::TurnEvent last;
  if (result) {
    const auto& [text, reasoning] = *result;
    auto now = core::now_rfc3339();
    std::size_t chars = core::utf8_length(text);
    if (cut) {
      // One answer: the continuation completes the cut one in place.
      store::Message& answer = chat.messages[*cut];
      // `text` holds only the continuation; the reader already got the first part in the "text"
      // event sent before the run.
      answer.content += text;
      answer.ts = now;
      for (auto& image : agent::read_cell(collector)) answer.images.push_back(std::move(image));
      // Counts the whole answer, not just the added part. It must stay above the insert below,
      // after which `answer` no longer refers to the right element.
      chars = core::utf8_length(answer.content);
      // Inserting at the cut position puts the reasoning before the answer it belongs to: with the
      // answer at 4, the reasoning takes 4 and the answer moves to 5.
      if (!blank(reasoning))
        chat.messages.insert(chat.messages.begin() + static_cast<std::ptrdiff_t>(*cut),
                             store::Message{"reasoning", reasoning, now, {}, std::nullopt});
    } else {
      if (!blank(reasoning)) chat.messages.push_back(store::Message{"reasoning", reasoning, now, {}, std::nullopt});
      chat.messages.push_back(store::Message{"assistant", text, now, agent::read_cell(collector), std::nullopt});
    }
    chat.todos = agent::read_cell(in.todos);
    chat.state = agent::read_cell(in.state);
    // With pending blank and no in-flight list, cut_answer_at finds nothing, so a finished answer
    // is not continued by a later resume.
    chat.pending.clear();
    chat.resume_messages.clear();
    // FromTurn makes the save use this turn's now empty list. If all tries fail, the answer is set
    // aside with the message count it builds on, and prepare_resume tries to store it next time.
    if (auto unsaved = save_with_retries([&] { return save(ResumeList::FromTurn); }, deps.backoff_sleep)) {
      keep_unsaved_answer(chat, stored_messages, *unsaved);
      last = save_failed_event(*unsaved, tool_call_summary(agent::read_cell(log)),
                               stored_chat_can_resume(in.services.store.get(), in.chat_id, still_current));
    } else {
      last = *llm::TurnEvent::make("done", json{{"chars", chars}, {"type", "done"}});
    }
  } else if (result.error() == llm::kCancelled) {
    // A pause, as of a sent turn: pending and the in-flight list the turn loop stored stay, and
    // the interrupted answer is kept, so the chat can be resumed again.
    // A continuation cut again stays one answer: what it added joins the answer so far.
    if (!cut)
      agent::keep_interrupted_answer(in.chat_id, in.cancel.cell().get(), chat.messages);
    else if (auto more = agent::remove_chat_registry_entry(in.chat_id, in.cancel.cell().get()); more && !blank(more->first))
      chat.messages[*cut].content += more->first;
    // The working copy still has the in-flight list from the start of the resume, while the turn
    // loop may have stored a newer one; KeepStoredInFlight keeps that. An error is logged by the
    // lambda and does not change the closing event.
    save(ResumeList::KeepStoredInFlight);
    // Asked after the save, so the answer reflects the chat as just stored, and before the entry
    // is removed, as still_current needs it.
    last = stop_reason_message("ui", "ui_stop", llm::kCancelled, tool_call_summary(agent::read_cell(log)),
                               stored_chat_can_resume(in.services.store.get(), in.chat_id, still_current));
  } else {
    // Not stored: pending and the in-flight list stay as the turn loop left them, so the user
    // can resume again.
    const StopClass cls = classify_stop_reason(result.error());
    last = stop_reason_message(cls.reason, cls.code, result.error(), tool_call_summary(agent::read_cell(log)),
                               stored_chat_can_resume(in.services.store.get(), in.chat_id, still_current));
  }
  // The reservation goes before the closing event is sent, so a reader who reacts to that event
  // with a new request is not refused because of this turn. remove_if_own leaves the entry of a
  // newer turn alone.
  if (in.services.generations) in.services.generations->remove_if_own(in.chat_id, in.cancel.cell().get());
  in.done->store(true);
  in.events.send(std::move(last));
  in.events.reset();
}

}  // namespace

// Needs both a pending turn and a non-blank assistant message in last place. With 5 messages that
// gives 4; if a user or reasoning message is last, there is nothing to continue and the result is
// nullopt.
std::optional<std::size_t> cut_answer_at(const store::Chat& chat) {
  if (blank(chat.pending) || chat.messages.empty()) return std::nullopt;
  const store::Message& last = chat.messages.back();
  if (last.role != "assistant" || blank(last.content)) return std::nullopt;
  return chat.messages.size() - 1;
}

bool resume_has_work(const store::Chat& chat) { return !blank(chat.pending) || chat_can_resume(chat); }

// An empty still_current skips the ownership test. A null store or a chat that fails to load gives
// false.
bool stored_chat_can_resume(store::ChatStore* store, const std::string& chat_id, const std::function<bool()>& still_current) {
  if (!store || (still_current && !still_current())) return false;
  auto chat = store::load_chat(*store, chat_id);
  return chat && resume_has_work(*chat);
}

// For user "a", assistant "b", user "c", reasoning, user "d" the result is "c" and "d" joined by
// the separator. Without an assistant message the scan leaves `from` at 0 and all non-blank user
// messages count.
std::string resume_pending_text(const std::vector<store::Message>& messages) {
  std::size_t from = 0;
  for (std::size_t i = messages.size(); i-- > 0;)
    if (messages[i].role == "assistant" && !blank(messages[i].content)) {
      from = i + 1;
      break;
    }
  std::string out;
  for (std::size_t i = from; i < messages.size(); ++i) {
    if (messages[i].role != "user" || blank(messages[i].content)) continue;
    if (!out.empty()) out += kRoundSeparator;
    out += messages[i].content;
  }
  return out.empty() ? std::string(kResumeAfterRestart) : out;
}

HistorySelection history_selection_from_anchor(const std::vector<store::Message>& messages, std::uint64_t anchor,
                                               std::uint64_t context_size) {
  HistoryPick pick = select_history_messages(messages, anchor, history_token_budget(context_size));
  return {std::move(pick.items), pick.start};
}

std::string resume_context_note(const store::Chat& chat) {
  std::vector<std::string> parts;
  if (auto state = core::trim_unicode(chat.state); !state.empty())
    parts.push_back(std::string(kStateHeading) + "\n" + std::string(state));
  if (auto tools = render_tool_history(chat.tool_events); !blank(tools))
    parts.push_back("## ИСТОРИЯ ИНСТРУМЕНТОВ (фактические вызовы прошлых ходов)\n" + tools);
  std::string user;
  // Only the newest user message is used to look up the knowledge notes.
  for (auto it = chat.messages.rbegin(); it != chat.messages.rend(); ++it)
    if (it->role == "user") {
      user = it->content;
      break;
    }
  if (auto knowledge = build_knowledge_section(user); !knowledge.empty()) parts.push_back(std::move(knowledge));
  std::string note;
  for (const auto& p : parts) {
    if (!note.empty()) note += "\n\n";
    note += p;
  }
  // The parts stand in order of state, tools, knowledge, so an over-long note loses its knowledge
  // part first. The cut counts characters, not bytes, and cannot split one.
  return std::string(core::utf8_prefix(note, kContextNoteChars));
}

void add_context_note(std::vector<agent::HistoryItem>& history, const std::string& note) {
  if (note.empty()) return;
  for (auto it = history.rbegin(); it != history.rend(); ++it)
    if (it->role == "user") {
      it->content += "\n\n" + note;
      return;
    }
  history.push_back({"user", note});
}

// Every refusal comes before the event channel and the disconnect watch exist, so a refused
// request has only its reservation to undo.
std::expected<llm::EventReceiver, net::ErrorReply> prepare_resume(const TurnServices& services, const std::string& chat_id,
                                                             const HistorySelector& select) {
  rt::CancelOwner cancel;
  // A failed reservation is answered without `refuse`: the entry belongs to the running turn and
  // must stay.
  if (!services.generations->reserve(chat_id, cancel.cell()))
    return std::unexpected(net::error_reply(409, "generation already running in this chat"));
  auto refuse = [&](int status, std::string text) {
    services.generations->remove_if_own(chat_id, cancel.cell().get());
    return std::unexpected(net::error_reply(status, std::move(text)));
  };
  if (!core::is_safe_id(chat_id)) return refuse(404, "chat not found");
  // An answer whose save failed is stored now, without asking the model again.
  store::Chat kept;
  // Stored ends the request here with a stream built from the kept chat; Failed refuses, since
  // going on would ask the model again for an answer already given.
  switch (store_kept_answer(*services.store, chat_id, &kept)) {
    case KeptAnswer::Stored:
      services.generations->remove_if_own(chat_id, cancel.cell().get());
      return kept_answer_stored_stream(kept);
    case KeptAnswer::Failed: return refuse(500, std::string(kKeptAnswerRefused));
    case KeptAnswer::None: break;
  }
  auto loaded = store::load_chat(*services.store, chat_id);
  if (!loaded) return refuse(404, "chat not found");
  if (!resume_has_work(*loaded)) return refuse(400, "nothing to resume");

  // One locked store of the unblocking and, when it was blank, the pending text (only that
  // moves updated_at). Stored whole: a merge would keep the stored resume_blocked.
  auto stored = store::update_chat(*services.store, chat_id, [](store::Chat& c) {
    c.resume_blocked = false;
    // A pending text that is already there stays, and updated_at with it. Afterwards pending is
    // never blank, because resume_pending_text falls back to a fixed text.
    if (blank(c.pending)) {
      c.pending = resume_pending_text(c.messages);
      c.updated_at = core::now_rfc3339();
    }
  });
  if (!stored && stored.error().not_found()) return refuse(404, "chat not found");
  if (!stored) return refuse(500, stored.error().message);
  store::Chat chat = std::move(*stored);

  const llm::LlmSettings llm = llm::resolve_chat_llm(chat);
  HistorySelection history = select ? select(chat.messages, chat.history_anchor, llm.context_size)
                                    : history_selection_from_anchor(chat.messages, chat.history_anchor, llm.context_size);
  // Added before the anchor is saved but only to the selected items, so the note reaches the model
  // and is not stored in the chat's messages.
  add_context_note(history.items, resume_context_note(chat));
  if (history.first != chat.history_anchor) {
    chat.history_anchor = history.first;
    auto r = merge_and_save_chat(*services.store, chat);
    if (!r) return refuse(500, r.error());
  }

  auto [tx, rx] = llm::make_event_channel(llm::kTurnEventCapacity);
  auto done = std::make_shared<std::atomic<bool>>(false);
  start_disconnect_watch(tx, DisconnectWatch{cancel.cell(), chat_id, services.hub, services.generations, done, nullptr});

  TurnInput in;
  in.system_prompt = base_system_prompt();
  in.history = std::move(history.items);
  in.images = chat.messages.empty() ? std::vector<std::string>{} : chat.messages.back().images;
  in.chat_id = chat_id;
  in.events = std::move(tx);
  in.done = std::move(done);
  in.services = services;
  in.cancel = std::move(cancel);
  // The cells copy their starting values out of the chat, so they must be made before it is moved
  // below.
  in.todos = agent::make_cell(chat.todos);
  in.state = agent::make_cell(chat.state);
  in.chat = std::move(chat);
  // Taken before `in` is moved into the lambda, which leaves in.cancel empty-handed.
  auto cell = in.cancel.cell();
  // The shared pointer lets the lambda move the input out without being mutable; the input is used
  // up by that, so the task body may run only once.
  spawn_turn_task(std::move(cell), [in = std::make_shared<TurnInput>(std::move(in))] { run_resume_generation(std::move(*in)); });
  return std::move(rx);
}

}  // namespace qyx::runner
