// The skill statistics file: its layout, counting votes and turns under concurrency, and what
// happens to a file that does not read as statistics.
#include <gtest/gtest.h>

#include <thread>

#include "packs/skill_stats.hpp"
#include "server/tests/packs/skill_fixture.hpp"

using namespace qyx;
using namespace qyx::testing;
using nlohmann::json;

namespace {
using SkillStatsFile = SkillRoot;
}

// The name is trimmed before it is counted, and an unhelpful vote goes to "bad". The three
// sections are written even when empty. A name that is blank after trimming is refused and adds no
// count.
TEST_F(SkillStatsFile, AVoteOnAFreshRootWritesThePrettyFile) {
  EXPECT_EQ(packs::count_skill_vote("  pdf-tools \t", false).dump(), R"({"ok":true,"name":"pdf-tools","helpful":false})");
  EXPECT_EQ(read_text(root() / "skill_stats.json"), "{\n  \"uses\": {},\n  \"helpful\": {},\n  \"bad\": {\n    \"pdf-tools\": 1\n  }\n}");
  EXPECT_EQ(packs::count_skill_vote(" ", true).dump(), R"({"ok":false,"error":"name"})");
  EXPECT_EQ(packs::load_skill_stats().helpful.size(), 0u);
}

// Counting is a read, change and write of one file, so overlapping calls could lose updates. Of 50
// threads, the 10 with i divisible by 5 count a turn for a and b; of the other 40, 20 have an even
// i and vote helpful, 20 vote bad.
TEST_F(SkillStatsFile, ParallelVotesAndTurnsAllCount) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 50; ++i)
    threads.emplace_back([i] {
      if (i % 5 == 0)
        packs::count_skill_uses({"a", "b"});
      else
        packs::count_skill_vote("a", i % 2 == 0);
    });
  // The totals are final once the last thread is joined, so the file is read after that.
  for (auto& th : threads) th.join();
  const auto s = packs::load_skill_stats();
  EXPECT_EQ(s.uses, (std::map<std::string, std::uint64_t>{{"a", 10}, {"b", 10}}));
  EXPECT_EQ(s.helpful.at("a"), 20u);
  EXPECT_EQ(s.bad.at("a"), 20u);
}

TEST_F(SkillStatsFile, ATurnWithoutSkillsLeavesNoFile) {
  packs::count_skill_uses({});
  EXPECT_FALSE(fs::exists(root() / "skill_stats.json"));
}

TEST_F(SkillStatsFile, AFileThatIsNotStatisticsIsKeptAsBad) {
  // Rejected in turn: a negative count, broken JSON, a repeated key, a fraction, and text after
  // the object.
  for (std::string bad : {"{\"uses\": {\"x\": -1}}", "{not json", "{\"uses\":{},\"uses\":{}}", "{\"bad\":{\"x\":1.5}}",
                          "{} trailing"}) {
    write_text(root() / "skill_stats.json", bad);
    // The copy from the previous round is removed, so the comparison below can match nothing but
    // this round's text.
    fs::remove(root() / "skill_stats.json.bad");
    EXPECT_TRUE(packs::load_skill_stats().uses.empty()) << bad;
    packs::count_skill_vote("pdf-tools", true);
    EXPECT_EQ(read_text(root() / "skill_stats.json.bad"), bad);
    // The vote starts from empty statistics, so nothing of the rejected file is carried over.
    const auto s = packs::load_skill_stats();
    EXPECT_EQ(s.helpful, (std::map<std::string, std::uint64_t>{{"pdf-tools", 1}})) << bad;
    EXPECT_TRUE(s.uses.empty());
  }
  const std::string log = read_text(t.path() / "home" / "data" / "logs" / "server.log");
  EXPECT_NE(log.find("WARN"), std::string::npos) << log;
  EXPECT_NE(log.find("skill_stats.json.bad"), std::string::npos) << log;

  // Extra keys and an empty object read normally.
  write_text(root() / "skill_stats.json", "{\"other\": 1, \"uses\": {\"k\": 3}}");
  // Sections absent from the file count as empty; that alone does not make it malformed.
  EXPECT_EQ(packs::load_skill_stats().uses.at("k"), 3u);
  write_text(root() / "skill_stats.json", " {} ");
  EXPECT_TRUE(packs::load_skill_stats().bad.empty());
}
