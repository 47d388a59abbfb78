// Result wrappers, tool summaries, the plugin query match, the trace tail and the snippet list.
#include <gtest/gtest.h>

#include <cstdlib>

#include "agent/tool_result_helpers.hpp"
#include "common/core/json_write.hpp"
#include "tests/fixtures/temp_dir.hpp"

using namespace qyx;
using nlohmann::json;
using qyx::testing::TempDir;
using qyx::testing::write_text;

TEST(ToolResultHelpers, WrappersPassValuesAndFailures) {
  using List = std::expected<std::vector<json>, std::string>;
  EXPECT_EQ(core::json_compact(*agent::wrap_results_list(List(std::vector<json>{}))), R"({"results":[]})");
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(*agent::wrap_results_list(List(std::vector<json>{1, "a", nullptr})),
            (json{{"results", {1, "a", nullptr}}}));
  EXPECT_EQ(agent::wrap_results_list(List(std::unexpected("grep: нет доступа"))).error(), "grep: нет доступа");

  using Value = std::expected<json, std::string>;
  EXPECT_EQ(*agent::wrap_result_value(Value(json{{"ok", true}})), (json{{"result", {{"ok", true}}}}));
  // A JSON null is a value, not a failure, so it is wrapped like any other.
  EXPECT_EQ(*agent::wrap_result_value(Value(json(nullptr))), (json{{"result", nullptr}}));
  EXPECT_EQ(agent::wrap_result_value(Value(std::unexpected(""))).error(), "");
}

TEST(ToolResultHelpers, ToolSummariesKeepOrderAndGiveNullForMissingFields) {
  EXPECT_TRUE(agent::tool_summaries({}).empty());
  const std::vector<llm::ToolDef> tools = {
      {{"type", "function"}, {"function", {{"name", "grep"}, {"description", "Поиск"}, {"parameters", json::object()}}}},
      {{"type", "function"}},
      {{"function", "grep"}},
      json::array({1}),
      {{"function", {{"name", 7}}}},
  };
  auto s = agent::tool_summaries(tools);
  // An assertion that stops the test, since the indexing below needs one summary for each tool,
  // malformed ones included.
  ASSERT_EQ(s.size(), tools.size());
  // nlohmann's default object keeps its keys sorted, so "description" comes before "name"; the
  // type and the parameters are dropped.
  EXPECT_EQ(core::json_compact(s[0]), R"({"description":"Поиск","name":"grep"})");
  // No "function" at all, a "function" that is a string, and a tool that is itself an array: each
  // yields both keys as null instead of throwing.
  for (std::size_t i : {1u, 2u, 3u}) EXPECT_EQ(s[i], (json{{"name", nullptr}, {"description", nullptr}})) << i;
  // The name is passed on without a type check, so the number 7 stays a number.
  EXPECT_EQ(s[4], (json{{"name", 7}, {"description", nullptr}}));
}

TEST(ToolResultHelpers, PluginQueryMatchesTheLowerCasedRecordText) {
  // The id, name and description are each written as JSON, joined by single spaces and
  // lower-cased, so the text searched here is "acmecad" "чертёж pro" "рисует планы" with its
  // quotes.
  const json plugin = {{"id", "AcmeCAD"}, {"name", "Чертёж Pro"}, {"description", "Рисует планы"}, {"prompt", "zzz"}};
  struct Case {
    const char* query;
    bool match;
  };
  const std::vector<Case> cases = {
      {"acmecad", true},
      {"AcmeCAD", false},           // the query is not lower-cased
      {"чертёж pro", true},         // Cyrillic lower-cased too
      {"pro\" \"рисует", true},     // across the joining space, quotes included
      {"\"acmecad\" \"", true},
      {"zzz", false},               // prompt is not searched
      {"", true},
  };
  for (const auto& c : cases) EXPECT_EQ(agent::plugin_matches_query(c.query, plugin), c.match) << c.query;
  // A missing field still takes its place in the text as null.
  EXPECT_TRUE(agent::plugin_matches_query("\"x\" null null", json{{"id", "x"}}));
  EXPECT_TRUE(agent::plugin_matches_query("null null null", json::array()));
  // Values that are not strings are searched as compact JSON: this record reads [1,2] 3 null.
  EXPECT_TRUE(agent::plugin_matches_query("[1,2] 3", json{{"id", {1, 2}}, {"name", 3}}));
}

namespace {
struct TraceTail : ::testing::Test {
  TempDir t;
  qyx::testing::ScopedEnvs env;
  void SetUp() override {
    // Must be set before any read: read_jsonl_file gets only a chat id and takes the folder from
    // this variable.
    env.set("QYX_TRACE_DIR", (t / "traces").string());
    std::filesystem::create_directories(t / "traces");
  }
  void write(const std::string& chat, const std::string& text) { write_text(t / "traces" / (chat + ".jsonl"), text); }
  std::vector<json> read(const std::string& chat, std::size_t n) { return agent::read_jsonl_file(chat, n).records; }
};
}  // namespace

TEST_F(TraceTail, LastLinesAreCountedBeforeTheyAreParsed) {
  std::string seven;
  for (int i = 1; i <= 7; ++i) seven += "{\"seq\":" + std::to_string(i) + "}\n";
  write("c1", seven + "\n\n\n");
  // The file has ten lines: seven records and three empty ones. The last five are records 6 and 7
  // plus the empty lines, which use up the count but give nothing.
  EXPECT_EQ(read("c1", 5), (std::vector<json>{{{"seq", 6}}, {{"seq", 7}}}));
  EXPECT_EQ(read("c1", 0), std::vector<json>{});
  EXPECT_EQ(read("c1", 1000).size(), 7u);

  // CRLF endings, a record without a final line feed, values of any type, padded records.
  write("c2", "{\"a\":1}\r\n  [1, 2] \r\n\"text\"\n\t42\t\n{\"b\":2}");
  EXPECT_EQ(read("c2", 10), (std::vector<json>{{{"a", 1}}, {1, 2}, "text", 42, {{"b", 2}}}));
  EXPECT_EQ(read("c2", 1), (std::vector<json>{{{"b", 2}}}));

  // Skipped: a record followed by a word, a cut-off record, an empty line; each still counts.
  write("c3", "{\"a\":1}\n{\"b\":2} extra\n{\"c\":\n\n{\"d\":4}\n");
  EXPECT_EQ(read("c3", 10), (std::vector<json>{{{"a", 1}}, {{"d", 4}}}));
  // The last three lines are the cut-off record, the empty one and "d", so a single record comes
  // back.
  EXPECT_EQ(read("c3", 3), (std::vector<json>{{{"d", 4}}}));

  write("c4", "");
  EXPECT_EQ(read("c4", 10), std::vector<json>{});
  write("c5", "\n");
  EXPECT_EQ(read("c5", 10), std::vector<json>{});
  write("c6", "\n{\"x\":1}");
  EXPECT_EQ(read("c6", 1), (std::vector<json>{{{"x", 1}}}));
  EXPECT_EQ(read("c6", 2), (std::vector<json>{{{"x", 1}}}));
}

TEST_F(TraceTail, BadBytesSkipOneLineMissingFileAndUnsafeIdsGiveNoRecords) {
  // A line with a byte that is not UTF-8 is skipped and still counts; the rest are read.
  write("bad", "{\"a\":1}\n{\"b\":\"\xff\"}\n{\"c\":3}\n");
  EXPECT_EQ(read("bad", 1), (std::vector<json>{{{"c", 3}}}));
  // The window is not widened to make up for a skipped line: two lines are taken, one is dropped,
  // and "a" stays out.
  EXPECT_EQ(read("bad", 2), (std::vector<json>{{{"c", 3}}}));
  EXPECT_EQ(read("bad", 10), (std::vector<json>{{{"a", 1}}, {{"c", 3}}}));

  auto missing = agent::read_jsonl_file("nochat", 10);
  EXPECT_TRUE(missing.records.empty());
  // The path is filled in even when there is no file, so a caller can still tell where the trace
  // was looked for.
  EXPECT_EQ(missing.path, (t / "traces" / "nochat.jsonl").string());

  // A file the id would reach outside the trace folder is never read.
  write_text(t / "secret.jsonl", "{\"leak\":true}\n");
  // Joined to the trace folder, "../secret" would lead to the record just written, so an id that
  // got through would show up as a non-empty result.
  for (const char* id : {"../secret", "a/../../secret", "", ".."}) {
    auto r = agent::read_jsonl_file(id, 10);
    EXPECT_TRUE(r.records.empty()) << id;
  }
  // Hyphens, underscores and digits must stay allowed in ids.
  write("good-id_1", "{\"ok\":1}\n");
  EXPECT_EQ(read("good-id_1", 10).size(), 1u);
}

TEST(ToolResultHelpers, SnippetListDropsShortTextsAndRepeats) {
  std::vector<std::string> list;
  // The lower limit counts bytes, not characters: these three texts have 3, 2 and 3 bytes, and
  // four are needed.
  agent::push_unique_snippet(list, "abc");
  agent::push_unique_snippet(list, "я");
  agent::push_unique_snippet(list, "яa");  // three bytes
  EXPECT_TRUE(list.empty());
  agent::push_unique_snippet(list, "abcd");
  // The first spelling stays in the list; the repeat does not replace it.
  agent::push_unique_snippet(list, "ABCD");  // Latin case only: a repeat
  agent::push_unique_snippet(list, "яя");    // four bytes
  agent::push_unique_snippet(list, "Привет мир");
  agent::push_unique_snippet(list, "привет мир");  // Cyrillic case differs: kept
  agent::push_unique_snippet(list, "ПРИВЕТ МИР");
  agent::push_unique_snippet(list, "Привет МИР");  // Latin folding does not touch Cyrillic
  EXPECT_EQ(list, (std::vector<std::string>{"abcd", "яя", "Привет мир", "привет мир", "ПРИВЕТ МИР", "Привет МИР"}));

  std::vector<std::string> cut;
  std::string long_text;
  // One-byte and two-byte characters alternate, so 300 characters take 450 bytes and a cut made by
  // bytes would give a different result.
  for (int i = 0; i < 400; ++i) long_text += (i % 2 ? "ж" : "q");
  agent::push_unique_snippet(cut, long_text);
  // The first 450 bytes are exactly 300 characters, so the texts differ only past the cut.
  // Dropping the second one shows that the comparison uses the shortened text.
  agent::push_unique_snippet(cut, long_text.substr(0, 450) + "другой хвост");  // same first 300 characters
  ASSERT_EQ(cut.size(), 1u);
  std::string first300;
  for (int i = 0; i < 300; ++i) first300 += (i % 2 ? "ж" : "q");
  EXPECT_EQ(cut[0], first300);
}
