/*
 * Checks how the text of an import becomes the path of a project file. resolve_import_path answers
 * for one importer and one import, resolve_module_imports writes deps and dependents into a whole
 * files map, and join_normalized joins a folder and a relative path. The large table goes through
 * both resolvers, and a later test compares them on a mixed map, because they must agree. The
 * files map is json keyed by path, so where a rule takes the first match, that means the first in
 * ascending path order.
 */
#include "index-core/module_resolve.hpp"

#include <gtest/gtest.h>

namespace qyx::index {
namespace {

using nlohmann::json;
using List = std::vector<std::string>;

// A files map of the given paths, each entry with its extension and no imports.
json files_of(const List& paths) {
  // Starting from an object keeps an empty list of paths an empty map instead of null.
  json files = json::object();
  for (const auto& p : paths) {
    // The extension is stored without its dot and taken after the last one, so ".bashrc.go" gives
    // "go".
    const auto dot = p.rfind('.');
    files[p] = json{{"ext", dot == std::string::npos ? "" : p.substr(dot + 1)}, {"imports", json::array()}};
  }
  return files;
}

// The first rows fix the order of probing, whatever the importer's language: .py comes before
// /mod.rs, /mod.rs before .js and .pyw, .js before .ts, and .ts before /index.ts. In Python
// imports one dot is the importer's folder and each further dot goes up one: "...top" from
// pkg/sub/views.py ends at the root and finds top.py. The stem fallback stays within a family, so
// "time" in a .py file does not find time.cpp, while a .js importer may get a .ts file.
TEST(ModuleResolve, RulesProbingAndFallback) {
  const struct {
    // The importer has to be among the paths, since the loop below writes its imports into that
    // entry.
    List paths;
    const char* importer;
    // The text as it stands in the source: quotes, blanks, backslashes and a ?query or #fragment
    // are still in it and are cleaned off by the resolver.
    const char* spec;
    const char* want;  // nullptr: unresolved
  } cases[] = {
      {{"src/app/main.js", "src/app/utils.js", "src/app/utils.ts"}, "src/app/main.js", "./utils", "src/app/utils.js"},
      {{"src/app/main.js", "src/app/utils.ts", "src/app/utils/index.ts"}, "src/app/main.js", "./utils", "src/app/utils.ts"},
      {{"src/app/main.js", "src/app/utils/mod.rs", "src/app/utils.pyw", "src/app/utils.js"}, "src/app/main.js", "./utils",
       "src/app/utils/mod.rs"},
      {{"src/app/main.js", "src/app/utils/mod.rs", "src/app/utils.py"}, "src/app/main.js", "./utils", "src/app/utils.py"},
      {{"src/app/main.js", "src/app/index.js"}, "src/app/main.js", ".", "src/app/index.js"},
      {{"pkg/sub/views.py", "pkg/sub/models.py"}, "pkg/sub/views.py", ".models", "pkg/sub/models.py"},
      {{"pkg/sub/views.py", "pkg/__init__.py"}, "pkg/sub/views.py", "..", "pkg/__init__.py"},
      {{"pkg/sub/views.py", "top.py"}, "pkg/sub/views.py", "...top", "top.py"},
      {{"pkg/sub/views.py", "up.py"}, "pkg/sub/views.py", ".....up", "up.py"},  // going up stops at the root
      {{"src/a/b.rs", "src/util.rs", "util.rs"}, "src/a/b.rs", "super::util", "src/util.rs"},
      {{"src/a/b.rs", "util/mod.rs"}, "src/a/b.rs", "super::util", "util/mod.rs"},
      // The stem fallback takes the first file of the importer's own language family.
      {{"src/a/b.rs", "src/index/build.rs", "lib/build.go", "z/build.rs"}, "src/a/b.rs", "crate::index::build",
       "src/index/build.rs"},
      {{"src/a/b.rs", "src/a/x.rs"}, "src/a/b.rs", "self::x", "src/a/x.rs"},
      {{"src/a/b.rs", "src/a/c.rs"}, "src/a/b.rs", "c", "src/a/c.rs"},
      {{"src/a/b.rs", "tools/path.py", "a/os/x.py"}, "src/a/b.rs", "std::path", nullptr},
      {{"app/m.py", "lib/path.py", "z/path.js"}, "app/m.py", "os.path", "lib/path.py"},
      {{"json/decoder.py", "body-parser/lib/types/json.js"}, "json/decoder.py", "json", nullptr},
      {{"json/decoder.py", "body-parser/json.js", "lib/json.pyw"}, "json/decoder.py", "json", "lib/json.pyw"},
      {{"app/m.py", "common/core/time.cpp"}, "app/m.py", "time", nullptr},
      {{"web/app.js", "tools/path.py"}, "web/app.js", "path", nullptr},
      {{"web/app.js", "tools/path.py", "lib/path.ts"}, "web/app.js", "path", "lib/path.ts"},
      {{"src/x.cc", "a/util.py", "inc/util.hpp"}, "src/x.cc", "core/util", "inc/util.hpp"},
      {{"m.go", "x/io.go"}, "m.go", "io", nullptr},
      {{"m.go", ".bashrc.go"}, "m.go", "bashrc", nullptr},  // the stem of .bashrc.go is .bashrc
      {{"src/pages/x.ts", "src/components/Button.vue"}, "src/pages/x.ts", "@/components/Button",
       "src/components/Button.vue"},
      {{"x.ts", "Button.vue"}, "x.ts", "~/Button", "Button.vue"},
      {{"docs/x.html", "css/site.css"}, "docs/x.html", "/css/site.css", "css/site.css"},
      {{"docs/x.html", "docs/site.css"}, "docs/x.html", "site.css", "docs/site.css"},
      {{"docs/x.ts", "css/site.css"}, "docs/x.ts", "/css/site.css", nullptr},
      {{"a.ts", "q/site.css.ts"}, "a.ts", "/css/site.css", "q/site.css.ts"},  // the stem fallback
      {{"a.cs", "System/Text.cs"}, "a.cs", "System.Text", "System/Text.cs"},
      {{"src/m.ts", "src/a.ts"}, "src/m.ts", "'./a?raw'", "src/a.ts"},
      {{"src/m.ts", "src/a.ts"}, "src/m.ts", " \"./a#frag\" ", "src/a.ts"},
      {{"src/m.ts", "src/a.ts"}, "src/m.ts", ".\\a", "src/a.ts"},
      {{"src/m.ts", "src/a.ts"}, "src/m.ts", "../../../src/a", "src/a.ts"},
      {{"m.ts", "a.ts"}, "m.ts", "..", nullptr},  // the join leaves nothing: no fallback
      {{"m.ts", "cfg.ts"}, "m.ts", "./nowhere/cfg", "cfg.ts"},  // a join that misses falls back
      {{"m.cs", "other.cs"}, "m.cs", "''", nullptr},
      {{"m.ts", "x.ts"}, "m.ts", "#only", nullptr},
  };
  for (const auto& c : cases) {
    json files = files_of(c.paths);
    const auto got = resolve_import_path(c.importer, c.spec, files);
    if (c.want) EXPECT_EQ(got, std::optional<std::string>(c.want)) << c.importer << " " << c.spec;
    else EXPECT_FALSE(got) << c.importer << " " << c.spec << " -> " << *got;
    // The whole-map pass, with its indexed lookups, gives the same edge.
    files[c.importer]["imports"] = {c.spec};
    // Works in place: it reads the imports just set and writes deps into the same map.
    resolve_module_imports(files);
    // An unresolved import leaves an empty deps array, not a missing key.
    EXPECT_EQ(files[c.importer]["deps"], c.want ? json({c.want}) : json::array()) << c.importer << " " << c.spec;
  }
}

// a.cs has no namespace of its own and imports by name; the files' stems do not match any of these
// names, so only the namespace rule can find them.
TEST(ModuleResolve, NamespaceRuleForEntriesThatCarryOne) {
  json files = files_of({"a.cs", "b.cs", "c.cs", "n.ts"});
  files["b.cs"]["namespace"] = "A.B";
  files["c.cs"]["namespace"] = "A.Bc";
  files["n.ts"]["namespace"] = "A.B";  // only C# entries count
  EXPECT_EQ(resolve_import_path("a.cs", "A.B", files), "b.cs");
  // No file declares plain "A", but it is the parent of both A.B and A.Bc; b.cs wins as the first
  // in path order.
  EXPECT_EQ(resolve_import_path("a.cs", "A", files), "b.cs");
  EXPECT_EQ(resolve_import_path("a.cs", "A.Bc", files), "c.cs");
  // The trailing dot is not dropped, so "A." matches neither a namespace nor a parent of one.
  EXPECT_FALSE(resolve_import_path("a.cs", "A.", files));
  // The importer has to be C# as well: b.cs declares A.B, yet a .ts file does not get it.
  EXPECT_FALSE(resolve_import_path("n.ts", "A.B", files));
  // An import that cleans to nothing is not the empty namespace of a.cs.
  EXPECT_FALSE(resolve_import_path("b.cs", "\"\"", files));
}

TEST(ModuleResolve, WholeMapGetsSortedUniqueEdgesAndTheIndexedPassAgreesWithSingleStrings) {
  json files = files_of({"src/a.ts", "src/b.ts", "src/c/index.ts", "lib/build.rs", "m.cs", "n.cs", "solo.py"});
  // Seven entries leave two edges: "./b", "./b.ts" and "'./b?x'" all give src/b.ts, "./c" gives
  // src/c/index.ts, "./a" is the file itself and is dropped, 7 is no string, and "missing_one" is
  // not found.
  files["src/a.ts"]["imports"] = {"./b", "./b.ts", "./a", "./c", "'./b?x'", 7, "missing_one"};
  files["src/b.ts"]["imports"] = {"./c", "../src/a"};
  files["lib/build.rs"]["imports"] = {"crate::x::build", "super::nothing"};
  // "N.Sub" reaches n.cs as the parent of its namespace N.Sub.Deep; the empty import adds nothing.
  files["m.cs"]["imports"] = {"N.Sub", ""};
  files["n.cs"]["namespace"] = "N.Sub.Deep";
  // Old deps have to be replaced even where an entry has no imports list at all.
  files["solo.py"]["deps"] = {"stale"};
  files["solo.py"].erase("imports");
  // Copied before the pass, because the pass changes the map in place and the comparison below
  // needs the same input.
  json single = files;
  resolve_module_imports(files);
  EXPECT_EQ(files["src/a.ts"]["deps"], json({"src/b.ts", "src/c/index.ts"}));
  EXPECT_EQ(files["src/b.ts"]["deps"], json({"src/a.ts", "src/c/index.ts"}));
  // dependents is the reverse of deps: both src/a.ts and src/b.ts import the folder src/c.
  EXPECT_EQ(files["src/c/index.ts"]["dependents"], json({"src/a.ts", "src/b.ts"}));
  EXPECT_EQ(files["m.cs"]["deps"], json({"n.cs"}));
  EXPECT_EQ(files["lib/build.rs"]["deps"], json::array());  // the fallback's first build.* is itself
  EXPECT_EQ(files["solo.py"]["deps"], json::array());
  EXPECT_EQ(files["solo.py"]["dependents"], json::array());
  // Builds the expected deps one string at a time, by the rules of the whole-map pass: skip what
  // is no string, drop the file itself, then sort and remove duplicates.
  for (auto it = single.begin(); it != single.end(); ++it) {
    List deps;
    if (it->contains("imports"))
      for (const auto& s : (*it)["imports"])
        if (s.is_string())
          if (auto r = resolve_import_path(it.key(), s.get<std::string>(), single); r && *r != it.key()) deps.push_back(*r);
    std::sort(deps.begin(), deps.end());
    deps.erase(std::unique(deps.begin(), deps.end()), deps.end());
    EXPECT_EQ(files[it.key()]["deps"], json(deps)) << it.key();
  }

  // A lone file with nothing to resolve still gets both arrays, so readers find the keys in each
  // entry.
  json one = files_of({"only.py"});
  resolve_module_imports(one);
  EXPECT_EQ(one["only.py"]["deps"], json::array());
  EXPECT_EQ(one["only.py"]["dependents"], json::array());
}

// Going up stops at the root: "src" with "../../a/./b" gives "a/b", and "src/app" with "../../.."
// leaves nothing, which is nullopt rather than an empty string. A leading slash or backslash drops
// the base, while "C:/x" counts as a plain relative path.
TEST(ModuleResolve, JoinNormalized) {
  const struct {
    const char* base;
    const char* rel;
    const char* want;
  } cases[] = {{"src/app", "./x", "src/app/x"}, {"src/app", "../../..", nullptr}, {"src", "../../a/./b", "a/b"},
               {"src/app", "/css/x", "css/x"},  {"", "x", "x"},                 {"", ".", nullptr},
               {"a", "C:/x", "a/C:/x"},         {"a", "b//c/", "a/b/c"},        {"a", "\\x", "x"}};
  for (const auto& c : cases) {
    const auto got = join_normalized(c.base, c.rel);
    if (c.want) EXPECT_EQ(got, std::optional<std::string>(c.want)) << c.base << " + " << c.rel;
    else EXPECT_FALSE(got) << c.base << " + " << c.rel;
  }
}

}  // namespace
}  // namespace qyx::index
