// Parts of the system prompt: the compact skill index, the section of the chat's active plugins,
// the body of one skill and the text form of a chat's todo list.
#pragma once
#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/prompt_services.hpp"

namespace qyx::agent {

// One "- name — summary [tags]\n" line per visible skill, within the byte budget of
// QYX_SKILL_INDEX_MAX (default 5000): the first line that would pass it is replaced by
// "- … (индекс обрезан)\n" and ends the index; a line over 220 bytes keeps its first 219
// characters and a line feed.
std::string build_skill_index(std::string_view project_path, const SkillCatalog& catalog = load_skill_catalog);

// "## ПЛАГИН name (id)\nprompt" for every installed plugin whose id is listed and whose prompt is
// not blank, in discovery order, separated by a blank line; "" for an empty id list.
std::string plugins_prompt_section(const std::vector<std::string>& ids,
                                   const PluginDiscovery& plugins = discover_plugins);

// The body (front matter taken off) of the first visible skill named exactly `name`, cut to
// skill_body_max() characters with "\n… (скилл обрезан)"; nothing for an unknown skill or a
// SKILL.md that cannot be read as UTF-8 text.
std::optional<std::string> load_skill_body(std::string_view name, std::string_view project_path,
                                           const SkillCatalog& catalog = load_skill_catalog);

// Appends to `out` the items whose parent_id is `parent` as a tree in list order, children right
// under their parent, indented two spaces per level from `depth`: "✓ [id] content — note: x".
// Every item is rendered at most once and an item without an id has no children, so duplicate
// ids and cyclic parents end.
void render_todo_list(const std::vector<nlohmann::json>& items, std::string_view parent, std::size_t depth,
                      std::string& out);

}  // namespace qyx::agent
