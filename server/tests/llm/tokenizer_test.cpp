// The embedded tokenizer: loading and its checks, the merge order on small made-up definitions,
// added tokens, the once-only build and the fallback when a definition does not load.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "llm/tokenizer.hpp"
#include "tests/fixtures/temp_dir.hpp"

using namespace qyx::llm;
using nlohmann::json;

namespace {

constexpr const char* kBos = "<｜begin▁of▁sentence｜>";
constexpr TokenId kUser = 128803;  // "<｜User｜>", an added token that is not special

const Tokenizer& embedded() {
  const auto& built = embedded_tokenizer();
  EXPECT_TRUE(built.has_value()) << (built ? "" : built.error());
  if (!built) std::abort();
  return *built;
}

std::string replaced_once(std::string text, std::string_view from, std::string_view to) {
  std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The text of a byte in the byte-level alphabet.
std::string byte_char(unsigned b) {
  static const std::vector<unsigned> code = [] {
    std::vector<unsigned> c(256);
    unsigned next = 0x100;
    for (unsigned i = 0; i < 256; ++i) {
      bool printable = (i >= '!' && i <= '~') || (i >= 0xA1 && i <= 0xAC) || (i >= 0xAE && i <= 0xFF);
      c[i] = printable ? i : next++;
    }
    return c;
  }();
  unsigned cp = code[b];
  std::string s;
  if (cp < 0x80) {
    s += char(cp);
  } else {
    s += char(0xC0 | (cp >> 6));
    s += char(0x80 | (cp & 0x3F));
  }
  return s;
}

// The embedded definition's pre-tokenizer: the patterns the built-in scanner implements.
const json& scanned_pre_tokenizer() {
  static const json pre = json::parse(embedded_definition())["pre_tokenizer"];
  return pre;
}

// A small definition: the 256 bytes (ids 0..255), then one token per merge in order, and the
// given added tokens; its pre-tokenizer splits at blanks, or is `pre` when given.
std::string small_definition(const std::vector<std::pair<std::string, std::string>>& merges,
                             const json& added = json::array(), const json* pre = nullptr) {
  json vocab = json::object();
  for (unsigned b = 0; b < 256; ++b) vocab[byte_char(b)] = b;
  json merge_list = json::array();
  unsigned id = 256;
  for (auto& [l, r] : merges) {
    merge_list.push_back(l + " " + r);
    if (!vocab.contains(l + r)) vocab[l + r] = id++;
  }
  json def = {
      {"version", "1.0"},
      {"added_tokens", added},
      {"normalizer", nullptr},
      {"pre_tokenizer",
       {{"type", "Sequence"},
        {"pretokenizers",
         {{{"type", "Split"}, {"pattern", {{"Regex", "\\s+"}}}, {"behavior", "Isolated"}, {"invert", false}},
          {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", true}, {"use_regex", false}}}}}},
      {"model",
       {{"type", "BPE"}, {"dropout", nullptr}, {"unk_token", nullptr}, {"fuse_unk", false}, {"byte_fallback", false},
        {"vocab", vocab}, {"merges", merge_list}}},
  };
  if (pre) def["pre_tokenizer"] = *pre;
  return def.dump();
}

Tokenizer small(const std::vector<std::pair<std::string, std::string>>& merges, const json& added = json::array(),
                const json* pre = nullptr) {
  auto t = load_tokenizer(small_definition(merges, added, pre), std::nullopt);
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error());
  if (!t) std::abort();
  return std::move(*t);
}

}  // namespace

TEST(Tokenizer, TheEmbeddedDefinitionLoadsWithItsFigures) {
  EXPECT_EQ(embedded_definition().size(), kEmbeddedFigures.bytes);
  EXPECT_EQ(embedded().figures(), kEmbeddedFigures);
  EXPECT_STREQ(kTokenizerLabel, "deepseek_v4_tokenizer.json");
}

TEST(Tokenizer, CountsOfTheEdgeTexts) {
  EXPECT_EQ(count_tokens(""), 0u);
  EXPECT_EQ(embedded().encode(kBos), std::vector<TokenId>{0});
  EXPECT_EQ(count_tokens(kBos), 1u);

  // An added token inside running text is one id, and the text around it encodes as it would
  // alone: the token is found before the patterns split anything.
  const std::string before = "Привет, мир", after = "how are you?";
  std::vector<TokenId> want = embedded().encode(before);
  want.push_back(kUser);
  for (TokenId id : embedded().encode(after)) want.push_back(id);
  EXPECT_EQ(embedded().encode(before + "<｜User｜>" + after), want);
  EXPECT_EQ(count_tokens(before + "<｜User｜>" + after), want.size());
  // A cut-off added token is ordinary text.
  EXPECT_GT(count_tokens("<｜User"), 1u);

  // Bytes that are not UTF-8 read as U+FFFD; nothing fails.
  EXPECT_EQ(embedded().encode("a\xff\xfe b\xe2\x82"), embedded().encode("a\uFFFD\uFFFD b\uFFFD"));
  EXPECT_EQ(embedded().encode(std::string("a\0b", 3)).size(), 3u);
}

TEST(Tokenizer, DefinitionsThatDifferAreErrorValues) {
  const std::string def(embedded_definition());
  // The last merge of the file, with the line break and indentation before it.
  const std::size_t merges_end = def.rfind("\n        ]");
  const std::size_t last_merge = def.rfind(",\n", merges_end);
  ASSERT_NE(last_merge, std::string::npos);
  std::string one_merge_less = def.substr(0, last_merge) + def.substr(merges_end);

  struct Case {
    const char* name;
    std::string text;
    const char* error;  // a part of the error text
  } cases[] = {
      {"one merge removed", one_merge_less, "127740 merges where 127741 were expected"},
      {"cut short", def.substr(0, def.size() / 2), "the definition is not readable"},
      {"empty", "", "the definition is empty"},
      {"not JSON", "tokenizer", "the definition is not readable"},
      {"a normaliser", replaced_once(def, R"("normalizers": [])", R"("normalizers": [{"type": "NFC"}])"),
       "the normaliser is not empty"},
      {"byte-level regex", replaced_once(def, R"("use_regex": false)", R"("use_regex": true)"),
       "the last pre-tokenizer is not ByteLevel"},
      {"an unknown token", replaced_once(def, R"("unk_token": null)", R"("unk_token": "<unk>")"), "unknown token"},
      {"byte fallback", replaced_once(def, R"("byte_fallback": false)", R"("byte_fallback": true)"), "falls back to bytes"},
      {"a pattern Oniguruma refuses", replaced_once(def, R"("Regex": "\\p{N}{1,3}")", R"("Regex": "(\\p{N}")"),
       "does not compile"},
      {"one byte more", def + " ", "7847653 bytes where 7847652 were expected"},
  };
  for (const Case& c : cases) {
    auto t = load_tokenizer(c.text);
    ASSERT_FALSE(t.has_value()) << c.name;
    EXPECT_NE(t.error().find(c.error), std::string::npos) << c.name << ": " << t.error();
  }
  // Without figures to meet, the doctored file builds.
  EXPECT_TRUE(load_tokenizer(one_merge_less, std::nullopt).has_value());
}

TEST(Tokenizer, AByteTokenIsAWellFormedCharacter) {
  // Byte 0xA1's token written as the raw byte (ill-formed UTF-8) instead of "¡" stands for no
  // byte, so the vocabulary lacks one.
  const std::string def = replaced_once(small_definition({}), "\"\u00a1\":161", "\"\xA1\":161");
  auto t = load_tokenizer(def, std::nullopt);
  ASSERT_FALSE(t.has_value());
  EXPECT_NE(t.error().find("no token for byte 161"), std::string::npos) << t.error();
}

TEST(Tokenizer, MergesGoLowestRankFirstThenLeftmost) {
  // "a a" before "aa aa": runs of a become aaaa, then aa, then a. Runs longer than a short
  // piece go through the heap and must come out the same.
  Tokenizer t = small({{"a", "a"}, {"aa", "aa"}});
  const TokenId a = 'a', aa = 256, aaaa = 257;
  for (std::size_t n : {1u, 2u, 3u, 5u, 7u, 127u, 128u, 129u, 130u, 131u, 1001u}) {
    std::vector<TokenId> want(n / 4, aaaa);
    if (n % 4 >= 2) want.push_back(aa);
    if (n % 2) want.push_back(a);
    EXPECT_EQ(t.encode(std::string(n, 'a')), want) << n;
  }
  // Equal ranks take the leftmost pair; a lower rank wins wherever it stands.
  Tokenizer u = small({{"b", "c"}, {"a", "b"}});
  EXPECT_EQ(u.encode("abc"), (std::vector<TokenId>{'a', 256}));
  std::string long_abc;
  for (int i = 0; i < 100; ++i) long_abc += "abc";
  EXPECT_EQ(u.encode(long_abc), [] {
    std::vector<TokenId> v;
    for (int i = 0; i < 100; ++i) v.insert(v.end(), {'a', 256});
    return v;
  }());
  // Pieces are merged each on their own.
  EXPECT_EQ(t.encode("aa aa"), (std::vector<TokenId>{aa, ' ', aa}));
}

// Split by the built-in scanner, a piece's merges start from the tokens of its sealed
// characters. A character whose byte a neighbour takes first, or whose finished token a
// neighbour takes before the character's own merges are done, must start from its bytes:
// the ids are those of the merges from bytes (the regex path) either way.
TEST(Tokenizer, MergesFromCharacterTokensGiveTheMergesFromBytes) {
  const std::string A = byte_char(0xC3), e = byte_char(0xA9), u = byte_char(0xBC);  // é = C3 A9, ü = C3 BC
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> merges;
    std::string text;
    std::vector<TokenId> want;
  };
  std::vector<TokenId> long_want(150, 257);
  long_want.push_back(256);
  std::string long_e;
  for (int i = 0; i < 301; ++i) long_e += "é";
  const Case cases[] = {
      {"a neighbour takes the lead byte first", {{"a", A}, {A, e}}, "aé", {256, 0xA9}},
      // é = 256, éü = 257, aé = 258, ü = 259: "éü" ranks below ü's own merge.
      {"a neighbour takes the token before its merges are done", {{A, e}, {A + e, A + u}, {"a", A + e}, {A, u}}, "aéü",
       {258, 259}},
      {"sealed characters", {{A, e}, {A + e, A + e}}, "ééé", {257, 256}},
      {"a long run of sealed characters", {{A, e}, {A + e, A + e}}, long_e, long_want},
  };
  for (const Case& c : cases) {
    Tokenizer t = small(c.merges, json::array(), &scanned_pre_tokenizer());
    ASSERT_TRUE(t.scans()) << c.name;
    EXPECT_EQ(t.encode(c.text, Tokenizer::Splitter::regex), c.want) << c.name;
    EXPECT_EQ(t.encode(c.text), c.want) << c.name;
    EXPECT_EQ(t.count(c.text), c.want.size()) << c.name;
  }
}

TEST(Tokenizer, AddedTokensLeftmostThenLongest) {
  json added = {
      {{"id", 300}, {"content", "<x>"}, {"special", true}},
      {{"id", 301}, {"content", "<x><y>"}, {"special", false}},
      {{"id", 302}, {"content", "x><"}, {"special", false}},
      {{"id", 303}, {"content", "!"}, {"special", false}},
  };
  Tokenizer t = small({}, added);
  EXPECT_EQ(t.figures().added, 4u);
  EXPECT_EQ(t.figures().special, 1u);
  EXPECT_EQ(t.encode("<x><y>"), (std::vector<TokenId>{301}));
  EXPECT_EQ(t.encode("<x><z>"), (std::vector<TokenId>{300, '<', 'z', '>'}));
  EXPECT_EQ(t.encode("a<x><"), (std::vector<TokenId>{'a', 300, '<'}));  // leftmost beats "x><"
  EXPECT_EQ(t.encode("!<x>!"), (std::vector<TokenId>{303, 300, 303}));
}

TEST(Tokenizer, EightThreadsFirstCountBuildsOnce) {
  std::atomic<int> builds{0};
  LazyTokenizer lazy([&] {
    ++builds;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the others arrive meanwhile
    return load_tokenizer(embedded_definition());
  });
  // Every path of the encoder at once: added tokens, the patterns, short and long pieces.
  std::string text = "Hello, мир 12345 <｜User｜> " + std::string(300, ' ') + "x";
  for (int i = 0; i < 40; ++i) text += "日本語の文章";
  std::vector<std::size_t> counts(8);
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < counts.size(); ++i)
      threads.emplace_back([&, i] {
        for (int k = 0; k < 20; ++k) counts[i] += lazy.count(text);
      });
  }
  EXPECT_EQ(builds.load(), 1);
  for (std::size_t c : counts) EXPECT_EQ(c, 20 * count_tokens(text));
  EXPECT_EQ(&*lazy.get(), &*lazy.get());
}

// More counts at once than there are word tables, the tables let go in the middle of them, and
// short texts that take no table: every count is the one a lone count gives.
TEST(Tokenizer, CountsWithTablesWithoutThemAndAcrossTheirReleaseAgree) {
  std::string long_text = "Привет, мир! The quick brown fox 12345 ";
  for (int i = 0; i < 60; ++i) long_text += "слово " + std::to_string(i) + " word" + std::to_string(i % 7) + ", ";
  const std::string short_text = "слово 5 word";
  const std::size_t long_count = count_tokens(long_text), short_count = count_tokens(short_text);
  ASSERT_GT(long_count, 100u);
  const unsigned n = std::max(4u, 2 * std::thread::hardware_concurrency());
  std::atomic<int> wrong{0};
  std::atomic<bool> counting{true};
  {
    std::jthread releaser([&] {
      while (counting) release_word_tables(0);
    });
    std::vector<std::jthread> threads;
    for (unsigned i = 0; i < n; ++i)
      threads.emplace_back([&] {
        for (int k = 0; k < 30; ++k)
          if (count_tokens(long_text) != long_count || count_tokens(short_text) != short_count) ++wrong;
      });
    for (auto& t : threads) t.join();
    counting = false;
  }
  EXPECT_EQ(wrong.load(), 0);
  release_word_tables();
  EXPECT_EQ(count_tokens(long_text), long_count);
}

TEST(Tokenizer, ADefinitionThatDoesNotLoadLogsOnceAndEstimates) {
  qyx::testing::TempHome t;
  t.env.unset("QYX_DIAG_LOG");
  const std::string doctored = std::string(embedded_definition()) + "\n";
  LazyTokenizer lazy([&] { return load_tokenizer(doctored); });
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&] { lazy.count("x"); });
  }
  EXPECT_EQ(lazy.count(""), 0u);
  EXPECT_EQ(lazy.count("abcd"), 1u);
  EXPECT_EQ(lazy.count("abcde"), 2u);
  EXPECT_EQ(lazy.count("абвгдеёжз"), 3u);  // characters, not bytes
  ASSERT_FALSE(lazy.get().has_value());

  std::string log = qyx::testing::read_text(t / "h/data/logs/server.log");
  const std::string line = "[ERROR] DeepSeek V4 tokenizer.json must load: 7847653 bytes where 7847652 were expected\n";
  EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line), log.rfind(line)) << "logged more than once: " << log;
}
