// The skills routes: the query they share and GET /api/skills/tree.
#pragma once
#include <expected>
#include <optional>
#include <string>

#include "api/app_state.hpp"
#include "common/net/http_server.hpp"
#include "common/net/json_body.hpp"

namespace qyx::api {

struct SkillsQuery {
  std::optional<std::string> project;
  std::optional<std::string> scope;
  std::optional<std::string> name;
};

// `project`, `scope` and `name` from the query string; a repeated one is refused with 400.
std::expected<SkillsQuery, net::ErrorReply> extract_skills_query(const net::Request& req);

// GET /api/skills/tree: the skill tree for `project` (blank or absent: none).
net::Response handle_get_skills_tree(const AppState&, net::Request& req);

}  // namespace qyx::api
