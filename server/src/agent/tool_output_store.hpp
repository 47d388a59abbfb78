// Full tool outputs saved to files under the data folder's tool_outputs/<chat>/ (served back by
// GET /api/tool-outputs/{chat}/{file}), their record, and the head-and-tail text with a header
// pointing to the file that the conversation keeps instead.
#pragma once
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qyx::core {
struct RecordSpec;
template <class R>
struct RecordTraits;
}  // namespace qyx::core

namespace qyx::agent {

// One saved output; sent to the client as the `spill` of a tool result. Members in field order.
struct StoredToolOutput {
  std::string path;  // full path of the file, "/" separators
  std::string url;   // "/api/tool-outputs/<safe chat id>/<file name>"
  std::uint64_t bytes = 0;
  std::uint64_t chars = 0;
  std::uint64_t lines = 0;
  std::string format;     // "json" for a JSON object or array, else "text"
  std::string structure;  // shape summary
  std::string size;       // human form of bytes

  bool operator==(const StoredToolOutput&) const = default;
};

// The record as a free JSON value (keys in byte order, as every event payload).
nlohmann::json stored_tool_output_to_json(const StoredToolOutput& s);

// Saves the text under tool_outputs/<safe chat>/<UTC %Y%m%d-%H%M%S>-<safe tool>-<safe call>.<ext>
// of the data folder (ext "json" for a JSON object or array, else "log"). The file is created
// exclusively: when the name is taken, "-2", "-3" … goes before the extension, so a url once
// handed out always names the same content. Nothing for an empty text or on any file failure.
std::optional<StoredToolOutput> store_tool_output(std::string_view chat_id, std::string_view tool,
                                                  std::string_view call_id, std::string_view text);
// The same for a text that is `value` written compactly: its format and structure come from
// the value, so the text is not parsed again.
std::optional<StoredToolOutput> store_tool_output(std::string_view chat_id, std::string_view tool,
                                                  std::string_view call_id, std::string_view text,
                                                  const nlohmann::json& value);
// The same in a given data folder at a given time, with the parsed value when there is one.
// Does not prune.
std::optional<StoredToolOutput> store_tool_output_in(const std::filesystem::path& data_dir,
                                                     std::chrono::system_clock::time_point now,
                                                     std::string_view chat_id, std::string_view tool,
                                                     std::string_view call_id, std::string_view text,
                                                     const nlohmann::json* value = nullptr);

// The saved outputs are kept under a total size: QYX_TOOL_OUTPUTS_MAX_BYTES (unsigned decimal,
// optional "+", not 0), else 1 GiB.
inline constexpr std::uint64_t kDefaultToolOutputsBudget = 1024ull * 1024 * 1024;
inline constexpr std::chrono::minutes kToolOutputsCheckEvery{1};
std::uint64_t tool_outputs_budget();
// Deletes the oldest files of tool_outputs/ (modification time, then path) until the folder's
// files add up to at most `budget` bytes; the number deleted. Their URLs answer "not found".
std::uint64_t prune_tool_outputs(const std::filesystem::path& data_dir, std::uint64_t budget);
// prune_tool_outputs with tool_outputs_budget, at most once a minute per data folder; the
// saving calls run it after each saved output.
void maybe_prune_tool_outputs(const std::filesystem::path& data_dir);

// The conversation's text for a saved output of more than cap characters: a header naming the
// file, then the first 2·cap/3 and the last cap/5 characters around the omitted count.
std::string compact_tool_output(const StoredToolOutput& stored, std::string_view text, std::size_t cap);

// A chat id, tool name or call id as a file-name part: ASCII letters, digits, "-", "." and "_"
// stay, every other character becomes "_"; a "." in a run of dots, or standing alone, becomes
// "_" too, so no part can name a parent folder or hold ".."; "_" trimmed at both ends; at most 80
// characters; "out" when nothing is left.
std::string safe_file_part(std::string_view s);

// Shape of a JSON value: "…" at depth 3; "null"; booleans and numbers as their JSON text;
// "string[N]"; "array[N] of <first element>" ("?" when empty); "object(N){first 10 keys}".
std::string describe_json_shape(const nlohmann::json& v, int depth);

// The `structure` text of an output: describe_json_shape of a JSON text, else
// "text: N строк (the count's Russian form), первый непустой: <first non-blank line, at most 100 characters>".
std::string tool_output_structure(std::string_view text);

// "N B" below 1024, "X.Y KB" below 1048576, else "X.YZ MB".
std::string tool_output_size(std::uint64_t bytes);

// Lines of a text: a final line break starts no new line; an empty text has none.
std::uint64_t count_lines(std::string_view text);

}  // namespace qyx::agent

template <>
struct qyx::core::RecordTraits<qyx::agent::StoredToolOutput> {
  static const RecordSpec& spec();
};
