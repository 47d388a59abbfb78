// The audit report over a written context_audit.jsonl: one entry per id, newest first, the
// limit's bounds, the chat filter, the aggregates and the empty answer.
#include <gtest/gtest.h>

#include "context/context_audit_log.hpp"
#include "context/context_audit_report.hpp"
#include "tests/fixtures/temp_dir.hpp"

using namespace qyx;
using nlohmann::json;

namespace {

// n is the time in milliseconds, so entry("c1", 1234) gets a ts ending in 00:01.234 and the id
// c1:1234. A larger n is thus a newer audit, whatever the write order. Two calls with the same
// chat and n share one id, which is how the tests pair a usage line with its request; n must stay
// below 60000 to keep the seconds valid.
json entry(const std::string& chat, int n, json extra = json::object()) {
  char ts[64];
  std::snprintf(ts, sizeof ts, "2026-01-01T00:00:%02d.%03d+00:00", n / 1000, n % 1000);
  json e = {{"chat", chat}, {"id", chat + ":" + std::to_string(n)}, {"ts", ts}, {"score", 90}, {"status", "good"},
            {"phase", "request"}, {"context", {{"fill_pct", 10.0}}}, {"warnings", json::array()}};
  // update replaces top-level keys whole, so an override of context has to repeat fill_pct.
  e.update(extra);
  return e;
}

struct Report : ::testing::Test {
  qyx::testing::TempHome home;
};

}  // namespace

TEST_F(Report, EmptyFileOrOnlyNonJsonGivesTheEmptyAnswer) {
  // Compared as dumped text, so the key set and the nulls count too; nlohmann sorts object keys,
  // hence the alphabetical order.
  const std::string empty = R"({"aggregate":{"count":0},"chat":null,"latest":null,"ok":true,"recent":[]})";
  EXPECT_EQ(context::context_audit_report(std::nullopt, 20).dump(), empty);
  qyx::testing::write_text(context::context_audit_path(), "nope\n{broken\r\n\n");
  EXPECT_EQ(context::context_audit_report(std::nullopt, 20).dump(), empty);
}

TEST_F(Report, LimitsFilterAndTheUsageLineStandsForItsAudit) {
  // More entries than the 200 the report returns at most, so the upper bound shows.
  for (int i = 0; i < 250; ++i) context::append_context_audit(entry("c1", i));
  // At 500 ms it is newer than c1:249, which makes it the latest and leaves c1:249 at index 1.
  context::append_context_audit(entry("__global__", 500));
  // The usage line of audit c1:3 replaces its request line.
  context::append_context_audit(entry("c1", 3, {{"phase", "usage"}, {"usage", {{"cache_hit_pct", 40.0}}},
                                                {"context", {{"fill_pct", 10.0}, {"actual_fill_pct", 30.0}}}}));
  qyx::testing::write_text(context::context_audit_path().string() + ".1", entry("c1", 999).dump() + "\n");  // never read

  EXPECT_EQ(context::context_audit_report(std::nullopt, 0)["recent"].size(), 1u);
  EXPECT_EQ(context::context_audit_report(std::nullopt, 500)["recent"].size(), 200u);
  json all = context::context_audit_report(std::nullopt, 200);
  EXPECT_EQ(all["latest"]["chat"], "__global__");
  EXPECT_EQ(all["recent"][1]["id"], "c1:249");

  json global = context::context_audit_report(std::string("__global__"), 20);
  EXPECT_EQ(global["chat"], "__global__");
  ASSERT_EQ(global["recent"].size(), 1u);

  json c1 = context::context_audit_report(std::string("c1"), 200);
  EXPECT_EQ(c1["recent"].size(), 200u);
  // The usage line of c1:3 was written last but keeps the ts of n = 3, so it is not among the 200
  // newest.
  EXPECT_EQ(c1["recent"].back()["id"], "c1:50");  // 249 down to 50

  // The usage line of an audit stands for it, once.
  qyx::testing::write_text(context::context_audit_path(), "");
  for (int i = 0; i < 3; ++i) context::append_context_audit(entry("c2", i));
  context::append_context_audit(entry("c2", 1, {{"phase", "usage"}, {"status", "bad"}, {"score", 40},
                                                {"usage", {{"cache_hit_pct", 40.0}}},
                                                {"context", {{"fill_pct", 10.0}, {"actual_fill_pct", 30.0}}}}));
  json c2 = context::context_audit_report(std::string("c2"), 20);
  // Four lines were written for three ids.
  ASSERT_EQ(c2["recent"].size(), 3u);
  EXPECT_EQ(c2["recent"][1]["phase"], "usage");
  EXPECT_EQ(c2["aggregate"]["count"], 3);
  EXPECT_EQ(c2["aggregate"]["bad"], 1);
  // (90 + 40 + 90) / 3 = 73.33, with the score taken from the usage line of c2:1.
  EXPECT_EQ(c2["aggregate"]["avg_score"], 73.3);
  // One entry has usage, and the average runs over that one alone; over all three it would be
  // 13.3.
  EXPECT_EQ(c2["aggregate"]["avg_cache_hit_pct"], 40.0);
  EXPECT_EQ(c2["aggregate"]["avg_fill_pct"], 16.7);  // 10, 30 (actual), 10
}

TEST_F(Report, TopWarningsByCountThenText) {
  auto with = [](int n, std::vector<std::string> w) { return entry("c", n, {{"warnings", w}}); };
  context::append_context_audit(with(1, {"b3", "a3", "c2", "f1"}));
  context::append_context_audit(with(2, {"b3", "a3", "c2", "e1"}));
  context::append_context_audit(with(3, {"b3", "a3", "d1"}));
  // Warnings that are not an array add nothing to the counts and do not spoil the report.
  context::append_context_audit(entry("c", 4, {{"warnings", "not a list"}}));
  json top = context::context_audit_report(std::nullopt, 20)["aggregate"]["top_warnings"];
  // The list ends at five: d1, e1 and f1 all have count 1, and f1 falls off by text order. For the
  // same reason a3 precedes b3, though b3 was written first.
  EXPECT_EQ(top, json::parse(R"([{"count":3,"warning":"a3"},{"count":3,"warning":"b3"},{"count":2,"warning":"c2"},
                                 {"count":1,"warning":"d1"},{"count":1,"warning":"e1"}])"));
}
