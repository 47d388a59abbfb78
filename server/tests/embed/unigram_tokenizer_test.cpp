#include "embed/unigram_tokenizer.hpp"

#include <gtest/gtest.h>

#include "common/core/fs.hpp"
#include "tests/fixtures/model_hub.hpp"

namespace qyx::embed {
namespace {

using nlohmann::json;

json fixture_json() {
  auto text = core::read_file(testing::embed_fixture_dir("plain") / "tokenizer.json");
  return text ? json::parse(*text) : json();
}

UnigramTokenizer fixture_tokenizer() {
  auto t = UnigramTokenizer::from_json(fixture_json().dump());
  EXPECT_TRUE(t) << (t ? "" : t.error());
  return std::move(*t);
}

// The fixture's vocabulary: 0 <s>, 2 </s>, 3 <unk>, 4 ▁, 5 ▁a, 6 ▁bb, 7 b, 8 ▁ab, 9 bc, 10 c,
// 11 ▁мир, 12 ▁word.
TEST(UnigramTokenizer, EncodesByBestScoreWithSpecialTokensAndUnknowns) {
  auto tok = fixture_tokenizer();
  struct Case {
    const char* text;
    std::vector<std::int64_t> ids;
  } cases[] = {
      {"a", {0, 5, 2}},
      {"bb", {0, 6, 2}},
      // Greedy longest match takes ▁ab + c (-6.5); the best path is ▁a + bc (-2.2).
      {"abc", {0, 5, 9, 2}},
      {"a bb", {0, 5, 6, 2}},
      // Unknown characters: one unknown token for a run of them.
      {"xyz", {0, 4, 3, 2}},
      {"a x", {0, 5, 4, 3, 2}},
      {"мир", {0, 11, 2}},
      {"   ", {0, 4, 2}},
      {"", {0, 2}},
      // The character map turns fullwidth letters into ASCII ones first.
      {"\xEF\xBC\xA1\xEF\xBC\xA2", {0, 8, 2}},
      // ▁ab + b (-7.5) beats ▁a + b + b (-8).
      {"abb", {0, 8, 7, 2}},
  };
  for (const auto& c : cases) EXPECT_EQ(tok.encode(c.text, 512), c.ids) << c.text;
}

TEST(UnigramTokenizer, LongTextIsCutTo512EndingWithTheClosingToken) {
  auto tok = fixture_tokenizer();
  std::string text;
  for (int i = 0; i < 600; ++i) text += "word ";
  auto ids = tok.encode(text, 512);
  ASSERT_EQ(ids.size(), 512u);
  EXPECT_EQ(ids.front(), 0);
  EXPECT_EQ(ids[1], 12);
  EXPECT_EQ(ids[510], 12);
  EXPECT_EQ(ids.back(), 2);
}

TEST(UnigramTokenizer, NormalizersAndPreTokenizer) {
  auto tok = fixture_tokenizer();
  // Precompiled: fullwidth A and B (keys sharing their first bytes); other text unchanged.
  EXPECT_EQ(tok.normalize("\xEF\xBC\xA1x\xEF\xBC\xA2"), "axb");
  EXPECT_EQ(tok.normalize("мир"), "мир");
  // Replace: runs of two or more spaces become one.
  EXPECT_EQ(tok.normalize("a   b  c d"), "a b c d");
  // Metaspace: spaces become the marker, one is put in front, words keep it before them.
  EXPECT_EQ(tok.pre_tokenize("ab c"), (std::vector<std::string>{"\xE2\x96\x81" "ab", "\xE2\x96\x81" "c"}));
  EXPECT_EQ(tok.pre_tokenize(" a"), (std::vector<std::string>{"\xE2\x96\x81" "a"}));

  json doc = fixture_json();
  doc["pre_tokenizer"] = {{"type", "Metaspace"}, {"replacement", "\xE2\x96\x81"}, {"add_prefix_space", false}};
  auto no_prefix = UnigramTokenizer::from_json(doc.dump());
  ASSERT_TRUE(no_prefix);
  EXPECT_EQ(no_prefix->pre_tokenize("ab c"), (std::vector<std::string>{"ab", "\xE2\x96\x81" "c"}));
  doc["normalizer"] = {{"type", "Replace"}, {"pattern", {{"String", "b"}}}, {"content", "a"}};
  auto literal = UnigramTokenizer::from_json(doc.dump());
  ASSERT_TRUE(literal);
  EXPECT_EQ(literal->normalize("abba"), "aaaa");
}

TEST(UnigramTokenizer, RefusesKindsItDoesNotImplement) {
  struct Case {
    const char* key;
    json value;
    const char* error;
  } cases[] = {
      {"normalizer", {{"type", "NFKD"}}, "normalizer kind not supported: NFKD"},
      {"normalizer", {{"type", "Sequence"}, {"normalizers", json::array({{{"type", "Lowercase"}}})}},
       "normalizer kind not supported: Lowercase"},
      {"pre_tokenizer", {{"type", "ByteLevel"}}, "pre-tokenizer kind not supported: ByteLevel"},
      {"post_processor", {{"type", "ByteLevel"}}, "post-processor kind not supported: ByteLevel"},
      {"model", {{"type", "BPE"}}, "tokenizer model kind not supported: BPE"},
  };
  for (const auto& c : cases) {
    json doc = fixture_json();
    doc[c.key] = c.value;
    auto t = UnigramTokenizer::from_json(doc.dump());
    ASSERT_FALSE(t) << c.key;
    EXPECT_EQ(t.error(), c.error);
  }
  EXPECT_FALSE(UnigramTokenizer::from_json("not json"));
}

}  // namespace
}  // namespace qyx::embed
