/*
 * Checks the language server client at three levels: helpers for paths, commands and reply
 * shaping, whole requests against a scripted peer, and requests against real servers. In the
 * scripted tests run_lsp_request starts or reuses a session stored by language and root, the peer
 * answers from plan.json, and peer.log shows what was sent. A plan has to be written before the
 * request that starts its peer. Sessions and timings outlive a single request and are shared by
 * the whole process, so a test must drop the sessions it caused and put the timings back.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "codetools/code_tools.hpp"
#include "codetools/lsp_ops.hpp"
#include "codetools/lsp_session.hpp"
#include "tests/fixtures/build_paths.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace qyx::client::codetools {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using qyx::testing::read_text;
using qyx::testing::TempDir;
using qyx::testing::write_text;

// Signal 0 only asks whether the process exists. A child that has ended but was not waited for
// still exists, so this also checks that the client reaped it.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// A project folder served by the scripted peer (tests/fixtures/lsp_peer.py) as its python server.
class ScriptedLsp : public ::testing::Test {
 protected:
  void SetUp() override {
    // With APPDATA set, a pyright found in npm's folder would be chosen before the scripted peer.
    env_.unset("APPDATA");
    env_.unset("QYX_LSP_LOG");
    env_.set("QYX_PYRIGHT_LANGSERVER", std::string(qyx::testing::source_dir()) + "/tests/fixtures/lsp_peer.py");
    env_.set("LSP_PEER_PLAN", (tmp_ / "plan.json").string());
    root_ = (tmp_ / "proj").string();
    write_text(tmp_ / "proj/a.py", "def f():\n    return 1\n");
    plan(json::object());
    // Saved before the hook below replaces a member, so that TearDown can restore the original
    // timings.
    saved_ = lsp_timings();
    // Records the length of each pause and returns at once. Tests can then compare the exact retry
    // delays without waiting for them.
    lsp_timings().pause = [this](std::chrono::milliseconds d) { pauses_.push_back(d.count()); };
  }
  void TearDown() override {
    // Covers only the python session of root_; a test that uses another root has to forget that
    // session itself. Some tests also call TearDown midway to get a fresh server, and must then
    // set their timings and the pause hook again.
    if (auto s = lsp_stored_session("python", root_)) lsp_forget_session("python", root_, s);
    lsp_timings() = saved_;
  }
  // The peer's steps by method; its log goes to peer.log.
  void plan(json replies, bool exit_at_start = false) {
    // Each method maps to a list of steps. A single step can serve several requests, as with the
    // two definition calls that get the same reply, and a method without steps is answered with a
    // null result.
    write_text(tmp_ / "plan.json",
               json{{"log", (tmp_ / "peer.log").string()}, {"replies", std::move(replies)}, {"exit_at_start", exit_at_start}}.dump());
  }
  // Line and column count from 1, as callers of run_lsp_request give them; the file is relative to
  // root_.
  json run(const std::string& op, const std::string& file = "a.py", std::uint64_t line = 1, std::uint64_t col = 1,
           const std::string& new_name = "") {
    return run_lsp_request(op, root_ + "/" + file, line, col, root_, new_name);
  }
  // What the peer received, in order; {"pid": N} entries mark each start.
  std::vector<json> received() const {
    std::vector<json> out;
    std::ifstream in(tmp_ / "peer.log");
    for (std::string l; std::getline(in, l);) out.push_back(json::parse(l));
    return out;
  }
  // The peer reads notifications on its own time: waits until it logged at least n messages.
  std::vector<json> received_at_least(std::size_t n) const {
    // When the time runs out, this returns whatever has been logged, so a caller that indexes into
    // the result must check its size first. The pid entry of each start counts as a message.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto all = received();
    while (all.size() < n && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      all = received();
    }
    return all;
  }
  std::vector<json> received(const std::string& method) const {
    std::vector<json> out;
    // The pid entries have no method; value() with a default lets them pass through the filter
    // without throwing.
    for (auto& m : received())
      if (m.value("method", "") == method) out.push_back(m);
    return out;
  }
  // One entry is logged for each start, so the size of this list tells how many servers a test has
  // caused.
  std::vector<pid_t> pids() const {
    std::vector<pid_t> out;
    for (auto& m : received())
      if (m.contains("pid")) out.push_back(m["pid"].get<pid_t>());
    return out;
  }
  // Joined without percent-encoding, so it suits only file names that need none.
  std::string uri(const std::string& file = "a.py") const { return "file://" + root_ + "/" + file; }

  TempDir tmp_;
  qyx::testing::ScopedEnvs env_;
  std::string root_;
  // Milliseconds asked for by the client between attempts, in order; cleared by tests that check
  // more than one operation.
  std::vector<std::int64_t> pauses_;
  LspTimings saved_;
};

TEST(LspPaths, LanguagesUrisAndLogTime) {
  // Only the extension of the last path component counts, in any letter case: "/a.py/b" has none
  // although a folder ends in .py. A bare "py" without a dot is taken as an extension too.
  const std::vector<std::pair<std::string, std::optional<std::string>>> langs = {
      {"/p/README.md", std::nullopt}, {"", std::nullopt},          {"/p/Main.RS", "rust"}, {"a.tsx", "typescript"},
      {"x.JSX", "javascript"},        {"m.go", "go"},              {"s.py", "python"},     {"/a.py/b", std::nullopt},
      {"py", "python"}};
  for (const auto& [path, lang] : langs) EXPECT_EQ(lsp_language_for_path(path), lang) << path;

  EXPECT_EQ(path_to_file_uri("/home/u/a b.py"), "file:///home/u/a%20b.py");
  EXPECT_EQ(file_uri_to_path("file:///home/u/a%20b.py"), "/home/u/a b.py");
  // Encoding works on UTF-8 bytes, so é becomes the two escapes %C3%A9, while slashes stay as they
  // are.
  EXPECT_EQ(path_to_file_uri("/p/100%#?/é.py"), "file:///p/100%25%23%3F/%C3%A9.py");
  EXPECT_EQ(file_uri_to_path("file:///p/100%25%23%3F/%c3%a9.py"), "/p/100%#?/é.py");
  // Malformed escapes are kept as text: a cut-off %2 and the non-hex %zz come back unchanged. %FF
  // does decode, but the byte is not valid UTF-8 and is replaced by U+FFFD.
  EXPECT_EQ(file_uri_to_path("file:///p/a%2"), "/p/a%2");
  EXPECT_EQ(file_uri_to_path("file:///p/%zz%FF"), "/p/%zz\xEF\xBF\xBD");
  EXPECT_EQ(file_uri_to_path("untitled:x"), "untitled:x");

  EXPECT_EQ(lsp_log_time(std::chrono::system_clock::time_point{}), "SystemTime { intervals: 116444736000000000 }");
  // One second adds 10,000,000 intervals, so an interval is 100 ns. The Unix epoch itself is not
  // zero on this scale.
  EXPECT_EQ(lsp_log_time(std::chrono::system_clock::time_point{std::chrono::seconds(1)}),
            "SystemTime { intervals: 116444736010000000 }");
}

TEST(LspPaths, ServerCommands) {
  TempDir tmp;
  qyx::testing::ScopedEnvs env;
  env.unset("APPDATA");
  env.unset("QYX_PYRIGHT_LANGSERVER");
  EXPECT_EQ(lsp_server_command("typescript"), (std::vector<std::string>{"typescript-language-server", "--stdio"}));
  EXPECT_EQ(lsp_server_command("javascript"), lsp_server_command("typescript"));
  EXPECT_EQ(lsp_server_command("rust"), std::vector<std::string>{"rust-analyzer"});
  EXPECT_EQ(lsp_server_command("go"), std::vector<std::string>{"gopls"});
  // A result of two parts means that no global npm pyright was found, since that form has three:
  // node, the script and --stdio. The checks that depend on the plain command are therefore tied
  // to this size.
  const auto plain = lsp_server_command("python");
  // The pyright of npm's global folder, when this machine has one, comes first.
  if (plain.size() == 2) EXPECT_EQ(plain, (std::vector<std::string>{"pyright-langserver", "--stdio"}));
  // The leading space has to survive: the value is used as given, without trimming.
  env.set("QYX_PYRIGHT_LANGSERVER", " /opt/p/pyright-langserver.CMD");
  if (plain.size() == 2)
    EXPECT_EQ(lsp_server_command("python"), (std::vector<std::string>{" /opt/p/pyright-langserver.CMD", "--stdio"}));
  write_text(tmp / "npm/node_modules/pyright/langserver.index.js", "");
  // QYX_PYRIGHT_LANGSERVER is still set at this point, so this shows that the npm folder takes
  // precedence over it.
  env.set("APPDATA", tmp.path().string());
  EXPECT_EQ(lsp_server_command("python"),
            (std::vector<std::string>{"node", (tmp / "npm/node_modules/pyright/langserver.index.js").string(), "--stdio"}));
}

TEST(LspShaping, Locations) {
  const json range = {{"start", {{"line", 4}, {"character", 2}}}, {"end", {{"line", 4}, {"character", 3}}}};
  const json loc = {{"uri", "file:///p/a%20b.ts"}, {"range", range}};
  const json one = json::array({{{"col", 3}, {"file", "/p/a b.ts"}, {"line", 5}}});
  // A lone location and a list give the same result, and list members without a text URI or a
  // range are dropped. For links, targetSelectionRange is preferred and targetRange is the
  // fallback. A negative line or a character given as text does not drop the entry but becomes 1.
  const std::vector<std::pair<json, json>> rows = {
      {nullptr, json::array()},
      {loc, one},
      {json::array({1, "x", loc, {{"uri", 5}, {"range", range}}, {{"uri", "file:///q"}}}), one},
      {{{"targetUri", "file:///p/a%20b.ts"}, {"targetSelectionRange", range}, {"targetRange", {{"start", {{"line", 0}}}}}}, one},
      {{{"targetUri", "file:///p/a%20b.ts"}, {"targetRange", range}}, one},
      {{{"uri", "file:///p/x"}, {"range", {{"start", {{"line", -3}, {"character", "2"}}}}}},
       json::array({{{"col", 1}, {"file", "/p/x"}, {"line", 1}}})},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(parse_locations(in), want) << in.dump();
}

TEST(LspShaping, WorkspaceEditsAndHover) {
  // Covers characters 1 to 4 of line l, counted from 0; rec below states the same span counted
  // from 1, hence columns 2 and 5.
  const auto edit = [](int l, const char* text) {
    return json{{"range", {{"start", {{"line", l}, {"character", 1}}}, {"end", {{"line", l}, {"character", 4}}}}},
                {"newText", text}};
  };
  const auto rec = [](const char* file, int l, const char* text) {
    return json{{"col", 2}, {"end_col", 5}, {"end_line", l + 1}, {"file", file}, {"line", l + 1}, {"new_text", text}};
  };
  const json we = {{"documentChanges", json::array({{{"textDocument", {{"uri", "file:///d"}}}, {"edits", json::array({edit(7, "d")})}},
                                                    {{"kind", "rename"}, {"oldUri", "file:///x"}}})},
                   {"changes", {{"file:///b", json::array({edit(1, "b1"), edit(0, "b0")})}, {"file:///a", json::array({edit(2, "a")})}}}};
  EXPECT_EQ(list_workspace_edit(we), json::array({rec("/a", 2, "a"), rec("/b", 1, "b1"), rec("/b", 0, "b0"), rec("/d", 7, "d")}));
  EXPECT_EQ(list_workspace_edit(nullptr), json::array());

  // Markup objects and plain strings give their text; a list of parts or a null reply gives an
  // empty string and not an error.
  const std::vector<std::pair<json, std::string>> hovers = {
      {{{"contents", {{"kind", "markdown"}, {"value", "def f()"}}}}, "def f()"},
      {{{"contents", "plain"}}, "plain"},
      {{{"contents", json::array({"a", "b"})}}, ""},
      {nullptr, ""},
  };
  for (const auto& [in, want] : hovers) EXPECT_EQ(hover_contents_string(in), want) << in.dump();
}

TEST_F(ScriptedLsp, FrontChecksAndHandshake) {
  // The language is worked out from the path before anything else, so an unsupported file is
  // refused without starting a server.
  EXPECT_EQ(run_lsp_request("hover", "/p/README.md", 1, 1, "", ""), (json{{"error", "no LSP for /p/README.md"}}));
  EXPECT_EQ(run_lsp_request("definition", "", 1, 1, "", ""), (json{{"error", "no LSP for "}}));
  EXPECT_FALSE(fs::exists(tmp_ / "peer.log"));  // nothing started

  // Operation names are case-sensitive. An unknown one is refused only after the server has
  // started and the document is open, which several tests use to get a handshake without sending a
  // real request.
  EXPECT_EQ(run("Hover"), (json{{"error", "unknown lsp op Hover"}}));
  const auto init = received("initialize");
  ASSERT_EQ(init.size(), 1u);
  const std::string root_uri = "file://" + root_;
  EXPECT_EQ(init[0]["id"], 1);
  EXPECT_EQ(init[0]["params"]["processId"], ::getpid());
  EXPECT_EQ(init[0]["params"]["rootUri"], root_uri);
  EXPECT_EQ(init[0]["params"]["capabilities"],
            json::parse(R"({"textDocument":{"callHierarchy":{"dynamicRegistration":false},"documentSymbol":{"hierarchicalDocumentSymbolSupport":true}}})"));
  EXPECT_EQ(init[0]["params"]["workspaceFolders"], (json::array({{{"uri", root_uri}, {"name", "root"}}})));
  // The four entries are the pid, initialize, initialized and didOpen. The last two are
  // notifications, so run() can return before the peer has logged them.
  const auto all = received_at_least(4);
  ASSERT_GE(all.size(), 4u);
  EXPECT_EQ(all[2], (json{{"jsonrpc", "2.0"}, {"method", "initialized"}, {"params", json::object()}}));
  EXPECT_EQ(all[3]["method"], "textDocument/didOpen");
  EXPECT_EQ(all[3]["params"]["textDocument"],
            (json{{"uri", uri()}, {"languageId", "python"}, {"version", 1}, {"text", "def f():\n    return 1\n"}}));

  EXPECT_EQ(run("rename", "a.py", 1, 5, "   "), (json{{"error", "rename: нужен new_name"}}));
  // The same document unchanged: nothing sent. Changed: its whole text, one version on.
  write_text(tmp_ / "proj/a.py", "def f():\n    return 2\n");
  EXPECT_EQ(run("Hover"), (json{{"error", "unknown lsp op Hover"}}));
  // The change is the fifth entry. Had the refused rename above sent the unchanged text again, the
  // count of changes below would be two.
  received_at_least(5);
  const auto changes = received("textDocument/didChange");
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0]["params"]["textDocument"], (json{{"uri", uri()}, {"version", 2}}));
  EXPECT_EQ(changes[0]["params"]["contentChanges"], (json::array({{{"text", "def f():\n    return 2\n"}}})));
  // The edit went to the same server and the same open document: neither a second open nor a
  // second start took place.
  EXPECT_EQ(received("textDocument/didOpen").size(), 1u);
  EXPECT_EQ(pids().size(), 1u);

  // These two bytes can never occur in UTF-8, so the file is refused while it is being read.
  write_text(tmp_ / "proj/bad.py", "\xff\xfe");
  EXPECT_EQ(run("hover", "bad.py"), (json{{"error", "read: stream did not contain valid UTF-8"}}));
  // Only the prefix is compared, because the rest comes from the operating system's message.
  EXPECT_EQ(run("hover", "missing.py")["error"].get<std::string>().rfind("read: ", 0), 0u);
}

TEST_F(ScriptedLsp, RequestsPositionsAndReplies) {
  const json loc = {{"uri", "file://" + root_ + "/a.py"}, {"range", {{"start", {{"line", 0}, {"character", 4}}}}}};
  // The definition reply has an extra header and follows three messages that must be passed over:
  // a notification, a request from the server and a reply to id 999, which nobody sent. The
  // references reply is raw bytes with a plus sign before its length, which must be accepted, and
  // its id is fixed at 4. The rename reply shows that an error key counts as an error even when
  // its value is null.
  plan({{"textDocument/definition",
         json::array({{{"content_type", true},
                       {"before", json::array({{{"jsonrpc", "2.0"}, {"method", "window/logMessage"}, {"params", json::object()}},
                                               {{"jsonrpc", "2.0"}, {"id", "$id"}, {"method", "workspace/configuration"}, {"params", json::object()}},
                                               {{"jsonrpc", "2.0"}, {"id", 999}, {"result", nullptr}}})},
                       {"result", json::array({loc})}}})},
        {"textDocument/references",
         json::array({{{"raw", "Content-Length: +" + std::to_string(json{{"jsonrpc", "2.0"}, {"id", 4}, {"result", loc}}.dump().size()) +
                                   "\r\n\r\n" + json{{"jsonrpc", "2.0"}, {"id", 4}, {"result", loc}}.dump()}}})},
        {"textDocument/rename", json::array({{{"error", nullptr}, {"result", nullptr}}})}});
  const json want = {{"locations", json::array({{{"col", 5}, {"file", root_ + "/a.py"}, {"line", 1}}})}};
  // Line and column 0 must be sent as 0. Subtracting 1 from these unsigned values without a check
  // would wrap round to a huge number.
  EXPECT_EQ(run("definition", "a.py", 0, 0), want);
  EXPECT_EQ(received("textDocument/definition")[0]["params"]["position"], (json{{"line", 0}, {"character", 0}}));
  EXPECT_EQ(run("definition", "a.py", 3, 7), want);
  EXPECT_EQ(received("textDocument/definition")[1]["params"]["position"], (json{{"line", 2}, {"character", 6}}));
  EXPECT_EQ(run("references"), want);  // request 4, after initialize and the two definitions
  EXPECT_EQ(received("textDocument/references")[0]["params"]["context"], (json{{"includeDeclaration", true}}));
  // The new name is sent with its leading space; only a name that is entirely blank is refused.
  EXPECT_EQ(run("rename", "a.py", 1, 5, " g"), (json{{"error", "lsp error: null"}}));
  EXPECT_EQ(received("textDocument/rename")[0]["params"]["newName"], " g");
}

TEST_F(ScriptedLsp, BadFramingAndTextIdsTimeOut) {
  // The id comes back as the text "2" where a number was sent, so it must not be matched to the
  // waiting request.
  plan({{"textDocument/hover", json::array({{{"reply", {{"id", "2"}, {"result", {{"contents", "x"}}}}}}})}});
  // Starting the server first keeps the 300 ms limit from applying to the handshake.
  EXPECT_EQ(run("Hover"), (json{{"error", "unknown lsp op Hover"}}));  // started with the usual limit
  lsp_timings().request_timeout = std::chrono::milliseconds(300);
  EXPECT_EQ(run("hover"), (json{{"error", "lsp timeout: textDocument/hover"}}));
  EXPECT_EQ(received("textDocument/hover").size(), 1u);  // a timeout is no reason to try again
  auto kept = lsp_stored_session("python", root_);
  ASSERT_TRUE(kept);  // a request that only timed out keeps its server
  EXPECT_FALSE(kept->broken());
  // Gives up this test's own hold on the session, so that dropping it from the store below can end
  // the server.
  kept.reset();

  TearDown();
  lsp_timings().request_timeout = std::chrono::seconds(25);
  lsp_timings().pause = [this](std::chrono::milliseconds d) { pauses_.push_back(d.count()); };
  // A header block without a usable length, or a body that is not JSON, ends the reader.
  for (const char* raw : {"content-length: 42\r\n\r\n{}", "Content-Length: abc\r\n\r\n{}", "Content-Length: 3\r\n\r\n{]}"}) {
    plan({{"textDocument/hover", json::array({{{"raw", raw}}})}});
    // A reader that ended is reported in the same words as a real timeout. The difference shows in
    // the next check, where the session is no longer stored.
    EXPECT_EQ(run("hover"), (json{{"error", "lsp timeout: textDocument/hover"}})) << raw;
    EXPECT_EQ(lsp_stored_session("python", root_), nullptr) << raw;  // its reader ended: dropped
  }
  EXPECT_EQ(run("Hover"), (json{{"error", "unknown lsp op Hover"}}));  // a new server
  // One server for the text id, one for each of the three bad replies and one for the last call.
  EXPECT_EQ(pids().size(), 5u);
}

TEST_F(ScriptedLsp, AServerThatExitsAtOnceIsStartedAgain) {
  plan(json::object(), true);
  for (int i = 0; i < 2; ++i) {
    const std::string e = run("hover").value("error", "");
    // Which error appears depends on timing: the write fails if the peer has already exited,
    // otherwise the answer to initialize never comes.
    EXPECT_TRUE(e == "lsp timeout: initialize" || e.starts_with("lsp write: ")) << e;
    EXPECT_EQ(lsp_stored_session("python", root_), nullptr);
  }
  // The failed session was not stored, so the second call had to start a server of its own.
  ASSERT_EQ(pids().size(), 2u);
  for (pid_t p : pids()) EXPECT_TRUE(process_gone(p));
}

TEST_F(ScriptedLsp, RetriesAndHierarchies) {
  const json busy = {{"error", {{"code", -32801}, {"message", "content modified"}}}};
  // Builds one caller entry as the server would send it, with the line counted from 0.
  const auto from = [&](const char* name, int line) {
    return json{{"from", {{"name", name}, {"uri", uri("b.py")}, {"range", {{"start", {{"line", line}, {"character", 0}}}}}}}};
  };
  plan({{"textDocument/hover", json::array({busy, busy, {{"result", {{"contents", "doc"}}}}})},
        {"textDocument/definition", json::array({{{"result", json::array()}}})},
        {"textDocument/prepareTypeHierarchy", json::array({{{"error", {{"code", -32601}, {"message", "no"}}}}})},
        {"textDocument/prepareCallHierarchy", json::array({{{"result", json::array({{{"name", "f"}}})}}})},
        {"callHierarchy/incomingCalls", json::array({{{"result", json::array({from("g", 3), from("h", 0), {{"x", 1}}})}}})}});
  EXPECT_EQ(run("hover"), (json{{"hover", "doc"}}));
  // Two "content modified" replies cost two pauses, and the third attempt succeeds.
  EXPECT_EQ(pauses_, (std::vector<std::int64_t>{1200, 2000}));
  pauses_.clear();
  EXPECT_EQ(run("definition"), (json{{"locations", json::array()}}));
  // An empty list is also asked for again, in case the server is not ready yet. Each pause is 800
  // ms longer than the one before, and five pauses lie between six attempts.
  EXPECT_EQ(pauses_, (std::vector<std::int64_t>{1200, 2000, 2800, 3600, 4400}));
  EXPECT_EQ(received("textDocument/definition").size(), 6u);
  // Code -32601 means that the method is not found. It becomes a note beside two empty lists, so
  // the caller does not get an error.
  EXPECT_EQ(run("type_hierarchy"),
            (json{{"note", "LSP-сервер не поддерживает typeHierarchy"}, {"subtypes", json::array()}, {"supertypes", json::array()}}));
  const json calls = run("call_hierarchy");
  // Lines move from 3 and 0 to 4 and 1. The entry without "from" is kept, with a null name, an
  // empty file and position 1:1, and not dropped.
  EXPECT_EQ(calls, (json{{"calls", json::array({{{"col", 1}, {"file", root_ + "/b.py"}, {"line", 4}, {"name", "g"}},
                                                {{"col", 1}, {"file", root_ + "/b.py"}, {"line", 1}, {"name", "h"}},
                                                {{"col", 1}, {"file", ""}, {"line", 1}, {"name", nullptr}}})}}));
  // The item from the prepare step is handed back unchanged, as the protocol requires.
  EXPECT_EQ(received("callHierarchy/incomingCalls")[0]["params"]["item"], (json{{"name", "f"}}));
}

TEST_F(ScriptedLsp, TypeHierarchyAndEmptyCallPreparation) {
  const json item = {{"name", "A"}, {"uri", uri()}, {"range", {{"start", {{"line", 2}}}}}};
  // The failing subtypes request leaves only its own list empty; the supertypes still come
  // through.
  plan({{"textDocument/prepareTypeHierarchy", json::array({{{"result", json::array({item})}}})},
        {"typeHierarchy/supertypes", json::array({{{"result", json::array({item})}}})},
        {"typeHierarchy/subtypes", json::array({{{"error", {{"code", 1}}}}})},
        {"textDocument/prepareCallHierarchy", json::array({{{"result", nullptr}}})}});
  EXPECT_EQ(run("type_hierarchy"),
            (json{{"subtypes", json::array()}, {"supertypes", json::array({{{"file", root_ + "/a.py"}, {"line", 3}, {"name", "A"}}})}}));
  EXPECT_EQ(run("call_hierarchy"), (json{{"calls", json::array()}}));
  // All eight pauses belong to call_hierarchy, so type_hierarchy needed none. They grow by 500 ms,
  // and here there are as many pauses as attempts, unlike the definition retries with one fewer.
  EXPECT_EQ(pauses_, (std::vector<std::int64_t>{1500, 2000, 2500, 3000, 3500, 4000, 4500, 5000}));
  EXPECT_EQ(received("textDocument/prepareCallHierarchy").size(), 8u);
  // One documentSymbol request goes with each of the eight prepare attempts.
  EXPECT_EQ(received("textDocument/documentSymbol").size(), 8u);
}

TEST_F(ScriptedLsp, RecoveryRacesAndEdits) {
  // The peer answers hover with the document text it holds, so the second answer proves that the
  // changed text reached it before the hover request did.
  plan({{"textDocument/hover", json::array({{{"echo_text", true}}})}});
  EXPECT_EQ(run("hover"), (json{{"hover", "def f():\n    return 1\n"}}));
  write_text(tmp_ / "proj/a.py", "def g():\n    return 2\n");
  EXPECT_EQ(run("hover"), (json{{"hover", "def g():\n    return 2\n"}}));

  // A server that died: the next job fails, the one after gets a new server.
  auto s = lsp_stored_session("python", root_);
  // The test waits for broken() after the kill, because the client notices the death on its own
  // time. Without the wait, the next job could run before the session was marked.
  ASSERT_TRUE(s);
  ::kill(s->pid(), SIGKILL);
  while (!s->broken()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  s.reset();
  EXPECT_TRUE(run("hover").contains("error"));
  EXPECT_EQ(run("hover"), (json{{"hover", "def g():\n    return 2\n"}}));
  EXPECT_EQ(pids().size(), 2u);

  // Two first jobs at once for a new root: one session stays, the other server is ended.
  TearDown();
  // The recording hook appends to pauses_ without a lock, so it must not be in place while two
  // threads send requests.
  lsp_timings().pause = {};
  const std::string root2 = (tmp_ / "two").string();
  write_text(tmp_ / "two/a.py", "x = 1\n");
  std::vector<json> answers(2);
  std::thread a([&] { answers[0] = run_lsp_request("hover", root2 + "/a.py", 1, 1, root2, ""); });
  std::thread b([&] { answers[1] = run_lsp_request("hover", root2 + "/a.py", 1, 1, root2, ""); });
  a.join();
  b.join();
  // Both callers must get a full answer, even the one whose server was not kept.
  for (const auto& ans : answers) EXPECT_EQ(ans, (json{{"hover", "x = 1\n"}}));
  auto stored = lsp_stored_session("python", root2);
  ASSERT_TRUE(stored);
  // The log also holds the servers from the first half of this test, and these must be gone as
  // well.
  for (pid_t p : pids())
    if (p != stored->pid()) EXPECT_TRUE(process_gone(p)) << p;
  // TearDown looks only at root_, so the session for the second root is dropped here.
  lsp_forget_session("python", root2, stored);
  // Read before the reset: forgetting removes the session from the store, but this pointer still
  // holds it. Releasing the last hold must end and reap the process at once, since the next check
  // does not wait.
  const pid_t last = stored->pid();
  stored.reset();
  EXPECT_TRUE(process_gone(last));
}

TEST_F(ScriptedLsp, RelativePathWithoutRootAndTheLog) {
  env_.set("QYX_LSP_LOG", (tmp_ / "lsp.log").string());
  write_text(tmp_ / "proj/src/b.py", "y = 2\n");
  const fs::path before = fs::current_path();
  // The working directory belongs to the whole process. It is put back before the first assertion,
  // so a failed check cannot leave later tests in the wrong folder.
  fs::current_path(tmp_ / "proj");
  // A root of spaces and an empty root both count as not given. The relative path is then resolved
  // against the working directory, and the file's own folder, proj/src, becomes the root.
  const json answer = run_lsp_request("definition", "src/b.py", 2, 3, "  ", "");
  const json renamed = run_lsp_request("rename", "src/b.py", 1, 1, "", "secret_name");
  fs::current_path(before);
  EXPECT_EQ(answer, (json{{"locations", json::array()}}));
  EXPECT_EQ(renamed, (json{{"edits", json::array()}}));
  const std::string src = root_ + "/src";
  EXPECT_EQ(received("initialize")[0]["params"]["rootUri"], "file://" + src);
  EXPECT_EQ(received("textDocument/didOpen")[0]["params"]["textDocument"]["uri"], "file://" + src + "/b.py");
  // This session is stored under the src folder, which TearDown does not cover.
  if (auto s = lsp_stored_session("python", src)) lsp_forget_session("python", src, s);

  const std::string log = read_text(tmp_ / "lsp.log");
  std::vector<std::string> lines;
  for (std::size_t at = 0, nl; (nl = log.find('\n', at)) != std::string::npos; at = nl + 1) lines.push_back(log.substr(at, nl - at));
  const std::string file = src + "/b.py";
  const std::vector<std::string> want = {"spawn python root=" + src, "initialize python: Ok(\"ok\")",
                                         "definition path=" + file + " line=2 col=3 uri=file://" + file,
                                         "definition raw=null"};
  // At least one line must follow the four compared ones. Later lines are checked only for not
  // containing the new name of the rename.
  ASSERT_GE(lines.size(), want.size() + 1) << log;
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_TRUE(lines[i].starts_with("SystemTime { intervals: 1")) << lines[i];
    // The time stamp varies, so the comparison starts after the first closing brace, where the
    // message begins.
    EXPECT_EQ(lines[i].substr(lines[i].find(" } ") + 3), want[i]);
  }
  EXPECT_EQ(log.find("secret_name"), std::string::npos);
}


// The npm folder is found from the harness program: two steps up from its path, then npm and the
// package folder.
fs::path npm_bin(const std::string& package_dir, const std::string& program) {
  return fs::path(qyx::testing::client_harness_bin()).parent_path().parent_path() / "npm" / package_dir /
         "node_modules/.bin" / program;
}

// A two-file project for a real server: `a` declares f at (decl_line, decl_col), `b` uses it at
// (use_line, use_col).
struct RealProject {
  std::string language, a_name, a_text, b_name, b_text;
  // All four count from 1, as in the requests, and point at the first character of the name f.
  std::uint64_t decl_line, decl_col, use_line, use_col;
  // Further files by name, for a server that needs some project configuration.
  std::map<std::string, std::string> more_files = {};
};

// Writes the whole project before the first request, then asks for the definition, references,
// rename and hover in turn. The first three go through until(), which allows for a server that is
// still analysing.
void check_real_server(const RealProject& p) {
  TempDir tmp;
  const std::string root = (tmp / "proj").string();
  write_text(tmp / ("proj/" + p.a_name), p.a_text);
  write_text(tmp / ("proj/" + p.b_name), p.b_text);
  for (const auto& [name, text] : p.more_files) write_text(tmp / ("proj/" + name), text);
  const std::string a = root + "/" + p.a_name, b = root + "/" + p.b_name;
  const auto ask = [&](const std::string& op, const std::string& path, std::uint64_t line, std::uint64_t col,
                       const std::string& name = "") { return run_lsp_request(op, path, line, col, root, name); };
  const json decl = {{"col", p.decl_col}, {"file", a}, {"line", p.decl_line}};

  // A real server analyses the project in the background: until it has, tsserver answers with
  // the import binding and either server may leave the other file out of references and
  // renames. Each question is asked again until the answer holds what is checked (or 90 s).
  const auto until = [&](auto&& question, auto&& done) {
    json answer;
    // The last answer is stored on every attempt, so when the time runs out the assertions still
    // print what the server really said.
    qyx::testing::poll_until([&] { return done(answer = question()); }, std::chrono::seconds(90));
    return answer;
  };
  // Asked from the use in b, and the answer must be exactly one location, the declaration in a. An
  // answer that points at the import line is therefore asked for again.
  const json def = until([&] { return ask("definition", b, p.use_line, p.use_col); },
                         [&](const json& d) { return d == json{{"locations", json::array({decl})}}; });
  EXPECT_EQ(def, (json{{"locations", json::array({decl})}})) << def.dump();
  // Only the presence of the declaration is required, so the order and number of the other
  // references are left to the server.
  const json refs = until([&] { return ask("references", b, p.use_line, p.use_col); }, [&](const json& r) {
    return r.contains("locations") && std::ranges::find(r["locations"], decl) != r["locations"].end();
  });
  ASSERT_TRUE(refs.contains("locations")) << refs.dump();
  EXPECT_NE(std::ranges::find(refs["locations"], decl), refs["locations"].end()) << refs.dump();
  const auto files_of = [](const json& r) {
    std::set<std::string> files;
    if (r.contains("edits"))
      for (const auto& e : r["edits"]) files.insert(e.value("file", std::string()));
    return files;
  };
  // Asked from the declaration this time. The edits must touch both files, which shows that the
  // server has connected the import with its source.
  const json ren = until([&] { return ask("rename", a, p.decl_line, p.decl_col, "g"); },
                         [&](const json& r) { return files_of(r) == std::set<std::string>{a, b}; });
  ASSERT_TRUE(ren.contains("edits")) << ren.dump();
  // The replacement text only has to contain the new name, so a server may return more than the
  // bare name.
  for (const auto& e : ren["edits"])
    EXPECT_NE(e["new_text"].get<std::string>().find('g'), std::string::npos) << e.dump();
  EXPECT_EQ(files_of(ren), (std::set<std::string>{a, b})) << ren.dump();
  EXPECT_EQ(read_text(tmp / ("proj/" + p.a_name)), p.a_text);  // a rename only lists its edits
  EXPECT_EQ(read_text(tmp / ("proj/" + p.b_name)), p.b_text);
  // Asked once without polling, because the rename across both files has already shown that the
  // project is analysed.
  const json hover = ask("hover", a, p.decl_line, p.decl_col);
  ASSERT_TRUE(hover.contains("hover")) << hover.dump();
  EXPECT_NE(hover["hover"].get<std::string>().find("f"), std::string::npos) << hover.dump();
  // These tests run without the fixture, so no TearDown drops the session for them.
  if (auto s = lsp_stored_session(p.language, root)) lsp_forget_session(p.language, root, s);
}

// The pyright that the build installs from npm, as the python server.
TEST(LspRealServer, Pyright) {
  const fs::path langserver = npm_bin("pyright", "pyright-langserver");
  // A missing installation fails the test and does not skip it.
  ASSERT_TRUE(fs::exists(langserver)) << langserver;
  qyx::testing::ScopedEnvs env;
  // Otherwise a pyright in npm's global folder could be used in place of the one named below.
  env.unset("APPDATA");
  env.set("QYX_PYRIGHT_LANGSERVER", langserver.string());
  check_real_server({"python", "a.py", "def f(x):\n    return x + 1\n", "b.py", "from a import f\n\nprint(f(2))\n",
                     1, 5, 3, 7});
}

// typescript-language-server from tests/lsp, found through PATH as users have it.
TEST(LspRealServer, TypescriptLanguageServer) {
  const fs::path langserver = npm_bin("lsp", "typescript-language-server");
  ASSERT_TRUE(fs::exists(langserver)) << langserver;
  qyx::testing::ScopedEnvs env;
  // The folder goes in front so that this copy is found first. The rest of PATH stays, because the
  // server's script still has to find node.
  env.set("PATH", langserver.parent_path().string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));
  // "export function " is 16 characters long, so f is at column 17; "console.log(" is 12 long, so
  // its use is at column 13. The tsconfig file puts both sources into one project.
  check_real_server({"typescript", "a.ts", "export function f(x: number): number {\n  return x + 1;\n}\n", "b.ts",
                     "import { f } from \"./a\";\n\nconsole.log(f(2));\n", 1, 17, 3, 13,
                     {{"tsconfig.json", R"({"compilerOptions":{"strict":true},"include":["*.ts"]})"}}});
}

}  // namespace
}  // namespace qyx::client::codetools
