/*
 * Computes WCAG contrast from hexadecimal colour texts, here on the server with no client job. A
 * text is parsed to bytes, the bytes to a relative luminance, and two luminances to a ratio. The
 * pass marks are judged on the exact ratio, and rounding is left for the number shown.
 */
#include "tier2/contrast_tools.hpp"

#include <algorithm>
#include <cmath>

#include "tools/tool_args.hpp"

namespace qyx::tier2 {
namespace {

using nlohmann::json;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Each channel is scaled to 0..1 and its sRGB curve undone before the weighted sum. The weights
// add up to 1, so black gives 0 and white gives 1.
double luminance(const Rgb& c) {
  auto linear = [](std::uint8_t v) {
    const double x = v / 255.0;
    return x <= 0.03928 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * linear(c[0]) + 0.7152 * linear(c[1]) + 0.0722 * linear(c[2]);
}

// For display only: 4.496 is shown as 4.5 while "aa" stays false.
double two_places(double r) { return std::round(r * 100.0) / 100.0; }

// Gives "" for a pair that is no array, is too short or holds no text there; parse_hex_color then
// refuses it.
std::string text_member(const json& pair, std::size_t i) {
  return pair.is_array() && pair.size() > i && pair[i].is_string() ? pair[i].get<std::string>() : std::string();
}

json palette(const json* pairs) {
  json out = json::array();
  if (pairs && pairs->is_array())
    for (const json& pair : *pairs) {
      const std::string fg = text_member(pair, 0), bg = text_member(pair, 1);
      const auto f = parse_hex_color(fg), b = parse_hex_color(bg);
      // A pair with an unreadable colour is left out, so the result can be shorter than the input
      // and callers match entries by "fg" and "bg", not by position.
      if (!f || !b) continue;
      const double r = contrast_ratio(*f, *b);
      out.push_back(json{{"aa", r >= 4.5}, {"bg", bg}, {"fg", fg}, {"ratio", two_places(r)}});
    }
  return json{{"pairs", std::move(out)}};
}

}  // namespace

std::optional<Rgb> parse_hex_color(std::string_view text) {
  while (text.starts_with('#')) text.remove_prefix(1);
  if (text.size() != 6) return std::nullopt;
  Rgb c{};
  for (std::size_t i = 0; i < 3; ++i) {
    const int hi = hex_digit(text[2 * i]), lo = hex_digit(text[2 * i + 1]);
    // Tested before the cast, since a -1 would otherwise turn into a valid-looking byte. "ff"
    // gives 15 * 16 + 15 = 255.
    if (hi < 0 || lo < 0) return std::nullopt;
    c[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return c;
}

double contrast_ratio(const Rgb& fg, const Rgb& bg) {
  const double a = luminance(fg), b = luminance(bg);
  // max and min make the order of the colours irrelevant. White and black give 1.05 / 0.05 = 21,
  // equal colours give 1, and the added 0.05 keeps the divisor above zero.
  return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

std::optional<tools::ArmReply> contrast_tools(const T2Call& call) {
  if (call.name == "contrast_check") {
    const auto fg = parse_hex_color(tools::arg_str(call.args, "fg"));
    const auto bg = parse_hex_color(tools::arg_str(call.args, "bg"));
    if (!fg || !bg) return tools::ArmReply::done(json{{"error", "нужны #rrggbb"}});
    const double r = contrast_ratio(*fg, *bg);
    return tools::ArmReply::done(json{{"aa", r >= 4.5}, {"aaa", r >= 7.0}, {"ratio", two_places(r)}});
  }
  if (call.name == "palette_a11y") return tools::ArmReply::done(palette(json_get(call.args, "pairs")));
  return std::nullopt;
}

}  // namespace qyx::tier2
