/*
 * Searches small temporary trees and checks which lines are found, which files are passed over and
 * where the answer is cut. Most tests compare with fixed expectations; the last runs the same
 * patterns through ripgrep and compares file and line pairs. Where only the choice of files
 * matters, answers are reduced to a set of names, so the order of the walk plays no part.
 */
#include "bridge/grep_files.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "tests/fixtures/command_output.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace qyx::client::bridge {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qyx::testing::TempDir;
using qyx::testing::write_text;

// Several matches in one file collapse into one name. The answer must hold matches, because
// looking up a missing key in a const json is not allowed.
std::set<std::string> files_of(const json& r) {
  std::set<std::string> out;
  for (const auto& m : r["matches"]) out.insert(m["file"].get<std::string>());
  return out;
}

TEST(Grep, Table) {
  TempDir tmp;
  const std::string root = tmp.path().string();
  EXPECT_EQ(grep_files(root, "(", std::nullopt), json({{"error", "bad regex"}}));
  // The pattern is judged before the path, so a bad one is an error even where there is nothing to
  // search.
  EXPECT_EQ(grep_files((tmp / "missing").string(), "(", std::nullopt), json({{"error", "bad regex"}}));
  EXPECT_EQ(grep_files((tmp / "missing").string(), "x", std::nullopt), json({{"matches", json::array()}, {"truncated", false}}));

  for (const char* f : {"src/target/a.rs", "target/b.rs", ".git/config", "lib/.git/c", "sub/node_modules/d", "src/main.rs",
                        ".qyx/aoci.json", "sub/.qyx/chunks.shards/a.json", "lib/x.qyx/kept"})
    write_text(tmp / f, "hit\n");
  // Position matters for some folders: target is skipped under src but searched at the root, while
  // .git is skipped at the root but searched under lib. The .qyx folder is skipped at both depths,
  // and only as a whole name, so x.qyx stays.
  EXPECT_EQ(files_of(grep_files(root, "hit", std::nullopt)),
            (std::set<std::string>{"target/b.rs", "lib/.git/c", "src/main.rs", "lib/x.qyx/kept"}));
  EXPECT_EQ(files_of(grep_files(root, "hit", "*.rs")), (std::set<std::string>{"target/b.rs", "src/main.rs"}));
  // The file filter respects letter case.
  EXPECT_EQ(files_of(grep_files(root, "hit", "*.RS")), std::set<std::string>{});
  // A malformed filter is dropped and the search covers all it would without one; the glob action
  // answers with an error instead.
  EXPECT_EQ(files_of(grep_files(root, "hit", "[")),
            (std::set<std::string>{"target/b.rs", "lib/.git/c", "src/main.rs", "lib/x.qyx/kept"}));

  write_text(tmp / "crlf.txt", "a\r\nb\r\n");
  // The CR is removed before matching, or b$ would fail on this line. A file given as the root is
  // reported by its bare name.
  EXPECT_EQ(grep_files((tmp / "crlf.txt").string(), "b$", std::nullopt)["matches"],
            json::parse(R"([{"file":"crlf.txt","line":2,"text":"b"}])"));
  const std::string long_line = "q" + std::string(498, 'x') + "z";
  write_text(tmp / "long.txt", long_line + "\n");
  // The line has 500 characters and the pattern needs both its first and last. Matching therefore
  // sees the whole line, and only the reported text is cut to 300.
  const json lm = grep_files((tmp / "long.txt").string(), "^q.*z$", std::nullopt)["matches"];
  ASSERT_EQ(lm.size(), 1u);
  EXPECT_EQ(lm[0]["text"], long_line.substr(0, 300));
  write_text(tmp / "cyr.txt", std::string(299, 'a') + "ЖЖЖ\n");
  // The cut counts characters, not bytes: 299 letters and one Ж make 300 characters in 301 bytes.
  EXPECT_EQ(grep_files((tmp / "cyr.txt").string(), "Ж", std::nullopt)["matches"][0]["text"], std::string(299, 'a') + "Ж");
  EXPECT_EQ(grep_files((tmp / "cyr.txt").string(), "(?i)ж", std::nullopt)["matches"].size(), 1u);
}

TEST(Grep, LimitsOnSizeEncodingAndMatches) {
  TempDir tmp;
  // A file of exactly 2,000,000 bytes is still searched and one byte more is skipped. The other
  // two files are not valid UTF-8 and are skipped as well.
  std::string big(2'000'000, 'a');
  big[0] = 'M';
  write_text(tmp / "exact.txt", big);
  write_text(tmp / "over.txt", big + "a");
  write_text(tmp / "utf16.txt", std::string("\xFF\xFE" "M\0\n\0", 6));
  write_text(tmp / "latin1.txt", "M\xE9\n");
  EXPECT_EQ(files_of(grep_files(tmp.path().string(), "^M", std::nullopt)), std::set<std::string>{"exact.txt"});

  for (int n : {199, 200, 201}) {
    TempDir t;
    std::string text;
    for (int i = 0; i < n; ++i) text += "m" + std::to_string(i) + "\n";
    // The cut falls inside a line, but the count holds: the part with the m stays in a.txt, and
    // b.txt begins with a digit that ^m does not match. Two files show that the limit covers the
    // whole answer.
    write_text(t / "a.txt", text.substr(0, text.size() / 2 + 1));
    write_text(t / "b.txt", text.substr(text.size() / 2 + 1));
    const json r = grep_files(t.path().string(), "^m", std::nullopt);
    EXPECT_EQ(r["matches"].size(), std::min(n, 200)) << n;
    // Reaching 200 already sets the flag, even when exactly 200 lines match and none is left out.
    EXPECT_EQ(r["truncated"], n >= 200) << n;
  }
  TempDir e;
  write_text(e / "a.txt", "1\n\n3");
  // An empty pattern matches each line, the blank one included.
  EXPECT_EQ(grep_files(e.path().string(), "", std::nullopt)["matches"].size(), 3u);
}

TEST(Grep, ABareFileNameIsAFileOfTheWorkingFolder) {
  TempDir tmp;
  write_text(tmp / "only.txt", "needle\n");
  write_text(tmp / "other.txt", "needle\n");
  const fs::path cwd = fs::current_path();
  fs::current_path(tmp.path());
  const json r = grep_files("only.txt", "needle", std::nullopt);
  // The working folder is restored before the check, so a failure cannot affect later tests.
  fs::current_path(cwd);
  EXPECT_EQ(r, json::parse(R"({"matches":[{"file":"only.txt","line":1,"text":"needle"}],"truncated":false})"));
}

TEST(Grep, AgreesWithRipgrep) {
  if (qyx::testing::command_output("command -v rg").empty()) GTEST_SKIP() << "ripgrep is not installed";
  TempDir tmp;
  write_text(tmp / "a/x.rs", "fn alpha() {}\nlet beta = 1;\r\nstruct Gamma;\n");
  write_text(tmp / "a/b/y.txt", "alpha beta\nALPHA\n  gamma  \nжук alpha\n");
  write_text(tmp / "z.md", "no\nalpha_1 alpha_22\n\nend alpha");
  for (const char* pattern : {"alpha", "(?i)alpha", "^\\s+gamma\\s+$", "\\d+$", "beta.*;$", "\\w+ \\w+", "^$", "^[\\w ]+$", "[\\d_]+", "\\D\\S\\W"}) {
    const json r = grep_files(tmp.path().string(), pattern, std::nullopt);
    std::set<std::string> ours, theirs;
    // Only file and line are compared, since order and text are presented differently by the two
    // tools.
    for (const auto& m : r["matches"]) ours.insert(m["file"].get<std::string>() + ":" + std::to_string(m["line"].get<int>()));
    // The flags stop ripgrep from leaving out ignored and hidden files and let $ match before CR
    // LF. The pipe then reduces its lines to the form a/x.rs:1. Patterns stand in single quotes,
    // so none may contain one.
    const std::string out = qyx::testing::command_output("cd '" + tmp.path().string() +
                                                          "' && rg --no-ignore --hidden --crlf -n --no-heading -e '" +
                                                          pattern + "' . | cut -d: -f1,2 | sed 's|^\\./||'");
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) theirs.insert(line);
    EXPECT_EQ(ours, theirs) << pattern;
  }
}

}  // namespace
}  // namespace qyx::client::bridge
