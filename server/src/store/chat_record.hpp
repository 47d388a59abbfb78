// The Chat and Message records and their JSON forms: the doc form kept in the store (compact),
// the export form (pretty), and the value form handed to the chats API (keys in byte order).
// Reading is strict (exact keys, no type conversions) with the error texts callers show.
#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/record_reader.hpp"

namespace qyx::core {
struct RecordSpec;
template <class R>
struct RecordTraits;
}  // namespace qyx::core

namespace qyx::store {

struct Message {
  std::string role;     // "user", "assistant", "reasoning", "compact" or anything else
  std::string content;
  std::string ts;
  std::vector<std::string> images;  // data URLs
  // The prompt as finally sent to the model; kept in memory and in the table, never in JSON.
  std::optional<std::string> sent_content;

  bool operator==(const Message&) const = default;
};

// Members in declaration order, which is also the order of the doc and export forms.
struct Chat {
  std::string id;
  std::string title;
  std::string project_path;
  std::string created_at;
  std::string updated_at;
  std::vector<Message> messages;
  std::string pending;
  std::vector<nlohmann::json> resume_messages;
  std::uint64_t history_anchor = 0;
  std::string history_summary;
  std::vector<nlohmann::json> todos;
  std::string state;
  std::vector<nlohmann::json> tool_events;
  nlohmann::json stats;  // null when absent
  std::string parent_id;
  bool auto_tune = false;
  nlohmann::json kanban;  // null when absent
  std::optional<double> temperature;
  std::optional<std::uint32_t> max_tokens;
  std::optional<std::string> reasoning_effort;
  bool pinned = false;
  std::string tag;
  std::string system_prompt;
  std::string llm_profile;
  std::optional<nlohmann::json> llm_snapshot;  // may hold the endpoint's apiKey
  bool llm_custom = false;
  bool llm_context_custom = false;
  std::vector<std::string> artifact_ledger;
  std::vector<std::string> mcp_servers;
  std::vector<std::string> tool_packs;
  std::vector<std::string> skills;
  std::optional<std::vector<std::string>> active_plugins;  // unset differs from empty
  bool resume_blocked = false;
  bool super_mode = false;
  bool yolo_enabled = false;
  std::string super_project_path;
  bool archived = false;
  std::string archived_at;
  bool web_search = true;
  // What the user chose through the chat's tool and MCP settings, kept apart from the turn's own
  // lists above, which each turn's plan rewrites: unset when the user chose nothing.
  std::optional<std::vector<std::string>> chosen_packs;
  std::optional<std::vector<std::string>> chosen_mcp_servers;

  bool operator==(const Chat&) const = default;
};

// Doc form: the text of the store's doc column (an object, or the members as a positional
// array). Errors end with " at line L column C". The members named in `skip` are read past and
// keep their defaults.
std::expected<Chat, std::string> parse_chat_doc(std::string_view text, std::span<const std::string_view> skip = {});
// Compact, members in declaration order, llm_snapshot whole; messages are written as given.
// The members named in `sources` are written by them in place of the chat's own.
std::string chat_to_doc(const Chat& chat, std::span<const core::MemberSource> sources = {});
// Pretty (two-space indent), members in declaration order, llm_snapshot without apiKey.
std::string chat_to_export(const Chat& chat);

// Value form: an object of the 41 members, llm_snapshot without apiKey; temperature NaN → null.
nlohmann::json chat_to_json(const Chat& chat);
std::expected<Chat, std::string> chat_from_json_value(const nlohmann::json& v);

// A JSON array of message objects with the keys content, images, role, ts.
nlohmann::json message_to_json(const std::vector<Message>& messages);
std::expected<std::vector<Message>, std::string> message_from_json_value(const nlohmann::json& v);

// The images column of a message row: a compact JSON array of strings.
std::string images_json_text(const std::vector<std::string>& images);

// One row of the messages table (role, content, ts, images, sent_content; nullopt for NULL or a
// value that is not text). Nothing when role, content or ts is missing; images that are not a
// JSON array of strings read as no images.
std::optional<Message> message_from_row(std::optional<std::string> role, std::optional<std::string> content,
                                        std::optional<std::string> ts, std::optional<std::string> images,
                                        std::optional<std::string> sent_content);

}  // namespace qyx::store

// Field tables of the two records, for the generic readers and writers of record_reader.hpp.
template <>
struct qyx::core::RecordTraits<qyx::store::Message> {
  static const RecordSpec& spec();
};
template <>
struct qyx::core::RecordTraits<qyx::store::Chat> {
  static const RecordSpec& spec();
};
