/*
 * Turns a send request into a running generation. prepare_send loads the chat, applies the new or
 * regenerated user turn in memory, reserves the chat and saves it before planning starts. It then
 * opens the event stream, finishes the prompt and hands everything to spawn_generation, returning
 * the receiving end at once. Refusals happen up to that first save; later steps report through the
 * stream. The order matters near the end, where parts of the plan and then the chat itself are
 * moved into the generation's input.
 */
#include "runner/send.hpp"

#include "common/core/ids.hpp"
#include "common/core/json_value.hpp"
#include "common/core/record_reader.hpp"
#include "common/core/strings.hpp"
#include "common/core/time.hpp"
#include "llm/llm_settings.hpp"
#include "llm/session_stats.hpp"
#include "runner/disconnect_watch.hpp"
#include "runner/turn_merge.hpp"
#include "runner/turn_plan.hpp"
#include "runner/turn_assembly.hpp"
#include "runner/unsaved_answers.hpp"
#include "store/chat_ops.hpp"

namespace qyx::core {
namespace {
// Only `message` is required, and that holds for a regen request too, whose text becomes the
// pending text.
constexpr FieldOps kSendReqFields[] = {
    required<&runner::SendReq::message>("message"), field<&runner::SendReq::images>("images"),
    field<&runner::SendReq::skills>("skills"),      field<&runner::SendReq::regen>("regen"),
    field<&runner::SendReq::system>("system"),
};
}  // namespace
const RecordSpec& RecordTraits<runner::SendReq>::spec() {
  static constexpr RecordSpec s{"SendReq", kSendReqFields};
  return s;
}
}  // namespace qyx::core

namespace qyx::runner {

using nlohmann::json;

// nullopt means the title stays: it was set to something other than the default, or the message is
// blank. "\n Почини дверь\nсрочно" gives "Почини дверь".
std::optional<std::string> title_from_message(const std::string& title, const std::string& message) {
  if (!core::trim_unicode(title).empty() && title != store::kDefaultChatTitle) return std::nullopt;
  std::string_view text = core::trim_unicode(message);
  // The trim above removes leading line breaks, so the first line has text. Without a line break
  // find returns npos and the whole text is taken.
  text = text.substr(0, text.find('\n'));
  // Trimmed again because the cut can fall just after a space.
  const std::string_view cut = core::trim_unicode(core::utf8_prefix(text, kTitleChars));
  if (cut.empty()) return std::nullopt;
  return std::string(cut);
}

namespace {

net::ErrorReply busy() { return net::error_reply(409, "generation already running in this chat"); }

}  // namespace

std::expected<llm::EventReceiver, net::ErrorReply> prepare_send(const TurnServices& services, const std::string& chat_id,
                                                           SendReq req) {
  if (!core::is_safe_id(chat_id)) return std::unexpected(net::error_reply(404, "chat not found"));
  // The answer of the last turn first, when its save failed: the new turn builds on it.
  if (!services.generations->contains(chat_id) && store_kept_answer(*services.store, chat_id) == KeptAnswer::Failed)
    return std::unexpected(net::error_reply(500, std::string(kKeptAnswerRefused)));
  // Loaded after the kept answer was stored, so the new turn is built on a chat that includes it.
  auto loaded = store::load_chat(*services.store, chat_id);
  if (!loaded) return std::unexpected(net::error_reply(404, "chat not found"));
  if (services.generations->contains(chat_id)) return std::unexpected(busy());
  store::Chat chat = std::move(*loaded);

  // The user's turn, in memory first: a refused request changes nothing.
  if (req.regen) {
    // The list's size stands for "no user message found".
    std::size_t last_user = chat.messages.size();
    for (std::size_t i = chat.messages.size(); i-- > 0;)
      if (chat.messages[i].role == "user") {
        last_user = i;
        break;
      }
    if (last_user == chat.messages.size()) return std::unexpected(net::error_reply(400, "nothing to regenerate"));
    // Keeps the user message and drops the replies after it: with the last user message at 2 of 5
    // messages, 3 remain.
    chat.messages.resize(last_user + 1);
    // An anchor beyond the shortened list would point at no message, so the history starts over
    // from 0.
    if (chat.history_anchor > chat.messages.size()) chat.history_anchor = 0;
  } else {
    // Images alone do not make a message.
    if (core::trim_unicode(req.message).empty()) return std::unexpected(net::error_reply(400, "empty message"));
    chat.messages.push_back(store::Message{"user", req.message, core::now_rfc3339(), req.images, std::nullopt});
    if (auto title = title_from_message(chat.title, req.message)) chat.title = std::move(*title);
  }

  // Two sends can both pass the look-up above; only one reserves the chat.
  rt::CancelOwner cancel;
  // The reservation is taken only after the request has passed its checks, so the refusals above
  // have nothing to give back.
  if (!services.generations->reserve(chat_id, cancel.cell())) return std::unexpected(busy());
  auto release = [&] { services.generations->remove_if_own(chat_id, cancel.cell().get()); };

  // Stored before the model is asked, so a turn that breaks off leaves a pending text and a resume
  // has work. The older in-flight list is cleared because it belongs to the turn this one
  // replaces.
  chat.pending = req.message;
  chat.resume_messages.clear();
  chat.resume_blocked = false;
  MergeOptions first_save;
  // A regenerated turn leaves the title alone, so the stored one is kept.
  first_save.with_title = !req.regen;
  // A plain merge keeps the stored resume_blocked; this option lets the false set above reach the
  // store.
  first_save.unblock = true;
  if (auto saved = merge_and_save_chat(*services.store, chat, first_save); !saved) {
    release();
    return std::unexpected(net::error_reply(500, saved.error()));
  }

  TurnPlanning planned = plan_send_turn(services, chat_id, chat, req);

  // Open the turn.
  auto [tx, rx] = llm::make_event_channel(llm::kTurnEventCapacity);
  auto done = std::make_shared<std::atomic<bool>>(false);
  // Sent before the prompt is finished, so the reader has the plan's settings first and does not
  // wait for that step.
  llm::send_event(tx, "config", config_event_data(planned.plan));
  start_disconnect_watch(tx, DisconnectWatch{cancel.cell(), chat_id, services.hub, services.generations, done, nullptr});

  // Must run before the prompt, history and images are moved out of `planned` below.
  finish_send_prompt(chat_id, chat, req, planned);

  // A reference into `planned`, still valid after the moves below because they take other members.
  const TurnPlan& plan = planned.plan;
  GenerationInput in;
  in.chat_id = chat_id;
  in.history_summary = planned.history_summary;
  in.anchor_change = planned.anchor_change;
  in.summary_retry_only = planned.summary_retry_only;
  in.summary_budget = planned.budget.summary_max_tokens;
  in.system_prompt = std::move(planned.system_prompt);
  in.history = std::move(planned.history);
  in.images = std::move(planned.images);
  in.temperature = plan.temperature;
  in.thinking = plan.thinking;
  in.plan_source = plan.source;
  in.local_qwen = plan.local_qwen;
  // Copied, not moved, since the chat goes on whole to the generation.
  in.tool_packs = chat.tool_packs;
  in.mcp_servers = chat.mcp_servers;
  in.tool_mcp_servers = turn_tool_mcp_servers(plan.project_manager, chat);
  in.project_manager = plan.project_manager;
  in.reasoning_budget = plan.reasoning_budget;
  in.project_path = chat.project_path;
  in.events = std::move(tx);
  in.done = std::move(done);
  in.services = services;
  in.cancel = std::move(cancel);
  in.todos = agent::make_cell(chat.todos);
  in.state = agent::make_cell(chat.state);
  in.stats = planned.stats_before;
  in.started = planned.started;
  in.plan_unsaved = true;
  // Last, once nothing above reads it: the chat goes to the generation whole, not as a copy.
  in.chat = std::move(chat);
  spawn_generation(std::move(in));
  // `rx` is a structured binding, which a return does not move by itself, so the move is written
  // out.
  return std::move(rx);
}

}  // namespace qyx::runner
