// Arguments of the pack and extended tools read by the types their definitions declare: a
// number, flag or JSON value the model sent as text becomes that value, a value of the wrong
// type is refused before anything runs. Members no definition declares, and every other tool,
// keep the key lists of `normalize_tool_args`.
#pragma once
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace qyx::tools {

// Rewrites the tool's top-level members in place (a declared text under a path key loses the
// quotes the model wrapped it in, as every other tool's path does); the refusal "<tool>: аргумент '<name>'
// должен быть <type>" for the first member that has no value of its declared type. A null
// under a declared member drops the member.
std::optional<std::string> normalize_declared_args(std::string_view tool, nlohmann::json& args);

// The refusal of a call that lacks an argument its definition requires, before anything runs:
// "<tool>: нет обязательного аргумента '<name>'; ничего не выполнено", or "... аргумент '<name>'
// пуст ..." for a blank text where blank means nothing (commands, paths, names, patterns). A text
// whose emptiness is itself the request (`content` of an empty file, `new` that deletes `old`,
// the text to encode, the pointer to the whole document) may be "". Tools outside the catalogue
// pass.
// A required member the tool refuses itself keeps the tool's own refusal; one the tool has a
// value for when none is given (`local_exec`'s kind "cmd") is not refused.
std::optional<std::string> missing_required_arg(std::string_view tool, const nlohmann::json& args);
// Whether the tool takes a value of its own for the required member `key` when none is given.
bool required_arg_defaulted(std::string_view tool, std::string_view key);

// `v` as a value of the schema type `type` ("integer", "number", "boolean", "array",
// "object", "string"); nothing when it cannot be read as one or the type is another word.
std::optional<nlohmann::json> as_declared_type(const nlohmann::json& v, std::string_view type);

}  // namespace qyx::tools
