// Fixed texts with "{}" places filled in order (the toolchain has no std::format yet).
#pragma once
#include <concepts>
#include <string>
#include <string_view>

namespace qyx::core {

namespace detail {
inline void fill_piece(std::string& out, std::string_view v) { out += v; }
inline void fill_piece(std::string& out, const std::string& v) { out += v; }
inline void fill_piece(std::string& out, const char* v) { out += v; }
template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
void fill_piece(std::string& out, T v) {
  out += std::to_string(v);
}
}  // namespace detail

// Each "{}" of the pattern, in order, replaced by the next value; places without a value stay
// as they are, values without a place are dropped.
template <class... Args>
std::string fill(std::string_view pattern, const Args&... args) {
  std::string out;
  out.reserve(pattern.size() + 16 * sizeof...(Args));
  auto next = [&](const auto& value) {
    const auto at = pattern.find("{}");
    if (at == std::string_view::npos) return;
    out += pattern.substr(0, at);
    detail::fill_piece(out, value);
    pattern.remove_prefix(at + 2);
  };
  (next(args), ...);
  out += pattern;
  return out;
}

}  // namespace qyx::core
