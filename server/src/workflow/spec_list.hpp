// The compact list of a project's specs that the tool packs show the model: one short row per
// spec, at most 20, with the counts that tell whether the list was cut.
#pragma once
#include <nlohmann/json.hpp>

#include <string_view>

namespace qyx::workflow {

inline constexpr std::size_t kSpecListRows = 20;

// {"constitution", "items", "ok": true, "project", "shown", "total"}; a project whose specs
// cannot be listed gives the empty list with `constitution` null. Never fails.
nlohmann::json spec_list_json(std::string_view project);

}  // namespace qyx::workflow
