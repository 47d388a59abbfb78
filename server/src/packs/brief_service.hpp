// The prompt brief as the send preparation and POST /api/brief ask for it: the listed skills and
// their use counts handed to the brief's matcher over the full tool catalogue.
#pragma once
#include <nlohmann/json.hpp>

#include <string_view>
#include <vector>

#include "agent/prompt_services.hpp"

namespace qyx::packs {

// Reads the skill statistics once.
nlohmann::json prompt_brief(std::string_view message, std::string_view project,
                            const std::vector<agent::SkillEntry>& skills, const nlohmann::json& mcp_catalog);

}  // namespace qyx::packs
