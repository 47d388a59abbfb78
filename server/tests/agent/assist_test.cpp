// The pre-checks of read_file and run_command: similar paths in a real temporary folder, the
// read-only PowerShell test and the destructive-command reasons.
#include <gtest/gtest.h>

#include "agent/assist.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace qyx::assist {
namespace {

using nlohmann::json;

// A path that exists gives an empty result, while a missing one gives an error object. The match
// ignores case and works both ways: for report.txt, Report.txt is the same name and rep is a part
// of it, but report_old.txt neither contains report.txt nor is contained in it.
TEST(AssistPaths, SuggestsSimilarNamesOfTheFolder) {
  testing::TempDir dir;
  for (const char* f : {"Report.txt", "rep", "report_old.txt", "other.md", "Отчёт.TXT"})
    testing::write_text(dir / f, "x");
  std::filesystem::create_directories(dir / "sub");
  // Eight names contain "data", two more than the six suggestions expected below, so this case
  // reaches the cap.
  for (int i = 0; i < 8; ++i) testing::write_text(dir / ("data" + std::to_string(i) + ".csv"), "x");
  const auto at = [&](const std::string& name) { return (dir / name).string(); };

  // Existing files and folders: nothing to say.
  for (const std::string& p : {at("Report.txt"), at("sub"), dir.path().string()})
    EXPECT_FALSE(suggest_similar_paths(json{{"path", p}}, "")) << p;

  // The order within suggestions matters, because they are compared as a JSON array. A folder that
  // does not exist still gives the error object, with an empty array.
  struct Case {
    std::string path;
    std::vector<std::string> suggestions;
  } cases[] = {
      {at("report.txt"), {at("Report.txt"), at("rep")}},  // contains, and contained in, the name
      {at("отчёт.txt"), {at("Отчёт.TXT")}},               // Unicode lower-casing
      {at("data"), {at("data0.csv"), at("data1.csv"), at("data2.csv"), at("data3.csv"), at("data4.csv"), at("data5.csv")}},
      {at("nowhere/report.txt"), {}},
  };
  for (const auto& c : cases) {
    // The limit of 5 belongs to the tool's other arguments: it neither shortens the list, as
    // "data" still gets six suggestions, nor appears in the result.
    auto got = suggest_similar_paths(json{{"path", c.path}, {"limit", 5}}, "");
    // Must come before the dereference below; a failure here ends the whole test, so later cases
    // do not run.
    ASSERT_TRUE(got) << c.path;
    EXPECT_EQ(*got, json({{"error", "file not found"},
                          {"hint", "Если есть похожий путь — открой его; иначе уточни путь."},
                          {"ok", false},
                          {"path", c.path},
                          {"suggestions", c.suggestions}}))
        << c.path;
  }
}

// Relative paths are looked up in the chat's project folder; without one, and for a blank
// path, the check stays out of the way.
TEST(AssistPaths, RelativePathsMeanTheProjectFolder) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "src");
  // Seven names contain a.txt and six are expected back; b.txt does not match.
  for (int i = 0; i < 7; ++i) testing::write_text(dir / ("src/a.txt." + std::to_string(i)), "x");
  testing::write_text(dir / "src/b.txt", "x");
  const std::string project = dir.path().string() + "/";

  // The spaces around the path are trimmed before the lookup, and the result carries the trimmed
  // form. Suggestions stay relative to the project, so they keep src/ but not the folder's own
  // path.
  auto got = suggest_similar_paths(json{{"path", " src/a.txt "}}, project);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["path"], "src/a.txt");
  EXPECT_EQ((*got)["suggestions"], json({"src/a.txt.0", "src/a.txt.1", "src/a.txt.2", "src/a.txt.3", "src/a.txt.4", "src/a.txt.5"}));
  EXPECT_FALSE(suggest_similar_paths(json{{"path", "src/b.txt"}}, project));
  EXPECT_FALSE(suggest_similar_paths(json{{"path", "src/a.txt"}}, ""));
  // A missing key, a blank string and a number all have to give an empty result, not an exception.
  for (const json& args : {json::object(), json{{"path", "  "}}, json{{"path", 5}}})
    EXPECT_FALSE(suggest_similar_paths(args, project)) << args;
}

// True means that PowerShell syntax was recognised, not that the command changes nothing:
// Set-Content and Stop-Process count too. Remove-Item x alone is false, but adding -ErrorAction
// SilentlyContinue makes it true.
TEST(AssistCommands, PowerShellMarks) {
  struct Case {
    const char* command;
    bool powershell;
  } cases[] = {
      {"Get-ChildItem | Select-Object Name", true},
      {"echo $env:PATH", true},
      {"Set-Content x y", true},
      {"Get-Process | Stop-Process", true},
      {"ls | % { $_.Name }", true},
      {"Remove-Item x -ErrorAction SilentlyContinue", true},
      {"INVOKE-WEBREQUEST http://x", true},
      {"Remove-Item x", false},
      {"ls -la", false},
      {"dir", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_readonly_powershell(c.command), c.powershell) << c.command;
}

// The command has to be found behind sudo, a directory prefix, &&, an opening quote or -exec, with
// its flags joined, split or spelled out.
TEST(AssistCommands, DestructiveCommands) {
  const char* destructive[] = {
      "rm -rf x",
      "rm -fr /tmp/x",
      "sudo rm -r -f build",
      "/bin/rm --recursive --force x",
      "ls && rm -rf x",
      "bash -c \"rm -rf build\"",
      "find . -name '*.o' -exec rm -rf {} \\;",
      "Remove-Item -Recurse C:\\x",
      "Remove-Item C:\\x -Recurse -Force",
      "git reset --hard",
      "git -C repo reset --hard HEAD~1",
      "git clean -fd",
      "git clean -f -d -x",
      "format c:",
      "del /s /q *.tmp",
      "DEL /S x",
      "shutdown /s /t 0",
      "reg delete HKCU\\Software\\X /f",
  };
  for (const char* c : destructive) {
    auto r = destructive_command_reason(c);
    EXPECT_TRUE(r && !r->empty()) << c;
  }
  // These texts are compared exactly, so rewording a reason means changing it here too.
  struct Reason {
    const char* command;
    const char* reason;
  } reasons[] = {
      {"rm -rf x", "удаление рекурсивно"},
      {"Remove-Item -Recurse x", "удаление рекурсивно"},
      {"git reset --hard", "потеря незакоммиченных изменений"},
      {"git clean -fdx", "потеря незакоммиченных изменений"},
      {"FORMAT C:", "destructive system command"},
      {"del /s x", "destructive system command"},
      {"shutdown -h now", "destructive system command"},
      {"reg delete HKCU\\X", "удаление ветки реестра"},
  };
  // value_or turns a missing reason into an empty string, which fails the comparison instead of
  // dereferencing nothing.
  for (const auto& c : reasons) EXPECT_EQ(destructive_command_reason(c.command).value_or(""), c.reason) << c.command;
  // Near misses: the same commands without the recursive or forcing flag, and "format" as an
  // argument or as part of a longer name.
  const char* harmless[] = {
      "ls", "rm x.txt", "Remove-Item x", "git status", "git reset --soft HEAD~1", "git clean -n", "echo format",
      "Get-ChildItem | Format-Table", "del x.txt", "clang-format -i a.cpp", "git commit -m fix",
  };
  for (const char* c : harmless) EXPECT_FALSE(destructive_command_reason(c)) << c;
}

}  // namespace
}  // namespace qyx::assist
