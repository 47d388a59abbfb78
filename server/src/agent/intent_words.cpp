// Go-ahead words, appending to the newest user message, the round limit, the previous plan and
// the JSON conveniences.
#include "agent/intent_words.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>

#include "common/core/env.hpp"
#include "common/core/json_write.hpp"
#include "common/core/strings.hpp"
#include "common/core/unicode.hpp"

namespace qyx::agent {

namespace {

constexpr std::size_t kGoAheadMaxChars = 32;
constexpr std::size_t kPlanMinChars = 200;  // a plan has more characters than this

constexpr std::array<std::string_view, 18> kGoAheadWords = {
    "ok",       "go",       "ок",        "start",     "давай",     "делай",     "вперед",   "вперёд",  "поехали",
    "погнали",  "начинай",  "работай",   "реализуй",  "продолжи",  "запускай",  "продолжай", "приступай", "реализовать"};
// The trailing space makes these match whole words only: "давайте" does not start with "давай ".
constexpr std::array<std::string_view, 3> kGoAheadBeginnings = {"давай ", "поехали ", "реализуй "};

bool kept_at_ends(UChar32 c) {
  if (c == '-' || c == ' ') return true;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Takes off the characters at both ends that are neither alphanumeric nor "-" nor a space.
std::string_view strip_punctuation(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto n = static_cast<int32_t>(s.size());
  int32_t begin = 0;
  while (begin < n) {
    int32_t i = begin;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    // U8_NEXT yields a negative value for ill-formed bytes, so these are stripped like
    // punctuation. `begin` moves only past stripped characters and stays on the first kept one.
    if (c >= 0 && kept_at_ends(c)) break;
    begin = i;
  }
  int32_t end = n;
  while (end > begin) {
    int32_t i = end;
    UChar32 c;
    // Steps back over one whole character but not below `begin`, so cutting at `i` never splits a
    // multi-byte character. Text made only of punctuation has already brought `begin` to the end
    // and gives an empty view.
    U8_PREV(p, begin, i, c);
    if (c >= 0 && kept_at_ends(c)) break;
    end = i;
  }
  return s.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

// Builds a separate string because `existing` refers into the JSON value that the callers
// overwrite with the result.
std::string joined(const std::string& existing, std::string_view text) {
  std::string out = existing;
  out += "\n\n";
  out += text;
  return out;
}

}  // namespace

bool is_go_ahead_request(std::string_view text) {
  // Kept in a named string because `s` below is a view into it.
  const std::string lower = core::unicode_lower(core::trim_unicode(text));
  // Stripping stops at a space, so a second trim is needed: "OK !" is lowered to "ok !", stripped
  // to "ok " and trimmed to "ok", which then matches the list.
  const std::string_view s = core::trim_unicode(strip_punctuation(lower));
  // Checked before the beginnings too, so a long request that merely opens with "давай " is no
  // go-ahead.
  if (core::utf8_length(s) > kGoAheadMaxChars) return false;
  for (auto w : kGoAheadWords)
    if (s == w) return true;
  for (auto b : kGoAheadBeginnings)
    if (s.starts_with(b)) return true;
  return false;
}

void append_to_last_user_message(std::vector<llm::LlmMessage>& messages, std::string_view text) {
  if (core::trim_unicode(text).empty()) return;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    // message_role gives nothing for a value that is no object, so such elements are skipped here
    // and the lookup below works on objects only.
    if (message_role(*it) != "user") continue;
    auto content = it->find("content");
    if (content == it->end()) continue;
    if (content->is_string()) {
      *content = joined(content->get_ref<const std::string&>(), text);
      return;
    }
    if (!content->is_array()) continue;
    for (auto& part : *content) {
      if (!part.is_object()) continue;
      auto type = part.find("type");
      if (type == part.end() || *type != "text") continue;
      auto part_text = part.find("text");
      if (part_text != part.end() && part_text->is_string()) {
        *part_text = joined(part_text->get_ref<const std::string&>(), text);
        return;
      }
      // When that part has no string `text`, the search leaves this message and goes on to an
      // older user message.
      break;  // only the first text part is considered
    }
  }
  messages.push_back(nlohmann::json{{"role", "user"}, {"content", std::string(text)}});
}

std::optional<std::uint64_t> max_rounds_from_env() {
  auto raw = core::env_get("QYX_MAX_ROUNDS");
  if (!raw) return std::nullopt;
  auto v = core::parse_unsigned(core::trim_unicode(*raw), UINT64_MAX);
  // Zero and unparsable text both count as no limit set, so a caller never receives 0.
  if (!v || *v == 0) return std::nullopt;
  return v;
}

std::optional<HistoryItem> last_assistant_message(const std::vector<HistoryItem>& history) {
  // Shorter assistant replies are passed over, so the result may be older than the newest reply; a
  // content of exactly 200 characters does not qualify.
  for (auto it = history.rbegin(); it != history.rend(); ++it)
    if (it->role == "assistant" && core::utf8_length(it->content) > kPlanMinChars) return *it;
  return std::nullopt;
}

std::optional<std::string> message_role(const nlohmann::json& message) {
  if (!message.is_object()) return std::nullopt;
  auto it = message.find("role");
  if (it == message.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

nlohmann::json json_string_value(std::string_view text) { return nlohmann::json(std::string(text)); }

std::string display_to_string(const nlohmann::json& value) { return core::json_compact(value); }

nlohmann::json json_string_array(const std::vector<std::string>& texts) {
  auto out = nlohmann::json::array();
  for (const auto& t : texts) out.push_back(t);
  return out;
}

nlohmann::json json_str_array(const std::vector<std::string_view>& texts) {
  auto out = nlohmann::json::array();
  for (auto t : texts) out.push_back(std::string(t));
  return out;
}

}  // namespace qyx::agent
