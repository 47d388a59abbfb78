// write, edit and edit_range through the local_fs switch: answers, the gate, taking back, locks.
#include "bridge/file_edits.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <thread>

#include "bridge/file_actions.hpp"
#include "client/tests/support/harness.hpp"
#include "client/tests/support/fs_job.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace qyx::client::bridge {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using client::testing::fs_job;
using qyx::testing::read_text;
using qyx::testing::ScopedEnv;
using qyx::testing::TempDir;
using qyx::testing::write_text;

// Goes with a fragment that is not found; an ambiguous fragment has a hint of its own.
const char* kNotFoundHint =
    "Прочитай файл заново; сделай точную правку в непересекающемся месте. Fuzzy/indent rewrite отключён для защиты от "
    "дубль-хвостов.";

// An exact match is wanted first and must be unique unless all is true. When there is none, a
// looser comparison of lines may still find the place, and the answer then says fuzzy.
TEST(FsEdit, Table) {
  TempDir tmp;
  const fs::path g = tmp / "g.txt";
  const std::string p = g.string();
  write_text(g, "x\nx\n");
  EXPECT_EQ(fs_job("edit", g, {{"old", "x"}, {"new", "y"}}),
            json({{"error", "edit_conflict"},
                  {"hint", "Прочитай файл заново и выбери уникальный фрагмент."},
                  {"path", p},
                  {"reason", "ambiguous: 2 matches; use a unique fragment or all=true"}}));
  // A refused edit must not touch the file, not even the first of the two matches.
  EXPECT_EQ(read_text(g), "x\nx\n");
  const json all = fs_job("edit", g, {{"old", "x"}, {"new", "y"}, {"all", true}});
  EXPECT_EQ(all["replaced"], 2);
  EXPECT_EQ(all["found"], 2);
  EXPECT_EQ(all["fuzzy"], false);
  EXPECT_EQ(all["ok"], true);
  EXPECT_EQ(read_text(g), "y\ny\n");

  // Neither fragment occurs byte for byte: one has CR LF where the file has LF, the other has
  // blanks around its lines. The line end after b is kept, so Z without a newline still gives a
  // complete line.
  for (const char* old_frag : {"a\r\nb", "  a\nb  "}) {
    write_text(g, "a\nb\n");
    const json r = fs_job("edit", g, {{"old", old_frag}, {"new", "Z"}});
    EXPECT_EQ(r["fuzzy"], true) << old_frag;
    EXPECT_EQ(r["replaced"], 1);
    EXPECT_EQ(r["found"], 1);
    EXPECT_EQ(read_text(g), "Z\n");
  }
  write_text(g, "a\nb\n");
  EXPECT_EQ(fs_job("edit", g, {{"old", "nothing"}}),
            json({{"error", "edit_conflict"},
                  {"hint", kNotFoundHint},
                  {"path", p},
                  {"reason", "old fragment not found (or no longer unique) after serialized edits"}}));
  // Blanks alone are not an empty fragment, so this passes the check for emptiness and ends as a
  // conflict.
  EXPECT_EQ(fs_job("edit", g, {{"old", "   "}})["error"], "edit_conflict");
  EXPECT_EQ(fs_job("edit", g, {{"old", ""}}), json({{"error", "old is empty"}}));
  // A number in place of text, like a missing field, counts as empty.
  EXPECT_EQ(fs_job("edit", g, {{"old", 5}}), json({{"error", "old is empty"}}));
  EXPECT_EQ(fs_job("edit", g), json({{"error", "old is empty"}}));
  EXPECT_EQ(read_text(g), "a\nb\n");

  // The fallback on a CR LF file keeps its line ends; an exact edit leaves other bytes alone.
  write_text(g, "one\r\ntwo\r\nthree\r\n");
  // The fragment has a bare LF, so only the fallback can find it. The LF in the new text is
  // written as CR LF, to match the file.
  EXPECT_EQ(fs_job("edit", g, {{"old", "one\ntwo"}, {"new", "1\n2"}})["fuzzy"], true);
  EXPECT_EQ(read_text(g), "1\r\n2\r\nthree\r\n");
  write_text(g, "mixed\r\nends\n");
  // With mixed line ends the fallback writes LF throughout, so the first line loses its CR
  // although the edit did not name it.
  EXPECT_EQ(fs_job("edit", g, {{"old", " ends "}, {"new", "E"}})["fuzzy"], true);
  EXPECT_EQ(read_text(g), "mixed\nE\n");

  write_text(g, "bad\xff");
  // The fragment is there, but FF is never valid in UTF-8 and an edit refuses the whole file. A
  // full write accepts such a file as old content, as FsWrite checks.
  EXPECT_EQ(fs_job("edit", g, {{"old", "bad"}}), json({{"error", "stream did not contain valid UTF-8"}}));
}

TEST(FsEditRange, Table) {
  TempDir tmp;
  const fs::path f = tmp / "r.txt";
  const std::string p = f.string();
  // Lines count from 1 and both ends are included. An end one below the start selects nothing and
  // inserts: 3 and 2 put X before c, 5 and 4 append. An end past the file is cut, so 2 to 9
  // replaces b, c and d. A missing end is 0, which makes start 1 an insertion at the top. Missing
  // content deletes. Content without a final newline gets one only when lines follow it, as X does
  // and Z does not.
  struct Case {
    json args;
    std::string want_file;
  } cases[] = {
      {{{"start_line", 3}, {"end_line", 2}, {"content", "X"}}, "a\nb\nX\nc\nd\n"},
      {{{"start_line", 2}, {"end_line", 9}, {"content", "Z"}}, "a\nZ"},
      {{{"start_line", 1}, {"content", "top\n"}}, "top\na\nb\nc\nd\n"},
      {{{"start_line", 2}, {"end_line", 3}}, "a\nd\n"},
      {{{"start_line", 2}, {"end_line", 3}, {"content", "B\nC"}, {"expected", "b\nc\n"}}, "a\nB\nC\nd\n"},
      {{{"start_line", 5}, {"end_line", 4}, {"content", "e"}}, "a\nb\nc\nd\ne"},
  };
  for (const auto& c : cases) {
    write_text(f, "a\nb\nc\nd\n");
    const json r = fs_job("edit_range", f, c.args);
    EXPECT_EQ(r["ok"], true) << c.args;
    // The answer repeats the requested numbers, not the cut ones: 2 and 9 stay 2 and 9 in a file
    // of four lines.
    EXPECT_EQ(r["patched_lines"], json::array({c.args["start_line"], c.args.value("end_line", 0)}));
    EXPECT_EQ(read_text(f), c.want_file) << c.args;
  }
  write_text(f, "a\nb\nc\nd\n");
  // Only an end exactly one below the start means insertion; 5 and 2 are further apart and are
  // refused.
  EXPECT_EQ(fs_job("edit_range", f, {{"start_line", 5}, {"end_line", 2}}),
            json({{"end_line", 2}, {"error", "line_range_out_of_bounds"}, {"lines", 4}, {"path", p}, {"start_line", 5}}));
  // Zero, a number given as text and a missing start all get the same refusal; text is not
  // converted.
  for (json bad : {json{{"start_line", 0}}, json{{"start_line", "2"}}, json::object()})
    EXPECT_EQ(fs_job("edit_range", f, bad), json({{"error", "start_line must be >= 1"}}));
  // The expected text must include the newline that ends the last selected line. The table above
  // passes with it, and here its absence alone causes the conflict.
  EXPECT_EQ(fs_job("edit_range", f, {{"start_line", 2}, {"end_line", 3}, {"expected", "b\nc"}}),
            json({{"error", "edit_conflict"},
                  {"hint", "Read the file again and retry patch_file with fresh line numbers."},
                  {"path", p},
                  {"reason", "selected line range changed since read"}}));
  EXPECT_EQ(read_text(f), "a\nb\nc\nd\n");
  write_text(f, "");
  // An empty file has no lines, yet 1 to 1 is accepted and the content becomes the whole file.
  EXPECT_EQ(fs_job("edit_range", f, {{"start_line", 1}, {"end_line", 1}, {"content", "only"}})["ok"], true);
  EXPECT_EQ(read_text(f), "only");
  write_text(f, "a\r\nb\r\n");  // CR stays inside the line it ends
  fs_job("edit_range", f, {{"start_line", 2}, {"end_line", 2}, {"content", "B\r\n"}});
  EXPECT_EQ(read_text(f), "a\r\nB\r\n");
}

TEST(FsWrite, SuccessAnswerAndSafeReplacement) {
  TempDir tmp;
  const fs::path f = tmp / "sub" / "w.txt";
  // The folder sub does not exist yet, so the write has to create it.
  const json r = fs_job("write", f, {{"content", "a\nb\n"}});
  // The path is pasted into JSON text without escaping, so it must hold no quote or backslash.
  EXPECT_EQ(r, json::parse(R"({"check":"ok","diff":[{"n":"a","t":"+"},{"n":"b","t":"+"}],
                               "edits":[{"added":2,"path":")" + f.string() + R"(","removed":0}],"ok":true})"));
  // Against the previous content a stays and b becomes c, which counts as one line added and one
  // removed.
  EXPECT_EQ(fs_job("write", f, {{"content", "a\nc\n"}})["edits"][0], json({{"added", 1}, {"path", f.string()}, {"removed", 1}}));

  // Mode bits and links survive a write.
  const fs::path script = tmp / "run.sh";
  write_text(script, "old");
  fs::permissions(script, fs::perms(0755));
  fs::create_symlink(script, tmp / "link.sh");
  // The write must go to the link's target. Replacing the name it was given would turn the link
  // into a plain file and leave run.sh old.
  EXPECT_EQ(fs_job("write", tmp / "link.sh", {{"content", "new"}})["ok"], true);
  EXPECT_TRUE(fs::is_symlink(tmp / "link.sh"));
  EXPECT_EQ(read_text(script), "new");
  struct stat st {};
  ASSERT_EQ(::stat(script.c_str(), &st), 0);
  // The mask drops the file type bits that stat puts in the same field.
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  // Replacing the whole file takes bytes that are not UTF-8 as an empty old text.
  write_text(f, "\xff\xfe");
  EXPECT_EQ(fs_job("write", f, {{"content", "x"}})["edits"][0]["removed"], 0);
  EXPECT_TRUE(fs_job("write", tmp.path(), {{"content", "x"}}).contains("error"));
}

// Content that fails the check for its file type is refused, and the old file, or its absence, is
// what remains. The type comes from the extension in any letter case, so config.JSON is checked.
// The JavaScript cases need their checker on the PATH, since without it a bad script is accepted,
// as the last block shows.
TEST(FsWrite, GateRejectsAndTakesBack) {
  TempDir tmp;
  ScopedEnv gate("QYX_AUTO_CHECK", nullptr);
  const fs::path cfg = tmp / "config.JSON";
  const json r = fs_job("write", cfg, {{"content", "{"}});
  EXPECT_TRUE(r["error"].get<std::string>().starts_with("запись отклонена: проверка кода не прошла\nJSON: ")) << r;
  EXPECT_EQ(r["check_failed"], true);
  // The diff of the refused content is still in the answer.
  EXPECT_EQ(r["diff"], json::parse(R"([{"n":"{","t":"+"}])"));
  EXPECT_FALSE(fs::exists(cfg));  // there was no file before

  write_text(tmp / "a.json", "{\"keep\": 1}\r\n");
  // Strict JSON allows no byte order mark, no empty document and nothing after the value. The old
  // text must return byte for byte, including its CR LF.
  for (const char* content : {"\xEF\xBB\xBF{}", "", "{} x"}) {
    EXPECT_EQ(fs_job("write", tmp / "a.json", {{"content", content}})["check_failed"], true) << content;
    EXPECT_EQ(read_text(tmp / "a.json"), "{\"keep\": 1}\r\n");
  }
  EXPECT_EQ(fs_job("write", tmp / "a.json", {{"content", "{}  \n"}})["ok"], true);
  // A name that is nothing but .json has no extension, so the broken content is not checked.
  EXPECT_EQ(fs_job("write", tmp / ".json", {{"content", "{"}})["ok"], true);

  const fs::path py = tmp / "a.py";
  write_text(py, "x = 1\n");
  const json bad_py = fs_job("write", py, {{"content", "def f(:\n"}});
  EXPECT_TRUE(bad_py["error"].get<std::string>().starts_with("запись отклонена: проверка кода не прошла\n")) << bad_py;
  EXPECT_TRUE(bad_py["error"].get<std::string>().ends_with("(line 1)\n")) << bad_py;
  EXPECT_EQ(read_text(py), "x = 1\n");
  // Edits pass through the same gate as writes, with a message that speaks of an edit. The open
  // bracket breaks the file as a whole, though the replaced fragment was fine.
  const json bad_edit = fs_job("edit", py, {{"old", "x = 1"}, {"new", "x = ("}});
  EXPECT_TRUE(bad_edit["error"].get<std::string>().starts_with("правка отклонена: проверка кода не прошла\n")) << bad_edit;
  EXPECT_EQ(read_text(py), "x = 1\n");
  EXPECT_EQ(fs_job("edit_range", py, {{"start_line", 1}, {"end_line", 1}, {"content", "if:"}})["check_failed"], true);
  EXPECT_EQ(read_text(py), "x = 1\n");

  const fs::path js = tmp / "a.js";
  const json bad_js = fs_job("write", js, {{"content", "function ("}});
  EXPECT_TRUE(bad_js["error"].get<std::string>().find("SyntaxError") != std::string::npos) << bad_js;
  EXPECT_FALSE(fs::exists(js));
  // An export is legal only in a module, so the check has to treat .mjs as one.
  EXPECT_EQ(fs_job("write", tmp / "b.mjs", {{"content", "export const a = 1;\n"}})["ok"], true);

  {
    // Blanks around the 0 are ignored, and the gate is off: the same line was refused above.
    ScopedEnv off("QYX_AUTO_CHECK", " 0 ");
    EXPECT_EQ(fs_job("write", py, {{"content", "def f(:\n"}})["ok"], true);
  }
  {
    // The word false does not switch the gate off.
    ScopedEnv on("QYX_AUTO_CHECK", "false");
    EXPECT_EQ(fs_job("write", py, {{"content", "def g(:\n"}})["check_failed"], true);
  }
  {
    // A check whose program cannot be found is skipped, and the write succeeds.
    ScopedEnv no_tools("PATH", "/nonexistent");
    EXPECT_EQ(fs_job("write", js, {{"content", "function ("}})["ok"], true);
  }
}

TEST(FsEdit, ConcurrentEditsOfOneFileRunInTurn) {
  TempDir tmp;
  const fs::path f = tmp / "c.txt";
  write_text(f, "start\n");
  fs::create_symlink(f, tmp / "alias.txt");
  // The lock belongs to the real file, not to the spelling of its path. With a lock for each
  // spelling, two edits could start from the same text and the later one would wipe out the
  // earlier.
  EXPECT_EQ(file_edit_lock(f.string()), file_edit_lock((tmp / "alias.txt").string()));
  const fs::path cwd = fs::current_path();
  // The working folder is shared by the whole process, so it is put back before any thread starts.
  fs::current_path(tmp.path());
  EXPECT_EQ(file_edit_lock("c.txt"), file_edit_lock(f.string()));
  fs::current_path(cwd);

  // Each edit appends a line after the last one; run in turn, every edit sees its predecessor.
  constexpr int kEdits = 16;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < kEdits; ++i)
    threads.emplace_back([&, i] {
      // Odd threads go through the link and even ones through the file, so both spellings compete
      // for one lock.
      const fs::path spelling = i % 2 ? tmp / "alias.txt" : f;
      for (;;) {
        const std::string text = read_text(f);
        // The search starts before the final newline. For start, e3 and their newlines, nine
        // bytes, it begins at 7 and finds the newline at 5, so the tail is e3 with its newline.
        // With one line it finds none and takes the whole text.
        const auto last = text.rfind('\n', text.size() - 2);
        const std::string tail = text.substr(last == std::string::npos ? 0 : last + 1);
        // The new text repeats the old line, so that line remains for other threads to find; a
        // thread holding an earlier tail inserts after that line. The letter e keeps fragments
        // unique: e1 with its newline is not part of e11.
        const json r = fs_job("edit", spelling, {{"old", tail}, {"new", tail + "e" + std::to_string(i) + "\n"}});
        if (r.value("ok", false)) {
          ++ok;
          return;
        }
        // A failed assertion only leaves this thread's function; the count of successes then falls
        // short and fails the test below.
        ASSERT_EQ(r["error"], "edit_conflict") << r;  // another edit went first: read again
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, kEdits);
  const std::string text = read_text(f);
  // One starting line and 16 additions make 17 newlines. A lost update would show here even if all
  // the answers said ok.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), kEdits + 1) << text;
}

}  // namespace
}  // namespace qyx::client::bridge

namespace qyx::client::bridge {
namespace {

// In a process of its own: a write that the file-size limit cuts short leaves the old file.
TEST(FsWrite, AFailedWriteLeavesTheOldFileWhole) {
  TempDir tmp;
  const fs::path f = tmp / "big.txt";
  const std::string old_text(1000, 'o');
  write_text(f, old_text);
  // The old 1000 bytes fit under the limit of 4096 and the new 8000 do not, so writing fails
  // partway.
  const auto run = client::testing::run_harness(
      "local_fs", {{"action", "write"}, {"path", f.string()}, {"content", std::string(8000, 'n')}, {"fsize_limit", 4096}});
  // Crossing the limit raises a signal that by default ends the process; a zero exit shows the
  // failure came back as an answer.
  ASSERT_EQ(run.exit, 0) << run.err;
  EXPECT_TRUE(run.answer.contains("error")) << run.out;
  EXPECT_FALSE(run.answer.contains("ok"));
  EXPECT_EQ(read_text(f), old_text);
  // The single entry is big.txt itself.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);  // no temporary left

  // The same job through the harness without the limit succeeds.
  const auto ok = client::testing::run_harness("local_fs", {{"action", "write"}, {"path", f.string()}, {"content", "n\n"}});
  EXPECT_EQ(ok.answer["ok"], true) << ok.out;
  EXPECT_EQ(read_text(f), "n\n");
}

}  // namespace
}  // namespace qyx::client::bridge
