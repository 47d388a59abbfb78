/*
 * Checks hashing and Base64 against fixed answers, and also against themselves: encoding then
 * decoding must give back the input, and a hash fed in pieces must equal the hash of the whole.
 * Random input comes from generators with fixed seeds, so a failure repeats on the next run. Two
 * helper functions serve the comparison with CPython.
 */
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

#include "common/core/base64.hpp"
#include "common/core/digest.hpp"
#include "common/core/hash.hpp"

using namespace qyx;

TEST(Fnv1a64, KnownValues) {
  struct Case {
    const char* text;
    const char* hex;
  } cases[] = {
      {"", "cbf29ce484222325"},
      {"a", "af63dc4c8601ec8c"},
      {"foobar", "85944171f73967e8"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::fnv1a64_hex(c.text), c.hex) << c.text;
  // Holds only while fnv1a64 can run at compile time; the value is the start value of the hash,
  // the same as the first row above.
  static_assert(core::fnv1a64("") == 0xcbf29ce484222325ULL);
  // Bytes above 0x7F count as unsigned: "\xff" differs from a sign-extended reading.
  EXPECT_EQ(core::fnv1a64("\xff"), (0xcbf29ce484222325ULL ^ 0xffULL) * 0x100000001b3ULL);
}

TEST(Base64, EncodesPaddedText) {
  struct Case {
    const char* bytes;
    const char* text;
  } cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {"\xff\xd8\xff", "/9j/"},
  };
  // The cases are C strings, so none may contain a zero byte.
  for (const auto& c : cases) EXPECT_EQ(core::base64_encode(c.bytes), c.text) << c.bytes;
}

TEST(Base64, StrictDecodeAcceptsOnlyWhatAnEncoderWrites) {
  struct Case {
    const char* text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"", std::string()},       {"QQ==", std::string("A")}, {"QUI=", std::string("AB")},
      {"QUJD", std::string("ABC")}, {"/9j/", std::string("\xff\xd8\xff")},
      {"abc", std::nullopt},     {"QR==", std::nullopt},     {"QUJ=", std::nullopt},
      {"A===", std::nullopt},    {"=AAA", std::nullopt},     {"AA=A", std::nullopt},
      {"QQ", std::nullopt},      {"QQ=", std::nullopt},      {"AAAA\n", std::nullopt},
      {" AAAA", std::nullopt},   {"AA AA", std::nullopt},    {"-_-_", std::nullopt},
      {"QQ==QQ==", std::nullopt},
  };
  // QR== fails because R is 17, binary 010001, and its low four bits lie beyond the one decoded
  // byte; Q is 16 and leaves them zero. The size function must refuse the same texts the decoder
  // refuses.
  for (const auto& c : cases) {
    EXPECT_EQ(core::base64_decode_strict(c.text), c.bytes) << c.text;
    EXPECT_EQ(core::base64_decoded_size(c.text),
              c.bytes ? std::optional<std::uint64_t>(c.bytes->size()) : std::nullopt) << c.text;
  }

  // Lengths around the internal block size, and every tail length, both ways.
  std::mt19937 rng(1);
  for (std::size_t len : {1u, 2u, 3u, 100u, (3u << 20) - 1, 3u << 20, (3u << 20) + 1, (3u << 20) + 2}) {
    std::string bytes(len, '\0');
    for (auto& ch : bytes) ch = static_cast<char>(rng());
    const std::string text = core::base64_encode(bytes);
    // Each started group of three bytes takes four characters: 100 bytes give 102 / 3 * 4 = 136.
    EXPECT_EQ(text.size(), (len + 2) / 3 * 4) << len;
    EXPECT_EQ(core::base64_decode_strict(text), bytes) << len;
  }
}

TEST(Base64, DecodeSaysWhyATextIsRefused) {
  struct Case {
    const char* text;
    const char* why;
  } cases[] = {
      {"YWJ", "Invalid padding"},
      {"QQ=", "Invalid padding"},
      {"QUJD=", "Invalid padding"},
      {"A===", "Invalid input length: 1"},
      {"YWJjZ", "Invalid input length: 5"},
      {"YW Jj", "Invalid symbol 32, offset 2."},
      {"-_-_", "Invalid symbol 45, offset 0."},
      {"AA=A", "Invalid symbol 61, offset 2."},
      {"QR==", "Invalid last symbol 82, offset 1."},
      {"QUJ=", "Invalid last symbol 74, offset 2."},
  };
  // Symbols are given by ASCII code and offsets count from 0. A bad symbol wins over a bad length:
  // "YW Jj" has five characters, yet the space is reported. A=== counts as length 1, what is left
  // without its padding.
  for (const auto& c : cases) {
    auto r = core::base64_decode(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.why) << c.text;
  }
  EXPECT_EQ(core::base64_decode("YWJj"), std::string("abc"));
  EXPECT_EQ(core::base64_decode(""), std::string());
}

TEST(Digest, KnownValuesOfEachAlgorithm) {
  EXPECT_EQ(core::digest_hex(core::Digest::Md5, "abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(core::digest_hex(core::Digest::Sha1, "abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(core::digest_hex(core::Digest::Sha256, "abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(core::digest_hex(core::Digest::Sha512, "abc").substr(0, 32), "ddaf35a193617abacc417349ae204131");
  EXPECT_EQ(core::digest_hex(core::Digest::Sha512, "abc").size(), 128u);
  EXPECT_EQ(core::digest_by_name("sha3"), std::nullopt);
  EXPECT_EQ(core::digest_by_name("SHA256"), std::nullopt);
}

// CPython 3.11 hashes bytes with SipHash-1-3; PYTHONHASHSEED=0 gives the key (0, 0). Its
// hash(b"") is 0 by a rule of its own, and a result of -1 is written -2.
std::int64_t cpython_bytes_hash(std::string_view bytes) {
  if (bytes.empty()) return 0;
  // A hash of 2^63 or more turns negative here, as CPython's signed hash does. CPython keeps -1
  // for errors, hence the -2 below.
  const auto h = static_cast<std::int64_t>(core::siphash13(0, 0, bytes));
  return h == -1 ? -2 : h;
}

// Bytes 0 to n - 1, so the text starts with a zero byte. SipHash reads words of eight bytes: 8, 16
// and 64 leave no tail, 15 leaves seven bytes.
std::string byte_range(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>(i));
  return s;
}

TEST(SipHash13, AgreesWithCPythonBytesHash) {
  // `PYTHONHASHSEED=0 python3.11 -c 'print(hash(b"..."))'`
  const std::pair<std::string, std::int64_t> cases[] = {
      {"", 0},
      {"a", 4644417185603328019},
      {"abc", -4594863902769663758},
      {"hello world", -5642461784034726774},
      {byte_range(8), -1525574692105212182},
      {byte_range(15), -932606700130547222},
      {byte_range(16), -8542738587087157833},
      {byte_range(64), 8493894268803903686},
      {"Привет", 6760107356713887382},
      {std::string(1, '\0'), 7541581120933061747},
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(cpython_bytes_hash(bytes), want) << bytes.size();
}

TEST(SipHash13, PiecesHashAsTheWhole) {
  std::mt19937 rng(7);
  std::string data(1000, '\0');
  for (char& c : data) c = static_cast<char>(rng());
  for (std::size_t len : {0u, 1u, 7u, 8u, 9u, 63u, 1000u}) {
    const std::string_view whole(data.data(), len);
    const std::uint64_t want = core::siphash13(1, 2, whole);
    for (int round = 0; round < 20; ++round) {
      core::SipHash13 h(1, 2);
      for (std::size_t at = 0; at < len;) {
        // A piece has 0 to 11 bytes, capped by what is left: empty updates can occur, and others
        // cross the eight-byte word border. After an empty piece the loop draws again from the
        // same place.
        const std::size_t n = std::min<std::size_t>(len - at, rng() % 12);
        h.update(whole.substr(at, n));
        at += n;
      }
      EXPECT_EQ(h.finish(), want) << len;
    }
  }
  // The second half of the key must count too.
  EXPECT_NE(core::siphash13(0, 0, "a"), core::siphash13(0, 1, "a"));
}
