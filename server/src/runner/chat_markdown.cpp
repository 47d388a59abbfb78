#include "runner/chat_markdown.hpp"

#include <string_view>

#include "common/core/plural.hpp"
#include "common/core/strings.hpp"

namespace qyx::runner {

std::string render_chat_markdown(const store::Chat& chat) {
  std::string out;
  std::size_t guess = 256 + chat.title.size();
  for (const auto& m : chat.messages) guess += m.content.size() + m.role.size() + m.ts.size() + 64;
  out.reserve(guess);
  out += "# ";
  out += chat.title;
  out += "\n\n_";
  out += core::ru_count(chat.messages.size(), "сообщение", "сообщения", "сообщений");
  out += " · создан ";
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
    out += core::trim_unicode(m.content);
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
