// The installed prompt services, the SKILL.md front matter, the skill body limit and the todo
// item readers.
#include "agent/prompt_services.hpp"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <utility>

#include "common/core/env.hpp"
#include "common/core/strings.hpp"

namespace qyx::agent {

namespace {

std::mutex& services_mutex() {
  static std::mutex m;
  return m;
}

PromptServices& services_slot() {
  static PromptServices s;
  return s;
}

// The line starting at pos without its line end; pos moves past the line end.
std::string_view next_line(std::string_view text, std::size_t& pos) {
  std::size_t nl = text.find('\n', pos);
  std::size_t end = nl == std::string_view::npos ? text.size() : nl;
  std::string_view line = text.substr(pos, end - pos);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  pos = nl == std::string_view::npos ? text.size() : nl + 1;
  return line;
}

std::string_view unquote(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    return v.substr(1, v.size() - 2);
  return v;
}

}  // namespace

PromptServices prompt_services() {
  std::lock_guard lock(services_mutex());
  return services_slot();
}

void install_prompt_services(PromptServices services) {
  std::lock_guard lock(services_mutex());
  services_slot() = std::move(services);
}

std::vector<SkillEntry> load_skill_catalog(std::string_view project_path) {
  auto fn = prompt_services().load_skill_catalog;
  return fn ? fn(project_path) : std::vector<SkillEntry>{};
}

std::vector<InstalledPlugin> discover_plugins() {
  auto fn = prompt_services().discover_plugins;
  return fn ? fn() : std::vector<InstalledPlugin>{};
}

std::string build_dropped_history_digest(const std::vector<std::string>& dropped) {
  auto fn = prompt_services().build_dropped_history_digest;
  return fn ? fn(dropped) : std::string{};
}

FrontMatter parse_front_matter(std::string_view text) {
  FrontMatter out;
  std::size_t pos = 0;
  if (core::trim(next_line(text, pos)) != "---") {
    out.body = std::string(text);
    return out;
  }
  std::map<std::string, std::string> fields;
  while (pos < text.size()) {
    std::string_view line = next_line(text, pos);
    if (core::trim(line) == "---") {
      out.fields = std::move(fields);
      out.body = std::string(text.substr(pos));
      return out;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = core::trim(line.substr(0, colon));
    if (key.empty()) continue;
    fields[std::string(key)] = std::string(unquote(core::trim(line.substr(colon + 1))));
  }
  out.body = std::string(text);  // no closing line: not front matter after all
  return out;
}

std::size_t skill_body_max() {
  auto raw = core::env_get("QYX_SKILL_BODY_MAX");
  if (!raw) return 18000;
  auto v = core::parse_unsigned(*raw, UINT64_MAX);
  if (!v) return 18000;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(*v, 1000, 80000));
}

std::string todo_item_status(const nlohmann::json& item) {
  if (item.is_object()) {
    auto it = item.find("status");
    if (it != item.end() && it->is_string()) {
      const auto& s = it->get_ref<const std::string&>();
      if (s == "in_progress" || s == "completed" || s == "cancelled" || s == "pending") return s;
    }
  }
  return "pending";
}

std::string todo_item_content(const nlohmann::json& item) {
  if (item.is_object()) {
    for (const char* key : {"content", "text"}) {
      auto it = item.find(key);
      if (it != item.end() && it->is_string()) return it->get<std::string>();
    }
  }
  return {};
}

}  // namespace qyx::agent
