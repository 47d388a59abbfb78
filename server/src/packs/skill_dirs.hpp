// The skills root: where it is, its three standard folders, the move of folders of the older
// layout into the system scope, and the restoring of the built-in skills.
#pragma once
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

namespace qyx::packs {

// QYX_SKILLS_DIR when set and not blank (the value as given), else the data folder's "skills".
// Creates nothing.
std::filesystem::path skills_root();

// Creates system, user and projects under the root; moves every other root folder holding a
// SKILL.md into system (unless system has that name already); writes each built-in skill whose
// SKILL.md is missing. Returns the number of folders moved, or the first failure that stopped
// it. Safe to run from several requests at once: each step accepts what another run did.
std::expected<std::size_t, std::string> ensure_skill_dirs();

}  // namespace qyx::packs
