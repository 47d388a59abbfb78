#include "runner/generation.hpp"

#include <cstdio>

#include "agent/agent_turn.hpp"
#include "agent/partial_replies.hpp"
#include "agent/round_request.hpp"
#include "base/diag_log.hpp"
#include "common/core/fill.hpp"
#include "common/core/json_value.hpp"
#include "common/core/json_write.hpp"
#include "common/core/packed_bytes.hpp"
#include "common/core/redact.hpp"
#include "common/core/strings.hpp"
#include "common/core/time.hpp"
#include "context/auto_tune.hpp"
#include "llm/context_probe.hpp"
#include "llm/llm_settings.hpp"
#include "llm/profile_store.hpp"
#include "llm/session_stats.hpp"
#include "llm/token_count_cache.hpp"
#include "llm/tokenizer.hpp"
#include "plugins/plugin_services.hpp"
#include "runner/checkpoint.hpp"
#include "runner/compaction.hpp"
#include "runner/history_select.hpp"
#include "runner/lessons.hpp"
#include "runner/recent_terms.hpp"
#include "runner/resume.hpp"
#include "runner/stop_reasons.hpp"
#include "runner/turn_assembly.hpp"
#include "runner/turn_merge.hpp"
#include "runner/turn_plan.hpp"
#include "runner/turn_stats.hpp"
#include "runner/turn_tasks.hpp"
#include "runner/turn_wiring.hpp"
#include "runner/unsaved_answers.hpp"
#include "store/trace.hpp"
#include "tools/todo_tools.hpp"

namespace qyx::runner {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

std::function<bool()> owns_chat(const GenerationRegistryPtr& registry, std::string chat_id, const rt::CancelCell* cell) {
  if (!registry) return {};
  return [registry, chat_id = std::move(chat_id), cell] { return registry->holds(chat_id, cell); };
}

void record_context_figures(json& stats, const ContextFigures& f) {
  if (!stats.is_object()) stats = json::object();
  stats["ctx_used"] = f.used();
  stats["ctx_limit"] = f.limit;
  stats["ctx_system"] = f.system;
  stats["ctx_tools"] = f.tools;
  stats["ctx_messages"] = f.messages;
  stats["ctx_tokenizer"] = llm::kTokenizerLabel;
  llm::stats_set_context_measure(f.used(), f.limit, f.system, f.tools, f.messages);
}

agent::TurnArgs bind_turn_args(const TurnInput& in, const store::Chat& chat, const llm::LlmSettings& llm,
                               const TurnCells& cells) {
  agent::TurnArgs a;
  a.llm = llm;
  a.max_tokens = chat.max_tokens;
  a.hub = in.services.hub;
  a.todos = in.todos;
  a.chat_state = in.state;
  a.packs = cells.packs;
  a.tool_events = cells.log;
  a.usage_totals = cells.stats;
  auto h = std::make_shared<agent::ChatHandle>();
  h->chat_id = in.chat_id;
  for (auto it = chat.messages.rbegin(); it != chat.messages.rend(); ++it)
    if (it->role == "user") {
      h->user_text = it->content;
      break;
    }
  h->store = in.services.store;
  h->chat_images = cells.images;
  if (cells.user_sent) h->user_sent = cells.user_sent;
  a.chat = std::move(h);
  a.events = in.events;
  a.cancel = in.cancel.cell();
  a.super_mode = chat.super_mode;
  a.yolo = chat.yolo_enabled;
  return a;
}

void store_user_sent(const agent::SharedCellPtr<std::vector<json>>& sent, std::vector<store::Message>& messages) {
  std::vector<json> taken;
  agent::with_cell(sent, [&](std::vector<json>& s) { taken.swap(s); });
  for (const json& item : taken) {
    std::vector<std::string> images;
    if (const auto it = item.find("images"); it != item.end() && it->is_array())
      for (const auto& i : *it)
        if (i.is_string()) images.push_back(i.get<std::string>());
    messages.push_back(store::Message{"user", core::string_member(item, "text"), core::now_rfc3339(), std::move(images),
                                      std::nullopt});
  }
}

std::optional<double> turn_temperature(std::optional<double> proposed, std::optional<double> chat_temperature) {
  const auto profile = llm::active_llm_profile();
  if (profile && profile->temperatureLocked && profile->temperature > 0) return std::nullopt;
  return proposed ? proposed : chat_temperature;
}

void spawn_turn_task(std::shared_ptr<rt::CancelCell> cancel, std::function<void()> task) {
  turn_tasks().spawn([cancel = std::move(cancel), task = std::move(task)](std::stop_token stop) {
    std::stop_callback on_stop(stop, [&cancel] { cancel->cancel(); });
    task();
  });
}

namespace {

bool blank(std::string_view s) { return core::trim_unicode(s).empty(); }

store::Message message(std::string role, std::string content, std::vector<std::string> images = {}) {
  return store::Message{std::move(role), std::move(content), core::now_rfc3339(), std::move(images), std::nullopt};
}

class Generation {
 public:
  explicit Generation(GenerationInput in)
      : in_(std::move(in)),
        chat_(std::move(in_.chat)),
        deps_(in_.services.deps ? *in_.services.deps : turn_deps()),
        system_prompt_(std::move(in_.system_prompt)),
        history_(std::move(in_.history)),
        images_(std::move(in_.images)),
        plan_unsaved_(in_.plan_unsaved) {}

  void run() {
    setup();
    for (;;) {
      agent::TurnResult result = round();
      after_round();
      if (!result) {
        if (result.error() == llm::kCancelled)
          finish_cancelled();
        else
          finish_error(result.error());
        return;
      }
      if (!on_answer(result->first, result->second)) return finish_answer();
      continue_round();
    }
  }

 private:
  void setup() {
    // Nothing has changed the working copy yet: its settings are those the send prepared.
    llm_ = llm::resolve_chat_llm(chat_);
    if (auto n = llm::probe_context_length_once(llm_); n && *n > 0) llm_.context_size = std::min(llm_.context_size, *n);

    plugins_ = chat_.active_plugins ? *chat_.active_plugins : plugins::load_active_plugins();
    const auto tools = turn_tool_list(deps_, in_.services.hub, chat_, in_.project_manager, llm_.context_size);
    const agent::TokenCounter count = count_fn();
    ContextFigures f;
    f.system = count(system_prompt_);
    f.tools = count(tools->text);
    tool_tokens_ = f.tools;
    for (const auto& h : history_) f.messages += count(h.content);
    f.limit = llm_.context_size;
    record_context_figures(chat_.stats, f);
    compact();

    super_max_ = env_count("QYX_SUPER_MAX", kDefaultSuperMax);
    packs_ = agent::make_cell(chat_.tool_packs);  // the compaction changes no packs
    stats_cell_ = agent::make_cell(chat_.stats);
    turn_ = turn_index(chat_.messages);
    stored_messages_ = chat_.messages.size();
    still_current_ = owns_chat(in_.services.generations, in_.chat_id, in_.cancel.cell().get());
    checkpoint_ = spawn_checkpoint_task({in_.services.store, in_.chat_id, log_, stats_cell_, turn_, still_current_});

    if (const auto proposed = context::auto_tune_params(chat_)) {
      temperature_ = proposed->temperature;
      effort_ = proposed->effort;
    }
    if (chat_.auto_tune) {
      if (in_.temperature) temperature_ = in_.temperature;
      if (in_.thinking) effort_ = in_.thinking;
    }
    if (in_.local_qwen) temperature_.reset();
    if (chat_.temperature) temperature_.reset();
    if (chat_.reasoning_effort) effort_.reset();
    agent::with_cell(stats_cell_, [&](json& s) {
      if (!s.is_object()) s = json::object();
      s["auto_tune"] = json{{"temperature", core::finite_or_null(temperature_)},
                            {"thinking", core::value_or_null(effort_)},
                            {"source", in_.plan_source},
                            {"packs", in_.tool_packs},
                            {"mcp", in_.mcp_servers}};
    });
  }

  void compact() {
    CompactionInput c;
    c.anchor_change = in_.anchor_change;
    c.retry_only = in_.summary_retry_only;
    // The messages as selected: only the last user message's sent content has changed since.
    c.messages = &chat_.messages;
    c.history_summary = in_.history_summary;
    c.summary_budget = in_.summary_budget;
    c.system_prompt = system_prompt_;
    c.system_prompt_copy = system_prompt_;
    c.llm = llm_;
    auto prompt = compact_history(c, chat_, in_.events, [&](const store::Chat&) { save(); });
    if (prompt) system_prompt_ = std::move(*prompt);
  }

  agent::TurnResult round() {
    agent::TurnArgs a = bind_turn_args(in_, chat_, llm_, {packs_, log_, stats_cell_, collector_, user_sent_});
    // The hook reaches this generation: it goes when the round ends, though a tool call's
    // context may keep the handle longer.
    std::shared_ptr<agent::ChatHandle> hooked;
    if (plan_unsaved_) {
      a.chat->store_conversation = [this](const std::vector<json>& messages) { return store_conversation(messages); };
      hooked = a.chat;
    } else {
      park();
    }
    a.temperature = turn_temperature(temperature_, chat_.temperature);
    if (in_.project_manager)
      a.reasoning_effort = effort_ ? effort_ : chat_.reasoning_effort;
    else
      a.reasoning_effort = "low";
    a.reasoning_budget = in_.reasoning_budget;
    a.system_prompt = system_prompt_;
    // Each round's history and images are used once: a further round selects its own.
    a.history = std::move(history_);
    a.images = std::move(images_);
    a.project_path = in_.project_path;
    a.plugins = plugins_;
    a.mcp_filter = in_.tool_mcp_servers;
    agent::TurnResult result = agent::run_agent_turn(std::move(a), deps_);
    if (hooked) hooked->store_conversation = nullptr;
    unpark();
    return result;
  }

  // While the round runs (its request streams for seconds, with dozens of turns at once), the
  // chat's messages and tool events wait in their compact binary form, deflated: their parsed
  // forms were the largest part of what each turn held, and both grow with the chat. Nothing
  // reads them meanwhile; the round's first store of its conversation saves them just before.
  void park() {
    // Every member of a message, the sent content too (the stored JSON form leaves it out).
    json messages = json::array();
    for (auto& m : chat_.messages)
      messages.push_back(json::array({std::move(m.role), std::move(m.content), std::move(m.ts), std::move(m.images),
                                      m.sent_content ? json(std::move(*m.sent_content)) : json(nullptr)}));
    std::vector<store::Message>().swap(chat_.messages);
    const json both = json::array({std::move(messages), json(std::move(chat_.tool_events))});
    std::vector<json>().swap(chat_.tool_events);
    parked_ = core::pack_bytes(json::to_cbor(both));
  }

  // The parts are moved out of `list`, which is left spent.
  static std::optional<std::vector<store::Message>> read_parked_messages(json& list) {
    if (!list.is_array()) return std::nullopt;
    std::vector<store::Message> out;
    out.reserve(list.size());
    for (auto& e : list) {
      if (!e.is_array() || e.size() != 5 || !e[0].is_string() || !e[1].is_string() || !e[2].is_string() || !e[3].is_array())
        return std::nullopt;
      auto text = [](json& v) { return std::move(v.get_ref<std::string&>()); };
      std::vector<std::string> images;
      for (auto& i : e[3]) {
        if (!i.is_string()) return std::nullopt;
        images.push_back(text(i));
      }
      store::Message m{text(e[0]), text(e[1]), text(e[2]), std::move(images), std::nullopt};
      if (e[4].is_string()) m.sent_content = text(e[4]);
      out.push_back(std::move(m));
    }
    return out;
  }

  void unpark() {
    if (parked_.empty()) return;
    json both;
    if (const auto bytes = core::unpack_bytes(parked_)) both = json::from_cbor(*bytes, true, false);
    std::vector<std::uint8_t>().swap(parked_);
    if (both.is_array() && both.size() == 2 && both[1].is_array())
      if (auto messages = read_parked_messages(both[0])) {
        chat_.messages = std::move(*messages);
        auto& events = both[1].get_ref<json::array_t&>();
        chat_.tool_events.assign(std::make_move_iterator(events.begin()), std::make_move_iterator(events.end()));
        return;
      }
    // Our own bytes always read back; should they not, the chat as stored stays as it is rather
    // than being saved over without its history.
    history_lost_ = true;
    base::diag_log("ERROR", core::fill("turn: the parked history of chat={} did not read back", in_.chat_id));
  }

  // Only the records of this round are folded: the log keeps every record of the turn for the
  // checkpoint and the stop summary.
  void after_round() {
    // Before the round's answer, whatever the outcome: the model read them during the round.
    if (!history_lost_) store_user_sent(user_sent_, chat_.messages);
    chat_.stats = agent::read_cell(stats_cell_);
    std::vector<json> fresh;
    agent::with_cell(log_, [&](std::vector<json>& log) {
      fresh.assign(log.begin() + static_cast<std::ptrdiff_t>(std::min(folded_, log.size())), log.end());
      folded_ = log.size();
    });
    if (!fresh.empty()) fold_tool_events(chat_.tool_events, fresh, turn_);
    checkpoint_.stop();
  }

  // Returns whether super mode goes on.
  bool on_answer(const std::string& text, const std::string& reasoning) {
    answer_ = blank(text) ? std::string(kEmptyAnswer) : text;
    if (!blank(reasoning)) chat_.messages.push_back(message("reasoning", reasoning));
    // Each answer takes the images collected since the previous one.
    std::vector<std::string> images;
    agent::with_cell(collector_, [&](std::vector<std::string>& c) { images.swap(c); });
    chat_.messages.push_back(message("assistant", answer_, std::move(images)));
    chat_.todos = agent::read_cell(in_.todos);
    if (const auto collapsed = tools::compact_todo_list(chat_.todos); !collapsed.empty()) {
      agent::with_cell(in_.todos, [&](std::vector<json>& t) { t = chat_.todos; });
      trace("todo_cleanup", json{{"collapsed", collapsed}});
    }
    chat_.state = agent::read_cell(in_.state);
    lessons_ = learn_lessons_from_failures(in_.project_path, chat_.tool_events);
    chat_.pending.clear();
    chat_.resume_messages.clear();
    chat_.tool_packs = agent::read_cell(packs_);
    // Stored by what comes next, the turn's end or the next round's prompt, a moment later: a
    // save here as well put one more write in the queue every other chat's turn waits in.
    return chat_.super_mode && answer_.find("SUPER_DONE") == std::string::npos && continuations_ < super_max_;
  }

  void continue_round() {
    ++continuations_;
    base::diag_log("INFO", core::fill("super: chat={} turn={}/{}", in_.chat_id, continuations_, super_max_));
    llm::send_event(in_.events, "text", json{{"content", kRoundSeparator}});
    chat_.messages.push_back(message("user", kContinuePrompt));
    save();
    const std::uint64_t room = window_history_room(
        llm_.context_size, agent::output_allowance(llm_.max_tokens, chat_.max_tokens, llm_.context_size), tool_tokens_);
    HistoryPick pick = select_history_messages(chat_.messages, chat_.history_anchor,
                                               std::min(history_token_budget(llm_.context_size), room), count_fn());
    chat_.history_anchor = pick.start;
    history_ = std::move(pick.items);
    images_.clear();
  }

  json stats_record() const {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - in_.started).count();
    return turn_stats_record(in_.stats, chat_.stats, llm_, turn_, static_cast<std::uint64_t>(ms < 0 ? 0 : ms));
  }

  void finish_answer() {
    const json record = stats_record();
    keep_turn_cost(chat_.stats, record);
    chat_.tool_events.push_back(record);
    chat_.artifact_ledger = collect_recent_terms(chat_.artifact_ledger, chat_.tool_events, chat_.messages);
    if (lessons_ > 0) trace("lesson_learned", json{{"count", lessons_}});
    trace("turn_done", json{{"turn", turn_},
                            {"text_chars", core::utf8_length(answer_)},
                            {"empty_answer", blank(answer_) || agent::is_empty_answer_stock(answer_) || answer_ == kEmptyAnswer},
                            {"stats", record},
                            {"answer", std::string(core::utf8_prefix(answer_, 3000))}});
    const auto unsaved = save_answer();
    send_stats(record);
    if (unsaved) {
      // The page is told the answer is not stored; the chat keeps its pending text and resume
      // point, and the answer waits here for a resume or the next send to store it (not a chat
      // whose history was lost: it would be stored without it).
      trace("turn_save_failed", json{{"turn", turn_}, {"error", *unsaved}});
      if (!history_lost_) keep_unsaved_answer(chat_, stored_messages_, *unsaved);
      end(save_failed_event(*unsaved, tool_call_summary(agent::read_cell(log_)), can_resume()));
      return;
    }
    end(*llm::TurnEvent::make("done", json{{"chars", core::utf8_length(answer_)}, {"type", "done"}}));
  }

  // The turn's last save, tried again after a moment when it fails.
  std::optional<std::string> save_answer() {
    return save_with_retries([this] { return save(); }, deps_.backoff_sleep);
  }

  void finish_cancelled() {
    trace("turn_cancelled", json{{"turn", turn_}});
    take_cells();
    (void)learn_lessons_from_failures(in_.project_path, chat_.tool_events);
    // A pause: pending stays (filled when the turn had none), so the chat can be resumed
    // although the cancel blocked it.
    if (blank(chat_.pending)) chat_.pending = resume_pending_text(chat_.messages);
    agent::keep_interrupted_answer(in_.chat_id, in_.cancel.cell().get(), chat_.messages);
    const json record = stats_record();
    keep_turn_cost(chat_.stats, record);
    chat_.tool_events.push_back(record);
    save(ResumeList::KeepStoredInFlight);
    send_stats(record);
    end(stop_reason_message("ui", "ui_stop", llm::kCancelled, tool_call_summary(agent::read_cell(log_)), can_resume()));
  }

  void finish_error(const std::string& error) {
    trace("turn_error", json{{"turn", turn_}, {"error", error}});
    const std::string line = core::fill("agent error chat={}: {}", in_.chat_id, error);
    base::diag_log("ERROR", line);
    std::fprintf(stderr, "[qyx] ERROR %s\n", core::mask_known_secrets(line).c_str());
    take_cells();
    chat_.pending.clear();
    const json record = stats_record();
    keep_turn_cost(chat_.stats, record);
    chat_.tool_events.push_back(record);
    save(ResumeList::KeepStoredInFlight);
    send_stats(record);
    const StopClass cls = classify_stop_reason(error);
    end(stop_reason_message(cls.reason, cls.code, error, tool_call_summary(agent::read_cell(log_)), can_resume()));
  }

  // The stand-in counter when one is set, else the shared cache: the send preparation has
  // counted these texts already, and the turn's rounds count them through it again.
  agent::TokenCounter count_fn() const {
    if (deps_.count_tokens) return deps_.count_tokens;
    return llm::message_token_cache().counter();
  }

  bool can_resume() const { return stored_chat_can_resume(in_.services.store.get(), in_.chat_id, still_current_); }

  void take_cells() {
    chat_.todos = agent::read_cell(in_.todos);
    chat_.state = agent::read_cell(in_.state);
  }

  void send_stats(const json& record) {
    if (auto ev = llm::TurnEvent::make("turn_stats", record)) in_.events.send(std::move(*ev));
  }

  // The entry goes before the final event, so a page that sends its next queued prompt on
  // `done` is not refused; a newer generation's entry is never taken.
  void end(llm::TurnEvent last) {
    if (in_.services.generations) in_.services.generations->remove_if_own(in_.chat_id, in_.cancel.cell().get());
    in_.done->store(true);
    in_.events.send(std::move(last));
    in_.events.reset();
  }

  // The store's error when the save failed.
  std::optional<std::string> save(ResumeList resume = ResumeList::FromTurn, const std::vector<json>* resume_messages = nullptr) {
    if (!in_.services.store) return std::nullopt;
    if (history_lost_) return std::string("the turn's history was lost: nothing stored");
    MergeOptions options{resume, still_current_};
    options.resume_messages = resume_messages;
    auto r = merge_and_save_chat(*in_.services.store, chat_, options);
    if (!r) base::diag_log("ERROR", core::fill("turn save failed chat={}: {}", in_.chat_id, r.error()));
    plan_unsaved_ = false;
    if (!r) return r.error();
    stored_messages_ = chat_.messages.size();
    return std::nullopt;
  }

  // The first store of the conversation takes the send's unsaved fields with it, in one save;
  // the later ones (false) change the stored resume point only, as without the hook.
  bool store_conversation(const std::vector<json>& messages) {
    if (!plan_unsaved_) return false;
    save(ResumeList::FromTurn, &messages);
    park();
    return true;
  }

  void trace(const char* kind, json payload) const { store::trace_event(in_.chat_id, kind, std::move(payload)); }

  GenerationInput in_;
  store::Chat chat_;
  const agent::TurnDeps& deps_;
  std::string system_prompt_;
  std::vector<agent::HistoryItem> history_;
  std::vector<std::string> images_;

  llm::LlmSettings llm_;
  std::vector<std::string> plugins_;
  std::uint64_t super_max_ = kDefaultSuperMax;
  std::uint64_t continuations_ = 0;
  agent::SharedCellPtr<std::vector<std::string>> packs_;
  agent::SharedCellPtr<std::vector<json>> log_ = agent::make_cell<std::vector<json>>();
  agent::SharedCellPtr<json> stats_cell_;
  agent::SharedCellPtr<std::vector<std::string>> collector_ = agent::make_cell<std::vector<std::string>>();
  agent::SharedCellPtr<std::vector<json>> user_sent_ = agent::make_cell<std::vector<json>>();
  std::size_t folded_ = 0;
  std::uint64_t turn_ = 0;
  std::size_t stored_messages_ = 0;  // how many messages the last save stored
  std::uint64_t tool_tokens_ = 0;  // the tools of every request of this generation
  std::function<bool()> still_current_;
  bool plan_unsaved_ = false;
  std::vector<std::uint8_t> parked_;  // the messages and tool events while a round runs
  bool history_lost_ = false;
  CheckpointStop checkpoint_;
  std::optional<double> temperature_;
  std::optional<std::string> effort_;
  std::string answer_;
  std::size_t lessons_ = 0;
};

}  // namespace

void run_generation(GenerationInput in) { Generation(std::move(in)).run(); }

void spawn_generation(GenerationInput in) {
  auto cell = in.cancel.cell();
  spawn_turn_task(std::move(cell), [in = std::make_shared<GenerationInput>(std::move(in))] { run_generation(std::move(*in)); });
}

}  // namespace qyx::runner
