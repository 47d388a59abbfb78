/*
 * Locates the skills root and brings it into shape on disk. ensure_skill_dirs first makes the
 * standard folders, then moves skill folders lying directly under the root into system, and last
 * writes the built-in skills that are absent. The order matters: a moved folder that bears a
 * built-in's name is in place before that last check, so its SKILL.md is kept.
 */
#include "packs/skill_dirs.hpp"

#include <vector>

#include "base/settings.hpp"
#include "common/core/copy_dir.hpp"
#include "common/core/env.hpp"
#include "common/core/fs.hpp"
#include "common/core/strings.hpp"
#include "packs/builtin_skills.hpp"

namespace qyx::packs {

namespace fs = std::filesystem;

fs::path skills_root() {
  if (auto v = core::env_get("QYX_SKILLS_DIR"); v && !core::trim_unicode(*v).empty()) return fs::path(*v);
  return base::resolve_data_dir() / "skills";
}

std::expected<std::size_t, std::string> ensure_skill_dirs() {
  const fs::path root = skills_root();
  const fs::path system = root / "system";
  for (const char* sub : {"system", "user", "projects"})
    if (auto r = core::ensure_dir(root / sub); !r) return std::unexpected(r.error());

  // Listed first: moving a folder changes the listing being read.
  std::vector<fs::path> entries;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) entries.push_back(it->path());

  std::size_t moved = 0;
  for (const fs::path& entry : entries) {
    // The lossy text serves the comparison alone; dest is built from the raw file name.
    const std::string name = core::utf8_lossy(entry.filename().native());
    if (name == "user" || name == "system" || name == "projects") continue;
    std::error_code e;
    if (!fs::is_directory(entry, e)) continue;
    if (!fs::is_regular_file(entry / "SKILL.md", e)) continue;
    const fs::path dest = system / entry.filename();
    // symlink_status looks at the link itself, so even a dangling link counts as a taken name.
    if (fs::exists(fs::symlink_status(dest, e))) continue;
    if (!core::copy_dir_recursive(entry, dest)) continue;  // the partial copy keeps it from moving again
    // remove_all does not follow links inside the folder: a link to "/" goes, not what it names.
    fs::remove_all(entry, e);
    ++moved;
  }

  for (const BuiltinSkill& b : builtin_skills()) {
    const fs::path dir = system / b.name;
    std::error_code e;
    // An existing file is left alone whatever its text, so local edits to a built-in skill survive
    // later runs.
    if (fs::is_regular_file(dir / "SKILL.md", e)) continue;
    if (auto r = core::ensure_dir(dir); !r) return std::unexpected(r.error());
    if (auto r = core::write_atomic(dir / "SKILL.md", b.text); !r) return std::unexpected(r.error());
  }
  return moved;
}

}  // namespace qyx::packs
