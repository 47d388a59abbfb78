// Checking one spec of a project's status list: acceptance criteria, tasks, and the code
// references its `aoci_refs` names, each known to the code index or present on disk.
#pragma once
#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

namespace qyx::workflow {

inline constexpr std::size_t kSpecValidateMaxErrors = 20;

// The first object of `items` whose `slug` or `id` equals `name`, or whose place under the
// project's specs/ folder ("planned/12-login.md") contains it. An empty name finds nothing:
// validating an arbitrary spec would report on one the caller never named.
std::optional<nlohmann::json> find_spec_by_slug(const nlohmann::json& items, std::string_view name);

// {"errors": the first 20 messages, "spec": the summary, "valid"}, or {"error": "spec не
// найден: <name>", "valid": false}. Never fails.
nlohmann::json spec_validate(std::string_view project, std::string_view name);

}  // namespace qyx::workflow
