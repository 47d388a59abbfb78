#include <gtest/gtest.h>

#include <random>
#include <string>

#include "common/core/strings.hpp"
#include "common/core/utf8_valid.hpp"

namespace qyx::core {
namespace {

// Every two- and three-byte sequence whose bytes come from the classes' edges, at each place
// around a block's end, agrees with the scalar reading.
TEST(Utf8Valid, VectorAgreesWithScalarOnEveryEdgeSequenceAtEveryBlockOffset) {
  ASSERT_TRUE(utf8_avx2_available()) << "the machine runs the scalar path only";
  const unsigned char edges[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF,
                                 0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
  std::size_t checked = 0;
  for (std::size_t at : {std::size_t{0}, std::size_t{29}, std::size_t{30}, std::size_t{31}, std::size_t{61}, std::size_t{63}}) {
    std::string buf(96, 'a');
    for (unsigned char a : edges)
      for (unsigned char b : edges)
        for (unsigned char c : edges)
          for (unsigned char d : {0x41, 0x80, 0xBF, 0xC3}) {
            buf[at] = static_cast<char>(a);
            buf[at + 1] = static_cast<char>(b);
            buf[at + 2] = static_cast<char>(c);
            buf[at + 3] = static_cast<char>(d);
            for (std::size_t len : {at + 2, at + 3, at + 4, buf.size()}) {
              const std::string_view s(buf.data(), len);
              ASSERT_EQ(is_valid_utf8_avx2(s), is_valid_utf8_scalar(s))
                  << std::hex << int(a) << " " << int(b) << " " << int(c) << " " << int(d) << " at " << std::dec << at
                  << " len " << len;
              ++checked;
            }
          }
  }
  EXPECT_GT(checked, 1'000'000u);
}

// Long mixed texts with one byte changed at random: both readings agree, and texts left whole
// are valid.
TEST(Utf8Valid, VectorAgreesWithScalarOnDamagedMixedTexts) {
  const std::string pieces[] = {"a", "word ", "ж", "Привет", "日本", "😀", "\n", "é", "\xF4\x8F\xBF\xBF"};
  std::mt19937 rng(42);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const std::size_t n = rng() % 120;
    for (std::size_t i = 0; i < n; ++i) text += pieces[rng() % std::size(pieces)];
    EXPECT_TRUE(is_valid_utf8(text));
    EXPECT_TRUE(is_valid_utf8_avx2(text));
    if (!text.empty() && round % 2) text[rng() % text.size()] = static_cast<char>(rng() % 256);
    ASSERT_EQ(is_valid_utf8_avx2(text), is_valid_utf8_scalar(text)) << round;
    ASSERT_EQ(is_valid_utf8(text), is_valid_utf8_scalar(text)) << round;
  }
}

}  // namespace
}  // namespace qyx::core
