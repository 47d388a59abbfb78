// The five system skills every skills root starts with, as their SKILL.md texts.
#pragma once
#include <array>
#include <string_view>

namespace qyx::packs {

struct BuiltinSkill {
  std::string_view name;
  std::string_view text;  // the whole SKILL.md
};

// ub-mode, egm, marketing, autocad, spec-kit: the order they are written in.
const std::array<BuiltinSkill, 5>& builtin_skills();

}  // namespace qyx::packs
