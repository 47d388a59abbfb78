// The skills routes: the query they share, the listing, reading, editing, feedback, suggestion
// and folder import of skills, and GET /api/skills/tree.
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

// GET /api/skills: {skills, index, body_cap, roots} for `project` (blank or absent: none).
net::Response handle_list_skills(const AppState&, net::Request& req);
// GET /api/skills/get?scope=..&name=..[&project=..]: the whole SKILL.md of one skill.
net::Response handle_get_skill(const AppState&, net::Request& req);
// POST /api/skills/save {scope, name, content?, project?}: writes a user or project skill.
net::Response handle_save_skill(const AppState&, net::Request& req);
// POST /api/skills/copy {name, from, to, project?}: copies a skill's SKILL.md to another scope.
net::Response handle_copy_skill(const AppState&, net::Request& req);
// POST /api/skills/delete {scope, name, project?}: removes a user or project skill folder.
net::Response handle_delete_skill(const AppState&, net::Request& req);
// POST /api/skills/feedback {name, helpful?}: counts a vote in the skill statistics.
net::Response handle_skill_feedback(const AppState&, net::Request& req);
// GET /api/skills/suggest?q=..&limit=..&project=..: the skills that fit a text, best first.
net::Response handle_suggest_skills(const AppState&, net::Request& req);
// POST /api/import/skills {dir?}: copies every skill folder of a source folder into the user scope.
net::Response handle_import_skills(const AppState&, net::Request& req);

}  // namespace qyx::api
