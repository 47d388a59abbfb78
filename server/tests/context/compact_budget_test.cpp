// The compaction budget from policies, environment and defaults; the artifact entries, the
// dropped-history digest and the ledger note at their bounds.
#include <gtest/gtest.h>

#include "context/artifacts.hpp"
#include "context/compact_policy.hpp"
#include "common/core/strings.hpp"
#include "tests/fixtures/temp_dir.hpp"

using namespace qyx;
using qyx::testing::TempHome;
using qyx::testing::write_text;

namespace {

struct CompactBudgetTest : ::testing::Test {
  TempHome t;
  // Variables set on the machine running the tests would change the expected budgets, so each test
  // starts with all five unset.
  void SetUp() override {
    for (const char* v : {"QYX_COMPACT_POLICIES", "QYX_COMPACT_RATIO", "QYX_COMPACT_HEADROOM", "QYX_RETAIN_RATIO", "QYX_SUMMARY_MAX"})
      t.env.unset(v);
  }
};

llm::LlmSettings endpoint(std::uint64_t context, std::string base = "https://api.other.io/v1", std::string model = "m") {
  llm::LlmSettings s;
  s.context_size = context;
  s.api_base = std::move(base);
  s.model = std::move(model);
  return s;
}

// The order is threshold, retained tokens, summary limit; index 2 in the checks below is therefore
// the summary limit.
std::vector<std::uint64_t> budget(const llm::LlmSettings& s, std::uint64_t reserve) {
  auto b = context::resolve_compact_policy(s, reserve);
  return {b.threshold_tokens, b.retain_tokens, b.summary_max_tokens};
}

using V = std::vector<std::uint64_t>;

}  // namespace

TEST_F(CompactBudgetTest, PoliciesEnvironmentAndDefaults) {
  // 102400 is 0.8 of 128000, and 19824 is 0.16 of 128000 - 4096, rounded down.
  EXPECT_EQ(budget(endpoint(128000), 4096), (V{102400, 19824, 4096}));
  EXPECT_EQ(budget(endpoint(0), 0), (V{3225, 614, 614}));
  // Here the threshold is lower than 0.8 of the context, 26214: the figure equals 0.85 × 32768 -
  // 4096, rounded down.
  EXPECT_EQ(budget(endpoint(32768), 4096), (V{23756, 4587, 4096}));
  t.env.set("QYX_RETAIN_RATIO", "0.95");
  // 0.95 of 123904 would be 117708, above the threshold, and the result is half the threshold
  // instead. The 0.5 below gives 61952, which is under the threshold and stands, so the larger
  // ratio retains less.
  EXPECT_EQ(budget(endpoint(128000), 4096), (V{102400, 51200, 4096}));
  t.env.set("QYX_RETAIN_RATIO", "+0.5");
  EXPECT_EQ(budget(endpoint(128000), 4096), (V{102400, 61952, 4096}));
  t.env.unset("QYX_RETAIN_RATIO");
  t.env.set("QYX_SUMMARY_MAX", " 100");
  // A leading blank makes the value unusable and the default stays, while a leading plus sign is
  // accepted below.
  EXPECT_EQ(budget(endpoint(128000), 4096)[2], 4096u);
  t.env.set("QYX_SUMMARY_MAX", "+100");
  EXPECT_EQ(budget(endpoint(128000), 4096)[2], 100u);
  t.env.unset("QYX_SUMMARY_MAX");

  t.env.set("QYX_COMPACT_POLICIES", R"([{"model":"*","provider":"myhost","threshold_ratio":0.6}])");
  t.env.set("QYX_COMPACT_HEADROOM", "1000");
  // The provider is found inside the base address regardless of case, and 0.6 × 128000 = 76800.
  EXPECT_EQ(budget(endpoint(128000, "https://API.MyHost.io/v1"), 4096), (V{76800, 19824, 4096}));
  // No match: the environment applies, here its headroom.
  EXPECT_EQ(budget(endpoint(128000), 4096), (V{102400, 19824, 4096}));
  // With a headroom of 1000 there is room up to 32768 - 4096 - 1000 = 27672, so the ratio's 26214
  // now decides.
  EXPECT_EQ(budget(endpoint(32768), 4096), (V{26214, 4587, 4096}));
  t.env.unset("QYX_COMPACT_HEADROOM");

  t.env.set("QYX_COMPACT_POLICIES", R"([{"model":"deepseek","threshold_ratio":0.6}])");
  // A policy's model must equal the whole name; "deepseek" does not cover "deepseek-chat".
  EXPECT_EQ(budget(endpoint(128000, "x", "deepseek-chat"), 4096), (V{102400, 19824, 4096}));
  EXPECT_EQ(budget(endpoint(128000, "x", "deepseek"), 4096), (V{76800, 19824, 4096}));

  t.env.set("QYX_COMPACT_POLICIES", R"([{"max_tokens":1500.5}])");
  // A fractional limit is ignored, not rounded. Neither policy names a model or provider, and the
  // second still applies.
  EXPECT_EQ(budget(endpoint(128000), 4096)[2], 4096u);
  t.env.set("QYX_COMPACT_POLICIES", R"([{"max_tokens":1500}])");
  EXPECT_EQ(budget(endpoint(128000), 4096)[2], 1500u);

  write_text(t.data_dir() / "compact_policies.json", R"([{"threshold_ratio":0.5}])");
  t.env.set("QYX_COMPACT_POLICIES", "{");
  // A broken variable does not fall back to the file, whose 0.5 would give 64000. The file counts
  // only once the variable is unset.
  EXPECT_EQ(budget(endpoint(128000), 4096), (V{102400, 19824, 4096}));
  t.env.unset("QYX_COMPACT_POLICIES");
  EXPECT_EQ(budget(endpoint(128000), 4096), (V{64000, 19824, 4096}));
}

TEST(ArtifactBounds, EntriesDigestAndLedgerNote) {
  // The bracket and full stop are stripped, and the second path differs only in case, so the first
  // spelling stands for both.
  EXPECT_EQ(context::unescape_tool_text("see (./a/b.txt).\nagain ./A/B.TXT"), (std::vector<std::string>{"file: ./a/b.txt"}));
  // Neither a path without an extension nor a bare ".rs" makes an entry.
  EXPECT_TRUE(context::unescape_tool_text("ab/c dir/sub x/.rs").empty());

  std::string many;
  for (int i = 0; i < 200; ++i) many += "src/f" + std::to_string(i) + ".rs ";
  EXPECT_LE(context::unescape_tool_text(many).size(), 81u);
  const std::string digest = context::build_dropped_history_digest({many});
  const auto head = digest.find("## Артефакты и ошибки\n");
  const auto start = digest.find("## Начало отброшенного фрагмента\n");
  ASSERT_NE(head, std::string::npos);
  ASSERT_NE(start, std::string::npos);
  std::size_t listed = 0;
  // The search starts at the heading, whose own line break begins the first match, and stops at
  // the next section. p + 1 steps past the current match.
  for (std::size_t p = digest.find("\n- ", head); p != std::string::npos && p < start; p = digest.find("\n- ", p + 1)) ++listed;
  EXPECT_EQ(listed, 24u);
  const std::string tail = digest.substr(start + std::string("## Начало отброшенного фрагмента\n").size());
  EXPECT_EQ(core::utf8_length(tail), 901u);  // 900 characters and the line break

  std::vector<std::string> ledger;
  // Each entry has 106 characters, so 40 exceed the 3500 limit before any markup. Letters repeat
  // after 26 entries.
  for (int i = 0; i < 40; ++i) ledger.push_back("file: " + std::string(100, static_cast<char>('a' + i % 26)));
  const std::string note = context::render_artifact_ledger(ledger);
  EXPECT_EQ(core::utf8_length(note), 3500u);
  EXPECT_FALSE(note.ends_with("\n"));
}
