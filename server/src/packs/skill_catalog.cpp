/*
 * Builds the list of skills a project sees and renders it as JSON. load_skill_catalog scans the
 * folders from the lowest scope to the highest into one map keyed by skill name, so a later folder
 * can replace an earlier entry. Each folder goes through read_skill_entry, which answers from a
 * process-wide, mutex-guarded cache while the file's stamp holds and parses SKILL.md otherwise.
 * Folders that cannot be read are skipped, not reported. The JSON form adds use counts looked up
 * by name.
 */
#include "packs/skill_catalog.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include "common/core/file_stamp.hpp"
#include "common/core/fs.hpp"
#include "common/core/hash.hpp"
#include "common/core/strings.hpp"
#include "common/core/unicode.hpp"
#include "common/platform/project_files.hpp"
#include "packs/skill_dirs.hpp"
#include "packs/skill_format.hpp"
#include "packs/skill_stats.hpp"

namespace qyx::packs {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The pointer leads into fm.fields, so it is good only while fm lives; null means the key is
// absent.
const std::string* field(const agent::FrontMatter& fm, const char* key) {
  auto it = fm.fields.find(key);
  return it == fm.fields.end() ? nullptr : &it->second;
}

std::string text_of(const agent::FrontMatter& fm, const char* key) {
  const std::string* v = field(fm, key);
  return v ? *v : std::string{};
}

// A decimal with an optional sign; 0 for anything else (7.5, "high", out of range).
std::int64_t parse_priority(std::string_view v) {
  bool neg = false;
  if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
    neg = v.front() == '-';
    v.remove_prefix(1);
  }
  // Nineteen digits reach at most 9999999999999999999, which fits in 64 unsigned bits, so the loop
  // cannot overflow. Longer input gives 0, even when the extra digits are leading zeros.
  if (v.empty() || v.size() > 19) return 0;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // A negative value may be one larger, so -9223372036854775808 is accepted. The 0 - n below wraps
  // in unsigned arithmetic, where negating the signed value would overflow.
  if (n > static_cast<std::uint64_t>(INT64_MAX) + (neg ? 1 : 0)) return 0;
  return neg ? static_cast<std::int64_t>(0 - n) : static_cast<std::int64_t>(n);
}

// The first match decides, so the order matters: "revit-docx" is cad, not office, and a project
// skill is "project" whatever its name.
std::string derived_category(std::string_view lower_name, SkillScope scope) {
  if (lower_name.starts_with("tilbrek") || scope == SkillScope::Project) return "project";
  for (std::string_view w : {"lira", "tekla", "autocad", "revit", "cad"})
    if (core::contains(lower_name, w)) return "cad";
  if (core::contains(lower_name, "docx")) return "office";
  if (core::contains(lower_name, "web")) return "web";
  return "general";
}

json list_or_empty(const std::vector<std::string>& v) { return v.empty() ? json::array() : json(v); }

}  // namespace

std::string_view skill_scope_word(SkillScope scope) {
  switch (scope) {
    case SkillScope::System: return "system";
    case SkillScope::User: return "user";
    case SkillScope::Project: return "project";
  }
  return "system";
}

namespace {

// Entries as read from their SKILL.md, by folder: every turn's brief and tool list read the
// catalogue, and a file whose stamp has not changed parses to the same entry.
class EntryCache {
 public:
  // Returns a copy made under the lock, so a later put or clear cannot touch what the caller
  // holds.
  std::optional<SkillEntry> find(const fs::path& folder, const core::FileStamp& stamp, SkillScope scope,
                                 const std::optional<std::string>& project) {
    std::lock_guard lk(mu_);
    auto it = entries_.find(folder.native());
    // Scope and project are not part of the key but are stored in the entry, so they must match as
    // well; otherwise a folder read for one project could come back labelled with another.
    if (it == entries_.end() || it->second.stamp != stamp || it->second.entry.scope != scope ||
        it->second.entry.project != (scope == SkillScope::Project ? project : std::nullopt))
      return std::nullopt;
    return it->second.entry;
  }
  void put(const fs::path& folder, const core::FileStamp& stamp, const SkillEntry& entry) {
    std::lock_guard lk(mu_);
    // Folders come and go; past this many the cache starts over rather than grow.
    if (entries_.size() >= kMostEntries) entries_.clear();
    entries_[folder.native()] = Kept{stamp, entry};
  }

 private:
  static constexpr std::size_t kMostEntries = 1024;
  struct Kept {
    core::FileStamp stamp;
    SkillEntry entry;
  };
  std::mutex mu_;
  std::map<std::string, Kept> entries_;
};

// A function-local static is built once, on first use, even when several threads arrive together.
EntryCache& entry_cache() {
  static EntryCache cache;
  return cache;
}

std::optional<SkillEntry> parse_skill_entry(const fs::path& folder, SkillScope scope,
                                            const std::optional<std::string>& project) {
  auto text = core::read_file(folder / "SKILL.md");
  if (!text || !core::is_valid_utf8(*text)) return std::nullopt;
  const agent::FrontMatter fm = agent::parse_front_matter(*text);

  SkillEntry e;
  e.name = text_of(fm, "name");
  if (e.name.empty()) {
    // nlohmann::json by default throws when dumping invalid UTF-8, so a folder name that is not
    // valid gives way to a fixed word.
    const std::string folder_name = folder.filename().native();
    e.name = core::is_valid_utf8(folder_name) ? folder_name : std::string("skill");
  }
  e.description = text_of(fm, "description");
  e.short_ = text_of(fm, "short");
  if (e.short_.empty()) e.short_ = std::string(core::utf8_prefix(e.description, 140));
  e.scope = scope;
  e.project = scope == SkillScope::Project ? project : std::nullopt;
  e.path = folder;
  // The hash covers the whole file, front matter included, while body_chars counts the body alone.
  e.hash = core::fnv1a64_hex(*text);
  e.body_chars = core::utf8_length(fm.body);
  e.tags = parse_skill_list(text_of(fm, "tags"));
  e.when_to_use = text_of(fm, "when_to_use");
  e.triggers = parse_skill_list(text_of(fm, "triggers"));
  e.priority = parse_priority(text_of(fm, "priority"));
  const std::string auto_word = core::unicode_lower(text_of(fm, "auto"));
  // A missing key gives an empty word, so auto is on unless one of these three words turns it off.
  e.auto_ = !(auto_word == "0" || auto_word == "off" || auto_word == "false");
  e.related = parse_skill_list(text_of(fm, "related"));
  e.category = core::unicode_lower(text_of(fm, "category"));
  if (e.category.empty()) e.category = derived_category(core::unicode_lower(e.name), scope);
  return e;
}

}  // namespace

std::optional<SkillEntry> read_skill_entry(const fs::path& folder, SkillScope scope,
                                           const std::optional<std::string>& project) {
  // Taken before the read, so the comparison after it can notice a change. Without a stamp the
  // file is still parsed, but the entry is not cached.
  const auto stamp = core::file_stamp(folder / "SKILL.md");
  if (stamp)
    if (auto kept = entry_cache().find(folder, *stamp, scope, project)) return kept;
  auto entry = parse_skill_entry(folder, scope, project);
  // Kept only when the file still has the stamp it had before the read: one replaced meanwhile
  // is read again next time.
  if (entry && stamp && core::file_stamp(folder / "SKILL.md") == stamp) entry_cache().put(folder, *stamp, *entry);
  return entry;
}

void scan_skill_dir(std::map<std::string, SkillEntry>& catalog, const fs::path& dir, SkillScope scope,
                    const std::optional<std::string>& project, const fs::path& confine) {
  std::error_code ec;
  // A missing or unreadable folder sets ec, and the loop then makes no pass.
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // Kept apart from ec, so a failed check on one item skips that item without ending the scan.
    std::error_code e;
    if (!it->is_directory(e)) continue;  // follows links
    // A project's own skills never come from past the project through a link.
    if (!confine.empty() && !platform::project_file_path(confine, it->path() / "SKILL.md")) continue;
    auto entry = read_skill_entry(it->path(), scope, project);
    if (!entry) continue;
    // A new name gets a blank entry first; its scope means nothing yet, which is why fresh is
    // tested before the scopes are compared.
    auto [at, fresh] = catalog.try_emplace(entry->name);
    // The >= lets the later folder win within one scope: a name in both .qyx/skills and
    // .agents/skills comes from .agents/skills, which is scanned second.
    if (fresh || static_cast<int>(entry->scope) >= static_cast<int>(at->second.scope)) at->second = std::move(*entry);
  }
}

std::vector<SkillEntry> load_skill_catalog(std::string_view project) {
  (void)ensure_skill_dirs();
  const fs::path root = skills_root();
  std::map<std::string, SkillEntry> catalog;
  scan_skill_dir(catalog, root / "system", SkillScope::System, std::nullopt);
  scan_skill_dir(catalog, root / "user", SkillScope::User, std::nullopt);
  if (!project.empty()) {
    const std::optional<std::string> p{std::string(project)};
    const fs::path folder(*p);
    std::error_code ec;
    if (fs::is_directory(folder, ec)) {
      scan_skill_dir(catalog, folder / ".qyx" / "skills", SkillScope::Project, p, folder);
      scan_skill_dir(catalog, folder / ".agents" / "skills", SkillScope::Project, p, folder);
    }
    // Outside the folder check, because this place hangs off the skills root and is found by the
    // hash of the path text, even when the project folder is gone. It does not lie in the project,
    // so no confine is given.
    scan_skill_dir(catalog, root / "projects" / core::fnv1a64_hex(project), SkillScope::Project, p);
  }
  std::vector<SkillEntry> out;
  out.reserve(catalog.size());
  // The map iterates in key order, which is what sorts the result.
  for (auto& [name, entry] : catalog) out.push_back(std::move(entry));
  return out;
}

json skills_list_json(std::string_view project) {
  return skills_list_json(load_skill_catalog(project));  // runs the set-up first
}

json skills_list_json(const std::vector<SkillEntry>& catalog) {
  // Loaded once for the whole list; a skill without a count reports 0 uses.
  const SkillStats stats = load_skill_stats();
  json list = json::array();
  for (const SkillEntry& s : catalog) {
    auto uses = stats.uses.find(s.name);
    list.push_back(json{{"name", s.name},
                        {"short", s.short_},
                        {"description", s.description},
                        {"scope", skill_scope_word(s.scope)},
                        {"project", s.project ? json(*s.project) : json(nullptr)},
                        {"path", s.path.string()},
                        {"hash", s.hash},
                        {"body_chars", s.body_chars},
                        {"tags", list_or_empty(s.tags)},
                        {"when_to_use", s.when_to_use},
                        {"triggers", list_or_empty(s.triggers)},
                        {"priority", s.priority},
                        {"auto", s.auto_},
                        {"related", list_or_empty(s.related)},
                        {"category", s.category},
                        {"uses", uses == stats.uses.end() ? std::uint64_t{0} : uses->second}});
  }
  return list;
}

}  // namespace qyx::packs
