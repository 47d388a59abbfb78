// The inspection of real project folders: each state, the harness files, the stack labels, the
// top level and the plan an unconfirmed initialisation answers, which writes nothing.
#include <gtest/gtest.h>

#include <filesystem>

#include "project_init/project_init.hpp"
#include "tests/fixtures/command_output.hpp"
#include "tests/fixtures/temp_dir.hpp"

using namespace qyx;
using nlohmann::json;
using qyx::testing::TempDir;
using qyx::testing::write_text;
namespace fs = std::filesystem;

namespace {

// Builds small real folders and checks the JSON that describes each of them. The status call
// decides one state from the path, the .git entry, the harness and the marker; the plan call wraps
// that status in an answer. The list here leaves out README.md, which is not counted among the
// missing files although initialisation can create it. The last test shows that asking for a plan
// adds nothing to the folder.
const json kAllMissing = {"AGENTS.md",     "docs/HARNESS.md",   "docs/ARCHITECTURE.md",
                          "docs/TASKS.md", "docs/DECISIONS.md", "docs/TESTING.md"};

TEST(ProjectInit, StatesOfRealFolders) {
  TempDir t;
  const fs::path empty = t / "empty", plain = t / "plain", git = t / "git", ready = t / "ready";
  fs::create_directories(empty);
  write_text(plain / "main.c", "int main;");
  write_text(git / "src" / "a.rs", "");
  // Naming the default branch on the command line makes the result independent of the git settings
  // of the machine.
  qyx::testing::command_output("git -c init.defaultBranch=main init -q '" + git.string() + "' 2>&1");
  ASSERT_TRUE(fs::is_directory(git / ".git"));
  // AGENTS.md and the marker together make the folder ready; the other harness files are left out
  // on purpose.
  write_text(ready / "AGENTS.md", "a");
  write_text(ready / ".qyx" / "agent-init.json", "{}");

  const json missing = project_init::project_init_status((t / "nope").string());
  EXPECT_EQ(missing, json({{"error", "project path не найден"}, {"needs_confirm", false}, {"state", "invalid"}}));
  EXPECT_EQ(project_init::project_init_status("   ")["state"], "invalid");
  // The path exists, but a file is no project folder.
  EXPECT_EQ(project_init::project_init_status((plain / "main.c").string())["state"], "invalid");

  // Spaces around the path are trimmed before it is looked up.
  const json e = project_init::project_init_status("  " + empty.string() + " ");
  EXPECT_EQ(e["state"], "empty");
  EXPECT_EQ(e["empty"], true);
  EXPECT_EQ(e["needs_confirm"], true);
  EXPECT_EQ(e["missing_files"], kAllMissing);
  EXPECT_EQ(e["actions"], json({"harness_md", "git_init", "git_commit", "gitlab_project"}));
  EXPECT_EQ(e["stack"], "уточнить по коду");
  EXPECT_EQ(e["top_level"], "пусто");
  // Fixes the number of keys, so a new one has to be added here as well.
  EXPECT_EQ(e.size(), 11u);

  const json p = project_init::project_init_status(plain.string());
  EXPECT_EQ(p["state"], "no_harness");
  EXPECT_EQ(p["git_exists"], false);
  EXPECT_EQ(p["note"], "git будет создан; GitLab — при наличии токена");

  const json g = project_init::project_init_status(git.string());
  // An existing repository decides the state even though the harness is missing here too.
  EXPECT_EQ(g["state"], "existing_git");
  EXPECT_EQ(g["git_exists"], true);
  // With .git present the git and GitLab actions drop out, and only the harness is offered.
  EXPECT_EQ(g["actions"], json({"harness_md"}));
  EXPECT_EQ(g["note"], "git уже существует — git/GitLab не трогаем");
  EXPECT_EQ(g["top_level"], "src");

  const json r = project_init::project_init_status(ready.string());
  EXPECT_EQ(r["state"], "harness_ready");
  EXPECT_EQ(r["needs_confirm"], false);
  EXPECT_EQ(r["marker"], true);
  EXPECT_EQ(r["harness_exists"], true);
  // Six files less AGENTS.md; a ready folder may still lack the rest and offers to add them,
  // without asking for confirmation.
  EXPECT_EQ(r["missing_files"].size(), 5u);
  EXPECT_EQ(r["actions"][0], "harness_md");
}

TEST(ProjectInit, HarnessFilesStackAndTopLevel) {
  TempDir t;
  const fs::path d = t / "p";
  fs::create_directories(d / "AGENTS.md");  // a folder of that name is no harness, yet present
  write_text(d / ".git", "gitdir: elsewhere");  // a worktree's .git file counts
  for (const char* f : {"package.json", "Cargo.toml", "pyproject.toml", "requirements.txt", "README.md"}) write_text(d / f, "");
  write_text(d / "src" / "x", "");
  write_text(d / ".hidden", "");
  const json s = project_init::project_init_status(d.string());
  EXPECT_EQ(s["harness_exists"], false);
  // AGENTS.md is not first in the list, because the folder of that name counts as present.
  EXPECT_EQ(s["missing_files"][0], "docs/HARNESS.md");
  EXPECT_EQ(s["git_exists"], true);
  EXPECT_EQ(s["state"], "existing_git");
  // The order is fixed by the check and not by the folder, and each file adds its own label:
  // pyproject.toml and requirements.txt give Python twice.
  EXPECT_EQ(s["stack"], "Rust, Node/TS, Python, Python");
  // Sorted by bytes, so upper case comes before lower case; names starting with a dot are left
  // out.
  EXPECT_EQ(s["top_level"], "AGENTS.md, Cargo.toml, README.md, package.json, pyproject.toml, requirements.txt, src");

  const fs::path many = t / "many";
  for (int i = 0; i < 40; ++i) write_text(many / ("f" + std::to_string(100 + i)), "");
  const std::string top = project_init::project_init_status(many.string())["top_level"];
  // 29 commas separate 30 names, so the list is cut there although the folder has 40 files.
  EXPECT_EQ(std::count(top.begin(), top.end(), ','), 29);
}

TEST(ProjectInit, AnUnconfirmedPlanWritesNothing) {
  TempDir t;
  const fs::path d = t / "p";
  write_text(d / "a.txt", "x");
  const json plan = project_init::project_init_plan(d.string());
  EXPECT_EQ(plan["ok"], true);
  EXPECT_EQ(plan["needs_confirm"], true);
  // The plan holds the same status a direct call gives.
  EXPECT_EQ(plan["plan"], project_init::project_init_status(d.string()));
  // a.txt is still the only entry.
  EXPECT_EQ(std::distance(fs::directory_iterator(d), fs::directory_iterator()), 1);
  EXPECT_EQ(project_init::project_init_plan((t / "nope").string()),
            json({{"error", "project path не найден"}, {"ok", false}}));
}

}  // namespace
