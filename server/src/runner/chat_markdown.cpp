#include "runner/chat_markdown.hpp"

#include <string_view>

namespace qyx::runner {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point of the well-formed UTF-8 character in s[i, i+n), or U+FFFD.
char32_t decode(std::string_view s, std::size_t i, std::size_t n) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  if (n == 1) return b(0) < 0x80 ? b(0) : 0xFFFD;
  char32_t c = b(0) & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0xFFFD;
    c = (c << 6) | (b(k) & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  return c < kMin[n] ? 0xFFFD : c;  // an overlong form is not the character it spells
}

std::size_t lead_len(unsigned char c) { return c < 0xC0 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4; }

// Trims Unicode white space (not only ASCII) at both ends: a pasted reply often ends in a
// no-break or ideographic space.
std::string_view trim_white_space(std::string_view s) {
  std::size_t a = 0;
  while (a < s.size()) {
    std::size_t n = lead_len(static_cast<unsigned char>(s[a]));
    if (a + n > s.size() || !is_white_space(decode(s, a, n))) break;
    a += n;
  }
  std::size_t z = s.size();
  while (z > a) {
    std::size_t start = z - 1;
    while (start > a && z - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t n = z - start;
    if (lead_len(static_cast<unsigned char>(s[start])) != n || !is_white_space(decode(s, start, n))) break;
    z = start;
  }
  return s.substr(a, z - a);
}

}  // namespace

std::string render_chat_markdown(const store::Chat& chat) {
  std::string out;
  std::size_t guess = 256 + chat.title.size();
  for (const auto& m : chat.messages) guess += m.content.size() + m.role.size() + m.ts.size() + 64;
  out.reserve(guess);
  out += "# ";
  out += chat.title;
  out += "\n\n_";
  out += std::to_string(chat.messages.size());
  out += " сообщений · создан ";
  out += chat.created_at;
  out += " · обновлён ";
  out += chat.updated_at;
  out += "_\n\n";
  for (const auto& m : chat.messages) {
    if (m.role == "reasoning") continue;
    if (m.role == "compact") {
      out += "> **Конспект истории**\n>\n";
      std::string_view rest = m.content;
      while (!rest.empty()) {
        std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        out += "> ";
        out += line;
        out += '\n';
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      }
      out += '\n';
      continue;
    }
    out += "## ";
    out += m.role;
    out += " · ";
    out += m.ts;
    out += "\n\n";
    out += trim_white_space(m.content);
    out += "\n\n";
    if (!m.images.empty()) {
      out += "_[изображений: ";
      out += std::to_string(m.images.size());
      out += "]_\n\n";
    }
  }
  return out;
}

}  // namespace qyx::runner
