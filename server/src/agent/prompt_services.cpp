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

// Gives unguarded access to the shared set, so a caller must hold services_mutex() for as long as
// it uses the reference.
PromptServices& services_slot() {
  static PromptServices s;
  return s;
}

// Trailing white space off (Unicode white space, as the trim of the whole value).
std::string_view trim_end(std::string_view s) {
  // The trimmed view lies inside `s`, so its offset plus its size is where the text ends. For "
  // a: b  " that is 2 + 4, which keeps "  a: b". The indentation must survive, as
  // parse_front_matter recognises continuation lines by it.
  std::string_view t = core::trim_unicode(s);
  return t.empty() ? t : s.substr(0, static_cast<std::size_t>(t.data() - s.data()) + t.size());
}

// All of one quote character taken off both ends.
std::string_view strip_quotes(std::string_view v, char q) {
  while (!v.empty() && v.front() == q) v.remove_prefix(1);
  while (!v.empty() && v.back() == q) v.remove_suffix(1);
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
  // The search starts at 3, so the line feed ending the opening marker can also begin the closing
  // one. An opening marker that is never closed counts as no front matter.
  const std::size_t close = text.starts_with("---") ? text.find("\n---", 3) : std::string_view::npos;
  if (close == std::string_view::npos) {
    out.body = std::string(text);
    return out;
  }
  // In "---\nname: x\n---\nBody" `close` is 11, so the block is "\nname: x" and the body starts as
  // "\nBody" before its line feed is dropped.
  std::string_view body = text.substr(close + 4);
  while (!body.empty() && body.front() == '\n') body.remove_prefix(1);
  out.body = std::string(body);

  const std::string_view block = text.substr(3, close - 3);
  // Points at a value inside the map. std::map does not move its elements on insertion, so the
  // pointer stays valid as more keys arrive.
  std::string* current = nullptr;
  for (std::size_t pos = 0; pos <= block.size();) {
    std::size_t nl = block.find('\n', pos);
    if (nl == std::string_view::npos) nl = block.size();
    std::string_view line = block.substr(pos, nl - pos);
    // On the last line `nl` is the block size, so this step goes past it and ends the loop.
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_end(line);
    if (line.empty()) continue;
    if (line.front() == ' ' || line.front() == '\t') {
      // A continuation of the last key's value (folded and block scalars, wrapped lines).
      if (!current) continue;
      // No space is added to an empty value, so ">" followed by the indented lines "one" and "two"
      // reads as "one two".
      if (!current->empty()) *current += ' ';
      *current += core::trim_unicode(line);
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string key(core::trim_unicode(line.substr(0, colon)));
    std::string_view value = core::trim_unicode(line.substr(colon + 1));
    if (value == ">" || value == "|" || value == ">-") value = {};
    value = strip_quotes(strip_quotes(value, '"'), '\'');
    current = &(out.fields[std::move(key)] = std::string(value));
  }
  return out;
}

std::size_t skill_body_max() {
  auto raw = core::env_get("QYX_SKILL_BODY_MAX");
  if (!raw) return 18000;
  auto v = core::parse_unsigned(*raw, UINT64_MAX);
  if (!v) return 18000;
  // Clamped while still 64 bits wide, before the cast: 500 gives 1000 and 200000 gives 80000.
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
      // An empty `content` string counts as found, so `text` is used only when `content` is absent
      // or not a string.
      if (it != item.end() && it->is_string()) return it->get<std::string>();
    }
  }
  return {};
}

}  // namespace qyx::agent
