// The readable transcript of a chat as Markdown: what the export endpoint answers by default and
// what the export archive carries as chat.md.
#pragma once
#include <string>

#include "store/chat_record.hpp"

namespace qyx::runner {

// "# <title>", a line with the message count and both times, then one section per message;
// reasoning messages are left out and compaction summaries are quoted. Each tool call is a
// compact line (name, main argument, ✓/✗ and exit code) before the first message stored after
// it. Times are written as the page writes them ("28.12.2026 07:45:24", local time). Every line
// ends in "\n".
std::string render_chat_markdown(const store::Chat& chat);

}  // namespace qyx::runner
