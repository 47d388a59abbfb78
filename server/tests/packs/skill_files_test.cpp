// Skill files by scope and name: the text a save stores, the save and read paths and their
// messages, and the skill tree's grouping.
#include <gtest/gtest.h>

#include "packs/skill_files.hpp"
#include "server/tests/packs/skill_fixture.hpp"

using namespace qyx;
using namespace qyx::testing;
using nlohmann::json;
using agent::SkillScope;

namespace {
using SkillFiles = SkillRoot;
}

// Each row gives the content passed to a save and the exact text to be stored. Without front
// matter a header is built: the first line becomes the description, empty content falls back to
// "skill", and "\nrest" gives a blank description because its first line exists but is empty. With
// front matter, the name line is replaced where it stands or put first if absent, and the other
// keys stay. Row two feeds in the output of row one and expects it back unchanged, so repeated
// saves do not stack headers.
TEST(SkillText, ASaveSetsTheNameLineAndKeepsTheRest) {
  // Line ends differ by place: "line\r\nnext" loses the \r in the description but keeps it in the
  // body, and a CRLF header is rewritten with \n while the text after its closing --- keeps \r\n.
  struct Case {
    const char* content;
    const char* stored;
  } cases[] = {
      {"# Title\nbody", "---\nname: my-skill\ndescription: >\n  # Title\n---\n\n# Title\nbody"},
      {"---\nname: my-skill\ndescription: >\n  # Title\n---\n\n# Title\nbody",
       "---\nname: my-skill\ndescription: >\n  # Title\n---\n\n# Title\nbody"},
      {"", "---\nname: my-skill\ndescription: >\n  skill\n---\n\n"},
      {"\nrest", "---\nname: my-skill\ndescription: >\n  \n---\n\n\nrest"},
      {"line\r\nnext", "---\nname: my-skill\ndescription: >\n  line\n---\n\nline\r\nnext"},
      {"  ---\ndescription: d\n---\nbody", "---\nname: my-skill\ndescription: d\n---\nbody"},
      {"---\r\ndescription: d\r\n  name: old\r\n---\r\nbody", "---\ndescription: d\nname: my-skill\n---\r\nbody"},
      {"---\nname: other\nshort: s\n---\n\nbody", "---\nname: my-skill\nshort: s\n---\n\nbody"},
  };
  for (const auto& c : cases) EXPECT_EQ(packs::build_skill_md("my-skill", c.content), c.stored) << c.content;
}

// Words match after trimming and without regard to case, Cyrillic included. A near miss such as
// "systems" gives no scope instead of a default one.
TEST(SkillText, ScopeWords) {
  for (const char* w : {"system", " Системный "}) EXPECT_EQ(packs::parse_skill_scope(w), SkillScope::System) << w;
  for (const char* w : {"USER", "global", "пользовательский"}) EXPECT_EQ(packs::parse_skill_scope(w), SkillScope::User) << w;
  for (const char* w : {"project", "Проект"}) EXPECT_EQ(packs::parse_skill_scope(w), SkillScope::Project) << w;
  for (const char* w : {"", "systems", "all"}) EXPECT_FALSE(packs::parse_skill_scope(w)) << w;
}

TEST_F(SkillFiles, SaveAndReadByScope) {
  // The mixed-case name is lowered before it becomes the folder name, so the read below finds it
  // as "my-skill".
  auto saved = packs::save_skill_md(SkillScope::User, "My-Skill", "# Title\nbody", "");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->name, "my-skill");
  EXPECT_EQ(saved->scope, SkillScope::User);
  const fs::path file = root() / "user" / "my-skill" / "SKILL.md";
  const std::string text = read_text(file);
  EXPECT_EQ(text, "---\nname: my-skill\ndescription: >\n  # Title\n---\n\n# Title\nbody");
  // The mask drops bits outside the rwx groups; what remains must be 0600, readable and writable
  // by the owner alone.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto back = packs::read_skill_md(SkillScope::User, "my-skill", "");
  ASSERT_TRUE(back);
  // Saving what was just read must leave the file byte for byte the same.
  ASSERT_TRUE(packs::save_skill_md(SkillScope::User, "my-skill", *back, ""));
  EXPECT_EQ(read_text(file), text);

  // The order of checks shows in the first row: its name is invalid too, yet the message is about
  // the system scope, so scope is judged before the name.
  struct Refusal {
    SkillScope scope;
    const char* name;
    std::string project;
    std::string message;
  } refusals[] = {
      {SkillScope::System, "навык", "", "system-скиллы read-only; скопируйте в user"},
      {SkillScope::User, "навык", "", "имя скилла: только a-z, 0-9, -, _"},
      {SkillScope::Project, "x", "", "нужен project"},
      {SkillScope::Project, "x", (t.path() / "nowhere").string(), "project path не существует"},
  };
  for (const auto& r : refusals) {
    auto s = packs::save_skill_md(r.scope, r.name, "x", r.project);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), r.message);
  }
  EXPECT_FALSE(fs::exists(root() / "system" / "навык"));

  // A project read creates .qyx/skills and then finds no file.
  const fs::path project = t.path() / "proj";
  fs::create_directories(project);
  auto missing = packs::read_skill_md(SkillScope::Project, "x", project.string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "SKILL.md: No such file or directory (os error 2)");
  EXPECT_TRUE(fs::is_directory(project / ".qyx" / "skills"));
  // Empty content still stores a generated header, but body_chars counts none of it: the
  // description is "skill" and the count is 0.
  auto p = packs::save_skill_md(SkillScope::Project, "x", "", project.string());
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->project, project.string());
  EXPECT_EQ(p->description, "skill");
  EXPECT_EQ(p->body_chars, 0u);
}

// The total of 7 is the five built-in skills plus the two written here. The skill in folder "w" is
// listed under its front matter name "webby" and lands in the web group without declaring a
// category. The category "marketing" gets no group of its own.
TEST_F(SkillFiles, TheTreeGroupsByCategoryInItsOrder) {
  user("m", "---\nname: m\ncategory: marketing\n---\n");
  user("w", "---\nname: webby\ntags: a\nrelated: b\npriority: 2\n---\n");
  const json tree = packs::skills_tree_json("");
  EXPECT_EQ(tree["total"], 7);
  EXPECT_TRUE(tree["project"].is_null());
  std::vector<std::string> groups;
  // Category and label are joined by a slash, so "cad/CAD/BIM" reads as category "cad" with label
  // "CAD/BIM".
  for (const auto& g : tree["tree"]) groups.push_back(g["category"].get<std::string>() + "/" + g["label"].get<std::string>());
  EXPECT_EQ(groups, (std::vector<std::string>{"cad/CAD/BIM", "web/Web", "general/Общие"}));
  // The hash is copied from the result itself, so this comparison fixes the other fields but not
  // the hash value. A single tag or related name still comes out as an array, and a user skill has
  // a null project.
  EXPECT_EQ(tree["tree"][1]["skills"][0],
            json({{"name", "webby"}, {"short", ""}, {"scope", "user"}, {"project", nullptr}, {"tags", {"a"}},
                  {"related", {"b"}}, {"priority", 2}, {"hash", tree["tree"][1]["skills"][0]["hash"]}}));
}
