// The skill index, the plugin section, skill bodies and the todo list rendering.
#include "common/core/json_value.hpp"
#include "agent/prompt_sections.hpp"

#include <algorithm>
#include <cstdint>

#include "common/core/env.hpp"
#include "common/core/fs.hpp"
#include "common/core/strings.hpp"

namespace qyx::agent {

namespace {

constexpr std::size_t kSkillLineMaxBytes = 220;
constexpr std::size_t kSkillLineKeepChars = 219;

// A value that does not parse falls back to 5000. Zero is accepted, and then the first skill
// already ends the index with the cut-off marker.
std::size_t skill_index_budget() {
  auto raw = core::env_get("QYX_SKILL_INDEX_MAX");
  if (!raw) return 5000;
  auto v = core::parse_unsigned(*raw, SIZE_MAX);
  return v ? static_cast<std::size_t>(*v) : 5000;
}

// The short summary wins over the description when it is not empty. Name "pdf", summary "Reads
// files" and tags a and b give "- pdf — Reads files [a, b]" and a line feed.
std::string skill_line(const SkillEntry& s) {
  std::string tags;
  if (!s.tags.empty()) {
    tags = " [";
    for (std::size_t i = 0; i < s.tags.size(); ++i) {
      if (i) tags += ", ";
      tags += s.tags[i];
    }
    tags += "]";
  }
  return "- " + s.name + " — " + (s.short_.empty() ? s.description : s.short_) + tags + "\n";
}

using core::string_member;

const char* todo_mark(const std::string& status) {
  if (status == "completed") return "✓";
  if (status == "cancelled") return "✗";
  if (status == "in_progress") return "◐";
  return "○";
}

}  // namespace

std::string build_skill_index(std::string_view project_path, const SkillCatalog& catalog) {
  const std::size_t budget = skill_index_budget();
  std::string out;
  if (!catalog) return out;
  for (const SkillEntry& skill : catalog(project_path)) {
    std::string line = skill_line(skill);
    // The budget test sees the line before it is shortened.
    if (out.size() + line.size() > budget) {
      out += "- … (индекс обрезан)\n";
      // Stops at the first line that does not fit, so shorter skills later in the catalogue are
      // left out as well.
      break;
    }
    if (line.size() > kSkillLineMaxBytes) {
      line = std::string(core::utf8_prefix(line, kSkillLineKeepChars));
      line += '\n';
    }
    out += line;
  }
  return out;
}

std::string plugins_prompt_section(const std::vector<std::string>& ids, const PluginDiscovery& plugins) {
  std::string out;
  if (ids.empty() || !plugins) return out;
  for (const InstalledPlugin& p : plugins()) {
    const PluginManifest& m = p.manifest;
    if (std::find(ids.begin(), ids.end(), m.id) == ids.end()) continue;
    std::string_view prompt = core::trim_unicode(m.prompt);
    if (prompt.empty()) continue;
    // Tests the output and not the loop position, so skipped plugins leave no stray blank lines.
    if (!out.empty()) out += "\n\n";
    out += "## ПЛАГИН " + m.name + " (" + m.id + ")\n";
    out += prompt;
  }
  return out;
}

std::optional<std::string> load_skill_body(std::string_view name, std::string_view project_path,
                                           const SkillCatalog& catalog) {
  if (!catalog) return std::nullopt;
  auto skills = catalog(project_path);
  auto it = std::find_if(skills.begin(), skills.end(), [&](const SkillEntry& s) { return s.name == name; });
  if (it == skills.end()) return std::nullopt;
  auto text = core::read_file(it->path / "SKILL.md");
  if (!text || !core::is_valid_utf8(*text)) return std::nullopt;
  std::string body = parse_front_matter(*text).body;
  const std::size_t max = skill_body_max();
  std::string_view head = core::utf8_prefix(body, max);
  // The head is a prefix of the body, so equal byte sizes mean that nothing was cut.
  if (head.size() == body.size()) return body;
  std::string cut(head);
  cut += "\n… (скилл обрезан)";
  return cut;
}

void render_todo_list(const std::vector<nlohmann::json>& items, std::string_view parent, std::size_t depth,
                      std::string& out) {
  // Depth-first with an explicit stack; `rendered` is what makes duplicate ids and cycles end.
  struct Level {
    std::string parent;
    std::size_t depth;
    std::size_t next;  // the next item to look at for this parent
  };
  std::vector<bool> rendered(items.size(), false);
  std::vector<Level> stack{{std::string(parent), depth, 0}};
  while (!stack.empty()) {
    Level& level = stack.back();
    std::size_t i = level.next;
    while (i < items.size() && (rendered[i] || string_member(items[i], "parent_id") != level.parent)) ++i;
    if (i == items.size()) {
      stack.pop_back();
      continue;
    }
    // Saves where this parent's scan resumes once the child's whole subtree has been written.
    level.next = i + 1;
    rendered[i] = true;
    const nlohmann::json& item = items[i];
    std::string id = string_member(item, "id");
    std::string note = string_member(item, "note");
    out.append(2 * level.depth, ' ');
    out += todo_mark(todo_item_status(item));
    out += " [" + id + "] " + todo_item_content(item);
    if (!note.empty()) out += " — note: " + note;
    out += '\n';
    // Read before push_back, which may move the stack's storage and invalidate `level`.
    const std::size_t child_depth = level.depth + 1;
    // The child scan starts at 0 because a child may stand before its parent: with b (parent a)
    // listed before a, the root scan passes over b, writes a, and then finds b under it. An empty
    // id is not pushed, since it would match items whose parent_id reads as empty.
    if (!id.empty()) stack.push_back({std::move(id), child_depth, 0});
  }
}

}  // namespace qyx::agent
