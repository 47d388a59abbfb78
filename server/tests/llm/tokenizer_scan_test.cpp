// The built-in scanner of the Split patterns against the patterns themselves on Oniguruma:
// every code point in contexts that show its classes, and a large seeded set of generated
// strings of every kind of character, must give the same pieces and the same ids. Then the
// fall-back to the regexes for other patterns, and counting from many threads at once.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/core/strings.hpp"
#include "llm/tokenizer.hpp"

using namespace qyx::llm;
using Splitter = Tokenizer::Splitter;

namespace {

const Tokenizer& embedded() {
  const auto& built = embedded_tokenizer();
  if (!built) {
    ADD_FAILURE() << built.error();
    std::abort();
  }
  return *built;
}

std::vector<std::string> pieces(const Tokenizer& t, std::string_view text, Splitter how) {
  std::vector<std::string> out;
  t.pre_tokens(text, how, [&](std::string_view p) { out.emplace_back(p); });
  return out;
}

std::string utf8(char32_t cp) {
  std::string s;
  qyx::core::append_utf8(s, cp);
  return s;
}

// The first place where the two splitters part, shown with its neighbours.
::testing::AssertionResult same_pieces(const Tokenizer& t, std::string_view text) {
  const auto want = pieces(t, text, Splitter::regex);
  const auto got = pieces(t, text, Splitter::best);
  if (want == got) return ::testing::AssertionSuccess();
  std::size_t i = 0;
  while (i < want.size() && i < got.size() && want[i] == got[i]) ++i;
  auto hex = [](const std::vector<std::string>& v, std::size_t i) {
    std::string s;
    for (std::size_t k = i ? i - 1 : 0; k < std::min(v.size(), i + 2); ++k) {
      s += "[";
      for (unsigned char c : v[k]) {
        char b[4];
        std::snprintf(b, sizeof b, "%02X", c);
        s += b;
      }
      s += "] ";
    }
    return s;
  };
  return ::testing::AssertionFailure() << "pieces part at " << i << ": regex " << hex(want, i) << " scanner "
                                       << hex(got, i);
}

TEST(TokenizerScan, TheEmbeddedDefinitionIsScanned) { EXPECT_TRUE(embedded().scans()); }

// Every code point (a sample of the unassigned planes 4 to 13), in contexts that show whether
// it is a number, an ideograph or kana, a letter, a mark, punctuation, a symbol or white space.
TEST(TokenizerScan, EveryCodePointSplitsAsTheRegexesSplitIt) {
  const Tokenizer& t = embedded();
  std::string text;
  auto flush = [&] {
    EXPECT_TRUE(same_pieces(t, text));
    text.clear();
  };
  for (char32_t cp = 0; cp < 0x110000; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    if (cp >= 0x40000 && cp < 0xE0000 && cp % 97) continue;
    const std::string c = utf8(cp);
    text += "x" + c + c + c + c + " " + c + "!" + c + "a" + c + "\n" + c + " " + c + c + "'" + c + "1" + c + "  ";
    if (cp % 256 == 255) flush();
  }
  flush();
}

// Generated strings of every kind of character the counter meets, seeded.
class Mixer {
 public:
  explicit Mixer(std::uint32_t seed) : rng_(seed) {}

  std::string text() {
    std::string s;
    const int parts = 1 + int(rng_() % 12);
    for (int i = 0; i < parts; ++i) part(s);
    return s;
  }

 private:
  struct Range {
    char32_t lo, hi;
  };
  char32_t in(std::initializer_list<Range> ranges) {
    const Range r = ranges.begin()[rng_() % ranges.size()];
    return r.lo + char32_t(rng_() % (r.hi - r.lo + 1));
  }
  void chars(std::string& s, std::initializer_list<Range> ranges, int max) {
    for (int i = 0, n = 1 + int(rng_() % unsigned(max)); i < n; ++i) qyx::core::append_utf8(s, in(ranges));
  }

  void part(std::string& s) {
    switch (rng_() % 16) {
      case 0: chars(s, {{'a', 'z'}, {'A', 'Z'}}, 10); break;
      case 1: chars(s, {{'0', '9'}}, 12); break;
      case 2: chars(s, {{'!', '/'}, {':', '@'}, {'[', '`'}, {'{', '~'}}, 3); break;
      case 3:  // white space of every kind and near-white space
        chars(s, {{0x09, 0x0D}, {0x20, 0x20}, {0x85, 0x85}, {0xA0, 0xA0}, {0x1680, 0x1680}, {0x180E, 0x180E},
                  {0x2000, 0x200B}, {0x2028, 0x2029}, {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000},
                  {0xFEFF, 0xFEFF}},
              4);
        break;
      case 4: chars(s, {{'\r', '\r'}, {'\n', '\n'}}, 5); break;
      case 5:  // Latin, Cyrillic, Greek, Arabic, Hebrew, Devanagari, Thai, Hangul
        chars(s, {{0xC0, 0x24F}, {0x400, 0x4FF}, {0x370, 0x3FF}, {0x600, 0x6FF}, {0x590, 0x5FF}, {0x900, 0x97F},
                  {0xE00, 0xE7F}, {0xAC00, 0xD7A3}, {0x1100, 0x11FF}},
              8);
        break;
      case 6:  // ideographs (inside and outside the pattern's range), kana, half-width kana
        chars(s, {{0x4E00, 0x9FFF}, {0x3040, 0x30FF}, {0x3400, 0x4DBF}, {0xFF61, 0xFF9F}, {0x20000, 0x2A6DF},
                  {0x3000, 0x303F}},
              8);
        break;
      case 7: chars(s, {{0x300, 0x36F}, {0x20D0, 0x20FF}, {0x93E, 0x94D}, {0xE31, 0xE3A}}, 3); break;
      case 8: {  // emoji with modifiers, variation selectors, ZWJ sequences, flags, keycaps
        chars(s, {{0x1F300, 0x1FAFF}, {0x2600, 0x27BF}}, 2);
        if (rng_() % 2) chars(s, {{0x1F3FB, 0x1F3FF}, {0xFE0F, 0xFE0F}}, 1);
        if (rng_() % 2) {
          qyx::core::append_utf8(s, 0x200D);
          chars(s, {{0x1F300, 0x1FAFF}}, 1);
        }
        if (rng_() % 4 == 0) chars(s, {{0x1F1E6, 0x1F1FF}}, 2);
        if (rng_() % 4 == 0) s += "1\xEF\xB8\x8F\xE2\x83\xA3";
        break;
      }
      case 9:  // other numbers: Roman numerals, superscripts, fractions, other digits, circled
        chars(s, {{0x2160, 0x2188}, {0xB2, 0xB3}, {0xB9, 0xB9}, {0x2070, 0x2079}, {0xBC, 0xBE}, {0x2150, 0x215F},
                  {0x660, 0x669}, {0x966, 0x96F}, {0xFF10, 0xFF19}, {0x2460, 0x249B}, {0x1D7CE, 0x1D7FF}},
              5);
        break;
      case 10: {  // apostrophe contractions in both cases
        static const char* const forms[] = {"'s", "'S", "'t", "'T", "'re", "'RE", "'ve", "'VE", "'m", "'M",
                                            "'ll", "'LL", "'d", "'D", "\xE2\x80\x99s", "\xE2\x80\x99LL"};
        s += forms[rng_() % std::size(forms)];
        break;
      }
      case 11:  // any code point at all: every general category, unassigned and private use too
        chars(s, {{0, 0xD7FF}, {0xE000, 0x10FFFF}, {0, 0x2FFF}}, 3);
        break;
      case 12: {  // invalid UTF-8
        static const char* const bad[] = {"\x80", "\xBF", "\xC0\xAF", "\xC3", "\xE2\x82", "\xED\xA0\x80",
                                          "\xF0\x9F\x98", "\xF5\x80\x80\x80", "\xFF", "\xF4\x90\x80\x80", "\xE0\x80\x80"};
        s += bad[rng_() % std::size(bad)];
        break;
      }
      case 13: chars(s, {{0x2000, 0x2BFF}, {0x3000, 0x303F}, {0xFE30, 0xFE4F}, {0xFF01, 0xFF0F}}, 4); break;
      case 14: chars(s, {{0x00, 0x1F}, {0x7F, 0x9F}, {0x200B, 0x200F}, {0x2060, 0x2064}, {0xE000, 0xE0FF}}, 3); break;
      default: s += ' '; break;
    }
  }

  std::mt19937 rng_;
};

TEST(TokenizerScan, GeneratedStringsGiveTheRegexesPiecesAndIds) {
  const Tokenizer& t = embedded();
  Mixer mix(20261216);
  int failures = 0;
  for (int i = 0; i < 200'000 && failures < 10; ++i) {
    const std::string s = mix.text();
    const bool same = same_pieces(t, s) && t.encode(s) == t.encode(s, Splitter::regex);
    if (!same) {
      ++failures;
      ADD_FAILURE() << "string " << i << ": " << same_pieces(t, s).message();
    }
  }
}

// Long texts of the same mix, where pieces run long and the word cache is full.
TEST(TokenizerScan, LongMixedTextsCountAsTheRegexesCount) {
  const Tokenizer& t = embedded();
  Mixer mix(7);
  for (int round = 0; round < 20; ++round) {
    std::string s;
    while (s.size() < 64 * 1024) s += mix.text();
    EXPECT_TRUE(same_pieces(t, s)) << round;
    EXPECT_EQ(t.count(s), t.count(s, Splitter::regex)) << round;
    EXPECT_EQ(t.encode(s), t.encode(s, Splitter::regex)) << round;
  }
}

// A definition whose patterns are not the scanner's is split by its regexes.
TEST(TokenizerScan, OtherPatternsAreSplitByTheirRegexes) {
  std::string def(embedded_definition());
  const std::string from = R"("\\p{N}{1,3}")", to = R"("\\p{N}{1,2}")";
  const std::size_t at = def.find(from);
  ASSERT_NE(at, std::string::npos);
  def.replace(at, from.size(), to);
  auto other = load_tokenizer(def);
  ASSERT_TRUE(other.has_value()) << other.error();
  EXPECT_FALSE(other->scans());
  const std::string text = "12345 слов и 6789 words";
  EXPECT_EQ(pieces(*other, text, Splitter::best), pieces(*other, text, Splitter::regex));
  EXPECT_EQ(other->encode(text), other->encode(text, Splitter::regex));
  EXPECT_NE(other->encode(text), embedded().encode(text));  // its own splits, not the cached words of another
  EXPECT_EQ(embedded().count(text), embedded().count(text, Splitter::regex));
}

// Sixteen threads count different texts at once with the one tokenizer: the counts of one.
TEST(TokenizerScan, SixteenThreadsCountAsOneThread) {
  const Tokenizer& t = embedded();
  constexpr int kThreads = 16;
  std::vector<std::string> texts;
  for (int i = 0; i < kThreads; ++i) {
    Mixer mix(std::uint32_t(100 + i));
    std::string s;
    while (s.size() < 256 * 1024) s += mix.text();
    texts.push_back(std::move(s));
  }
  std::vector<std::size_t> want;
  for (const auto& s : texts) want.push_back(t.count(s, Splitter::regex));
  std::vector<std::size_t> got(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] {
        for (int k = 0; k < 3; ++k) got[std::size_t(i)] = t.count(texts[std::size_t(i)]);
      });
  }
  EXPECT_EQ(got, want);
}

}  // namespace
