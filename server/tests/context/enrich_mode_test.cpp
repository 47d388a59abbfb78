// The enrichment mode from QYX_ENRICH and the shadow log in the data folder.
#include <gtest/gtest.h>

#include <cstdlib>

#include "context/enrich_mode.hpp"
#include "common/core/json_read.hpp"
#include "tests/fixtures/temp_dir.hpp"

using namespace qyx;
using qyx::testing::read_text;
using qyx::testing::TempHome;

namespace {
struct EnrichMode : ::testing::Test {
  TempHome t;
  // A value inherited from the shell would otherwise decide the default case.
  void SetUp() override { t.env.unset("QYX_ENRICH"); }
  std::filesystem::path log() { return t.data_dir() / "logs/enrich.jsonl"; }
};
}  // namespace

TEST_F(EnrichMode, ModeComesFromTheVariableLowerCasedButNotTrimmed) {
  EXPECT_EQ(context::enrich_mode(), "auto");
  // Case is folded, but a space on either side makes the value unknown, and unknown values, the
  // empty one and 1 included, mean auto.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"SHADOW", "shadow"}, {"On", "on"},     {"off", "off"},   {" on", "auto"},
      {"on ", "auto"},      {"", "auto"},     {"auto", "auto"}, {"1", "auto"},
  };
  for (const auto& [value, mode] : cases) {
    t.env.set("QYX_ENRICH", value);
    EXPECT_EQ(context::enrich_mode(), mode) << '"' << value << '"';
  }
}

TEST_F(EnrichMode, ShadowLogGetsOneLinePerEnrichmentOnlyInShadowMode) {
  for (const char* mode : {"on", "off", "auto"}) {
    t.env.set("QYX_ENRICH", mode);
    context::log_enrich_shadow("read_image", "text");
  }
  t.env.unset("QYX_ENRICH");
  context::log_enrich_shadow("read_image", "text");
  // The other modes must not even create an empty file.
  EXPECT_FALSE(std::filesystem::exists(log()));

  t.env.set("QYX_ENRICH", "Shadow");
  // Three Cyrillic letters take six bytes; the 3 expected below shows that characters are counted.
  context::log_enrich_shadow("read_image", "Кот");
  // An empty text is logged as well, with 0 characters.
  context::log_enrich_shadow("grep", "");
  std::string text = read_text(log());
  auto nl = text.find('\n');
  // The substr calls below need a real position, so the test stops here when there is no newline.
  ASSERT_NE(nl, std::string::npos);
  ASSERT_TRUE(text.ends_with("\n"));
  EXPECT_TRUE(text.starts_with("{\"chars\":3,\"tool\":\"read_image\",\"ts\":\"")) << text;
  auto first = core::parse_json(text.substr(0, nl));
  // Skips the first line with its newline and drops the final newline, so a third line would end
  // up inside this text and not pass unseen.
  auto second = core::parse_json(text.substr(nl + 1, text.size() - nl - 2));
  ASSERT_TRUE(first && second) << text;
  EXPECT_EQ(first->size(), 3u);
  EXPECT_TRUE((*first)["ts"].get<std::string>().ends_with("+00:00"));
  EXPECT_EQ((*second)["chars"], 0);
  EXPECT_EQ((*second)["tool"], "grep");
}

TEST_F(EnrichMode, ShadowLogPastItsBoundMovesToOneOldCopy) {
  t.env.set("QYX_ENRICH", "shadow");
  std::filesystem::create_directories(log().parent_path());
  // One byte over the bound, the smallest size that must be moved.
  qyx::testing::write_text(log(), std::string(context::kEnrichLogBytes + 1, 'x'));
  qyx::testing::write_text(log().string() + ".1", "older");
  context::log_enrich_shadow("read_file", "abc");
  // The size proves that the full log replaced the older copy, which held five bytes, and was not
  // appended to it.
  EXPECT_EQ(std::filesystem::file_size(log().string() + ".1"), context::kEnrichLogBytes + 1);
  EXPECT_TRUE(read_text(log()).starts_with("{\"chars\":3,\"tool\":\"read_file\",\"ts\":\"")) << read_text(log());
  EXPECT_FALSE(std::filesystem::exists(log().string() + ".2"));
}
