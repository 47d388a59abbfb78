// The workflow tools through the server's real hub and the real client binary: renames over the
// client's glob, reads and writes; real ast-grep on a small JavaScript project; and a page
// screenshot by the headless Chromium on the client's PATH.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "hub/client_registry.hpp"
#include "tests/fixtures/build_paths.hpp"
#include "tests/fixtures/client_process.hpp"
#include "tests/fixtures/loopback_turn.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tier2/t2_dispatch.hpp"

namespace qyx::tier2 {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
using qyx::testing::read_text;
using qyx::testing::ScopedEnv;
using qyx::testing::write_text;

// Runs the workflow tools end to end with a started client process. SetUp brings up a loopback
// hub, starts the client against it, waits until the hub lists a client, and then points the tool
// context at the project folder. The tests write files there, call the dispatcher through value(),
// and check both the JSON answer and what is left on disk. Test and client work on one filesystem,
// so an edit made by the client can be read back directly. Members are destroyed in reverse order,
// so the client goes before the hub and the temporary folder.
struct WorkflowClient : ::testing::Test {
  qyx::testing::TempDir dir;
  qyx::testing::LoopbackHub loop;
  std::unique_ptr<qyx::testing::ClientProcess> client;
  ScopedEnv approvals{"QYX_APPROVALS", nullptr};
  ScopedEnv sandbox{"QYX_SANDBOX", nullptr};
  agent::ToolExecContext ctx;
  tools::OutwardServices services;
  // Built from dir, so it has to stay declared after it. Only the path is formed here; SetUp
  // creates the folder.
  fs::path project = dir / "proj";

  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests may rely on
    // client and ctx being ready.
    ASSERT_TRUE(loop.start());
    // Two parent steps go from the binary to the build root: /b/bin/server gives /b, and then
    // /b/npm/ast-grep/node_modules/.bin.
    const fs::path ast_grep =
        fs::path(qyx::testing::server_bin()).parent_path().parent_path() / "npm/ast-grep/node_modules/.bin";
    ASSERT_TRUE(fs::exists(ast_grep / "ast-grep")) << "./x setup installs it";
    // Lookup goes left to right, so the ast-grep checked above wins over another one further along
    // PATH.
    const std::string path = ast_grep.string() + ":/usr/bin:" + std::getenv("PATH");
    client = qyx::testing::ClientProcess::start(dir / "client", loop.base, {{"QYX_POLLERS", "2"}, {"PATH", path}},
                                                qyx::testing::client_bin());
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->wait_ready()) << client->out() << client->err();
    // Jobs need a client in the hub's registry, so readiness of the process alone is not enough.
    // This polls every 20 ms for at most 30 s, and the assertion after the loop tells a timeout
    // from success.
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (hub::list_clients(*loop.state.clients).empty() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(20ms);
    ASSERT_FALSE(hub::list_clients(*loop.state.clients).empty());
    fs::create_directories(project);
    ctx.hub = loop.state.hub;
    ctx.project_path = project.string();
  }

  // Three things must hold: the dispatcher owns the name, it produced an outcome, and the outcome
  // is no error. Otherwise the failure is recorded and a null json returned, so the test goes on
  // without dereferencing an empty outcome.
  json value(std::string_view name, const json& args) {
    auto r = dispatch_t2_tool(name, args, ctx, services, {});
    EXPECT_TRUE(r.mine && r.outcome && *r.outcome) << name;
    return r.mine && r.outcome && *r.outcome ? **r.outcome : json();
  }
};

TEST_F(WorkflowClient, RenameEditsTheProjectsFiles) {
  // Here load stands twice as a whole word and b.py has it once, hence 3 replacements in 2 files.
  // The call to loader() must survive, because a letter follows the match.
  write_text(project / "a.py", "def load():\n    return loader()\n\nload()\n");
  write_text(project / "sub" / "b.py", "from a import load\n");
  write_text(project / "c.txt", "nothing\n");
  json r = value("refactor_rename", {{"old", "load"}, {"new", "fetch"}});
  EXPECT_EQ(r["files"], 2) << r.dump();
  EXPECT_EQ(r["replacements"], 3);
  EXPECT_EQ(read_text(project / "a.py"), "def fetch():\n    return loader()\n\nfetch()\n");
  EXPECT_EQ(read_text(project / "sub" / "b.py"), "from a import fetch\n");
  for (const auto& e : r["edits"]) EXPECT_TRUE(fs::path(e["path"].get<std::string>()).is_absolute()) << e;

  json edit = value("smart_edit", {{"path", (project / "c.txt").string()}, {"old", "nothing"}, {"new", "something"}});
  EXPECT_EQ(edit["ok"], true) << edit.dump();
  EXPECT_EQ(read_text(project / "c.txt"), "something\n");
  // Undo writes back the text that smart_edit saved before its change.
  EXPECT_EQ(value("smart_undo", {{"path", (project / "c.txt").string()}}), (json{{"ok", true}}));
  EXPECT_EQ(read_text(project / "c.txt"), "nothing\n");
}

TEST_F(WorkflowClient, AstGrepPreviewsThenRewrites) {
  write_text(project / "src" / "a.js", "foo('x');\nfoo('y');\n");
  const json args{{"pattern", "foo('x')"}, {"rewrite", "bar('x')"}, {"lang", "js"}};
  json r = value("structural_edit", args);
  EXPECT_EQ(r["applied"], false);
  // With exceptions off, unparsable output becomes a discarded value, so the is_array check fails
  // and shows the whole answer instead of the test ending in a throw.
  const json matches = json::parse(r["preview"].value("stdout", "null"), nullptr, false);
  ASSERT_TRUE(matches.is_array()) << r.dump();
  ASSERT_EQ(matches.size(), 1u) << r.dump();  // the quotes reached ast-grep: foo('y') is no match
  EXPECT_EQ(matches[0]["text"], "foo('x')");
  EXPECT_EQ(read_text(project / "src" / "a.js"), "foo('x');\nfoo('y');\n");

  json applied = args;
  applied["apply"] = true;
  r = value("structural_edit", applied);
  EXPECT_EQ(r["applied"], true);
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(json::parse(r["summary"].value("stdout", "null"), nullptr, false).size(), 1u);
  EXPECT_EQ(read_text(project / "src" / "a.js"), "bar('x');\nfoo('y');\n");

  r = value("ast_grep_rewrite", {{"pattern", "foo('y')"}, {"rewrite", "baz('y')"}, {"lang", "js"}});
  EXPECT_NE(r.value("stdout", "").find("baz('y')"), std::string::npos) << r.dump();
  EXPECT_EQ(read_text(project / "src" / "a.js"), "bar('x');\nfoo('y');\n");  // a plan, nothing written

  // $A is an ast-grep metavariable that matches any single node. The applied edit already turned
  // foo('x') into bar('x'), so foo('y') is the call left to find.
  r = value("ast_grep_search", {{"pattern", "foo($A)"}, {"lang", "js"}});
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_NE(r.value("stdout", "").find("foo('y')"), std::string::npos) << r.dump();
}

TEST_F(WorkflowClient, ScreenshotByTheHeadlessBrowser) {
  if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is in deps/debian.txt";
  // The client was started in SetUp and does not see this change. The /ui_ prefix check below
  // therefore shows that the default path is chosen in this process.
  ScopedEnv tmp{"TMPDIR", dir.path().string().c_str()};
  write_text(project / "page.html", "<html><body><h1>Vandrel</h1></body></html>");
  const std::string url = "file://" + (project / "page.html").string();
  json r = value("ui_shot", {{"url", url}});
  EXPECT_EQ(r["code"], 0) << r.dump() << client->err();
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_GT(r["size"].get<std::uint64_t>(), 0u);
  const std::string shot = r["path"];
  EXPECT_TRUE(shot.starts_with(dir.path().string() + "/ui_") && shot.ends_with(".png")) << shot;
  // A PNG file starts with the byte 0x89 followed by the letters PNG, so the comparison skips one
  // byte.
  EXPECT_EQ(read_text(shot).substr(1, 3), "PNG");

  // A relative target is resolved against the project path, not against the working directory of
  // either process.
  r = value("ui_shot", {{"url", url}, {"path", "p.png"}});
  EXPECT_EQ(r["path"], (project / "p.png").string());
  EXPECT_EQ(r["ok"], true) << r.dump();
}

}  // namespace
}  // namespace qyx::tier2
