/*
 * Feeds raw console bytes to the decoder and compares the text, the encoding label and the note
 * that names the rule behind the choice. The cases pin the order of those rules: empty input, byte
 * order marks, valid UTF-8, a NUL pattern, then Cyrillic scores with the console's code page as a
 * candidate. Cyrillic words are turned into bytes by iconv, so the decoder is measured against
 * another implementation.
 */
#include "bridge/console_decode.hpp"

#include <gtest/gtest.h>

#include "tests/fixtures/command_output.hpp"

namespace qyx::client::bridge {
namespace {

// The text in a code page, by the system's iconv.
std::string encoded(const std::string& utf8, const std::string& charset) {
  // The text sits between single quotes in the shell command, so it must not hold one itself.
  return qyx::testing::command_output("printf '%s' '" + utf8 + "' | iconv -f UTF-8 -t " + charset);
}

void expect_decoded(const DecodedOutput& d, const std::string& text, const std::string& enc, const std::string& note) {
  EXPECT_EQ(d.text, text);
  EXPECT_EQ(d.encoding, enc);
  EXPECT_EQ(d.note, note);
}

TEST(ConsoleDecode, CyrillicCodePagesByScoreAndConsoleCandidate) {
  const std::string privet866 = encoded("Привет мир", "CP866");
  // Nine letters and a space take one byte each. Any other size means iconv gave something else,
  // and the scores below would say nothing.
  ASSERT_EQ(privet866.size(), 10u);
  EXPECT_EQ(score_cyrillic_text(Encoding::Windows1251, privet866).second, 47);
  EXPECT_EQ(score_cyrillic_text(Encoding::Ibm866, privet866).second, 62);
  EXPECT_EQ(score_cyrillic_text(Encoding::Windows1252, privet866).second, -14);
  expect_decoded(decode_console_output(privet866, std::nullopt), "Привет мир", "cp866", "cp866 heuristic (auto)");
  // The console's page outweighs the better score: cp1251 has 47 against 62 for cp866 and is still
  // chosen.
  expect_decoded(decode_console_output(privet866, 1251), "ЏаЁўҐв ¬Ёа", "cp1251", "console code page 1251 (auto)");

  const std::string oshibka1251 = encoded("Ошибка", "CP1251");
  EXPECT_EQ(score_cyrillic_text(Encoding::Ibm866, oshibka1251).second, 28);
  EXPECT_EQ(score_cyrillic_text(Encoding::Windows1251, oshibka1251).second, 40);
  EXPECT_EQ(score_cyrillic_text(Encoding::Windows1252, oshibka1251).second, 30);
  // Here 28 is enough for cp866 because the console names it; without that hint cp1251 wins below
  // with 40.
  expect_decoded(decode_console_output(oshibka1251, 866), "╬°шсър", "cp866", "console code page 866 (auto)");
  expect_decoded(decode_console_output(oshibka1251, std::nullopt), "Ошибка", "cp1251", "cp1251 heuristic (auto)");
  // A console page of another label adds a candidate in front; UTF-8 malformed scores low.
  EXPECT_EQ(decode_console_output(oshibka1251, 65001).encoding, "cp1251");
}

TEST(ConsoleDecode, MarksValidUtf8AndNulPatternsComeFirst) {
  expect_decoded(decode_console_output("", 866), "", "utf-8", "empty");
  // The mark settles the encoding even though FF makes the rest malformed; the mark is dropped and
  // the bad byte becomes U+FFFD.
  expect_decoded(decode_console_output("\xEF\xBB\xBFok\xFF", 866), "ok\uFFFD", "utf-8", "utf-8 BOM (auto)");
  expect_decoded(decode_console_output(std::string("\xFF\xFE\x41\x00\x3D\xD8\x00", 7), 866), "A\uFFFD\uFFFD",
                 "utf-16le", "utf-16le BOM (auto)");  // a lone surrogate and a lone last byte
  expect_decoded(decode_console_output("Привет\r\n", 866), "Привет\r\n", "utf-8", "valid utf-8 (auto)");
  // Plain UTF-16LE text is valid UTF-8 byte by byte, NULs included.
  expect_decoded(decode_console_output(std::string("a\0b\0", 4), 866), std::string("a\0b\0", 4), "utf-8",
                 "valid utf-8 (auto)");
  // AC cannot begin a UTF-8 sequence, so the earlier rule fails and the zero bytes after a and b
  // decide.
  expect_decoded(decode_console_output(std::string("\xAC\x20\x61\x00\x62\x00", 6), 866), "€ab", "utf-16le",
                 "utf-16le by NUL pattern (auto)");
  expect_decoded(decode_console_output("\x80", std::nullopt), "А", "cp866", "cp866 heuristic (auto)");
}

TEST(ConsoleDecode, SingleByteTablesFillWhatIconvLacks) {
  // Windows-1252 assigns nothing to 81, 8D, 8F, 90 and 9D; they become the control characters of
  // the same number.
  EXPECT_EQ(decode_bytes(Encoding::Windows1252, "\x80\x81\x8D\x8F\x90\x9D\xFF"),
            "€\u0081\u008D\u008F\u0090\u009Dÿ");
  EXPECT_EQ(decode_bytes(Encoding::Windows1251, "\x98\xC0\xFF"), "\u0098Ая");
  EXPECT_EQ(decode_bytes(Encoding::Ibm866, "\x80\xF0\xFF"), "АЁ\u00A0");
}

TEST(ConsoleDecode, CodePageOfTheLocalesCharacterSet) {
  EXPECT_EQ(code_page_of_codeset("UTF-8"), 65001);
  EXPECT_EQ(code_page_of_codeset("CP866"), 866);
  EXPECT_EQ(code_page_of_codeset("CP1251"), 1251);
  // This is the C library's name for plain ASCII; it yields no code page, not a default one.
  EXPECT_EQ(code_page_of_codeset("ANSI_X3.4-1968"), std::nullopt);
}

}  // namespace
}  // namespace qyx::client::bridge
