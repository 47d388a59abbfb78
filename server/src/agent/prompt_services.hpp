// What the prompt sections and the trimming use of other subsystems: the skill catalogue, the
// installed plugins and the digest of dropped history (each replaceable, with no-op defaults until
// the owning subsystem installs its own), plus the SKILL.md front matter, the skill body limit and
// the two todo item readers.
#pragma once
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qyx::agent {

// Where a skill was found; the number is its precedence (a higher scope hides a lower one's
// skill of the same name).
enum class SkillScope : std::uint8_t { System = 0, User = 1, Project = 2 };

// One skill visible for a project: its SKILL.md's metadata, never its body.
struct SkillEntry {
  std::string name;
  std::string short_;  // the one-line summary (`short` in the catalogue); may be empty
  std::string description;
  std::filesystem::path path;  // the skill's folder, holding SKILL.md
  std::vector<std::string> tags;
  SkillScope scope = SkillScope::System;
  std::optional<std::string> project;  // the project path, for project skills only
  std::string hash;                    // FNV-1a 64 of the whole SKILL.md, 16 hex digits
  std::uint64_t body_chars = 0;
  std::string when_to_use;
  std::vector<std::string> triggers;
  std::int64_t priority = 0;
  bool auto_ = true;  // `auto`: may be activated without being chosen
  std::vector<std::string> related;
  std::string category;
};

// The parts of an installed plugin's manifest that prompts read.
struct PluginManifest {
  std::string id;
  std::string name;
  std::string prompt;
};

struct InstalledPlugin {
  PluginManifest manifest;
};

// The skills visible for the project (system, user, project), in catalogue order.
using SkillCatalog = std::function<std::vector<SkillEntry>(std::string_view project_path)>;
// The installed plugins, in discovery order.
using PluginDiscovery = std::function<std::vector<InstalledPlugin>()>;
// A digest of the contents of dropped messages, in order; blank means no digest.
using DroppedHistoryDigest = std::function<std::string(const std::vector<std::string>& dropped)>;

// The services in use. An empty member behaves as "nothing": no skills, no plugins, no digest.
struct PromptServices {
  SkillCatalog load_skill_catalog;
  PluginDiscovery discover_plugins;
  DroppedHistoryDigest build_dropped_history_digest;
};

// A copy of the installed services; thread-safe.
PromptServices prompt_services();
// Replaces the installed services (at start-up, or in a test). Thread-safe.
void install_prompt_services(PromptServices services);

// The calls through the installed services, with the empty defaults above.
std::vector<SkillEntry> load_skill_catalog(std::string_view project_path);
std::vector<InstalledPlugin> discover_plugins();
std::string build_dropped_history_digest(const std::vector<std::string>& dropped);

struct FrontMatter {
  std::map<std::string, std::string> fields;  // a later key replaces an earlier one
  std::string body;                           // everything after the closing "---"
};

// Splits a SKILL.md text. Front matter is there when the text begins with "---" (nothing before
// it) and a line feed followed by "---" comes later; the body is what follows those closing
// dashes, line feeds at its start removed. Between the markers: "key: value" lines (both
// trimmed, a lone block indicator ">", "|" or ">-" read as empty, double and then single quotes
// taken off both ends), indented lines continuing the last key's value joined by one space,
// lines without ":" and blank lines skipped. A later key replaces an earlier one. Without front
// matter the whole text is the body.
FrontMatter parse_front_matter(std::string_view text);

// QYX_SKILL_BODY_MAX (unsigned decimal, optional "+", not trimmed) clamped to 1000..80000;
// 18000 when unset or invalid.
std::size_t skill_body_max();

// The item's `status` when it is "in_progress", "completed", "cancelled" or "pending", else
// "pending".
std::string todo_item_status(const nlohmann::json& item);
// The item's `content` when a text, else its `text` when a text, else "".
std::string todo_item_content(const nlohmann::json& item);

}  // namespace qyx::agent
