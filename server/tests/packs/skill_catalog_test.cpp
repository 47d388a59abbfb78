// SKILL.md reading, skill names, the set-up of the skills root with its built-ins and legacy
// folders, and the catalogue of the three scopes.
#include <gtest/gtest.h>

#include "agent/prompt_services.hpp"
#include "common/core/hash.hpp"
#include "common/core/strings.hpp"
#include "packs/builtin_skills.hpp"
#include "packs/skill_catalog.hpp"
#include "packs/skill_format.hpp"
#include "packs/skill_stats.hpp"
#include "server/tests/packs/skill_fixture.hpp"

using namespace qyx;
using namespace qyx::testing;
using nlohmann::json;
using agent::SkillScope;
using V = std::vector<std::string>;

namespace {

using SkillFormat = SkillRoot;
using SkillSetup = SkillRoot;
using SkillCatalog = SkillRoot;

// Returns a pointer into the caller's vector, or null when no entry has exactly this name, case
// included. The pointer lives no longer than that vector, so a call on a temporary catalogue must
// use the result within the same expression.
const packs::SkillEntry* find(const std::vector<packs::SkillEntry>& c, const std::string& name) {
  for (const auto& e : c)
    if (e.name == name) return &e;
  return nullptr;
}

// The keys of the front matter's key lines, in file order.
V key_order(const std::string& text) {
  // The text must open with "---\n" and hold a later line that is exactly "---", since that line
  // is what ends the loop below.
  V keys;
  // Skips the four bytes of the opening "---\n", so the first line read is the first key line.
  std::size_t pos = 4;
  for (;;) {
    std::size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl - pos);
    if (line == "---") break;
    // A line that starts with a space continues the value above it and is no key. For
    // "description: >-" the key is what stands before the first colon, "description".
    if (!line.empty() && line[0] != ' ') keys.push_back(line.substr(0, line.find(':')));
    pos = nl + 1;
  }
  return keys;
}

}  // namespace

// Each case is written to a folder called "fold", so a result of "fold" means that no name was
// read from the front matter and the folder name stood in. That is how the byte order mark and
// leading newline cases show that "---" must be the very first bytes.
TEST_F(SkillFormat, FrontMatterKeysListsAndSwitches) {
  // A repeated key takes its last value. Indented lines are joined to the value above with single
  // spaces, even when they look like list items or keys: "- a" and "- b" become the one tag "- a -
  // b", and "name: x" ends up in the description.
  struct Case {
    const char* text;
    std::string name, description;
    V tags;
    // The defaults double as the expected result for front matter without these keys. "no" leaves
    // auto on, while "False" and "OFF" turn it off in either case of letters; "7.5" and "high" are
    // not whole numbers and give priority 0.
    bool auto_ = true;
    std::int64_t priority = 0;
  } cases[] = {
      {"\xEF\xBB\xBF---\nname: x\n---\nbody", "fold", ""},
      {"\n---\nname: x\n---\nbody", "fold", ""},
      {"---\nname: a\nname: b\n---\n", "b", ""},
      {"---\ndescription: >-\n  Reads logs.\n  Finds errors.\nname: \"log-reader\"\n---\n", "log-reader",
       "Reads logs. Finds errors."},
      {"---\ntags:\n  - a\n  - b\n---\n", "fold", "", {"- a - b"}},
      {"---\ntags: [\"Docs\",\"CLI\";web|Api]\n---\n", "fold", "", {"docs", "cli", "web", "api"}},
      {"---\ndescription: d\n  name: x\n---\n", "fold", "d name: x"},
      {"---\ndescription: \"'both'\"\n---\n", "fold", "both"},
      {"---\nauto: no\n---\n", "fold", "", {}, true},
      {"---\nauto: \"False\"\n---\n", "fold", "", {}, false},
      {"---\nauto: OFF\n---\n", "fold", "", {}, false},
      {"---\npriority: 7.5\n---\n", "fold", "", {}, true, 0},
      {"---\npriority: high\n---\n", "fold", "", {}, true, 0},
      {"---\npriority: +3\n---\n", "fold", "", {}, true, 3},
      {"---\npriority: -2\n---\n", "fold", "", {}, true, -2},
  };
  for (const auto& c : cases) {
    auto e = packs::read_skill_entry(put(t.path(), "fold", c.text), SkillScope::User, std::nullopt);
    ASSERT_TRUE(e) << c.text;
    EXPECT_EQ(e->name, c.name) << c.text;
    EXPECT_EQ(e->description, c.description) << c.text;
    EXPECT_EQ(e->tags, c.tags) << c.text;
    EXPECT_EQ(e->auto_, c.auto_) << c.text;
    EXPECT_EQ(e->priority, c.priority) << c.text;
  }
  // Without front matter the whole text is the body.
  EXPECT_EQ(agent::parse_front_matter("\xEF\xBB\xBF---\nname: x\n---\nb").body, "\xEF\xBB\xBF---\nname: x\n---\nb");
  // The closing marker is recognised by its first three dashes, without a look at the rest of the
  // line, so the fourth dash becomes the start of the body.
  EXPECT_EQ(agent::parse_front_matter("---\nname: x\n----\nB").body, "-\nB");
  // Newlines after the marker are dropped, but a carriage return is not one of them: it stops the
  // skipping, and "\r\n" stays in the body.
  EXPECT_EQ(agent::parse_front_matter("---\nname: x\n---\r\nB").body, "\r\nB");
  // All three newlines before the text go, while the one at its end is kept.
  EXPECT_EQ(agent::parse_front_matter("---\nname: x\n---\n\n\nB\n").body, "B\n");
  // A file that is not UTF-8 is not a skill.
  EXPECT_FALSE(packs::read_skill_entry(put(t.path(), "bad", "---\nname: \xff\n---\n"), SkillScope::User, std::nullopt));
}

// The name is trimmed and lower-cased before it is returned. Trimming comes before the length
// check, so two spaces count as an empty name and get the length message, not the one about
// characters.
TEST(SkillNames, LengthAndCharacters) {
  // Eighty is the longest length accepted; the table tries it and one character more.
  const std::string eighty(80, 'a');
  struct Case {
    std::string in;
    std::string out;  // the name, or the message
  } cases[] = {
      {"a", "a"},
      {eighty, eighty},
      {eighty + "a", "имя скилла: 1..80 символов"},
      {"  ", "имя скилла: 1..80 символов"},
      {"навык", "имя скилла: только a-z, 0-9, -, _"},
      {"a b", "имя скилла: только a-z, 0-9, -, _"},
      {" Test-1 ", "test-1"},
      {"My_Skill", "my_skill"},
  };
  for (const auto& c : cases) {
    auto r = packs::validate_skill_name(c.in);
    // Success and failure share one expected column: the cleaned name if there is one, otherwise
    // the error text.
    EXPECT_EQ(r ? *r : r.error(), c.out) << c.in;
  }
  EXPECT_EQ(packs::parse_skill_list(""), V{});
  // Brackets and quotes are stripped, items are trimmed and lower-cased, and the blank item
  // between the commas is dropped instead of becoming an empty string.
  EXPECT_EQ(packs::parse_skill_list("[[a, ,'B' ]]"), (V{"a", "b"}));
}

TEST_F(SkillSetup, AFreshRootGetsItsFoldersAndTheFiveBuiltIns) {
  // Loading the catalogue does the set-up by itself; no call to ensure_skill_dirs is needed first.
  const auto catalog = packs::load_skill_catalog("");
  for (const char* d : {"system", "user", "projects"}) EXPECT_TRUE(fs::is_directory(root() / d)) << d;
  V names;
  for (const auto& e : catalog) names.push_back(e.name);
  EXPECT_EQ(names, (V{"autocad", "egm", "marketing", "spec-kit", "ub-mode"}));
  for (const auto& b : packs::builtin_skills()) {
    const std::string text = read_text(root() / "system" / std::string(b.name) / "SKILL.md");
    EXPECT_EQ(text, b.text);
    // None of the built-ins carries a category key, so the categories checked below are derived.
    // Only ub-mode lacks "short", which makes it the case for the fallback further down.
    const V keys = b.name == "ub-mode" ? V{"name", "description"} : V{"name", "license", "description", "short", "layer"};
    EXPECT_EQ(key_order(text), keys) << b.name;
    const auto* e = find(catalog, std::string(b.name));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->scope, SkillScope::System);
    EXPECT_EQ(e->category, b.name == "autocad" ? "cad" : "general");
    // The hash covers the whole file, front matter included, so a change to the description alone
    // also changes it.
    EXPECT_EQ(e->hash, core::fnv1a64_hex(text));
  }
  EXPECT_EQ(find(catalog, "egm")->description,
            "Elephant & Goldfish Model (EGM): design first with deep project context (Elephant), then stress-test "
            "the design with fresh zero-context reviewers (Goldfish). Use for features/architecture needing design "
            "decisions before implementation. Not for tiny, obvious bug fixes.");
  EXPECT_EQ(find(catalog, "egm")->short_, "EGM — дизайн с контекстом, ревью свежими Goldfish-субагентами");
  EXPECT_EQ(find(catalog, "ub-mode")->description,
            "Follow the reduced principles when writing or changing code. Every change follows First Make it Work, "
            "then Then Make it Right, then Follow Practice. Use when the user runs /ub-mode or asks for the reduced "
            "principles.");
  // With no "short" key, the short text is the first 140 characters of the description.
  EXPECT_EQ(find(catalog, "ub-mode")->short_, std::string(core::utf8_prefix(find(catalog, "ub-mode")->description, 140)));
  EXPECT_EQ(find(catalog, "marketing")->short_, "Маркетинг — research/контент/реклама/email/видео, с approval-gate");
  EXPECT_EQ(find(catalog, "autocad")->short_, "AutoCAD — MCP/COM, ESC, слои, проверка, сохранение");
  EXPECT_EQ(find(catalog, "spec-kit")->short_, "Spec-Kit native — constitution/spec/plan/tasks/converge/bug/assess");
  EXPECT_EQ(find(catalog, "marketing")->description,
            "Marketing workflows: competitor research, positioning, content calendars, social posts, SEO briefs, ad "
            "copy, email sequences, cold outreach, short-form video scripts, community posts, repurposing, and "
            "approval-gated publishing. Use for marketing/content tasks. Never publish or send without explicit human "
            "approval; never invent metrics or testimonials.");
  EXPECT_EQ(find(catalog, "autocad")->description,
            "AutoCAD automation via the autocad MCP server or COM: drawing, layers, walls, doors, windows, furniture, "
            "dimensions, text, verification and saving. Use for AutoCAD/DWG/DXF/COM tasks. Prefer MCP tools over "
            "ad-hoc COM; always ESC after commands and save with a verified path.");
  EXPECT_EQ(find(catalog, "spec-kit")->description,
            "Native spec-driven development in QYX: project constitution, specify, plan, tasks, implement, converge; "
            "plus bug assess/fix/test and idea assessment. Use when a feature needs a written spec and verification "
            "gates before code. Not for tiny one-line fixes.");
}

// A folder directly under the root that holds a SKILL.md is the old layout and moves to system/.
// Three outcomes are set up here: myskill moves, notes stays because it has no SKILL.md, and kept
// stays because system/kept is already taken.
TEST_F(SkillSetup, LegacyFoldersMoveIntoSystemWithoutFollowingLinks) {
  put(root(), "myskill", "---\nname: myskill\n---\nold layout\n");
  write_text(root() / "myskill" / "notes" / "n.txt", "n");
  // This link points back at the root that contains it, and the next one at the whole file system.
  // A move that descended into links would recurse or copy far more than the skill.
  fs::create_directory_symlink("..", root() / "myskill" / "loop");
  fs::create_directory_symlink("/", root() / "myskill" / "disk");
  write_text(root() / "notes" / "todo.txt", "mine");
  put(root(), "kept", "---\nname: kept\n---\nlegacy\n");
  put(root() / "system", "kept", "---\nname: kept\n---\nalready here\n");

  auto moved = packs::ensure_skill_dirs();
  ASSERT_TRUE(moved) << moved.error();
  // Counts moved legacy folders: myskill alone. The built-ins that the same call writes are not
  // included.
  EXPECT_EQ(*moved, 1u);
  EXPECT_FALSE(fs::exists(root() / "myskill"));
  EXPECT_EQ(read_text(root() / "system" / "myskill" / "notes" / "n.txt"), "n");
  // is_symlink looks at the link itself, so this fails if the move had replaced it with a copy of
  // its target.
  EXPECT_TRUE(fs::is_symlink(root() / "system" / "myskill" / "loop"));
  EXPECT_EQ(fs::read_symlink(root() / "system" / "myskill" / "disk"), "/");
  EXPECT_TRUE(fs::exists(root() / "notes" / "todo.txt"));
  EXPECT_TRUE(fs::exists(root() / "kept" / "SKILL.md"));
  // On a name clash the copy in system/ wins and is not overwritten; the legacy one is left where
  // it was, so neither text is lost.
  EXPECT_EQ(read_text(root() / "system" / "kept" / "SKILL.md"), "---\nname: kept\n---\nalready here\n");
  const auto catalog = packs::load_skill_catalog("");
  ASSERT_TRUE(find(catalog, "myskill"));
  EXPECT_EQ(find(catalog, "myskill")->scope, SkillScope::System);
}

TEST_F(SkillSetup, AnEditedBuiltInStaysAndADeletedOneComesBack) {
  const auto first = packs::load_skill_catalog("");
  write_text(root() / "system" / "egm" / "SKILL.md", "---\nname: egm\ndescription: mine\n---\nedited\n");
  // Removes the file but leaves its folder, so the set-up has to go by the missing SKILL.md and
  // not by a missing folder.
  fs::remove(root() / "system" / "autocad" / "SKILL.md");
  const auto second = packs::load_skill_catalog("");
  EXPECT_EQ(find(second, "egm")->description, "mine");
  // The second load went through the set-up again and kept the edit, because a built-in is written
  // when its file is absent, not when its text differs.
  EXPECT_NE(find(second, "egm")->hash, find(first, "egm")->hash);
  ASSERT_TRUE(find(second, "autocad"));
  EXPECT_EQ(find(second, "autocad")->hash, find(first, "autocad")->hash);
  // A built-in whose SKILL.md is a folder stops the set-up there; the later ones are not written.
  fs::remove_all(root() / "system");
  // A directory in the file's place cannot be read or written as a skill. Since egm is handled
  // before marketing and autocad after it, the checks below show where the set-up stopped.
  fs::create_directories(root() / "system" / "marketing" / "SKILL.md");
  EXPECT_FALSE(packs::ensure_skill_dirs());
  EXPECT_TRUE(fs::exists(root() / "system" / "egm" / "SKILL.md"));
  EXPECT_FALSE(fs::exists(root() / "system" / "autocad"));
}

// Later sources replace earlier ones of the same name, in this order: system, user, the project's
// .qyx/skills, its .agents/skills, then the root's projects folder named by the hash of the
// project path. Each name below is placed in neighbouring sources to pin one step.
TEST_F(SkillCatalog, ScopesFoldersAndPrecedence) {
  const fs::path project = t.path() / "proj";
  // The hash is taken of the path text as given, so the test must use the same spelling here and
  // in the load call.
  const std::string key = core::fnv1a64_hex(project.string());
  put(root() / "system", "same", "---\nname: same\ndescription: system\n---\n");
  user("same", "---\nname: same\ndescription: user\n---\n");
  user("only-user", "---\nname: only-user\n---\n");
  // The folder is p1 but the front matter says "same". Entries replace each other by the name that
  // was read, not by folder.
  put(project / ".qyx" / "skills", "p1", "---\nname: same\ndescription: qyx\n---\n");
  put(project / ".qyx" / "skills", "both", "---\nname: both\ndescription: qyx\n---\n");
  put(project / ".agents" / "skills", "both", "---\nname: both\ndescription: agents\n---\n");
  put(project / ".qyx" / "skills", "three", "---\nname: three\ndescription: qyx\n---\n");
  put(root() / "projects" / key, "three", "---\nname: three\ndescription: hashed\n---\n");

  // An empty project path loads system and user skills alone, so "both", which exists just in the
  // project, is absent.
  const auto none = packs::load_skill_catalog("");
  EXPECT_EQ(find(none, "same")->description, "user");
  EXPECT_EQ(find(none, "same")->scope, SkillScope::User);
  EXPECT_FALSE(find(none, "both"));

  const auto c = packs::load_skill_catalog(project.string());
  EXPECT_EQ(find(c, "same")->description, "qyx");
  EXPECT_EQ(find(c, "same")->project, project.string());
  EXPECT_EQ(find(c, "both")->description, "agents");
  EXPECT_EQ(find(c, "three")->description, "hashed");
  // A user skill keeps an empty project even in a catalogue loaded for one.
  EXPECT_EQ(find(c, "only-user")->project, std::nullopt);
  // Strictly less, so this checks two rules at once: the entries are sorted by name, and no name
  // occurs twice.
  for (std::size_t i = 1; i < c.size(); ++i) EXPECT_LT(c[i - 1].name, c[i].name);

  // A project folder that does not exist: system, user and its hashed folder.
  const std::string gone = (t.path() / "gone").string();
  // The hashed folder lies under the skills root, so it can be found although the project path
  // itself does not exist.
  put(root() / "projects" / core::fnv1a64_hex(gone), "hashed-only", "---\nname: hashed-only\n---\n");
  const auto g = packs::load_skill_catalog(gone);
  EXPECT_TRUE(find(g, "hashed-only"));
  EXPECT_EQ(find(g, "same")->description, "user");
  // The same project written with a trailing separator is another key.
  EXPECT_EQ(find(packs::load_skill_catalog(project.string() + "/"), "three")->description, "qyx");
}

// A category key is used in lower case; without one the category comes from the scope and the
// name. Project scope outweighs the name: Revit-Export is "cad" as a user skill, while Revit-Proj
// is "project".
TEST_F(SkillCatalog, CategoriesShortTextAndTheJsonList) {
  const fs::path project = t.path() / "proj";
  user("revit-export", "---\nname: Revit-Export\n---\n");
  put(project / ".qyx" / "skills", "rp", "---\nname: Revit-Proj\n---\n");
  user("w", "---\nname: w\ncategory: Web\n---\n");
  user("m", "---\nname: m\ncategory: marketing\n---\n");
  user("d", "---\nname: my-docx\n---\n");
  user("tb", "---\nname: tilbrek-x\n---\n");
  // 138 one-byte letters put the cut at 140 inside the run of two-byte letters. Counting
  // characters keeps two of the four; counting bytes would keep one.
  const std::string long_desc = std::string(138, 'a') + "ЖЖЖЖ" + std::string(158, 'b');
  user("long", "---\nname: long\ndescription: " + long_desc + "\n---\nтело\n");
  const auto c = packs::load_skill_catalog(project.string());
  EXPECT_EQ(find(c, "Revit-Export")->category, "cad");
  EXPECT_EQ(find(c, "Revit-Proj")->category, "project");
  EXPECT_EQ(find(c, "w")->category, "web");
  EXPECT_EQ(find(c, "m")->category, "marketing");
  EXPECT_EQ(find(c, "my-docx")->category, "office");
  EXPECT_EQ(find(c, "tilbrek-x")->category, "project");
  EXPECT_EQ(find(c, "long")->short_, std::string(138, 'a') + "ЖЖ");
  // Four Cyrillic letters and the newline make 5 characters, though they take 9 bytes.
  EXPECT_EQ(find(c, "long")->body_chars, 5u);

  // Uses are kept in the statistics under the skill's name, apart from SKILL.md, and are joined in
  // when the JSON list is built.
  ASSERT_TRUE(packs::update_skill_stats([](packs::SkillStats& s) { s.uses["long"] = 7; }));
  const json list = packs::skills_list_json("");
  ASSERT_TRUE(list.is_array());
  const json* item = nullptr;
  for (const auto& o : list)
    if (o["name"] == "long") item = &o;
  ASSERT_TRUE(item);
  V keys;
  // The JSON library keeps object keys sorted, so the list expected below is alphabetical and does
  // not show the order in which fields were set. A field added to or dropped from the output fails
  // this check.
  for (auto it = item->begin(); it != item->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (V{"auto", "body_chars", "category", "description", "hash", "name", "path", "priority", "project",
                     "related", "scope", "short", "tags", "triggers", "uses", "when_to_use"}));
  EXPECT_EQ((*item)["uses"], 7);
  EXPECT_EQ((*item)["scope"], "user");
  EXPECT_TRUE((*item)["project"].is_null());
  // An empty list is written as [] and not as null, unlike the absent project above.
  EXPECT_EQ((*item)["tags"], json::array());
  // The path names the skill's folder, not the SKILL.md in it.
  EXPECT_EQ((*item)["path"], (root() / "user" / "long").string());
  // A skill without recorded uses still has the field, with 0.
  EXPECT_EQ(list[0]["uses"], 0);
}

// The catalogue keeps parsed entries between reads; an edit of any kind shows at the next read.
TEST_F(SkillCatalog, EditedSkillFilesAreReadAgain) {
  const fs::path folder = user("edited", "---\nname: edited\ndescription: one\n---\n");
  EXPECT_EQ(find(packs::load_skill_catalog(""), "edited")->description, "one");
  // Same length, replaced by rename as the editors of this program write.
  write_text(t.path() / "new.md", "---\nname: edited\ndescription: two\n---\n");
  // With the size unchanged, a check on file length alone would go on returning "one".
  fs::rename(t.path() / "new.md", folder / "SKILL.md");
  EXPECT_EQ(find(packs::load_skill_catalog(""), "edited")->description, "two");
  // Rewritten in place, longer.
  write_text(folder / "SKILL.md", "---\nname: edited\ndescription: three!\n---\n");
  EXPECT_EQ(find(packs::load_skill_catalog(""), "edited")->description, "three!");
  fs::remove(folder / "SKILL.md");
  // The folder itself is still there; without its SKILL.md the entry must vanish instead of being
  // served from what was kept.
  EXPECT_FALSE(find(packs::load_skill_catalog(""), "edited"));
  // The same folder read for a project is a project entry, not the user one kept before.
  const fs::path project = t.path() / "proj";
  const fs::path shared = put(root() / "projects" / core::fnv1a64_hex(project.string()), "p", "---\nname: p\n---\n");
  EXPECT_EQ(find(packs::load_skill_catalog(project.string()), "p")->project, project.string());
  // The order matters: the load above has already read this folder with a project set. This read
  // must follow its own arguments and not return that earlier entry.
  EXPECT_EQ(packs::read_skill_entry(shared, SkillScope::User, std::nullopt)->project, std::nullopt);
}
