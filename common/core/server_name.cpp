#include "common/core/server_name.hpp"

#include "common/core/strings.hpp"
#include "common/core/unicode.hpp"

namespace qyx::core {

namespace {

bool names_a_package(std::string_view a) {
  return !a.empty() && a.front() != '-' && a.find_first_of("/-@") != std::string_view::npos;
}

}  // namespace

std::string derive_server_name(std::string_view command, const std::vector<std::string>& args) {
  std::string_view candidate = command;
  for (const auto& a : args) {
    if (names_a_package(a)) {
      candidate = a;
      break;
    }
  }
  if (auto slash = candidate.rfind('/'); slash != std::string_view::npos) candidate.remove_prefix(slash + 1);
  while (candidate.starts_with("mcp-server-")) candidate.remove_prefix(11);
  while (candidate.starts_with("server-")) candidate.remove_prefix(7);

  std::string cleaned;
  cleaned.reserve(candidate.size());
  for (std::size_t i = 0; i < candidate.size();) {
    const std::size_t start = i;
    auto cp = decode_utf8(candidate, i);
    // Bytes that are not UTF-8 are no letters either.
    if (cp && (*cp == U'_' || is_alphanumeric(*cp)))
      cleaned.append(candidate.substr(start, i - start));
    else
      cleaned += '-';
  }
  const auto first = cleaned.find_first_not_of('-');
  if (first == std::string::npos) return std::string(command);
  const auto last = cleaned.find_last_not_of('-');
  return cleaned.substr(first, last - first + 1);
}

}  // namespace qyx::core
