#include "api/skill_routes.hpp"

#include "common/core/strings.hpp"
#include "common/net/query_fields.hpp"
#include "packs/skill_files.hpp"

namespace qyx::api {

std::expected<SkillsQuery, net::ErrorReply> extract_skills_query(const net::Request& req) {
  auto q = net::query_fields(req, {{"project"}, {"scope"}, {"name"}});
  if (!q) return std::unexpected(std::move(q.error()));
  SkillsQuery out;
  auto take = [&](const char* key, std::optional<std::string>& into) {
    if (auto it = q->find(key); it != q->end()) into = it->second;
  };
  take("project", out.project);
  take("scope", out.scope);
  take("name", out.name);
  return out;
}

net::Response handle_get_skills_tree(const AppState&, net::Request& req) {
  auto q = extract_skills_query(req);
  if (!q) return q.error();
  // A blank project means none; any other value is used as given.
  const std::string project = q->project && !core::trim_unicode(*q->project).empty() ? *q->project : std::string{};
  return net::Response::json(200, packs::skills_tree_json(project));
}

}  // namespace qyx::api
