// What the pack tools share: the call as a handler sees it, the path the call resolves to, the
// one table row each tool is, the command line a tool sends, and the small list and text
// helpers several families use.
#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tool_executor.hpp"
#include "tools/outward_services.hpp"

namespace qyx::packs {

// One call, borrowed for the time the handler runs.
struct PackCall {
  std::string_view name;
  const nlohmann::json& args;
  const agent::ToolExecContext& ctx;
  const tools::OutwardServices& services;
  std::string resolved;  // the resolved path
  std::stop_token stop;

  const std::string& project() const { return ctx.project_path; }
};

// The tool's value or failure text; nothing when the call was stopped.
using PackResult = std::optional<agent::ToolResult>;
using PackHandler = PackResult (*)(const PackCall& call);

struct PackTool {
  std::string_view name;
  PackHandler run;
};

// The families' rows.
std::span<const PackTool> file_pack_tools();
std::span<const PackTool> git_pack_tools();
std::span<const PackTool> check_pack_tools();
std::span<const PackTool> data_pack_tools();
std::span<const PackTool> env_pack_tools();
std::span<const PackTool> catalog_pack_tools();
std::span<const PackTool> index_pack_tools();
std::span<const PackTool> workflow_pack_tools();
std::span<const PackTool> knowledge_pack_tools();
std::span<const PackTool> search_pack_tools();
std::span<const PackTool> image_pack_tools();

// `path` empty: the project; absolute (a leading "/"): itself; else joined to the project.
std::string resolve_pack_path(std::string_view path, std::string_view project);

// The words of a command line, each quoted for the shell where it needs it, joined by spaces.
std::string shell_line(std::initializer_list<std::string_view> words);
std::string shell_line(const std::vector<std::string>& words);

// Lines end at "\n" or "\r\n"; a last terminator makes no empty line; "" has no lines.
std::vector<std::string_view> split_lines(std::string_view text);

// "+" as a blank, "%" and two hex digits as that byte, anything else as it is; ill-formed
// UTF-8 in the result becomes U+FFFD.
std::string url_decode_text(std::string_view text);

// The bash line that has the first headless browser found ($QYX_BROWSER, chromium,
// chromium-browser, google-chrome) write a 1280x800 screenshot of `url` to `picture`.
std::string browser_capture_line(std::string_view url, std::string_view picture);

// The text after the last "/".
std::string_view last_component(std::string_view path);

// The first line containing the trimmed `name` argument (any line when it is empty).
std::optional<std::size_t> find_contained_name(const std::vector<std::string>& lines, const nlohmann::json& args);
// Keeps the objects of `list` whose "file" has `name` as its last component.
void retain_by_file_name(std::vector<nlohmann::json>& list, std::string_view name);
// "function"."name" of each definition, null where there is none.
nlohmann::json collect_tool_names(const std::vector<nlohmann::json>& defs);
// The listed files counted by extension ("none" for names without one).
std::map<std::string, std::uint64_t> count_files_by_extension(std::string_view listing);
// The extension `count_files_by_extension` counts `path` under.
std::string extension_key(std::string_view path);

}  // namespace qyx::packs
