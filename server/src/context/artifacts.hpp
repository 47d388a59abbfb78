// The facts that must survive when history leaves the context: artifact entries ("error: ",
// "cmd: ", "decision: ", "file: ") found in tool output and messages, the digest of dropped
// history built from them, and the ledger note the system prompt carries.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace qyx::context {

// A line that reports a failure (lower-cased: "error[", "traceback", "exception", " panicked",
// "failed", "exit code", "ошибка", "не удалось", "com_err").
bool is_error_line(std::string_view line);

// The artifact entries of a text (JSON escapes undone first), in text order, without two equal
// when ASCII case is ignored; the scan stops at 80 entries.
std::vector<std::string> unescape_tool_text(std::string_view text);

// The Markdown digest of dropped texts, at most 3200 characters.
// The first line of every digest, which tells a digest from a summary the model wrote.
inline constexpr std::string_view kDigestHead = "## Сжатие контекста (детали сохранены по артефактам)\n";
std::string build_dropped_history_digest(const std::vector<std::string>& dropped);

// The ledger's note for prompts: the newest 40 entries first, cut to 3500 characters; empty
// for an empty ledger.
std::string render_artifact_ledger(const std::vector<std::string>& ledger);

}  // namespace qyx::context
