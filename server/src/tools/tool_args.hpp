// The arguments of one tool call as every tool reads them: parsed from the model's text,
// normalised (booleans, numbers, JSON values and unquoted paths from the texts models send),
// and, for a job that goes to the desktop client, adjusted to the chat's project folder.
#pragma once
#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qyx::tools {

// Trimmed text; empty gives an empty object, bad JSON "bad arguments json: " and the parser's
// message. The value comes back normalised.
std::expected<nlohmann::json, std::string> parse_tool_args(std::string_view text);
// The same, as the model wrote it: nothing normalised.
std::expected<nlohmann::json, std::string> parse_raw_tool_args(std::string_view text);

// Rewrites `value` in place. `key` is the member name the value sits under (none at the top
// level and for array elements). Texts under the keys that hold the model's own prose or code
// (`content`, `cmd`, `query` ...) are never turned into booleans or JSON values.
void normalize_tool_args(nlohmann::json& value, std::optional<std::string_view> key = std::nullopt);

// The members that hold a path (`cwd`, `dir`, `path`, `root`, `file`, `project`, `directory`):
// their texts are unquoted by the normalisation.
bool is_path_key(std::string_view key);

// `project` trimmed, trailing "/" and "\" removed; empty leaves `args` as they are. A
// `local_exec` job gets the project as its blank `cwd` and a capped `timeout_ms`; a relative
// `path` of the file and code jobs is put under the project.
nlohmann::json prepare_client_job_args(std::string_view job, nlohmann::json args, std::string_view project);

// The project folder as the preparation uses it: trimmed, no trailing separators.
std::string project_root(std::string_view project);

// The cap of `local_exec` time limits: QYX_LOCAL_EXEC_MAX_TIMEOUT in ms within 5000..600000,
// else 120000.
std::uint64_t local_exec_timeout_cap();

// Set and exactly "1".
bool env_flag_is_one(const char* name);

// Readers of one member of an argument object: a text (nothing for any other value), and a
// non-negative integer (nothing for anything else).
std::optional<std::string> arg_text(const nlohmann::json& args, const char* key);
std::optional<std::uint64_t> arg_u64(const nlohmann::json& args, const char* key);

// The member's text trimmed of white space at both ends; "" for a missing member, any other
// value (numbers are not converted) and a non-object.
std::string arg_str(const nlohmann::json& args, const char* key);
// A count or limit: the member when it is a non-negative integer, else `fallback`.
std::uint64_t arg_count(const nlohmann::json& args, const char* key, std::uint64_t fallback);

}  // namespace qyx::tools
