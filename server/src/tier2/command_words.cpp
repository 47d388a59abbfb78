/*
 * Builds single shell words for rg and git tools and reads members out of client answers, without
 * state or client calls of its own.
 */
#include "tier2/command_words.hpp"

#include "common/core/json_value.hpp"
#include "tools/file_git_tools.hpp"

namespace qyx::tier2 {

bool option_like(std::string_view text) noexcept { return text.starts_with('-'); }

std::string rg_pattern_word(std::string_view pattern) {
  // rg takes the word after -e as the pattern whatever it begins with; quoting alone would not
  // help, since the shell removes the quotes first.
  return option_like(pattern) ? "-e " + tools::shell_quote(pattern) : tools::shell_quote(pattern);
}

std::string folder_word(std::string_view folder) {
  // "-x" becomes "./-x", which names the same folder but no longer starts like an option.
  return option_like(folder) ? tools::shell_quote("./" + std::string(folder)) : tools::shell_quote(folder);
}

nlohmann::json bad_revision(std::string_view tool) {
  return nlohmann::json{{"error", std::string(tool) + ": недопустимая ревизия"}};
}

std::string stdout_of(const nlohmann::json& answer) { return core::string_member(answer, "stdout"); }

nlohmann::json member_or_null(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nlohmann::json() : *it;
}

}  // namespace qyx::tier2
