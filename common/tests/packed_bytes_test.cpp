#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/core/packed_bytes.hpp"

using namespace qyx;

namespace {
std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }
}  // namespace

// Whatever goes in comes back exactly: nothing, text (packed to a fraction), bytes that do not
// pack (random), and more than the window holds.
TEST(PackedBytes, ComeBackExactly) {
  std::string text;
  for (int i = 0; i < 400; ++i) text += "Сообщение " + std::to_string(i) + ": привет, мир. ";
  std::mt19937 rng(7);
  std::vector<std::uint8_t> noise(70000);
  for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
  for (const auto& in : {std::vector<std::uint8_t>{}, bytes_of(text), noise}) {
    const auto packed = core::pack_bytes(in);
    const auto back = core::unpack_bytes(packed);
    ASSERT_TRUE(back) << in.size();
    EXPECT_EQ(*back, in);
    if (in.size() == text.size()) EXPECT_LT(packed.size(), in.size() / 3);
  }
}

// A packing cut short, or whose size and stream disagree, is refused; one changed inside its
// stream never reads back as the bytes that were packed.
TEST(PackedBytes, DamagedPackingsAreRefused) {
  std::string text;
  for (int i = 0; i < 200; ++i) text += "строка " + std::to_string(i) + "\n";
  const auto packed = core::pack_bytes(bytes_of(text));
  std::vector<std::vector<std::uint8_t>> damaged = {
      {},
      {packed.begin(), packed.begin() + 4},
      {packed.begin(), packed.end() - 3},
  };
  auto grown = packed;
  grown[0] ^= 1;  // another size than the deflated bytes hold
  damaged.push_back(grown);
  auto flipped = packed;
  flipped[packed.size() / 2] ^= 0x55;
  damaged.push_back(flipped);
  auto trailing = packed;
  trailing.push_back(0);
  damaged.push_back(trailing);
  for (std::size_t i = 0; i < damaged.size(); ++i) {
    const auto back = core::unpack_bytes(damaged[i]);
    EXPECT_TRUE(!back || *back != bytes_of(text)) << i;
    if (i != 4) EXPECT_FALSE(back) << i;
  }
}
