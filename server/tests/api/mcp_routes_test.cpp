// The server's MCP routes through its own router on loopback: the list in mcp_servers.json
// (add, change, remove, a damaged file, a folder that cannot be written), the import of pasted
// text, and tool listing and calls against python3 scripted servers and the reference server
// of tests/mcp under node and npx, with no process of a server left after its answer.
#include <gtest/gtest.h>

#include <dirent.h>

#include <filesystem>
#include <thread>

#include "base/settings.hpp"
#include "common/core/fs.hpp"
#include "plugins/server_mcp.hpp"
#include "server/tests/api/chats_api_fixture.hpp"
#include "tests/fixtures/build_paths.hpp"
#include "tests/fixtures/temp_dir.hpp"

using namespace qyx;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Drives the MCP routes over HTTP and compares the answers with `mcp_servers.json` on disk and
// with the processes left running. Tests either send changes through the routes or list a server
// directly through `plugins::upsert_server_mcp_config`, then ask for its tools or call one. Each
// server listed through the fixture's helpers gets an environment mark unique to the running test,
// and `none_left` searches `/proc` for that mark after an answer. A server must therefore be
// listed through `list_server` or `list_fake` for the process check to mean anything.
class McpRoutes : public qyx::testing::ChatsApi {
 protected:
  fs::path list_file() const { return base::resolve_data_dir() / "mcp_servers.json"; }
  std::string file() const { return qyx::testing::read_text(list_file()); }
  qyx::testing::HttpReply send(const std::string& method, const std::string& path, const json& body) {
    return request(method, path, body.dump());
  }
  // A process group is gone when no process carries this test's mark in its environment.
  std::string mark = "QYX_TEST_MCP_MARK=" + std::to_string(::getpid()) + "-" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::vector<int> marked_processes() const {
    std::vector<int> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename().string();
      // Process folders are named by digits alone; entries such as `self` are skipped.
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      // A process may end between the listing and this read, or its environment may be closed to
      // this user, so an unreadable one is passed over.
      const auto env = core::read_file(e.path() / "environ");
      if (!env) continue;
      std::size_t start = 0;
      while (start < env->size()) {
        std::size_t end = env->find('\0', start);
        if (end == std::string::npos) end = env->size();
        // Entries in `environ` are separated by NUL bytes. Comparing the whole entry keeps a
        // longer value that merely starts with this mark from matching.
        if (std::string_view(*env).substr(start, end - start) == mark) out.push_back(std::stoi(name));
        start = end + 1;
      }
    }
    return out;
  }
  // A SIGKILL is delivered when its target next runs: give a killed process that moment.
  bool none_left() const {
    // Polls every 10 ms and returns as soon as nothing is found, so the 5 seconds are spent only
    // when a process really stays.
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!marked_processes().empty()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  void list_server(std::string name, std::string command, std::vector<std::string> args,
                   std::map<std::string, std::string> env = {}) {
    // Splits the mark at its first `=` into variable name and value, the form the entry's `env`
    // takes. Child processes inherit the environment by default, which is how descendants of the
    // started command are found as well.
    env[mark.substr(0, mark.find('='))] = mark.substr(mark.find('=') + 1);
    ASSERT_TRUE(plugins::upsert_server_mcp_config({std::move(name), std::move(command), std::move(args), env}));
  }
  // `MODE` selects how the scripted server behaves, so one Python file serves all the failure
  // cases; `env` can add further variables such as `LOG`.
  void list_fake(const std::string& name, const std::string& mode, std::map<std::string, std::string> env = {}) {
    env["MODE"] = mode;
    list_server(name, "python3", {std::string(qyx::testing::source_dir()) + "/tests/fixtures/mcp_line_server.py"}, env);
  }
};

TEST_F(McpRoutes, TheListIsShownAddedChangedAndRemoved) {
  EXPECT_EQ(request("GET", "/api/mcp/servers").body, R"({"servers":[]})");
  // The name and command are trimmed on adding, but arguments are kept exactly, including an empty
  // one and one with spaces around it.
  auto added = send("POST", "/api/mcp/servers", {{"name", " fs "}, {"command", " npx "}, {"args", {"", " a "}}});
  EXPECT_EQ(added.body, R"({"ok":true,"servers":1})");
  // The text is compared, not the parsed value, which pins the two-space indent, the field order
  // and the lack of a final newline.
  EXPECT_EQ(file(), "[\n  {\n    \"name\": \"fs\",\n    \"command\": \"npx\",\n    \"args\": [\n      \"\",\n      \" a \"\n"
                    "    ],\n    \"env\": {}\n  }\n]");
  EXPECT_EQ(request("GET", "/api/mcp/servers").body, R"({"servers":[{"name":"fs","command":"npx","args":[""," a "],"env":{}}]})");
  // A name or command that is blank after trimming gets 400 with a message, while a body lacking
  // the field altogether gets 422.
  for (const json& bad : {json{{"name", "  "}, {"command", "x"}}, json{{"name", "x"}, {"command", "\t"}}}) {
    auto r = send("POST", "/api/mcp/servers", bad);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "name and command required");
  }
  EXPECT_EQ(send("POST", "/api/mcp/servers", {{"name", "x"}}).status, 422);
  // Names differ by case: `Fs` is a second entry beside `fs`, not a replacement.
  EXPECT_EQ(send("POST", "/api/mcp/servers", {{"name", "Fs"}, {"command", "c"}}).body, R"({"ok":true,"servers":2})");

  auto missing = send("PATCH", "/api/mcp/servers/nope", json::object());
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "mcp server not found");

  // The rows run in order against the same entry, so each starts from what the last one left. A
  // blank command is ignored, whereas " y " is stored untrimmed; null arguments keep the old ones,
  // while an empty array clears them. `env` is replaced as a whole: after the last row `A` is gone
  // and only `B` remains.
  struct Case {
    json body;
    json entry;
  } cases[] = {
      {{{"command", "  "}}, {{"name", "fs"}, {"command", "npx"}, {"args", {"", " a "}}, {"env", json::object()}}},
      {{{"command", " y "}, {"args", nullptr}}, {{"name", "fs"}, {"command", " y "}, {"args", {"", " a "}}, {"env", json::object()}}},
      {{{"args", json::array()}, {"env", {{"A", "1"}}}}, {{"name", "fs"}, {"command", " y "}, {"args", json::array()}, {"env", {{"A", "1"}}}}},
      {{{"env", {{"B", "2"}}}}, {{"name", "fs"}, {"command", " y "}, {"args", json::array()}, {"env", {{"B", "2"}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    auto r = send("PATCH", "/api/mcp/servers/fs", c.body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json::parse(r.body), (json{{"ok", true}, {"server", c.entry}}));
  }
  // An empty change still moves the entry to the end.
  ASSERT_EQ(send("PATCH", "/api/mcp/servers/Fs", json::object()).status, 200);
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& c : plugins::load_server_mcp_configs()) out.push_back(c.name);
    return out;
  };
  // `Fs` was already last, so its move shows nothing in the order; the same change to `fs` is what
  // reverses the two.
  EXPECT_EQ(names(), (std::vector<std::string>{"fs", "Fs"}));
  ASSERT_EQ(send("PATCH", "/api/mcp/servers/fs", json::object()).status, 200);
  EXPECT_EQ(names(), (std::vector<std::string>{"Fs", "fs"}));

  const std::string before = file();
  // Removing a name that is not listed succeeds, with the count and the file unchanged.
  auto none = request("DELETE", "/api/mcp/servers/nope");
  EXPECT_EQ(none.body, R"({"ok":true,"servers":2})");
  EXPECT_EQ(file(), before);
  EXPECT_EQ(request("DELETE", "/api/mcp/servers/Fs").body, R"({"ok":true,"servers":1})");
  EXPECT_EQ(names(), (std::vector<std::string>{"fs"}));
}

TEST_F(McpRoutes, EncodedNamesDamagedFilesAndFailedWrites) {
  ASSERT_EQ(send("POST", "/api/mcp/servers", {{"name", "мой сервер"}, {"command", "c"}}).status, 200);
  auto changed = send("PATCH", "/api/mcp/servers/" + net::percent_encode("мой сервер"), {{"args", {"x"}}});
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(json::parse(changed.body)["server"]["args"], json::array({"x"}));
  // The escapes are written out here, so decoding is also checked without relying on
  // `net::percent_encode`.
  EXPECT_EQ(request("DELETE", "/api/mcp/servers/%D0%BC%D0%BE%D0%B9%20%D1%81%D0%B5%D1%80%D0%B2%D0%B5%D1%80").body,
            R"({"ok":true,"servers":0})");

  // A file that does not parse (here one trailing comma) is never written over: its entries would
  // be lost. Every change is refused and says why; the file stays byte for byte.
  const std::string damaged = R"([{"name":"a","command":"c"},])";
  // One request for each route that writes the list. The damaged text is put back every round, so
  // each is judged on its own.
  for (const auto& [method, path, body] : std::vector<std::tuple<std::string, std::string, json>>{
           {"POST", "/api/mcp/servers", {{"name", "n"}, {"command", "c"}}},
           {"PATCH", "/api/mcp/servers/a", {{"args", {"x"}}}},
           {"DELETE", "/api/mcp/servers/n", nullptr},
           {"POST", "/api/mcp/import", {{"text", "uvx mcp-server-fetch"}}}}) {
    SCOPED_TRACE(method + " " + path);
    qyx::testing::write_text(list_file(), damaged);
    const fs::path log = home / "diag.log";
    // The log is removed before each request, which lets the count below demand exactly one line
    // per refusal.
    fs::remove(log);
    home.env.set("QYX_DIAG_LOG", log.string());
    auto r = body.is_null() ? request(method, path) : send(method, path, body);
    EXPECT_EQ(r.status, 409) << r.body;
    EXPECT_EQ(r.body, "mcp_servers.json повреждён (" + list_file().string() +
                          "): его записи не читаются — исправьте или удалите файл; изменение не записано");
    EXPECT_EQ(qyx::testing::read_text(list_file()), damaged);
    EXPECT_FALSE(fs::exists(fs::path(list_file()) += ".bad"));
    // One warning, and nothing of what the request carried.
    const std::string logged = qyx::testing::read_text(log);
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
    EXPECT_NE(logged.find("[WARN] mcp_servers.json is unreadable"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("mcp-server-fetch"), std::string::npos) << logged;
  }

  // The listing of a file that does not read says so, naming the file and the reader's reason,
  // and lists nothing of it; the file stays as it was.
  const std::string head = "mcp_servers.json повреждён (" + list_file().string() + "): ";
  const std::string tail = " — его записи не читаются; исправьте или удалите файл";
  // The columns count from 1: in the damaged text the closing bracket that follows the stray comma
  // is character 29, and in the entry without a name the closing brace is character 16. The byte
  // 0xFF can occur nowhere in valid UTF-8.
  for (const auto& [what, text, reason] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"trailing comma", damaged, "trailing comma at line 1 column 29"},
           {"not UTF-8", "[{\"name\":\"a\xff\",\"command\":\"c\"}]", "не UTF-8"},
           {"no name", R"([{"command":"c"}])", "missing field `name` at line 1 column 16"}}) {
    SCOPED_TRACE(what);
    qyx::testing::write_text(list_file(), text);
    const json listed = get_json("/api/mcp/servers");
    EXPECT_EQ(listed, json({{"error", head + reason + tail}, {"servers", json::array()}})) << listed;
    EXPECT_EQ(qyx::testing::read_text(list_file()), text);
  }
  // A folder in the file's place does not read either.
  fs::remove(list_file());
  fs::create_directories(list_file());
  EXPECT_EQ(get_json("/api/mcp/servers")["error"], head + "Is a directory (os error 21)" + tail);
  fs::remove(list_file());
  EXPECT_EQ(request("GET", "/api/mcp/servers").body, R"({"servers":[]})");

  // A removal that cannot be written is an error, not a success.
  qyx::testing::write_text(home / "afile", "x");
  // The data folder now lies beneath a regular file, so it cannot be created. Unlike removed write
  // permission, this fails for root too.
  home.env.set("QYX_HOME", (home / "afile" / "sub").string());
  // No entry `x` exists here, yet the answer is still an error, in contrast to the harmless
  // removal of an unlisted name when the folder is usable.
  auto failed = request("DELETE", "/api/mcp/servers/x");
  EXPECT_EQ(failed.status, 500);
  EXPECT_NE(failed.body.find("Not a directory"), std::string::npos) << failed.body;
  auto add_failed = send("POST", "/api/mcp/servers", {{"name", "n"}, {"command", "c"}});
  EXPECT_EQ(add_failed.status, 500);
  EXPECT_EQ(add_failed.body, failed.body);
}

TEST_F(McpRoutes, ImportTurnsPastedTextIntoEntries) {
  // A missing name is derived from the command or package: `mcp-server-fetch` gives `fetch`,
  // `@tools/server-files` gives `files`, and in a Windows path the colon, backslashes, space and
  // dot each become a dash. Array elements without a usable command, arguments that are not
  // strings and `env` values that are not strings are dropped without failing the rest. `alpha`
  // comes before `zeta` although it was pasted second.
  struct Case {
    std::string text;
    int status;
    json answer;  // {"added"} on 200, the text on failure
    json entries;  // the file's entries after a success, in order
  } cases[] = {
      {"  uvx mcp-server-fetch  ", 200, {"fetch"},
       {{{"name", "fetch"}, {"command", "uvx"}, {"args", {"mcp-server-fetch"}}, {"env", json::object()}}}},
      {"npx -y @tools/server-files C:/data", 200, {"files"},
       {{{"name", "files"}, {"command", "npx"}, {"args", {"-y", "@tools/server-files", "C:/data"}}, {"env", json::object()}}}},
      {R"("C:\Program Files\x.exe" 'my script.py')", 200, {"C--Program-Files-x-exe"},
       {{{"name", "C--Program-Files-x-exe"}, {"command", "C:\\Program Files\\x.exe"}, {"args", {"my script.py"}}, {"env", json::object()}}}},
      {R"({"mcpServers":{"zeta":{"command":"z"},"alpha":{"command":"a"}}})", 200, {"alpha", "zeta"},
       {{{"name", "alpha"}, {"command", "a"}, {"args", json::array()}, {"env", json::object()}},
        {{"name", "zeta"}, {"command", "z"}, {"args", json::array()}, {"env", json::object()}}}},
      {R"([{"command":"x"},5,{"args":[]}])", 200, {"x"},
       {{{"name", "x"}, {"command", "x"}, {"args", json::array()}, {"env", json::object()}}}},
      {R"({"command":"uvx","args":["mcp-server-git",3],"env":{"A":"1","B":2}})", 200, {"git"},
       {{{"name", "git"}, {"command", "uvx"}, {"args", {"mcp-server-git"}}, {"env", {{"A", "1"}}}}}},
      {R"("")", 400, "пустая команда", nullptr},
      {"   ", 400, "пустой ввод", nullptr},
      {R"({"mcpServers":{"u":{"url":"https://h/mcp"}}})", 400, "в mcpServers нет валидных серверов", nullptr},
      {"[1,2]", 400, "в массиве нет валидных серверов", nullptr},
      {"{}", 400, "нет command", nullptr},
      {"{bad", 400, "невалидный JSON: …", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    fs::remove(list_file());
    // Each round starts from a file holding only `keep`. A success must append after it and a
    // failure must leave the bytes as they were.
    ASSERT_TRUE(plugins::upsert_server_mcp_config({"keep", "k", {}, {}}));
    const std::string before = file();
    auto r = send("POST", "/api/mcp/import", {{"text", c.text}});
    EXPECT_EQ(r.status, c.status);
    if (c.status != 200) {
      const std::string want = c.answer.get<std::string>();
      // A trailing ellipsis in the expected text marks a prefix comparison, since the parser's own
      // explanation follows it and is not pinned.
      if (want.ends_with("…"))
        EXPECT_EQ(r.body.rfind(want.substr(0, want.size() - std::string("…").size()), 0), 0u) << r.body;
      else
        EXPECT_EQ(r.body, want);
      EXPECT_EQ(file(), before);
      continue;
    }
    EXPECT_EQ(json::parse(r.body), (json{{"added", c.answer}, {"ok", true}}));
    json want = json::array({{{"name", "keep"}, {"command", "k"}, {"args", json::array()}, {"env", json::object()}}});
    for (const auto& e : c.entries) want.push_back(e);
    EXPECT_EQ(json::parse(file()), want);
  }
  // The misspelled field leaves `text` missing, which is refused by shape before anything is
  // parsed as a command.
  EXPECT_EQ(send("POST", "/api/mcp/import", {{"txt", "x"}}).status, 422);
}

TEST_F(McpRoutes, ScriptedServerFailures) {
  const fs::path log = home / "lines.log";
  list_fake("calls", "ok", {{"LOG", log.string()}});
  list_fake("exits", "exit");
  list_fake("errs", "error");
  list_server("nowhere", "/nonexistent/x", {});

  auto not_listed = request("GET", "/api/mcp/tools?server=nope");
  EXPECT_EQ(not_listed.status, 404);
  EXPECT_EQ(not_listed.body, "mcp server not found");
  auto no_query = request("GET", "/api/mcp/tools");
  EXPECT_EQ(no_query.status, 400);
  EXPECT_EQ(no_query.body.rfind("Failed to deserialize query string: ", 0), 0u) << no_query.body;
  // `Calls` does not find `calls`: lookup by name is case-sensitive here as well.
  auto call_missing = send("POST", "/api/mcp/call", {{"server", "Calls"}, {"tool", "t"}});
  EXPECT_EQ(call_missing.status, 404);
  EXPECT_EQ(call_missing.body, "mcp server not found");

  // Failures of the listed server itself answer 502, whether it cannot be started, closes its
  // output or replies with an error. The 404 and 400 above concern the request.
  auto spawn = request("GET", "/api/mcp/tools?server=nowhere");
  EXPECT_EQ(spawn.status, 502);
  EXPECT_EQ(spawn.body.rfind("spawn /nonexistent/x: ", 0), 0u) << spawn.body;
  auto closed = request("GET", "/api/mcp/tools?server=exits");
  EXPECT_EQ(closed.status, 502);
  EXPECT_EQ(closed.body, "server closed stdout");
  auto errs = send("POST", "/api/mcp/call", {{"server", "errs"}, {"tool", "t"}});
  EXPECT_EQ(errs.status, 502);
  // The error object of the server is passed on whole, as compact JSON behind a fixed prefix.
  EXPECT_EQ(errs.body, R"(mcp error: {"code":-1,"message":"m"})");
  EXPECT_TRUE(none_left());

  // A result without a tools list lists none; a call without arguments sends null.
  auto listed = request("GET", "/api/mcp/tools?server=calls");
  EXPECT_EQ(listed.body, R"({"server":"calls","tools":[]})");
  // The listing above also talked to this logging server. Removing its log leaves only the
  // messages of the call that follows.
  fs::remove(log);
  auto called = send("POST", "/api/mcp/call", {{"server", "calls"}, {"tool", "t"}});
  ASSERT_EQ(called.status, 200) << called.body;
  // The scripted server returns the method and parameters it received as its result, so the answer
  // shows what was actually sent.
  EXPECT_EQ(json::parse(called.body),
            (json{{"ok", true}, {"result", {{"method", "tools/call"}, {"params", {{"arguments", nullptr}, {"name", "t"}}}}}}));
  const std::string lines = qyx::testing::read_text(log);
  std::vector<json> sent;
  for (std::size_t start = 0; start < lines.size();) {
    const std::size_t nl = lines.find('\n', start);
    sent.push_back(json::parse(lines.substr(start, nl - start)));
    start = nl + 1;
  }
  ASSERT_EQ(sent.size(), 3u) << lines;
  EXPECT_EQ(sent[0]["method"], "initialize");
  EXPECT_EQ(sent[0]["params"]["clientInfo"]["name"], "qyx-server");
  // The notification carries no `id`, which in JSON-RPC means that no reply is due; waiting for
  // one would hang the session.
  EXPECT_EQ(sent[1], (json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}));
  // Skips past the first two newlines to take the third message as raw text. Parsing would hide
  // the key order and the final newline, both of which are pinned along with the id.
  EXPECT_EQ(lines.substr(lines.find('\n', lines.find('\n') + 1) + 1),
            R"({"id":3,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":null,"name":"t"}})" "\n");
  EXPECT_TRUE(none_left());
}

TEST_F(McpRoutes, AServerThatNeverAnswersTimesOutAndIsEnded) {
  list_fake("mute", "silent");
  const auto start = std::chrono::steady_clock::now();
  auto r = request("GET", "/api/mcp/tools?server=mute");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "timeout");
  // The lower bound shows that the server was really given time to answer. This makes the test
  // take at least 25 seconds.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 25s);
  EXPECT_TRUE(none_left());
}

TEST_F(McpRoutes, TheReferenceServerUnderNodeAndNpx) {
  const fs::path npm = fs::path(qyx::testing::client_harness_bin()).parent_path().parent_path() / "npm/mcp";
  const fs::path entry = npm / "node_modules/@modelcontextprotocol/server-everything/dist/index.js";
  // The package must already be installed under the build's npm folder; the test stops here
  // instead of failing later with a less telling error.
  ASSERT_TRUE(fs::exists(entry)) << entry;
  list_server("ev", "node", {entry.string(), "stdio"});
  // Through npx the real server is a grandchild of the one started.
  list_server("ev-npx", "npx", {"--offline", "--prefix", npm.string(), "mcp-server-everything", "stdio"});
  for (const std::string name : {"ev", "ev-npx"}) {
    SCOPED_TRACE(name);
    auto listed = request("GET", "/api/mcp/tools?server=" + name);
    ASSERT_EQ(listed.status, 200) << listed.body;
    const json tools = json::parse(listed.body);
    EXPECT_EQ(tools["server"], name);
    bool echo = false;
    for (const auto& t : tools["tools"]) echo = echo || t["name"] == "echo";
    EXPECT_TRUE(echo) << listed.body;
    // Nothing may survive the listing, so the call below has to start a server of its own.
    EXPECT_TRUE(none_left());

    auto called = send("POST", "/api/mcp/call", {{"server", name}, {"tool", "echo"}, {"arguments", {{"message", "hi"}}}});
    ASSERT_EQ(called.status, 200) << called.body;
    const json result = json::parse(called.body);
    EXPECT_EQ(result["ok"], true);
    // Searching the dumped content checks the echoed text without fixing how the content blocks
    // are laid out.
    EXPECT_NE(result["result"]["content"].dump().find("Echo: hi"), std::string::npos) << called.body;
    EXPECT_TRUE(none_left());
  }
}

}  // namespace
