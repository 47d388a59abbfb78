#include "llm/n_ctx_text.hpp"

#include <array>

#include "common/core/strings.hpp"

namespace qyx::llm {

std::optional<std::uint64_t> parse_n_ctx(std::string_view text) {
  static constexpr std::array<std::string_view, 5> kPatterns{
      "\"n_ctx\":", "\"n_ctx\" :", "n_ctx:", "available context size (", "context size ("};
  for (std::string_view p : kPatterns) {
    auto at = text.find(p);
    if (at == std::string_view::npos) continue;
    std::string_view rest = text.substr(at + p.size());
    auto d = rest.find_first_of("0123456789");
    if (d == std::string_view::npos) continue;
    rest.remove_prefix(d);
    auto end = rest.find_first_not_of("0123456789");
    auto n = core::parse_unsigned(rest.substr(0, end), UINT64_MAX, false);
    if (n && *n >= 512) return n;
  }
  return std::nullopt;
}

}  // namespace qyx::llm
