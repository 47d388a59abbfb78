/*
 * Pins the exact output of extract_file_doc and extract_file_keywords through tables of inputs and
 * expected results. The first turns a file's opening text into a short summary, with limits that
 * differ by extension; the second turns path, names and doc into a sorted word list. Long inputs
 * are built from repeated characters so that each limit shows as an exact length.
 */
#include "index-core/doc_keywords.hpp"

#include <gtest/gtest.h>

#include "common/core/strings.hpp"

namespace qyx::index {
namespace {

using Words = std::vector<std::string>;

TEST(DocSummary, Cases) {
  // Joined by appending: g++ 12 warns falsely about operator+ on long repeated strings.
  auto cat = [](std::initializer_list<std::string> parts) {
    std::string out;
    for (const auto& p : parts) out += p;
    return out;
  };
  const std::string c300 = cat({"# ", std::string(300, 'c')});
  const std::string two300 = cat({c300, "\n", c300});
  const std::string md_long = cat({std::string(200, 'x'), "\n", std::string(400, 'y')});
  // For md the joined text stops at 500 characters: 200 + 1 space + 299.
  const std::string md_cut = cat({std::string(200, 'x'), " ", std::string(299, 'y')});
  // Each comment line is cut to 180 characters and the joined result to 240: 180 + 1 + 59.
  const std::string two_cut = cat({std::string(180, 'c'), " ", std::string(59, 'c')});
  const std::string late = cat({std::string(80, '\n'), "# late"});
  const struct {
    const char* ext;
    std::string text;
    std::string want;
  } cases[] = {
      {"py", "\"\"\"Parse the config.\"\"\"\nimport os", "Parse the config."},
      {"py", "#!/usr/bin/env python3\n# TODO: tidy\nx = 1\n# Real text", "!/usr/bin/env python3 Real text"},
      {"rs", "//! Module one.\n//! Module two.\n//! Three.\n", "Module one. Module two."},
      {"ts", "/** Block\n * opening */\n", "Block opening */"},
      {"go", "// http://x.org\n//\n#\n// kept", "kept"},
      {"md", "# Title\n\n## \n paragraph one\n", "Title paragraph one"},
      {"md", md_long, md_cut},
      {"py", c300, std::string(180, 'c')},
      {"py", two300, two_cut},
      {"py", late, ""},
      {"py", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_file_doc(c.ext, c.text), c.want) << c.ext << ": " << c.text;

  // Characters, not bytes: 300 two-byte characters keep 180.
  std::string wide;
  for (int i = 0; i < 300; ++i) wide += "\xD0\xAF";
  const std::string doc = extract_file_doc("rs", "/// " + wide);
  EXPECT_EQ(core::utf8_length(doc), 180u);
  // 300 characters, a joining space and 199 more make 500; the 12 leading blank lines add nothing.
  EXPECT_EQ(core::utf8_length(extract_file_doc("md", std::string(12, '\n') + wide + "\n" + wide)), 500u);
}

TEST(Keywords, PathNamesAndDoc) {
  const struct {
    const char* path;
    Words names;
    std::string doc;
    // Order matters in this comparison: "über_" comes last because its first byte is above ASCII.
    Words want;
  } cases[] = {
      {"a.rs", {"getHTTPValue"}, "", {"get", "h", "p", "t", "value"}},
      {"a.rs", {"main", "ab", "Über_Größe"}, "", {"größe", "main", "über_"}},
      {"src/app_main/view-model.ts", {}, "", {"app", "main", "model", "src", "view"}},
      {"x\\yyy.c", {}, "Parse the CONFIG, it's fine; ok a_b_c " + std::string(41, 'w'),
       {"a_b_c", "config", "fine", "parse", "the", "yyy"}},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_file_keywords(c.path, c.names, c.doc), c.want) << c.path;

  Words names;
  // Four-digit numbers make text order match numeric order, so 120 kept words end at name1119.
  for (int i = 0; i < 130; ++i) names.push_back("name" + std::to_string(1000 + i));
  const Words got = extract_file_keywords("q.py", names, "");
  ASSERT_EQ(got.size(), 120u);
  EXPECT_EQ(got.front(), "name1000");
  EXPECT_EQ(got.back(), "name1119");
}

}  // namespace
}  // namespace qyx::index
