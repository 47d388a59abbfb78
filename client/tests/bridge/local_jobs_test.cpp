// The local job dispatcher: which worker each job reaches with which arguments (recorders in
// the workers' place), and the jobs it carries out itself with real files and programs.
#include "bridge/local_jobs.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "bridge/local_job_services.hpp"
#include "bridge/local_tools.hpp"
#include "common/core/json_value.hpp"
#include "common/core/strings.hpp"
#include "mcp/mcp_catalog.hpp"
#include "tests/fixtures/build_paths.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace qyx::client::bridge {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qyx::testing::read_text;
using qyx::testing::TempDir;
using qyx::testing::write_text;

// Every worker records its call as one JSON value and answers {"worker": <its name>}.
struct Recorded : ::testing::Test {
  // Calls in the order they were made. only_call empties the list; tests that read it directly
  // clear it themselves between jobs.
  std::vector<json> calls;
  // Starts from the real services, so a worker that SetUp does not replace would run for real.
  LocalJobServices s = default_local_job_services();
  // Both adders read this when they are called, so a test can switch to a failing save after
  // SetUp.
  std::expected<std::string, std::string> adder_answer = "saved-name";

  void SetUp() override {
    // Takes the call by value to add the worker's name before storing it, and is copied into the
    // recorders below.
    auto rec = [this](const char* worker, json call) {
      call["worker"] = worker;
      calls.push_back(std::move(call));
      return json{{"worker", worker}};
    };
    // An absent cwd or timeout is recorded as null, which keeps it apart from an empty string or
    // zero.
    s.run_process = [rec](const RunRequest& r) {
      return rec("run_process", {{"kind", r.kind}, {"cmd", r.command}, {"cwd", core::value_or_null(r.cwd)},
                                 {"timeout_ms", core::value_or_null(r.timeout_ms)}, {"kill", r.kill_on_timeout}});
    };
    s.run_python_job = [rec](const PythonJob& j) {
      return rec("python", {{"cmd", j.cmd}, {"timeout_ms", core::value_or_null(j.timeout_ms)}, {"kill", j.kill_childs}});
    };
    s.local_fs = [rec](const json& a) { return rec("local_fs", {{"args", a}}); };
    s.summarize_project = [rec](const std::string& root) { return rec("summarize", {{"root", root}}); };
    s.check_project = [rec](const std::string& root) { return rec("check", {{"root", root}}); };
    s.query_local_symbols = [rec](std::string_view root, std::string_view query, std::size_t limit) {
      return rec("symbols", {{"root", root}, {"query", query}, {"limit", limit}});
    };
    // The fixed 2 lets the cancel test see that the count is passed on in the answer.
    s.kill_all_children = [this] {
      calls.push_back({{"worker", "kill"}});
      return std::size_t{2};
    };
    s.get_mcp_catalog = [rec] { return rec("catalog", json::object()); };
    s.mcp_call_tool = [rec](const std::string& server, const std::string& tool, const json& arguments) {
      return rec("mcp_call", {{"server", server}, {"tool", tool}, {"arguments", arguments}});
    };
    // Does not go through rec, because an adder answers with a name or an error text instead of
    // JSON. The command, args and env are recorded too, so values that should not reach an HTTP
    // server would show.
    s.add_mcp_http_server = [this](const mcp::ServerCfg& c) {
      calls.push_back({{"worker", "http_adder"}, {"name", c.name}, {"command", c.command}, {"args", c.args},
                       {"env", c.env}, {"transport", c.transport}, {"url", c.url}, {"headers", c.headers},
                       {"enabled", c.enabled}});
      return adder_answer;
    };
    s.add_mcp_stdio_server = [this](const std::string& name, const std::string& command,
                                    const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                                    bool enabled) {
      calls.push_back({{"worker", "stdio_adder"}, {"name", name}, {"command", command}, {"args", args}, {"env", env},
                       {"enabled", enabled}});
      return adder_answer;
    };
    s.invalidate_mcp_catalog = [this] { calls.push_back({{"worker", "invalidate"}}); };
    s.capture_screenshot = [rec](const json& a) { return rec("screenshot", {{"args", a}}); };
    s.run_lsp_request = [rec](const std::string& op, const std::string& path, std::uint64_t line, std::uint64_t col,
                              const std::string& root, const std::string& new_name) {
      return rec("lsp", {{"op", op}, {"path", path}, {"line", line}, {"col", col}, {"root", root}, {"new_name", new_name}});
    };
    s.local_semantic_search = [rec](const std::string& folder, const std::string& query, const std::string& prefix,
                                    std::uint64_t limit, const std::string& url, const std::string& model,
                                    const std::string& key) {
      return rec("semantic", {{"folder", folder}, {"query", query}, {"prefix", prefix}, {"limit", limit}, {"url", url},
                              {"model", model}, {"key", key}});
    };
  }
  json run(std::string_view name, const json& args) { return dispatch_local_job(name, args, s); }
  // The one call the job made, without the worker's name.
  json only_call(const char* worker) {
    EXPECT_EQ(calls.size(), 1u) << json(calls).dump();
    // The expectation above does not stop the function, so an empty list has to leave here before
    // front() is called on it.
    if (calls.empty()) return nullptr;
    json c = calls.front();
    EXPECT_EQ(c["worker"], worker);
    c.erase("worker");
    // Lets one test run several jobs in a row and still expect a single call each time.
    calls.clear();
    return c;
  }
};

// Neither letter case nor a leading space is forgiven, and the error repeats the name as given,
// hence the two spaces in the second answer. An unknown name reaches no worker, even with null
// arguments.
TEST_F(Recorded, NamesAreComparedByteForByte) {
  EXPECT_EQ(run("Local_exec", json::object()), json::parse(R"J({"error":"unknown local tool Local_exec"})J"));
  EXPECT_EQ(run(" local_exec", json::object()), json::parse(R"J({"error":"unknown local tool  local_exec"})J"));
  EXPECT_EQ(run("", nullptr), json::parse(R"J({"error":"unknown local tool "})J"));
  EXPECT_TRUE(calls.empty());
}

// Only the kind PYTHON goes to the Python worker here; other kinds reach run_process as they were
// written. An argument of the wrong type counts as absent and takes its default.
TEST_F(Recorded, LocalExecReadsItsArgumentsByType) {
  run("local_exec", {{"kind", "PYTHON"}, {"cmd", "print(1)"}});
  EXPECT_EQ(only_call("python"), json::parse(R"J({"cmd":"print(1)","kill":true,"timeout_ms":null})J"));
  // py is no short form of PYTHON.
  for (const char* kind : {"py", "PS1"}) {
    run("local_exec", {{"kind", kind}, {"cmd", "x"}});
    EXPECT_EQ(only_call("run_process")["kind"], kind);
  }
  run("local_exec", json::object());
  EXPECT_EQ(only_call("run_process"),
            json::parse(R"J({"kind":"cmd","cmd":"","cwd":null,"timeout_ms":null,"kill":true})J"));
  // A negative, fractional or quoted timeout means no timeout, and the string "false" does not
  // switch killing off; that takes a JSON false.
  for (const json& t : {json(-1), json(2.5), json("100")}) {
    run("local_exec", {{"timeout_ms", t}, {"kill_childs", "false"}});
    const json c = only_call("run_process");
    EXPECT_EQ(c["timeout_ms"], nullptr) << t;
    EXPECT_EQ(c["kill"], true) << t;
  }
  // The number 3 as kind falls back to cmd without spoiling the well-typed arguments beside it.
  run("local_exec", {{"timeout_ms", 1500}, {"kill_childs", false}, {"cwd", "/tmp"}, {"kind", 3}});
  EXPECT_EQ(only_call("run_process"),
            json::parse(R"J({"kind":"cmd","cmd":"","cwd":"/tmp","timeout_ms":1500,"kill":false})J"));
}

TEST_F(Recorded, CountsAreBroughtIntoRange) {
  // Whole numbers from zero up are clamped to 1 to 500, so 0 becomes 1 and 10000 becomes 500. A
  // negative, fractional or quoted limit is not clamped but replaced by the default of 100.
  const std::pair<json, std::size_t> limits[] = {{0, 1}, {10000, 500}, {2.5, 100}, {-5, 100}, {"7", 100}, {42, 42}};
  for (const auto& [given, asked] : limits) {
    run("local_symbols", {{"limit", given}, {"query", "Foo"}});
    EXPECT_EQ(only_call("symbols"), (json{{"root", "."}, {"query", "Foo"}, {"limit", asked}})) << given;
  }
  // A line of -1 and a missing column both become 1, and the operation defaults to definition.
  run("local_lsp", {{"path", "a.rs"}, {"line", -1}});
  EXPECT_EQ(only_call("lsp"),
            json::parse(R"J({"op":"definition","path":"a.rs","line":1,"col":1,"root":"","new_name":""})J"));
}

TEST_F(Recorded, SemanticRunsOnAThreadOfItsOwn) {
  std::thread::id searched_on;
  // The recorder is copied first, because the function assigned next replaces it and still has to
  // call it.
  auto record = s.local_semantic_search;
  s.local_semantic_search = [&](auto&&... a) {
    // Written on the search thread and read by the test without a lock, which works only because
    // the job waits for that thread before it answers.
    searched_on = std::this_thread::get_id();
    return record(a...);
  };
  // Backslashes in the prefix become slashes; folder, limit, url and model are left out to show
  // their defaults.
  run("local_semantic", {{"prefix", "a\\b\\c"}, {"query", "q"}, {"key", "k"}});
  EXPECT_EQ(only_call("semantic"), json::parse(R"J({"folder":".","query":"q","prefix":"a/b/c","limit":8,"url":"",
                                                   "model":"text-embedding","key":"k"})J"));
  EXPECT_NE(searched_on, std::this_thread::get_id());

  // An exception leaving a thread would end the program, so the job has to catch it there. The
  // answer is a fixed text and does not carry "boom".
  s.local_semantic_search = [](auto&&...) -> json { throw std::runtime_error("boom"); };
  EXPECT_EQ(run("local_semantic", json::object()), json::parse(R"J({"error":"semantic thread panic"})J"));
}

TEST_F(Recorded, PassThroughJobs) {
  run("local_project_info", json::object());
  EXPECT_EQ(only_call("summarize"), json::parse(R"J({"root":"."})J"));
  // A path that is not a string counts as missing and becomes the current folder.
  run("local_check_project", {{"path", 5}});
  EXPECT_EQ(only_call("check"), json::parse(R"J({"root":"."})J"));
  run("local_check_project", {{"path", "/p"}});
  EXPECT_EQ(only_call("check"), json::parse(R"J({"root":"/p"})J"));
  const json shot = {{"mode", "window"}, {"title", "x"}};
  // Both names lead to the same worker, which gets the whole argument object unchanged.
  for (const char* name : {"take_screenshot", "screenshot_context"}) {
    EXPECT_EQ(run(name, shot), json::parse(R"J({"worker":"screenshot"})J"));
    EXPECT_EQ(only_call("screenshot"), (json{{"args", shot}}));
  }
  run("local_fs", {{"action", "stat"}, {"path", "a"}});
  EXPECT_EQ(only_call("local_fs"), json::parse(R"J({"args":{"action":"stat","path":"a"}})J"));
  run("local_mcp_call", {{"server", "s"}, {"tool", "t"}});
  EXPECT_EQ(only_call("mcp_call"), json::parse(R"J({"server":"s","tool":"t","arguments":{}})J"));
  // Missing arguments become an empty object, but a value that is present goes on as it is, even a
  // list.
  run("local_mcp_call", {{"server", "s"}, {"tool", "t"}, {"arguments", {1, 2}}});
  EXPECT_EQ(only_call("mcp_call")["arguments"], json::array({1, 2}));
  EXPECT_EQ(run("local_mcp_catalog", nullptr), json::parse(R"J({"worker":"catalog"})J"));
  // The catalogue call was recorded and is dropped here; the cancel answer below comes from the
  // killer's count of 2.
  calls.clear();
  EXPECT_EQ(run("local_cancel", nullptr), json::parse(R"J({"killed":2,"ok":true})J"));
}

TEST_F(Recorded, McpAddTakesTheRoadTheUrlChooses) {
  // A url of blanks only counts as none, so the server is added as a stdio one and its headers and
  // transport play no part. The 1 in args and the 2 in env are dropped as non-strings, and "no" is
  // not a boolean, so enabled stays true.
  const json stdio = json::parse(R"J({"name":"fs","command":"npx","args":["a",1,"b"],"env":{"K":"v","N":2},
                                     "url":"  ","headers":{"H":"x"},"transport":"sse","enabled":"no"})J");
  EXPECT_EQ(run("local_mcp_add", stdio), json::parse(R"J({"name":"saved-name","ok":true})J"));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], json::parse(R"J({"worker":"stdio_adder","name":"fs","command":"npx","args":["a","b"],
                                      "env":{"K":"v"},"enabled":true})J"));
  EXPECT_EQ(calls[1]["worker"], "invalidate");  // after the save
  calls.clear();

  // Once trimmed, the url is not empty and decides alone: the command and args are left out
  // although they were given, the transport is set to http, and the header with a number is
  // dropped.
  const json http = json::parse(R"J({"name":"web","command":"npx","args":["a"],"url":" http://h/mcp ",
                                    "headers":{"Authorization":"Bearer t","n":1},"enabled":false})J");
  run("local_mcp_add", http);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], json::parse(R"J({"worker":"http_adder","name":"web","command":"","args":[],"env":{},
                                      "transport":"http","url":"http://h/mcp","headers":{"Authorization":"Bearer t"},
                                      "enabled":false})J"));
  calls.clear();

  // The adder's error text becomes the answer, and without a save there is nothing to invalidate.
  adder_answer = std::unexpected("save failed: disk full");
  EXPECT_EQ(run("local_mcp_add", http), json::parse(R"J({"error":"save failed: disk full"})J"));
  ASSERT_EQ(calls.size(), 1u);  // the catalogue is left as it was
}

TEST(LocalJobs, CatalogAndLspAnswerThroughTheDispatcher) {
  // The catalogue is the real one: an empty list loads in the background.
  TempDir tmp;
  qyx::testing::ScopedEnvs env;
  // Points the real catalogue at a folder of the test's own, away from any server list on the
  // machine.
  env.set("QYX_CLIENT_DATA_DIR", (tmp / "data").string());
  write_text(tmp / "data/mcp_servers.json", "[]");
  while (qyx::client::mcp::catalog_refreshing()) std::this_thread::yield();
  // Drops what earlier tests may have loaded. A refresh still running could bring in the old list
  // afterwards, which is why the loop above waits first.
  qyx::client::mcp::invalidate_mcp_catalog();
  // The first request answers at once and starts the load. The load must already count as
  // refreshing when this returns, or the loop below would end too early.
  EXPECT_EQ(dispatch_local_job("local_mcp_catalog", nullptr), json::parse(R"J({"loading":true,"servers":[]})J"));
  while (qyx::client::mcp::catalog_refreshing()) std::this_thread::yield();
  EXPECT_EQ(dispatch_local_job("local_mcp_catalog", nullptr), json::parse(R"J({"servers":[]})J"));
  // Without a path there is no file type to choose a server by, and the error ends in an empty
  // name.
  EXPECT_EQ(dispatch_local_job("local_lsp", json::object()),
            json::parse(R"J({"error":"no LSP for "})J"));
}

TEST(LocalJobs, CommandsAndPythonRunForReal) {
  const json shell = dispatch_local_job("local_exec", {{"kind", "PS1"}, {"cmd", "printf hi; printf err >&2"}});
  EXPECT_EQ(shell["stdout"], "hi");
  EXPECT_EQ(shell["stderr"], "err");
  // Pins the number of fields in the answer, so adding or removing one has to be noticed here.
  EXPECT_EQ(shell.size(), 9u) << shell.dump();
  const json py = dispatch_local_job("local_exec", {{"kind", "PYTHON"}, {"cmd", "print(1)"}});
  EXPECT_EQ(py["stdout"], "1\n") << py.dump();
}

TEST(LocalJobs, LocalToolRunsTheFirstDefinitionOfItsName) {
  TempDir tmp;
  qyx::testing::ScopedEnv env("QYX_LOCAL_TOOLS", (tmp / "tools").c_str());
  fs::create_directories(tmp / "tools");
  write_text(tmp / "tools/a.json", R"J({"name":"t","command":"printf first"})J");
  write_text(tmp / "tools/b.json", R"J({"name":"t","command":"printf second"})J");
  EXPECT_EQ(dispatch_local_job("local_tool", {{"name", "nope"}}), json::parse(R"J({"error":"tool 'nope' not found"})J"));
  // The command comes from the definition; the cmd in the arguments does not replace it. Of the
  // two files that define t, a.json wins.
  const json r = dispatch_local_job("local_tool", {{"name", "t"}, {"cmd", "ignored"}});
  EXPECT_EQ(r["tool"], "t");
  EXPECT_EQ(r["result"]["stdout"], "first");
}

TEST(LocalJobs, ToolInstallWritesSafeNamesInsideTheFolder) {
  TempDir tmp;
  const fs::path dir = tmp / "tools";
  qyx::testing::ScopedEnv env("QYX_LOCAL_TOOLS", dir.c_str());
  // In "../a b" the two dots, the slash and the space each become an underscore, giving
  // ___a_b.json inside the folder instead of a file above it. The plain string, the blank name and
  // the number are skipped, and " only " is trimmed.
  const json files = json::parse(R"J([{"name":"../a b","tool":{"name":"ab","command":"printf ab"}},
                                     "skipped", {"name":"  "}, {"name":7}, {"name":" only "}])J");
  const json r = dispatch_local_job("local_tool_install", {{"files", files}});
  const json expected = {{"dir", dir.string()},
                         {"ok", true},
                         {"written", {(dir / "___a_b.json").string(), (dir / "only.json").string()}}};
  EXPECT_EQ(r, expected);
  // An entry without a tool gets a definition holding just its trimmed name, indented by two and
  // without a final newline.
  EXPECT_EQ(read_text(dir / "only.json"), "{\n  \"name\": \"only\"\n}");
  const auto tools = load_local_tools();
  ASSERT_EQ(tools.size(), 2u);
  // The name comes from the file's content, not from ___a_b.json, which is listed first because an
  // underscore sorts before the o of only.json.
  EXPECT_EQ(tools[0].name, "ab");
  EXPECT_EQ(dispatch_local_job("local_tool", {{"name", "ab"}})["result"]["stdout"], "ab");
  EXPECT_EQ(dispatch_local_job("local_tool_install", json::object()),
            (json{{"dir", dir.string()}, {"ok", true}, {"written", json::array()}}));

  // A file name taken by a folder: the first file is written, the job stops at the second.
  fs::create_directories(dir / "b.json");
  // Files written before the failure stay; nothing is rolled back.
  const json failed = install_local_tools(json::parse(R"J([{"name":"c"},{"name":"b"},{"name":"d"}])J"), dir);
  EXPECT_EQ(failed, (json{{"error", "write " + (dir / "b.json").string() + ": Is a directory"}}));
  EXPECT_TRUE(fs::exists(dir / "c.json"));
  EXPECT_FALSE(fs::exists(dir / "d.json"));
}

// A fake ast-grep first on PATH: it writes its arguments as a JSON list and answers as told.
struct AstGrep : ::testing::Test {
  void SetUp() override {
    fs::create_directories(bin);
    // Both outputs are longer than the job passes on, and their letters take two bytes each, so a
    // cut counted in bytes would give a different result. The exit code 3 stands for a failed run.
    write_text(bin / "ast-grep", "#!/usr/bin/env python3\nimport json, os, sys\n"
                                 "open(os.environ['ARGV_FILE'], 'w').write(json.dumps(sys.argv[1:]))\n"
                                 "sys.stdout.write('é' * 25000); sys.stderr.write('ж' * 3000); sys.exit(3)\n");
    fs::permissions(bin / "ast-grep", fs::perms::owner_all);
    // Put in front of the old PATH rather than in its place, because the script itself needs env
    // to find python3.
    env.set("PATH", bin.string() + ":" + std::getenv("PATH"));
    env.set("ARGV_FILE", argv_file.string());
  }
  json argv() const { return json::parse(read_text(argv_file)); }
  // Declared before bin and argv_file, whose initializers use it.
  TempDir tmp;
  fs::path bin = tmp / "bin", argv_file = tmp / "argv.json";
  qyx::testing::ScopedEnvs env;
};

TEST_F(AstGrep, PatternReachesTheProgramUnchanged) {
  // A pattern of blanks is refused, while the blanks around a real pattern below are kept.
  EXPECT_EQ(dispatch_local_job("local_ast_grep", {{"pattern", "   "}}), json::parse(R"J({"error":"нужен pattern"})J"));
  // A shell would expand or split these quotes, the $(x) and the backticks. They arrive intact
  // only when the program gets its arguments as a list, which also keeps "src dir" in one piece.
  const std::string pattern = R"J( "q" & $(x); echo `y` )J";
  const json r = dispatch_local_job("local_ast_grep", {{"pattern", pattern}, {"lang", "rust"}, {"path", "src dir"}});
  EXPECT_EQ(argv(), (json{"-p", pattern, "--lang", "rust", "src dir"}));
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["code"], 3);
  std::string twenty_thousand;
  // The limit is 20000 characters, here 40000 bytes, so no letter is cut in half. The error output
  // is limited to 2000 characters in the same way.
  for (int i = 0; i < 20000; ++i) twenty_thousand += "é";
  EXPECT_EQ(r["stdout"], twenty_thousand);
  EXPECT_EQ(core::utf8_length(r["stderr"].get<std::string>()), 2000u);
  // An empty language leaves --lang out altogether, and a missing path becomes the current folder.
  dispatch_local_job("local_ast_grep", {{"pattern", "f($A)"}, {"lang", ""}});
  EXPECT_EQ(argv(), (json{"-p", "f($A)", "."}));
}

TEST_F(AstGrep, AMissingProgramAnswersTheSystemsText) {
  // This folder is never created, so neither the fake program nor an installed one can be found.
  env.set("PATH", (tmp / "empty").string());
  const json r = dispatch_local_job("local_ast_grep", {{"pattern", "x"}});
  EXPECT_EQ(r, json::parse(R"J({"error":"No such file or directory"})J"));
}

TEST_F(AstGrep, TheRealProgramFindsAPattern) {
  // Looked up from the folder above the one holding the server binary: for out/bin/server it is
  // out/npm/ast-grep/node_modules/.bin.
  const fs::path real = fs::path(qyx::testing::server_bin()).parent_path().parent_path() / "npm/ast-grep/node_modules/.bin";
  ASSERT_TRUE(fs::exists(real / "ast-grep")) << "./x setup installs it";
  // Goes in front of the PATH from SetUp, which still has the fake program on it.
  env.set("PATH", real.string() + ":" + std::getenv("PATH"));
  write_text(tmp / "src/a.js", "function f(a) { return a + 1; }\nlet x = f(2);\n");
  const json r = dispatch_local_job("local_ast_grep", {{"pattern", "f($A)"}, {"lang", "js"}, {"path", (tmp / "src").string()}});
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["code"], 0);
  EXPECT_NE(r["stdout"].get<std::string>().find("let x = f(2);"), std::string::npos) << r.dump();
}

TEST(LocalJobs, TheSandboxRootConfinesEveryPathArgument) {
  TempDir tmp;
  const fs::path proj = tmp / "proj";
  fs::create_directories(proj / "src");
  fs::create_directories(tmp / "other");
  // A link inside the project that leads out of it; comparing the path's text alone would let it
  // through.
  fs::create_directory_symlink(tmp / "other", proj / "out");
  const std::string root = proj.string();
  // The root itself counts as inside, and so does a path that does not exist yet.
  for (const std::string& inside : {root, (proj / "src").string(), (proj / "new/deeper").string()})
    EXPECT_EQ(sandbox_refusal({{"sandbox_root", root}}, inside), std::nullopt) << inside;
  // A link, a new file below that link, a way out through .. and proj2, which begins with the same
  // letters as proj without lying in it.
  for (const std::string& outside : {(proj / "out").string(), (proj / "out/new.txt").string(), (proj / "../other").string(),
                                     (tmp / "proj2").string()})
    EXPECT_EQ(sandbox_refusal({{"sandbox_root", root}}, outside),
              (json{{"error", "sandbox: путь вне проекта: " + outside}}))
        << outside;
  // Without a sandbox root nothing is confined.
  EXPECT_EQ(sandbox_refusal(json::object(), "/etc"), std::nullopt);

  const std::string out = (proj / "out").string();
  const json refusal = {{"error", "sandbox: путь вне проекта: " + out}};
  // local_lsp appears twice because its root is checked as well as its path: in the second entry
  // the path lies inside and only the root leads out.
  const std::pair<const char*, json> jobs[] = {
      {"local_exec", {{"cwd", out}, {"cmd", "touch x"}}}, {"local_symbols", {{"path", out}}},
      {"local_project_info", {{"path", out}}},           {"local_check_project", {{"path", out}}},
      {"local_ast_grep", {{"pattern", "x"}, {"path", out}}}, {"local_semantic", {{"path", out}}},
      {"local_lsp", {{"path", out}}},                     {"local_lsp", {{"path", (proj / "a.rs").string()}, {"root", out}}},
      {"take_screenshot", {{"path", out}}},              {"screenshot_context", {{"path", out}}}};
  // The pair is copied, since the table is const and each job's arguments get the sandbox root
  // added.
  for (auto [name, args] : jobs) {
    args["sandbox_root"] = root;
    EXPECT_EQ(dispatch_local_job(name, args), refusal) << name;
  }
  // The touch from the first job would have made this file through the link, so its absence shows
  // the command never ran.
  EXPECT_FALSE(fs::exists(tmp / "other/x"));
}

}  // namespace
}  // namespace qyx::client::bridge
