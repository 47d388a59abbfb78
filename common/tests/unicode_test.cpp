// UTF-8 decoding, repair and validity, and Unicode lower-casing, checked against ICU's own
// reading of the same bytes.
#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <optional>
#include <string>
#include <vector>

#include "common/core/strings.hpp"
#include "common/core/unicode.hpp"

using namespace qyx;

namespace {

std::string icu_lossy(std::string_view s) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size()))).toUTF8String(out);
  return out;
}

std::string icu_lower(std::string_view s) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

}  // namespace

TEST(Utf8, DecodeStepsRepairAndValidity) {
  // Each step of decoding: the code point, or 0 for an ill-formed subpart; and its bytes.
  struct Step {
    char32_t cp;
    std::size_t len;
    bool operator==(const Step&) const = default;
  };
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<Step> steps;
  } cases[] = {
      {"ascii", "A", {{U'A', 1}}},
      {"two bytes", "ж", {{U'ж', 2}}},
      {"three bytes", "€", {{U'€', 3}}},
      {"four bytes", "😀", {{U'😀', 4}}},
      {"smallest and largest", "\xC2\x80\xF4\x8F\xBF\xBF", {{0x80, 2}, {0x10FFFF, 4}}},
      {"overlong two", "\xC0\x80", {{0, 1}, {0, 1}}},
      {"overlong three", "\xE0\x80\xAF", {{0, 1}, {0, 1}, {0, 1}}},
      {"overlong four", "\xF0\x8F\xBF\xBF", {{0, 1}, {0, 1}, {0, 1}, {0, 1}}},
      {"surrogate", "\xED\xA0\x80", {{0, 1}, {0, 1}, {0, 1}}},
      {"above U+10FFFF", "\xF4\x90\x80\x80", {{0, 1}, {0, 1}, {0, 1}, {0, 1}}},
      {"never a lead", "\xF5\xFF", {{0, 1}, {0, 1}}},
      {"lone continuation", "\x80" "a", {{0, 1}, {U'a', 1}}},
      {"cut at the end", "a\xE2\x82", {{U'a', 1}, {0, 2}}},
      {"cut four", "\xF0\x9F\x98", {{0, 3}}},
      {"cut before ascii", "\xE2\x82" "b", {{0, 2}, {U'b', 1}}},
      {"bad third byte", "\xE2\x82\xC3\xA9", {{0, 2}, {U'é', 2}}},
      {"after an ascii run", "12345678ж", {{U'1', 1}, {U'2', 1}, {U'3', 1}, {U'4', 1}, {U'5', 1}, {U'6', 1},
                                             {U'7', 1}, {U'8', 1}, {U'ж', 2}}},
      {"bad after an ascii run", "12345678\xFF", {{U'1', 1}, {U'2', 1}, {U'3', 1}, {U'4', 1}, {U'5', 1},
                                                    {U'6', 1}, {U'7', 1}, {U'8', 1}, {0, 1}}},
  };
  for (const auto& c : cases) {
    std::vector<Step> steps;
    std::string lossy;
    bool valid = true;
    for (std::size_t i = 0; i < c.bytes.size();) {
      const std::size_t at = i;
      auto cp = core::decode_utf8(c.bytes, i);
      steps.push_back({cp.value_or(0), i - at});
      core::append_utf8(lossy, cp.value_or(U'\uFFFD'));
      valid = valid && cp.has_value();
    }
    EXPECT_EQ(steps, c.steps) << c.name;
    EXPECT_EQ(core::is_valid_utf8(c.bytes), valid) << c.name;
    EXPECT_EQ(core::utf8_lossy(c.bytes), lossy) << c.name;
    EXPECT_EQ(core::utf8_lossy(c.bytes), icu_lossy(c.bytes)) << c.name;  // one U+FFFD where ICU puts one
  }
}

TEST(UnicodeLower, FullMappingAndRepair) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"ABC xyz 123", "abc xyz 123"},
      {"ПРИВЕТ Ёж", "привет ёж"},
      {"İ", "i\u0307"},                     // dotted capital I: two characters, no Turkish rule
      {"ΟΔΟΣ ΣΑ", "οδος σα"},              // final sigma by its context
      {"\u212A", "k"},                      // KELVIN SIGN shrinks to one byte
      {"𐐀", "𐐨"},                        // beyond the BMP
      {"a\xFF" "B", "a\uFFFD" "b"},
      {"a\xE2\x82" "B", "a\uFFFD" "b"},     // one U+FFFD for the cut character
      {"\xED\xA0\x80Ж", "\uFFFD\uFFFD\uFFFDж"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::unicode_lower(c.in), c.out) << c.in;
    EXPECT_EQ(core::unicode_lower(c.in), icu_lower(c.in)) << c.in;
    auto view = core::unicode_lower_view(c.in);
    if (core::is_valid_utf8(c.in))
      EXPECT_EQ(view, std::optional<std::string_view>(c.out)) << c.in;
    else
      EXPECT_FALSE(view) << c.in;
  }

  // Every character of the BMP, in runs of 48 with ASCII and Cyrillic around them, agrees with
  // ICU's own full lower case of the same run.
  auto utf8 = [](char32_t c) {
    std::string s;
    core::append_utf8(s, c);
    return s;
  };
  int mismatches = 0;
  for (char32_t from = 0x80; from < 0x10000 && mismatches < 5; from += 48) {
    std::string run = "Ab";
    for (char32_t c = from; c < from + 48 && c < 0x10000; ++c)
      if (c < 0xD800 || c > 0xDFFF) run += utf8(c) + (c % 5 == 0 ? " " : "");
    run += "Жz";
    if (core::unicode_lower(run) != icu_lower(run)) ++mismatches, ADD_FAILURE() << "run from U+" << std::hex << unsigned(from);
  }
}

TEST(UnicodeClasses, AlphanumericIsLettersAndNumbersOfAnyScript) {
  struct Case {
    char32_t cp;
    bool alnum;
  } cases[] = {
      {U'a', true},   {U'Z', true},  {U'7', true},  {U'ж', true},  {U'中', true},  {U'\u0663', true},  // Arabic-Indic 3
      {U'\u00B2', true},  // superscript two (No)
      {U'\u216B', true},  // Roman numeral twelve (Nl)
      {U'_', false},  {U'-', false}, {U'.', false}, {U' ', false}, {U'/', false}, {U'(', false},
      {U'\u3000', false}, {U'\u2014', false}, {U'\U0001F600', false},
  };
  for (const auto& c : cases) EXPECT_EQ(core::is_alphanumeric(c.cp), c.alnum) << std::hex << unsigned(c.cp);
}

TEST(Strings, AsciiCaseInsensitiveEquality) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"Content-Type", "content-type", true}, {"", "", true},          {"abc", "abd", false},
      {"abc", "abcd", false},                 {"Ж", "ж", false},       // only ASCII letters fold
      {"[", "{", false},                      // 0x5B and 0x7B differ by 0x20 but are no letters
  };
  for (const auto& c : cases) EXPECT_EQ(core::iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
}
