// What the executor's outward tools draw on besides the call's own context: the project's code
// index, embedding settings and path resolution, the tool list and the skill catalogue. Empty
// members fall back to the process's configured services.
#pragma once
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/project_services.hpp"
#include "agent/prompt_services.hpp"
#include "agent/tool_list.hpp"

namespace qyx::tools {

struct OutwardServices {
  agent::ProjectServices project;
  // Null catalogue: the complete tool registry.
  agent::ToolListSources tool_list{};
  // Empty: the installed skill catalogue.
  agent::SkillCatalog skills;
  // Empty: plugins::assemble_model_tools and the MCP tools the process cache holds.
  std::function<nlohmann::json()> model_tools;
};

// The services with their defaults filled in.
llm::EmbeddingSettings load_embedding(const OutwardServices& s);
std::string resolve_project(const OutwardServices& s, std::string_view project);

}  // namespace qyx::tools
