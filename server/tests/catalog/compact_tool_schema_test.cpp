// Schema compaction: the description cap and its setting, what the parameters lose, the English
// descriptions of schema_en.json (read from a real data folder), and the once-only load, shown
// in fresh child processes of this test program.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "agent/tool_list.hpp"
#include "catalog/compact_tool_schema.hpp"
#include "catalog/count_setting.hpp"
#include "catalog/fit_tool_schemas.hpp"
#include "catalog/tool_registry.hpp"
#include "common/core/strings.hpp"
#include "common/proc/process.hpp"
#include "server/tests/catalog/catalog_test_util.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace qyx::catalog {
namespace {

using nlohmann::json;
using qyx::testing::ScopedEnv;
using qyx::testing::TempDir;
using test::named;

// Counts pieces, not bytes: 110 times "я" is 110 code points in 220 bytes.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += piece;
  return s;
}

// Passes the table explicitly, empty by default, so these tests don't depend on the table that the
// one-argument overload loads once for the whole process.
std::string compacted_description(const std::string& name, const std::string& description,
                                  const SchemaEnTable& english = {}) {
  ToolDef d = named(name, description);
  compact_tool_schema(d, english);
  return d["function"]["description"];
}

// The accepted form is an optional single plus followed by digits, up to UINT64_MAX. Blanks, a
// minus, a fraction or one more than the maximum give the default; nothing is clamped, wrapped or
// partly read.
TEST(CountSetting, OneRuleForEveryNumericSetting) {
  struct Reader {
    const char* var;
    std::uint64_t (*read)();
    std::uint64_t def;
  } readers[] = {{"QYX_SCHEMA_DESC", schema_desc_limit, 110},
                 {"QYX_SCHEMA_BUDGET_TOKENS", schema_budget_tokens, 12000},
                 {"QYX_MCP_SCHEMA_MAX", mcp_schema_max, 24}};
  struct Case {
    const char* value;
    std::optional<std::uint64_t> result;  // nothing: the default
  } cases[] = {{"+500", 500},   {"0005", 5},     {"0", 0},     {"+50", 50},    {"007", 7},
               {"18446744073709551615", UINT64_MAX},
               {nullptr, {}},   {" 500", {}},    {"500 ", {}}, {"-5", {}},     {"-1", {}},  {"5k", {}}, {"abc", {}},
               {"", {}},        {"+", {}},       {"-", {}},    {"++5", {}},    {"1.5", {}}, {"18446744073709551616", {}}};
  for (const auto& r : readers)
    for (const auto& c : cases) {
      ScopedEnv env(r.var, c.value);  // read anew on every call
      EXPECT_EQ(r.read(), c.result.value_or(r.def)) << r.var << "=" << (c.value ? c.value : "unset");
    }
  // A byte that is not valid UTF-8 also falls back to the default.
  ScopedEnv bad("QYX_SCHEMA_DESC", "\xff");
  EXPECT_EQ(schema_desc_limit(), 110u);
}

TEST(CompactToolSchema, DescriptionCap) {
  ScopedEnv unset("QYX_SCHEMA_DESC", nullptr);
  // Both strings are exactly at the default cap and must pass unchanged, which for the Cyrillic
  // one holds only if code points are counted and not its 220 bytes.
  const std::string a110(110, 'a'), cyr110 = repeat("я", 110);
  EXPECT_EQ(compacted_description("t", a110), a110);
  // The ellipsis comes on top of the cap: 111 characters become 110 plus one.
  EXPECT_EQ(compacted_description("t", a110 + "b"), a110 + "\u2026");
  EXPECT_EQ(compacted_description("t", cyr110), cyr110);
  EXPECT_EQ(compacted_description("t", cyr110 + "ж"), cyr110 + "\u2026");

  // With a limit of 0, "x" shrinks to the ellipsis alone, while an empty text stays empty because
  // nothing was cut. "5 " is malformed, so the default of 110 applies.
  struct Case {
    const char* limit;
    std::string in, out;
  } cases[] = {
      {"+50", std::string(60, 'x'), std::string(50, 'x') + "\u2026"},
      {"007", "abcdefghij", "abcdefg\u2026"},
      {"5 ", std::string(111, 'x'), std::string(110, 'x') + "\u2026"},
      {"0", "x", "\u2026"},
      {"0", "", ""},
      {"3", "абвг", "абв\u2026"},
      {"4", "абвг", "абвг"},
  };
  for (const auto& c : cases) {
    ScopedEnv env("QYX_SCHEMA_DESC", c.limit);
    EXPECT_EQ(compacted_description("t", c.in), c.out) << c.limit << " " << c.in;
  }
}

// Each property loses description, default and examples but keeps type and enum. The step doesn't
// go deeper, so the description inside "items" survives, and a property that is not an object is
// left alone.
TEST(CompactToolSchema, ParametersLoseTheirTextsOnly) {
  ScopedEnv unset("QYX_SCHEMA_DESC", nullptr);
  json props = {{"a", {{"type", "string"}, {"description", "d"}, {"default", "x"}, {"examples", {"e"}}, {"enum", {"x", "y"}}}},
                {"list", {{"type", "array"}, {"items", {{"type", "string"}, {"description", "inner"}}}}},
                {"odd", "not a schema"}};
  ToolDef d = tool_def_with_props("t", "short", props, {"a"});
  compact_tool_schema(d, {});
  EXPECT_EQ(d["function"]["parameters"],
            json({{"type", "object"},
                  {"required", {"a"}},
                  {"properties",
                   {{"a", {{"type", "string"}, {"enum", {"x", "y"}}}},
                    {"list", {{"type", "array"}, {"items", {{"type", "string"}, {"description", "inner"}}}}},
                    {"odd", "not a schema"}}}}));

  // Shapes the steps do not apply to come out as they went in.
  const json untouched[] = {
      json{{"type", "function"}, {"function", {{"name", "t"}, {"description", "d"}, {"parameters", {{"type", "object"}}}}}},
      json{{"type", "function"}, {"function", {{"name", "t"}, {"parameters", {{"properties", {{"p", {{"type", "string"}}}}}}}}}},
      json{{"type", "function"}, {"function", {{"name", "t"}, {"description", 7}}}},
      json{{"type", "function"}, {"function", {{"name", "t"}, {"description", "d"}, {"parameters", "x"}}}},
      json{{"type", "function"}, {"function", "x"}},
      json("text"),
  };
  // Copied by value because compaction edits in place and the table is const. The shapes include a
  // missing or numeric description, parameters that are a string, and a definition that is no
  // object at all.
  for (json d2 : untouched) {
    const json before = d2;
    compact_tool_schema(d2, {});
    EXPECT_EQ(d2, before);
  }
}

// A data folder of its own, with schema_en.json holding the given bytes (nothing: no file).
class SchemaEnFile : public ::testing::Test {
 protected:
  // Removes the file from the previous call first, so that passing nothing really means no file.
  // It calls the loader directly, which reads the file again each time, unlike the once-only path
  // tested further down.
  SchemaEnTable load(const std::optional<std::string>& bytes) {
    std::filesystem::remove(tmp / "data" / "schema_en.json");
    if (bytes) qyx::testing::write_text(tmp / "data" / "schema_en.json", *bytes);
    return load_schema_en();
  }
  TempDir tmp;
  // Needs tmp to be declared before it. Members are destroyed in reverse order, so the variable's
  // scope also ends before the folder object goes away.
  ScopedEnv home{"QYX_HOME", tmp.path().c_str()};
  ScopedEnv limit{"QYX_SCHEMA_DESC", nullptr};
};

// Outer blanks go first, Unicode ones included, then the trailing dots, so "Keep it ." keeps the
// blank that stood before its dot. Then come the cut to 70 and lower-casing. For 71 times U+0130
// that means 70 characters, 140 after lower-casing, and finally the cap of 110, which is 55 pairs
// and an ellipsis.
TEST_F(SchemaEnFile, EnglishDescriptions) {
  struct Case {
    std::string entry, out;
  } cases[] = {
      {"  Read A File...  ", "read a file"},
      {"Keep it .", "keep it "},
      {"\u00a0\u3000Wide Blanks\u3000", "wide blanks"},
      {std::string(70, 'A') + "BCD", std::string(70, 'a')},
      // Lower-casing comes after the 70-character cut (U+0130 becomes two code points), the cap
      // after both.
      {repeat("\u0130", 71), repeat("i\u0307", 55) + "\u2026"},
      {"   ", ""},
      {"...", ""},
  };
  for (const auto& c : cases) {
    const auto table = load(json({{"read_file", c.entry}}).dump());
    EXPECT_EQ(compacted_description("read_file", "Прочитать файл.", table), c.out) << c.entry;
    // The table is looked up by exact name, so a different capital letter leaves the original
    // description in place.
    EXPECT_EQ(compacted_description("Read_file", "Прочитать файл.", table), "Прочитать файл.");
  }

  ScopedEnv five("QYX_SCHEMA_DESC", "5");
  // "read a file" cut to 5 characters keeps its trailing blank before the ellipsis.
  EXPECT_EQ(compacted_description("read_file", "x", load(R"({"read_file":"Read a file"})")), "read \u2026");
}

TEST_F(SchemaEnFile, AnyFaultMeansNoTable) {
  const std::optional<std::string> bad[] = {
      std::nullopt,
      R"({"read_file":"a","grep":5})",
      R"({"read_file":"a","grep":null})",
      "\xEF\xBB\xBF{\"read_file\":\"a\"}",
      R"({"read_file":"a"} x)",
      R"({"read_file":"a"}{})",
      "{\"read_file\":\"a\xff\"}",
      R"([{"read_file":"a"}])",
      R"("read_file")",
      "",
      R"({"read_file":"a")",
  };
  // One unusable entry, a byte order mark or text after the object discards the whole table,
  // including the valid read_file entry beside it.
  for (const auto& b : bad) EXPECT_TRUE(load(b).empty()) << (b ? *b : "no file");

  // JSON whitespace around the object is allowed, and for a repeated key the last value wins.
  const auto table = load(" \t\r\n{\"read_file\":\"first\",\"grep\":\"g\",\"read_file\":\"later\"}\n ");
  EXPECT_EQ(table, (SchemaEnTable{{"read_file", "later"}, {"grep", "g"}}));
}

// Uses the overload without a table, so the first call in a process triggers the load and later
// calls reuse its result.
std::string compact_read_file() {
  ToolDef d = named("read_file", "Прочитать файл.");
  compact_tool_schema(d);
  return d["function"]["description"];
}

// Runs only as a fresh child process of OnceInTheProcess: QYX_TEST_SCHEMA_EN names the case;
// every description it compacts is printed on a line of its own.
TEST(SchemaEnChild, DISABLED_Run) {
  const char* which = std::getenv("QYX_TEST_SCHEMA_EN");
  ASSERT_NE(which, nullptr);
  const auto file = std::filesystem::path(std::getenv("QYX_HOME")) / "data" / "schema_en.json";
  std::string out;
  if (std::string_view(which) == "concurrent") {
    qyx::testing::write_text(file, R"({"read_file":"First"})");
    // Sized up front and not grown afterwards, so the references handed to the threads stay valid
    // and each thread writes its own element.
    std::vector<std::string> seen(8);
    {
      // Holds the threads back until all of them exist, so that their first compactions overlap.
      // Declared before the threads, it outlives them, since they are joined at the end of this
      // scope.
      std::atomic<bool> go{false};
      std::vector<std::jthread> threads;
      for (auto& s : seen)
        threads.emplace_back([&go, &s] {
          while (!go) std::this_thread::yield();
          s = compact_read_file();
        });
      go = true;
    }
    for (auto& s : seen) out += s + "\n";
  } else {
    // A build that does not compact leaves the file unread, so a later first compaction sees it.
    ScopedEnv off("QYX_COMPACT_TOOLS", "0");
    agent::ToolListSources sources;
    sources.catalog = tool_registry();
    const auto list = agent::build_tool_list(sources, nullptr, {"__none__"}, {}, {});
    // The full text from the registry, as compaction is switched off for this build.
    out += std::string(test::find_def(list, "read_file")->at("function").at("description")) + "\n";
    qyx::testing::write_text(file, R"({"read_file":"First"})");
  }
  // Both cases end with this change. After "concurrent" the table is already loaded and the answer
  // stays "first"; in the other case the compaction on the next line is the first one, so it reads
  // "Second".
  qyx::testing::write_text(file, R"({"read_file":"Second"})");
  out += compact_read_file() + "\n";
  // The markers let the parent pick this text out of the test framework's own output on the same
  // stream.
  std::fputs(("<<" + out + ">>").c_str(), stdout);
}

std::string run_child(const char* which) {
  TempDir tmp;
  auto env = proc::current_environment();
  env["QYX_HOME"] = tmp.path().string();
  env["QYX_TEST_SCHEMA_EN"] = which;
  // Removed so that settings of the parent's environment can't change the cap or switch compaction
  // off in the child.
  env.erase("QYX_SCHEMA_DESC");
  env.erase("QYX_COMPACT_TOOLS");
  // Starts this same test binary again. A new process is needed because the table is loaded once
  // per process, and the disabled test has to be enabled explicitly.
  auto child = proc::Child::spawn({.argv = {"/proc/self/exe", "--gtest_also_run_disabled_tests",
                                            "--gtest_filter=SchemaEnChild.DISABLED_Run"},
                                   .env = env});
  if (!child) return "spawn: " + child.error();
  // Failures come back as text, so the caller's comparison fails and shows what the child printed.
  if ((*child)->wait_for(std::chrono::seconds(60)) != 0) return "failed: " + (*child)->out() + (*child)->err();
  const std::string out = (*child)->out();
  const auto a = out.find("<<"), b = out.find(">>");
  // Skips the two characters of "<<" and stops before ">>"; without both markers the whole output
  // is returned for the failure message.
  return a == std::string::npos || b == std::string::npos ? out : out.substr(a + 2, b - a - 2);
}

TEST(SchemaEnProcess, OnceInTheProcess) {
  // Eight first compactions at once share one load; a later change of the file is not seen.
  EXPECT_EQ(run_child("concurrent"), repeat("first\n", 9));
  // The uncompacted description comes first, then the lower-cased "Second": the build with
  // compaction off did not use up the single load.
  EXPECT_EQ(run_child("compact_off"), "Прочитать файл (offset/limit — фрагмент; без них целиком, до 200k).\nsecond\n");
}

}  // namespace
}  // namespace qyx::catalog
