// A fresh skills root for each test: QYX_HOME in a temporary folder (skills in data/skills),
// the vector cache emptied, no embedder installed.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "packs/skill_dirs.hpp"
#include "packs/skill_suggest.hpp"
#include "packs/skill_vectors.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace qyx::testing {

struct SkillRoot : ::testing::Test {
  TempDir t;
  ScopedEnvs env;
  void SetUp() override {
    env.set("QYX_HOME", (t.path() / "home").string());
    for (const char* v : {"QYX_SKILLS_DIR", "QYX_DATA_DIR", "QYX_SKILL_DOMAIN_WORDS", "QYX_DIAG_LOG"}) env.unset(v);
    packs::reset_skill_vector_cache();
    packs::install_skill_embedder({});
  }
  void TearDown() override {
    packs::install_skill_embedder({});
    packs::reset_skill_vector_cache();
  }
  fs::path root() const { return t.path() / "home" / "data" / "skills"; }
  // Writes <dir>/<name>/SKILL.md and returns the skill folder.
  static fs::path put(const fs::path& dir, const std::string& name, const std::string& text) {
    write_text(dir / name / "SKILL.md", text);
    return dir / name;
  }
  fs::path user(const std::string& name, const std::string& text) const { return put(root() / "user", name, text); }
};

}  // namespace qyx::testing
