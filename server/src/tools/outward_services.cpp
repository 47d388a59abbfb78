#include "tools/outward_services.hpp"

namespace qyx::tools {

llm::EmbeddingSettings load_embedding(const OutwardServices& s) {
  // The turn planner's settings loader replaces this default once it is plugged in.
  return s.project.load_embedding_settings ? s.project.load_embedding_settings() : llm::embedding_settings();
}

std::string resolve_project(const OutwardServices& s, std::string_view project) {
  return s.project.resolve_project_path ? s.project.resolve_project_path(project)
                                        : agent::default_resolve_project_path(project);
}

}  // namespace qyx::tools
