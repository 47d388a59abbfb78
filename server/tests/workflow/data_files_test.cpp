// The data folder's JSON records: the written forms, what a damaged file loads as, appends, the
// one serialised load-change-save, and the session counters' log line when a save fails.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>
#include <vector>

#include "common/platform/paths.hpp"
#include "llm/session_stats.hpp"
#include "common/platform/temp_files.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "workflow/data_files.hpp"

namespace qyx::workflow {
namespace {

using nlohmann::json;
using qyx::testing::read_text;
using qyx::testing::TempHome;
using qyx::testing::write_text;

TEST(DataFiles, WrittenForms) {
  TempHome t;
  ASSERT_TRUE(save_data_json("t.json", json{{"b", 1}, {"a", json::object()}, {"c", "ж"}}));
  EXPECT_EQ(read_text(t.data_dir() / "t.json"), "{\n  \"a\": {},\n  \"b\": 1,\n  \"c\": \"ж\"\n}");
  ASSERT_TRUE(save_data_json("e.json", json::object()));
  EXPECT_EQ(read_text(t.data_dir() / "e.json"), "{}");
  struct stat st{};
  ASSERT_EQ(::stat(t.data_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ASSERT_TRUE(append_data_line("k.jsonl", json{{"b", 1}, {"a", "x y"}}));
  ASSERT_TRUE(append_data_line("k.jsonl", json::array({1, 2})));
  EXPECT_EQ(read_text(t.data_dir() / "k.jsonl"), "{\"a\":\"x y\",\"b\":1}\n[1,2]\n");
  EXPECT_EQ(join_path_str(data_file_path("backups"), "a.txt"), t.data_dir() / "backups" / "a.txt");
}

TEST(DataFiles, LoadsAnyValueAndDamageAsEmpty) {
  TempHome t;
  struct Case {
    const char* text;  // nullptr: no file
    json loads;
  } cases[] = {{nullptr, json::object()}, {"", json::object()}, {"{bad", json::object()},
               {"null", nullptr},         {"[1]", json{1}},    {"{\"a\":1}", json{{"a", 1}}}};
  for (const auto& c : cases) {
    std::filesystem::remove(t.data_dir() / "x.json");
    if (c.text) write_text(t.data_dir() / "x.json", c.text);
    EXPECT_EQ(load_data_json("x.json"), c.loads) << (c.text ? c.text : "<none>");
  }
}

TEST(DataFiles, ConcurrentUpdatesLoseNothing) {
  TempHome t;
  // The lock is under test, not the disk: a memory-backed folder keeps 3200 synced writes quick.
  t.env.set("TMPDIR", std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : (t / "").string());
  auto shm = platform::make_private_work_dir("qyx-data-");
  ASSERT_TRUE(shm) << shm.error();
  struct Remove {
    std::filesystem::path p;
    ~Remove() { std::filesystem::remove_all(p); }
  } remove{*shm};
  struct stat st{};
  ASSERT_EQ(::stat(shm->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  t.env.set("QYX_HOME", shm->string());
  std::vector<std::thread> writers;
  for (int w = 0; w < 32; ++w)
    writers.emplace_back([w] {
      for (int i = 0; i < 100; ++i) {
        auto r = update_data_json("n.json", [&](json& v) {
          v["count"] = v.value("count", 0) + 1;
          v["w" + std::to_string(w)] = i;
        });
        ASSERT_TRUE(r) << r.error();
      }
    });
  for (auto& th : writers) th.join();
  const json v = load_data_json("n.json");
  EXPECT_EQ(v["count"], 3200);
  for (int w = 0; w < 32; ++w) EXPECT_EQ(v["w" + std::to_string(w)], 99);
}

TEST(DataFiles, DamagedFileIsKeptOnceAndAFailedWriteIsReturned) {
  TempHome t;
  write_text(t.data_dir() / "d.json", "{bad");
  auto r = update_data_json("d.json", [](json& v) { v["a"] = 1; });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (json{{"a", 1}}));
  EXPECT_EQ(read_text(t.data_dir() / "d.json.bad"), "{bad");
  EXPECT_EQ(load_data_json("d.json"), (json{{"a", 1}}));
  // The next update finds a sound file: the kept copy stays as it was.
  write_text(t.data_dir() / "d.json.bad", "older");
  ASSERT_TRUE(update_data_json("d.json", [](json& v) { v["b"] = 2; }));
  EXPECT_EQ(read_text(t.data_dir() / "d.json.bad"), "older");

  // A folder where the file should be: the write fails and says so.
  std::filesystem::create_directories(t.data_dir() / "f.json");
  auto failed = update_data_json("f.json", [](json& v) { v["a"] = 1; });
  EXPECT_FALSE(failed);
  EXPECT_FALSE(save_data_json("f.json", json::object()));
}

TEST(SessionStatsSave, AFailedSaveLogsOneErrorLine) {
  TempHome t;
  t.env.set("QYX_DIAG_LOG", (t / "diag.log").string());
  write_text(t / "not_a_folder", "x");
  llm::SessionStats stats([&] { return t / "not_a_folder"; });
  stats.add_tokens(1, 2, 3);  // goes on: the counters stay in memory
  EXPECT_EQ(stats.snapshot().completion, 3u);
  stats.flush();
  const std::string log = read_text(t / "diag.log");
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = log.find("ERROR", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 1u) << log;
  EXPECT_NE(log.find("session stats"), std::string::npos) << log;
}

}  // namespace
}  // namespace qyx::workflow
