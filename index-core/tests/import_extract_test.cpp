/*
 * Pins down which import targets are read from a file's text, given its extension, by comparing
 * whole lists, so order counts as well as content. The first test runs one-line samples per
 * language, the second the rules shared between them: comment lines, size limits and repeats. The
 * last calls the helpers directly, where trimming, quote pairing and the local link check can be
 * seen apart from any language.
 */
#include "index-core/import_extract.hpp"

#include <gtest/gtest.h>

namespace qyx::index {
namespace {

using List = std::vector<std::string>;

// Text is matched line by line, so the ts import spread over several lines gives nothing. In the
// htm case src values come before href values, whatever their order in the tag: "c.js" precedes
// "b.html".
TEST(ImportExtract, LanguageRules) {
  const struct {
    const char* ext;
    const char* text;
    List want;
  } cases[] = {
      {"py", "from pkg.sub import a, b", {"pkg.sub"}},
      {"py", "import os, sys as system", {"os", "sys"}},
      {"py", "from . import x\nfrom nowhere", {"."}},
      {"ts", "import React from 'react'", {"react"}},
      {"tsx", "import './side-effect.css'", {"./side-effect.css"}},
      {"js", "const x = require('./x')", {"./x"}},
      {"jsx", "await import('./lazy')", {"./lazy"}},
      {"vue", "export * from './all'\nexport default App", {"./all"}},
      {"svelte", "import x from\t'./y'", {"./y"}},
      {"ts", "import {\n  a,\n  b,\n} from './later';", {}},
      {"rs", "use std::collections::HashMap;", {"std::collections::HashMap"}},
      {"rs", "use crate::a::{b, c};", {"crate::a", "b", "c"}},
      {"rs", "use a::{b as c, d};", {"a", "b"}},
      {"rs", "mod tests;\npub mod api {\npub use x::y as z;", {"tests", "api", "x::y"}},
      {"cs", "global using static System.Math;\nusing (var f = Open())\nglobal x", {"System.Math", "(var f = Open("}},
      {"go", "import \"os\"\n\t\"fmt\"\n\tstr \"strings\"", {"os", "fmt"}},
      {"java", "import static a.B.*;", {"static a.B.*"}},
      {"kt", "import a.b.C;;", {"a.b.C"}},
      {"css", "@import url('a.css');\nbody { background: url(\"bg.png\") }\np { x: url(plain.png) }", {"a.css", "bg.png"}},
      {"html", "<img src='app.js'> <a href=\"https://x.org\">", {"app.js"}},
      {"htm", "<a href='#top'> <img data-src = \"d.png\" srcset=\"s.png\"> <a href=\"b.html\" src=\"c.js\">",
       {"d.png", "c.js", "b.html"}},
      {"md", "see [guide](docs/guide.md#intro) and [w](https://x.org) [q](a.md?x) [open](nope", {"docs/guide.md", "a.md"}},
      {"md", "[ref]: ./notes.md \"T\"\n[mail]: mailto:a@b", {"./notes.md"}},
      {"txt", "import x", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_file_imports(c.ext, c.text), c.want) << c.ext << ": " << c.text;
}

TEST(ImportExtract, CommentLinesLimitsAndRepeats) {
  for (const char* ext : {"py", "ts", "rs", "go", "md", "css"})
    EXPECT_EQ(extract_file_imports(ext, "// import 'a'\n* import 'b'\n#! import c\n  // use d;"), List{}) << ext;

  // The import starts at offset 8000, past the part of the text that is searched.
  std::string late(8000, '\n');
  late += "import os\n";
  EXPECT_EQ(extract_file_imports("py", late), List{});

  // A name must be shorter than 300 characters: 299 is kept, 300 is dropped whole rather than cut,
  // and the empty quotes leave nothing to add.
  EXPECT_EQ(extract_file_imports("py", "import " + std::string(299, 'a') + ", " + std::string(300, 'b') + ", ''"),
            List{std::string(299, 'a')});
  EXPECT_EQ(extract_file_imports("py", "import a\nimport a, b"), (List{"a", "b"}));

  // 148 entries, then a line of five: the list stops after that line.
  std::string many;
  for (int i = 0; i < 148; ++i) many += "import m" + std::to_string(i) + "\n";
  many += "import x1, x2, x3, x4, x5\nimport after\n";
  const List got = extract_file_imports("py", many);
  // 148 + 5 = 153: the limit is checked between lines, so a line once begun is taken in full.
  EXPECT_EQ(got.size(), 153u);
  EXPECT_EQ(got.back(), "x5");
}

TEST(ImportExtract, Helpers) {
  List list;
  // Quotes come off before semicolons, which turns "';x;'" into "x". The second "a" is a repeat,
  // and inputs left empty are not added.
  for (const char* c : {"  \"'a)) ", "a", "", "\"\"", "b\"", "';x;'"}) push_import(list, c);
  EXPECT_EQ(list, (List{"a", "b", "x"}));
  list.clear();
  // Removing the ")" lays bare ";,", and no second round follows to take them.
  push_import(list, "a;,)");  // each strip runs once, in its order
  EXPECT_EQ(list, (List{"a;,"}));

  EXPECT_EQ(first_quoted_text("x 'a' \"b\""), "a");
  EXPECT_EQ(first_quoted_text("it's \"b\""), "b");
  // The double quote has no partner, so the first pair is the two apostrophes around the blank.
  EXPECT_EQ(first_quoted_text("x \"b' 'c'"), " ");
  // An empty pair is still a find, with empty text; the lone quote below finds nothing.
  EXPECT_EQ(first_quoted_text("''"), "");
  EXPECT_FALSE(first_quoted_text("none'"));

  // A colon alone does not make a link remote, nor does "mailto" without its colon.
  for (const char* local : {"a.md", " ./x ", "mailtox", "C:/x"}) EXPECT_TRUE(is_local_link(local)) << local;
  for (const char* remote : {"", "  ", "#top", "http://a", "https://a", "mailto:a", "tel:1", "javascript:x", "data:x",
                             "//cdn/x"})
    EXPECT_FALSE(is_local_link(remote)) << remote;
}

}  // namespace
}  // namespace qyx::index
