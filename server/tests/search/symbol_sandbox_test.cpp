// The server-side symbol scans under the project sandbox: with QYX_SANDBOX "1" they read nothing
// that lies outside the project once links are resolved.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "search/symbol_fallback.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace qyx::search {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

// The link is what matters here: project/linked.py has a path inside the project but resolves to a
// file beside it. A check on the path text alone would let it through.
struct SymbolSandbox : ::testing::Test {
  void SetUp() override {
    fs::create_directories(project);
    fs::create_directories(outside);
    write_text(project / "base.py", "class Base:\n    pass\n\nclass Foo(Base):\n    pass\n");
    write_text(project / "use.ts", "const f = new Foo();\nFoo.make();\n");
    write_text(outside / "evil.py", "class Evil(Foo):\n    Foo()\n");
    fs::create_symlink(outside / "evil.py", project / "linked.py");
  }
  static std::vector<std::string> names(const json& list) {
    std::vector<std::string> out;
    for (const json& e : list) out.push_back(e["name"]);
    return out;
  }
  // Sorted, so the order of the scan does not matter. Duplicates stay, so a single "use.ts" also
  // means that its two mentions of Foo give one call.
  std::vector<std::string> call_files(const json& answer) {
    std::vector<std::string> out;
    for (const json& c : answer["calls"]) out.push_back(fs::path(c["file"].get<std::string>()).filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir tmp;
  // Members are initialised in order of declaration, so tmp must come before project, and project
  // before root.
  fs::path project = tmp / "proj", outside = tmp / "elsewhere";
  const std::string root = project.string();
};

TEST_F(SymbolSandbox, OutsideFilesAreNeitherTheCursorNorScanned) {
  const std::string base = (project / "base.py").string();
  {
    // With the sandbox off Evil is found through the link, which proves that its absence further
    // down comes from the sandbox and not from the fixture.
    ScopedEnv off("QYX_SANDBOX", "0");
    // The landed behaviour: a linked file is scanned and an outside cursor file is read.
    EXPECT_EQ(names(fallback_type_hierarchy(base, 4, 7, root)["subtypes"]), std::vector<std::string>{"Evil"});
    EXPECT_EQ(fallback_type_hierarchy((outside / "evil.py").string(), 1, 7, root)["symbol"], "Evil");
    EXPECT_EQ(call_files(fallback_find_references(base, 4, 7, root)), (std::vector<std::string>{"linked.py", "use.ts"}));
  }
  ScopedEnv on("QYX_SANDBOX", "1");
  // The trailing slash checks that the project's own files still count as inside when the root is
  // written that way.
  const json h = fallback_type_hierarchy(base, 4, 7, root + "/");
  EXPECT_EQ(h["symbol"], "Foo");
  EXPECT_EQ(names(h["supertypes"]), std::vector<std::string>{"Base"});
  EXPECT_TRUE(h["subtypes"].empty()) << h.dump();
  EXPECT_EQ(call_files(fallback_find_references(base, 4, 7, root)), std::vector<std::string>{"use.ts"});
  // A cursor file outside the project, named directly, through "..", or through a link inside.
  for (const fs::path& p : {outside / "evil.py", project / ".." / "elsewhere" / "evil.py", project / "linked.py"}) {
    // 1:7 is a valid position, as the read with the sandbox off showed, so the error here comes
    // from the refused file.
    const json none = fallback_type_hierarchy(p.string(), 1, 7, root);
    // Comparing the whole object also proves that no "symbol" key gives away the name found in the
    // file.
    EXPECT_EQ(none, (json{{"supertypes", json::array()}, {"subtypes", json::array()}, {"error", "не удалось определить символ"}}))
        << p;
    EXPECT_EQ(fallback_find_references(p.string(), 2, 5, root),
              (json{{"calls", json::array()}, {"error", "не удалось определить символ"}}))
        << p;
  }
}

}  // namespace
}  // namespace qyx::search
