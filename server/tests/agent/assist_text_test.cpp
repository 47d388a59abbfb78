// The key form of project paths and the finite-element widening of search texts.
#include "agent/assist_text.hpp"

#include <gtest/gtest.h>

#include <string>

using qyx::assist::detect_fem_keywords;
using qyx::assist::unquote_arg;

TEST(AssistText, UnquoteArg) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"\" 'a b' \"", "a b"},  // nested pairs, trimmed between them
      {"'", "'"},              // a single character ends the loop
      {"\"", "\""},
      {"", ""},
      {"''", ""},
      {"  /p/q  ", "/p/q"},
      {"\"/p'", "\"/p'"},                    // quotes that do not match stay
      {"'a' 'b'", "a' 'b"},                  // outer pair only
      {"\xC2\xA0\"/p\"\xE3\x80\x80", "/p"},  // Unicode white space around the quotes
  };
  for (const auto& c : cases) EXPECT_EQ(unquote_arg(c.in), c.out) << c.in;
}

TEST(AssistText, DetectFemKeywords) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"matrix assembly", "matrix assembly"},  // no Cyrillic: unchanged even with English terms
      {"привет мир", "привет мир"},            // Cyrillic without a stem
      {"сборка матрицы", "сборка матрицы assemble assembly matrix"},
      // Upper case counts; words of several stems are merged, sorted and made unique.
      {"Решение СЛАУ", "Решение СЛАУ linear solve system"},
      {"ЖЁСТКОСТЬ стержня", "ЖЁСТКОСТЬ стержня beam stiffness truss"},
      {"жесткость и жёсткость", "жесткость и жёсткость stiffness"},
      {"нагрузка на опору, перемещения", "нагрузка на опору, перемещения displacement force load support"},
      {"Модель контакта: элементы, динамика, частоты, устойчивость",
       "Модель контакта: элементы, динамика, частоты, устойчивость buckling contact dynamics element frequency model"},
      {"Ё", "Ё"},  // U+0401 is Cyrillic, no stem
  };
  for (const auto& c : cases) EXPECT_EQ(detect_fem_keywords(c.in), c.out) << c.in;
}
