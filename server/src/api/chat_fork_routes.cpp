#include "api/chat_fork_routes.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/chat_frame.hpp"
#include "base/diag_log.hpp"
#include "common/core/record_reader.hpp"
#include "common/core/time.hpp"
#include "store/chat_ops.hpp"

namespace qyx::api {

struct ForkReq {
  std::optional<std::uint64_t> seq;  // the last message kept; unset: all
};
struct ImportChatReq {
  nlohmann::json chat;  // null when absent, which is no chat document either
};

}  // namespace qyx::api

namespace qyx::core {
inline constexpr FieldOps kForkReqFields[] = {field<&api::ForkReq::seq>("seq")};
inline constexpr RecordSpec kForkReqSpec{"ForkReq", kForkReqFields};
template <>
struct RecordTraits<api::ForkReq> : RecordOf<kForkReqSpec> {};

inline constexpr FieldOps kImportChatReqFields[] = {field<&api::ImportChatReq::chat>("chat")};
inline constexpr RecordSpec kImportChatReqSpec{"ImportChatReq", kImportChatReqFields};
template <>
struct RecordTraits<api::ImportChatReq> : RecordOf<kImportChatReqSpec> {};
}  // namespace qyx::core

namespace qyx::api {

using nlohmann::json;

namespace {

constexpr const char* kForkSuffix = " (fork)";

// The turn a tool event belongs to, when it names one as a whole non-negative number.
std::optional<std::uint64_t> event_turn(const json& event) {
  if (!event.is_object()) return std::nullopt;
  auto it = event.find("turn");
  if (it == event.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

net::Response new_chat_answer(std::expected<store::Chat, store::StoreError> stored, bool whole) {
  if (!stored) return net::error_reply(500, stored.error().message);
  if (whole) return json_answer(store::chat_to_json(*stored));
  return json_answer(json{{"id", stored->id}, {"ok", true}, {"title", stored->title}});
}

// What the user reads when a file is no chat export: the field at fault and what to pick
// instead; the reader's own text goes to the log.
std::string import_refusal(const std::string& reason) {
  base::diag_log("WARN", "chat import refused: " + reason);
  constexpr std::string_view kMissing = "missing field `";
  std::string what = "его поля не того вида";
  if (const auto at = reason.find(kMissing); at != std::string::npos) {
    const auto from = at + kMissing.size();
    if (const auto end = reason.find('`', from); end != std::string::npos)
      what = "нет поля `" + reason.substr(from, end - from) + "`";
  }
  return "Файл не похож на экспорт чата: " + what + ". Выберите JSON, сохранённый через «Экспорт JSON».";
}

}  // namespace

net::Response handle_delete_chat_message(const AppState& state, net::Request& req) {
  auto id = path_text(req, "id");
  if (!id) return id.error();
  auto seq = path_u64(req, "seq");
  if (!seq) return seq.error();
  return guarded([&]() -> net::Response {
    // Asked before the chat is read; a turn started after this check is not noticed.
    if (state.generations && state.generations->contains(*id)) return net::error_reply(409, "generation already running");
    std::size_t removed = 0;
    auto chat = change_chat_if(state, *id, [&](store::Chat& c) -> std::optional<net::ErrorReply> {
      if (*seq >= c.messages.size()) return net::error_reply(400, "message seq out of range");
      removed = c.messages.size() - *seq;
      c.messages.resize(*seq);
      std::erase_if(c.tool_events, [&](const json& e) {
        auto turn = event_turn(e);
        return turn && *turn >= *seq;
      });
      c.resume_messages.clear();
      c.pending.clear();
      // What is left is no cut turn, even when it ends in a user message: deleting starts no
      // turn by itself, and a send (the user's "send again") lifts the block.
      c.resume_blocked = true;
      // The summary stands for messages that are gone now.
      if (*seq < c.history_anchor) {
        c.history_anchor = 0;
        c.history_summary.clear();
      }
      return std::nullopt;
    });
    if (!chat) return chat.error();
    return json_answer(json{{"messages", chat->messages.size()}, {"ok", true}, {"removed", removed}});
  });
}

net::Response handle_fork_chat(const AppState& state, net::Request& req) {
  auto id = path_text(req, "id");
  if (!id) return id.error();
  auto body = record_body<ForkReq>(req);
  if (!body) return body.error();
  return guarded([&]() -> net::Response {
    auto source = chat_of(state, *id);
    if (!source) return source.error();
    store::Chat fork = std::move(*source);
    if (!fork.title.ends_with(kForkSuffix)) fork.title += kForkSuffix;
    fork.created_at = core::now_rfc3339();
    fork.updated_at = core::now_rfc3339();
    if (body->seq && *body->seq + 1 < fork.messages.size()) fork.messages.resize(*body->seq + 1);
    fork.history_anchor = 0;
    fork.history_summary.clear();
    fork.pending.clear();
    // A fork is a copy: it starts no turn by itself, even when it ends in a user message; the
    // user sends when he wants one.
    fork.resume_messages.clear();
    fork.resume_blocked = true;
    fork.pinned = false;
    return new_chat_answer(store::insert_new_chat(*state.store, std::move(fork)), false);
  });
}

net::Response handle_import_chat(const AppState& state, net::Request& req) {
  auto body = record_body<ImportChatReq>(req);
  if (!body) return body.error();
  return guarded([&]() -> net::Response {
    auto doc = store::chat_from_json_value(body->chat);
    if (!doc) return net::error_reply(400, import_refusal(doc.error()));
    // Only the content travels; times, modes, pins, archive state and unfinished work are the
    // new chat's own.
    store::Chat chat = store::new_chat_record(doc->title, "");
    chat.project_path = std::move(doc->project_path);
    chat.messages = std::move(doc->messages);
    chat.system_prompt = std::move(doc->system_prompt);
    chat.state = std::move(doc->state);
    chat.todos = std::move(doc->todos);
    chat.kanban = std::move(doc->kanban);
    chat.tag = std::move(doc->tag);
    chat.llm_profile = std::move(doc->llm_profile);
    chat.mcp_servers = std::move(doc->mcp_servers);
    chat.tool_packs = std::move(doc->tool_packs);
    chat.chosen_packs = std::move(doc->chosen_packs);
    chat.chosen_mcp_servers = std::move(doc->chosen_mcp_servers);
    chat.stats = std::move(doc->stats);
    chat.tool_events = std::move(doc->tool_events);
    return new_chat_answer(store::insert_new_chat(*state.store, std::move(chat)), true);
  });
}

}  // namespace qyx::api
