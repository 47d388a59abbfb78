// What the three tier-2 dispatchers share: the call they are handed, which of them owns a tool
// name, the base folder a tool works in, the small JSON readers, and the client operations
// and character maps several workflow tools use.
#pragma once
#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tool_executor.hpp"
#include "tools/outward_services.hpp"
#include "tools/tool_arm.hpp"

namespace qyx::tier2 {

// One tier-2 call, borrowed from the executor for as long as the call runs. `stop` ends every
// wait for the desktop client.
struct T2Call {
  std::string_view name;
  const nlohmann::json& args;
  const agent::ToolExecContext& ctx;
  const tools::OutwardServices& services;
  std::stop_token stop;
};

enum class T2Owner { none, t2a, t2git, t2b };

// Which dispatcher a name belongs to: exact, case-sensitive equality of the whole name with one
// of the 80 tier-2 names; anything else (other case, blanks around it) belongs to none. Looks at
// the length first and allocates nothing.
T2Owner t2_owner(std::string_view name) noexcept;

// Where a tool of t2a or t2b works: the trimmed `path` text, else the trimmed `root` text, else
// the chat's project folder as it is (untrimmed, may be empty). Nothing is checked.
std::string base_folder(const nlohmann::json& args, std::string_view project);

// The member `key` of an object; null (none) for a missing key and for any other value.
const nlohmann::json* json_get(const nlohmann::json& value, std::string_view key);
// The keys of an object in ascending byte order; none when `object` is null or no object.
std::optional<std::vector<std::string>> object_keys(const nlohmann::json* object);
// The length of `text` once every trailing `a` or `b` is removed.
std::size_t trim_end_chars(std::string_view text, char a, char b) noexcept;

// Character maps behind branch and file slugs, one character out for each one in. ascii: ASCII
// letters, digits, "_" and "-" stay, anything else becomes "-". unicode: letters and numbers of
// any script stay, anything else (the underscore too) becomes "-". Ill-formed bytes count as
// one character each.
std::string slug_chars_ascii(std::string_view text);
std::string slug_chars_unicode(std::string_view text);

// `git worktree remove --force '<worktree>'` run by the client in `folder` (60 s for the command,
// the hub's 900 s for the job). Whatever the client answers is dropped: a path that is no
// worktree, a missing client or a refused folder leave things as they are.
void remove_git_worktree(const agent::ToolExecContext& ctx, std::string_view folder, std::string_view worktree_path,
                         std::stop_token stop = {});

// The sandbox's refusal of a tool that works on the server's own view of a folder: the
// model's `path` or `root` outside the project while QYX_SANDBOX is "1"; nothing otherwise.
std::optional<nlohmann::json> server_path_refusal(const T2Call& call);

// A client's or the hub's answer that reports a failure: an object with the key `error`.
bool has_error(const nlohmann::json& answer);

// The client writes `content` over the file `path` (a local_fs "write" job); its answer, or
// nothing when the wait was ended.
std::optional<nlohmann::json> client_write(const T2Call& call, std::string_view path, std::string_view content);

// The reply of a tool that went through the client: stopped when the wait was ended.
tools::ArmReply value_reply(std::optional<nlohmann::json> value);

}  // namespace qyx::tier2
