// The local_fs switch in process: reads, listings, stat, base64, mkdir, delete and the sandbox.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "bridge/file_actions.hpp"
#include "client/tests/support/fs_job.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace qyx::client::bridge {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using client::testing::fs_job;
using qyx::testing::read_text;
using qyx::testing::TempDir;
using qyx::testing::write_text;

TEST(FsRead, Windows) {
  TempDir tmp;
  const fs::path f = tmp / "a.txt";
  write_text(f, "a\r\nb\r\nc\r\n");
  // With a window the lines are numbered and lose their line ends, CR included. The offset counts
  // skipped lines from 0 while the printed numbers start at 1, so offset 1 begins with 2: b.
  EXPECT_EQ(fs_job("read", f, {{"limit", 2}}),
            json::parse(R"({"lines":2,"offset":0,"text":"1: a\n2: b","total_lines":3})"));
  // An offset past the end is cut to the number of lines, so 10 is reported as 3.
  EXPECT_EQ(fs_job("read", f, {{"offset", 10}, {"limit", 1}}),
            json::parse(R"({"lines":0,"offset":3,"text":"","total_lines":3})"));
  EXPECT_EQ(fs_job("read", f, {{"offset", 1}}), json::parse(R"({"lines":2,"offset":1,"text":"2: b\n3: c","total_lines":3})"));
  // Two zeros mean no window: the text comes back raw, with its CR LF and no numbers.
  EXPECT_EQ(fs_job("read", f, {{"offset", 0}, {"limit", 0}}), json({{"text", "a\r\nb\r\nc\r\n"}, {"total_lines", 3}}));
  // A negative or textual count is absent.
  EXPECT_EQ(fs_job("read", f, {{"offset", -1}, {"limit", "2"}}), json({{"text", "a\r\nb\r\nc\r\n"}, {"total_lines", 3}}));
  // A newline ends a line and does not open another, so a lone newline is one line and empty text
  // is none.
  for (auto [text, lines] : {std::pair{"a\nb", 2}, {"", 0}, {"\n", 1}, {"a\n\nb\n", 3}}) {
    write_text(f, text);
    EXPECT_EQ(fs_job("read", f)["total_lines"], lines) << text;
  }
  write_text(f, "ok\xff\xfe");
  const json bad = fs_job("read", f);
  ASSERT_TRUE(bad.contains("error"));
  EXPECT_EQ(bad.size(), 1u);
  // Base64 takes the bytes that a text read refuses: 6F 6B FF becomes b2v/ and the remaining FE
  // becomes /g==.
  EXPECT_EQ(fs_job("read_b64", f)["base64"], "b2v//g==");
  EXPECT_TRUE(fs_job("read", tmp / "missing")["error"].get<std::string>().starts_with("No such file"));
}

TEST(FsActions, ReadB64StatListMkdirDelete) {
  TempDir tmp;
  write_text(tmp / "X.JPG", "abcd");
  EXPECT_EQ(fs_job("read_b64", tmp / "X.JPG"), json({{"base64", "YWJjZA=="}, {"mime", "image/jpeg"}, {"size", 4}}));
  // The type follows the extension alone, in any letter case; the content is one letter
  // throughout. An extension outside the known ones, or none, gives image/png.
  for (auto [name, mime] : {std::pair{"p.bmp", "image/png"}, {"noext", "image/png"}, {"i.gif", "image/gif"},
                            {"v.SVG", "image/svg+xml"}, {"w.webp", "image/webp"}, {"j.jpeg", "image/jpeg"}}) {
    write_text(tmp / name, "z");
    EXPECT_EQ(fs_job("read_b64", tmp / name)["mime"], mime) << name;
  }

  // A missing path is an ordinary answer for stat, while read and list report an error.
  EXPECT_EQ(fs_job("stat", tmp / "missing"), json({{"exists", false}}));
  const json st = fs_job("stat", tmp.path());
  EXPECT_EQ(st["exists"], true);
  EXPECT_EQ(st["is_dir"], true);
  // The size of a folder depends on the file system, so only its kind is checked.
  EXPECT_TRUE(st["size"].is_number_unsigned());
  EXPECT_GT(st["mtime"].get<std::int64_t>(), 1'600'000'000);
  EXPECT_EQ(fs_job("stat", tmp / "X.JPG")["size"], 4);

  const fs::path dir = tmp / "d";
  EXPECT_EQ(fs_job("mkdir", dir / "sub" / "deeper"), json({{"ok", true}}));
  // Making a folder that already exists succeeds, so a job may be repeated.
  EXPECT_EQ(fs_job("mkdir", dir / "sub"), json({{"ok", true}}));
  write_text(dir / "f.txt", "12345");
  fs::create_directory_symlink(dir / "sub", dir / "link");
  const json listing = fs_job("list", dir);
  std::map<std::string, json> by_name;
  // Folder order is not fixed by the system, so entries are looked up by name.
  for (const auto& e : listing["entries"]) by_name[e["name"].get<std::string>()] = e;
  ASSERT_EQ(by_name.size(), 3u);
  EXPECT_EQ(by_name["sub"], json({{"is_dir", true}, {"name", "sub"}, {"path", (dir / "sub").string()}, {"size", 0}}));
  EXPECT_EQ(by_name["f.txt"]["size"], 5);
  EXPECT_EQ(by_name["f.txt"]["is_dir"], false);
  // The link points at a folder but is listed as what it is, not as its target.
  EXPECT_EQ(by_name["link"]["is_dir"], false);
  EXPECT_TRUE(fs_job("list", tmp / "missing").contains("error"));

  // A link to a folder goes alone; a folder goes with everything in it.
  EXPECT_EQ(fs_job("delete", dir / "link"), json({{"ok", true}}));
  EXPECT_TRUE(fs::exists(dir / "sub" / "deeper"));
  // The status of the link itself is asked for; a plain exists would follow it and look at the
  // target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "link")));
  EXPECT_EQ(fs_job("delete", dir), json({{"ok", true}}));
  EXPECT_FALSE(fs::exists(dir));
  // Deleting what is already gone is an error, unlike a repeated mkdir.
  EXPECT_TRUE(fs_job("delete", dir).contains("error"));

  // Action names match exactly, letter case included.
  for (const char* action : {"READ", "", "Read", "nope"})
    EXPECT_EQ(fs_job(action, tmp / "X.JPG"), json({{"error", "unknown fs action"}})) << action;
  // A job that is not an object has no action to read and gets the same answer instead of an
  // exception.
  EXPECT_EQ(local_fs(json::array()), json({{"error", "unknown fs action"}}));
}

TEST(FsActions, GlobAndGrepPassThrough) {
  TempDir tmp;
  write_text(tmp / "src/main.rs", "fn main() {}\n");
  // A pattern without a slash also finds files in subfolders.
  EXPECT_EQ(fs_job("glob", tmp.path(), {{"pattern", "*.rs"}})["entries"].size(), 1u);
  EXPECT_EQ(fs_job("glob", tmp.path())["entries"].size(), 1u);  // "*" by default
  EXPECT_EQ(fs_job("glob", tmp.path(), {{"pattern", "["}}), json({{"error", "bad glob pattern"}}));
  EXPECT_EQ(fs_job("grep", tmp.path(), {{"pattern", "main"}, {"glob", "*.rs"}})["matches"],
            json::parse(R"([{"file":"src/main.rs","line":1,"text":"fn main() {}"}])"));
}

TEST(FsSandbox, RealPathsMustStayInsideTheRoot) {
  TempDir tmp;
  const fs::path proj = tmp / "proj", other = tmp / "other";
  write_text(proj / "in.txt", "in");
  write_text(other / "secret.txt", "secret");
  fs::create_directory_symlink(other, proj / "escape");
  const std::string root = proj.string();
  // The extra fields come by value, so the job can be completed without changing the caller's
  // object. The root goes into each job, since the check runs only when it is given.
  auto job = [&](const char* action, const std::string& path, json extra = json::object()) {
    extra["action"] = action;
    extra["path"] = path;
    extra["sandbox_root"] = root;
    return local_fs(extra);
  };
  auto refused = [](const std::string& p) { return json{{"error", "sandbox: путь вне проекта: " + p}}; };

  EXPECT_EQ(job("read", (proj / "in.txt").string())["text"], "in");
  EXPECT_EQ(job("write", (proj / "new" / "n.txt").string(), {{"content", "n"}})["ok"], true);
  // The ways out are a link, a plain .., a new name beneath a link, a .. behind a folder that does
  // not exist, and a sibling whose path merely starts with the root's text. Comparing strings
  // would let proj2 pass, and resolving only existing paths would miss the new names.
  for (const std::string p : {(proj / "escape" / "secret.txt").string(), (proj / ".." / "other" / "secret.txt").string(),
                              (proj / "escape" / "new.txt").string(), (proj / "nope" / ".." / ".." / "other" / "x").string(),
                              (tmp / "proj2").string()}) {
    EXPECT_EQ(job("read", p), refused(p)) << p;
    EXPECT_EQ(job("write", p, {{"content", "x"}}), refused(p)) << p;
    EXPECT_EQ(job("mkdir", p), refused(p)) << p;
    EXPECT_EQ(job("delete", p), refused(p)) << p;
  }
  EXPECT_EQ(read_text(other / "secret.txt"), "secret");
  EXPECT_FALSE(fs::exists(other / "new.txt"));
  EXPECT_FALSE(fs::exists(other / "x"));
  // A refused mkdir must not leave the first part of its path behind.
  EXPECT_FALSE(fs::exists(proj / "nope"));
  // The refused deletes went through the link, and the link itself has to survive them too.
  EXPECT_TRUE(fs::exists(proj / "escape"));

  // Relative paths start at the working folder; without the argument nothing is checked.
  const fs::path cwd = fs::current_path();
  fs::current_path(proj);
  EXPECT_EQ(job("read", "in.txt")["text"], "in");
  // The refusal quotes the path as it was given, not the resolved one.
  EXPECT_EQ(job("read", "escape/secret.txt"), refused("escape/secret.txt"));
  fs::current_path(cwd);
  EXPECT_EQ(fs_job("read", proj / "escape" / "secret.txt")["text"], "secret");
  // A job's working folder is held to the same root; an empty result means there is no objection.
  EXPECT_EQ(job_sandbox_refusal({{"cwd", other.string()}, {"sandbox_root", root}}), "sandbox: путь вне проекта: " + other.string());
  EXPECT_EQ(job_sandbox_refusal({{"cwd", other.string()}}), std::nullopt);
}

}  // namespace
}  // namespace qyx::client::bridge
