// Reading the user's intent and small conversation helpers of the turn start: the short go-ahead
// reply, appending a text to the newest user message, the round limit, the previous plan, and a
// few JSON conveniences.
#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/wire_types.hpp"

namespace qyx::agent {

// One item of the history handed to a turn.
struct HistoryItem {
  std::string role;
  std::string content;
};

// True for a short go-ahead reply ("давай", "ok", "поехали …", at most 32 characters once
// trimmed, lower-cased and stripped of punctuation at both ends).
bool is_go_ahead_request(std::string_view text);

// Joins `text` (untrimmed) with "\n\n" onto the newest user message that can take it: a text
// content, or a content list whose first "text" part has a text `text`. With none, appends
// {"role":"user","content":text}. A blank text changes nothing.
void append_to_last_user_message(std::vector<llm::LlmMessage>& messages, std::string_view text);

// QYX_MAX_ROUNDS, trimmed, as an unsigned decimal (optional "+") above 0; nothing otherwise.
std::optional<std::uint64_t> max_rounds_from_env();

// The newest "assistant" item whose content has more than 200 characters: the previous plan.
std::optional<HistoryItem> last_assistant_message(const std::vector<HistoryItem>& history);

// The `role` of an object when it is a text.
std::optional<std::string> message_role(const nlohmann::json& message);

nlohmann::json json_string_value(std::string_view text);
// The compact JSON text of the value.
std::string display_to_string(const nlohmann::json& value);
nlohmann::json json_string_array(const std::vector<std::string>& texts);
nlohmann::json json_str_array(const std::vector<std::string_view>& texts);

}  // namespace qyx::agent
