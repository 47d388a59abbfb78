// The server's MCP server list in mcp_servers.json of a real temporary data folder: the record
// rules of the file, the kept copy of a damaged file, concurrent changes, the command-line
// split, one server from JSON and the import.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "base/settings.hpp"
#include "common/core/fs.hpp"
#include "plugins/server_mcp.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace qyx::plugins {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using Words = std::vector<std::string>;

// Checks the server list by changing mcp_servers.json through the public calls and reading it
// back, either as raw text or as parsed records. Each test has its own temporary data folder, so a
// list starts out absent. Splitting a command line and building one server from JSON are tested
// alone first, since the import accepts both forms of input. The later tests cover what has to
// survive: a damaged file, changes from several threads, and servers saved before a failed write.
struct ServerMcp : ::testing::Test {
  qyx::testing::TempDir data;
  qyx::testing::ScopedEnv home{"QYX_HOME", nullptr};
  qyx::testing::ScopedEnv dir{"QYX_DATA_DIR", data.path().string().c_str()};
  fs::path file() const { return data.path() / "mcp_servers.json"; }
  // The fallback text tells an absent file from an empty one.
  std::string text() const { return core::read_file(file()).value_or("<absent>"); }
  // Loads from disk on every call and keeps the file's order, so the order of entries is checked
  // too.
  std::vector<std::string> stored_names() const {
    std::vector<std::string> out;
    for (const auto& c : load_server_mcp_configs()) out.push_back(c.name);
    return out;
  }
};

TEST(SplitCommandLine, QuotesGroupAndNoEscapes) {
  // Quotes group text but do not end a word: A"b c"d gives the single word Ab cd. A quote left
  // open runs to the end of the input, and an empty quoted word is dropped. The backslash is an
  // ordinary character, so in \"x y\" the first quote still opens a group and both backslashes
  // stay in the word. The no-break space and the ideographic space separate words as a tab does.
  const std::vector<std::pair<std::string, Words>> cases = {
      {R"(npx -y "@scope/server files" C:\data)", {"npx", "-y", "@scope/server files", R"(C:\data)"}},
      {R"(run "open to the end)", {"run", "open to the end"}},
      {R"(a""b)", {"ab"}},
      {R"(A"b c"d)", {"Ab cd"}},
      {R"('it"s' x)", {"it\"s", "x"}},
      {"a\u00a0b\u3000c\t\nd", {"a", "b", "c", "d"}},
      {R"(\"x y\")", {"\\x y\\"}},
      {R"("" '')", {}},
      {"", {}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(split_command_line(in), want) << in;
}

TEST(ServerCfgFromJson, CommandArgsEnvAndName) {
  // Without a text command there is no server, whatever else the value holds.
  EXPECT_FALSE(server_cfg_from_json(json{{"url", "http://x"}}));
  EXPECT_FALSE(server_cfg_from_json(json(3)));
  EXPECT_FALSE(server_cfg_from_json(json{{"command", 5}}));

  // Entries of the wrong type are left out one by one: args loses 1 and null, env loses B, and the
  // rest of the record stands.
  const json v = {{"command", " \u00a0npx \t"}, {"args", {"-y", 1, "@scope/pkg", nullptr}},
                  {"env", {{"A", "1"}, {"B", 2}}}, {"url", "ignored"}};
  auto c = server_cfg_from_json(v, "key");
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, (ServerCfg{"key", "npx", {"-y", "@scope/pkg"}, {{"A", "1"}}}));
  EXPECT_EQ(server_cfg_from_json(v)->name, "pkg");  // derived from the command line
  json named = v;
  // A name inside the record wins over the key and keeps its spaces, while the command is trimmed.
  named["name"] = " Own ";
  EXPECT_EQ(server_cfg_from_json(named, "key")->name, " Own ");
  // A blank command still gives a record, with an empty command; args and env of the wrong shape
  // become empty.
  EXPECT_EQ(server_cfg_from_json(json{{"command", "   "}, {"args", "no list"}, {"env", {1, 2}}}, "k"),
            (ServerCfg{"k", "", {}, {}}));
}

TEST_F(ServerMcp, FileFormAndStrictReading) {
  EXPECT_TRUE(load_server_mcp_configs().empty());
  ASSERT_TRUE(save_server_mcp_configs({}));
  EXPECT_EQ(text(), "[]");
  ASSERT_TRUE(upsert_server_mcp_config({"fs", "npx", {"-y"}, {}}));
  // Pins the exact bytes: two-space indent, fields in the order name, command, args, env, and no
  // final newline.
  EXPECT_EQ(text(), "[\n  {\n    \"name\": \"fs\",\n    \"command\": \"npx\",\n    \"args\": [\n      \"-y\"\n    ],\n"
                    "    \"env\": {}\n  }\n]");

  // No default list and no %NAME% expansion on this side.
  qyx::testing::write_text(file(), R"([{"name":"x","command":"%APPDATA%\\t","other":1}])");
  // The unknown key "other" does not stop the record from loading.
  ASSERT_EQ(load_server_mcp_configs().size(), 1u);
  EXPECT_EQ(load_server_mcp_configs()[0].command, "%APPDATA%\\t");

  // One bad record empties the whole result. The cases are a repeated key, args that is no list,
  // text after the list, a missing name, and an object in place of the list.
  for (const char* bad : {R"([{"name":"x","name":"y","command":"c"}])", R"([{"name":"x","command":"c","args":"a"}])",
                          R"([{"name":"x","command":"c"}] x)", R"([{"command":"c"}])", R"({"name":"x"})"}) {
    qyx::testing::write_text(file(), bad);
    EXPECT_TRUE(load_server_mcp_configs().empty()) << bad;
    EXPECT_EQ(text(), bad);  // reading changes nothing
  }
}

// A file that does not read (one trailing comma) holds entries the user would lose: no change
// writes over it; it is refused, saying why.
TEST_F(ServerMcp, AnUnreadableFileIsNeverWrittenOver) {
  const std::string damaged = "[{\"name\":\"a\",\"command\":\"c\"},";
  qyx::testing::write_text(file(), damaged);
  auto r = upsert_server_mcp_config({"b", "c", {}, {}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "mcp_servers.json повреждён (" + file().string() +
                           "): его записи не читаются — исправьте или удалите файл; изменение не записано");
  // The callback asks for a save by returning true, and the edit is refused all the same.
  EXPECT_FALSE(edit_server_mcp_configs_if([](auto&) { return true; }));
  EXPECT_EQ(text(), damaged);
  EXPECT_FALSE(fs::exists(data.path() / "mcp_servers.json.bad"));
  const auto log = core::read_file(data.path() / "logs" / "server.log").value_or("");
  EXPECT_NE(log.find("[WARN] mcp_servers.json is unreadable"), std::string::npos) << log;
}

TEST_F(ServerMcp, ConcurrentChangesLoseNothing) {
  constexpr int kEach = 40;
  auto writer = [](char side) {
    // The side letter keeps the names apart, a0 to a39 and b0 to b39, so no upsert replaces
    // another thread's entry.
    for (int i = 0; i < kEach; ++i) ASSERT_TRUE(upsert_server_mcp_config({side + std::to_string(i), "c", {}, {}}));
  };
  std::thread a(writer, 'a'), b(writer, 'b');
  // The delete route's whole-list save, read and written under the same lock.
  std::thread d([] {
    // No entry is called "gone", so each pass saves the list as it was read. A pass that saved a
    // list read before another thread's upsert would drop that entry, and the count would fall
    // below 80.
    for (int i = 0; i < kEach; ++i)
      ASSERT_TRUE(edit_server_mcp_configs([](std::vector<ServerCfg>& l) { std::erase_if(l, [](auto& c) { return c.name == "gone"; }); }));
  });
  a.join();
  b.join();
  d.join();
  EXPECT_EQ(load_server_mcp_configs().size(), 2u * kEach);
}

TEST_F(ServerMcp, ImportWritesEachServerInTurn) {
  // Object keys are walked in sorted order, so "a" comes first and is stored under its own name;
  // "u" has no command and is passed over.
  auto r = import_mcp_servers_json(R"({"mcpServers":{"b":{"command":"x"},"a":{"name":"own","command":"y"},
                                       "u":{"url":"http://h"}}})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, (Words{"own", "b"}));
  // Both writes are reported, yet the second replaces the first, so "d" is stored once with
  // command 2.
  r = import_mcp_servers_json(R"([{"name":"d","command":"1"},{"name":"d","command":"2"}])");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Words{"d", "d"}));
  EXPECT_EQ(stored_names(), (Words{"own", "b", "d"}));
  EXPECT_EQ(load_server_mcp_configs().back().command, "2");
  // Text that is not JSON is split as a command line, and the server's name is derived from it.
  r = import_mcp_servers_json(R"(  npx -y "@scope/server files" C:\data )");
  ASSERT_TRUE(r);
  EXPECT_EQ(load_server_mcp_configs().back(),
            (ServerCfg{r->front(), "npx", {"-y", "@scope/server files", R"(C:\data)"}, {}}));

  const std::vector<std::pair<std::string, std::string>> failures = {
      {" \u3000 ", "пустой ввод"},
      {"\"\"", "пустая команда"},
      {"{}", "нет command"},
      {"[1,2]", "в массиве нет валидных серверов"},
      {R"({"mcpServers":{"u":{"url":"x"}}})", "в mcpServers нет валидных серверов"},
      {R"({"mcpServers":[]})", "в mcpServers нет валидных серверов"},
  };
  for (const auto& [in, msg] : failures) {
    auto f = import_mcp_servers_json(in);
    ASSERT_FALSE(f) << in;
    EXPECT_EQ(f.error().status, 400);
    EXPECT_EQ(f.error().message, msg);
  }
  // The opening brace makes this a JSON error with a position, not a command line.
  auto f = import_mcp_servers_json("{\"a\":");
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().message.starts_with("невалидный JSON: ")) << f.error().message;
  EXPECT_NE(f.error().message.find("line 1 column"), std::string::npos) << f.error().message;
}

TEST_F(ServerMcp, AFailedWriteAnswers500AndKeepsWhatWasWritten) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes into a read-only folder";
  // The first server is written; the folder then turns read-only for the other two.
  ASSERT_TRUE(import_mcp_servers_json(R"([{"name":"one","command":"c"}])"));
  // Without write permission on the folder, no file can be created in it or renamed into place.
  ASSERT_EQ(chmod(data.path().c_str(), 0555), 0);
  auto f = import_mcp_servers_json(R"([{"name":"two","command":"c"},{"name":"three","command":"c"}])");
  // Restored before the checks, because a failing ASSERT leaves the test at once and the folder
  // must be writable to be cleaned up.
  chmod(data.path().c_str(), 0755);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().status, 500);
  EXPECT_FALSE(f.error().message.empty());
  // The earlier server is still stored, and neither of the two new ones is.
  EXPECT_EQ(stored_names(), Words{"one"});
}

}  // namespace
}  // namespace qyx::plugins
