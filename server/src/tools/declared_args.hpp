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

// Rewrites the tool's top-level members in place; the refusal "<tool>: аргумент '<name>'
// должен быть <type>" for the first member that has no value of its declared type. A null
// under a declared member drops the member.
std::optional<std::string> normalize_declared_args(std::string_view tool, nlohmann::json& args);

// `v` as a value of the schema type `type` ("integer", "number", "boolean", "array",
// "object", "string"); nothing when it cannot be read as one or the type is another word.
std::optional<nlohmann::json> as_declared_type(const nlohmann::json& v, std::string_view type);

}  // namespace qyx::tools
