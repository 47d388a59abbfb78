// The pack tools through the executor over the scripted hub: names, argument types, the
// resolved path, the jobs they send, and, where the scripted client runs commands, real rg,
// git and python3 in a real project folder.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "common/core/json_read.hpp"
#include "common/core/strings.hpp"
#include "packs/env_tools.hpp"
#include "packs/pack_dispatch.hpp"
#include "packs/pack_shared.hpp"
#include "server/tests/tools/tool_exec_fixture.hpp"
#include "tools/approvals.hpp"
#include "tools/declared_args.hpp"

namespace qyx::packs {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using qyx::testing::ScopedEnv;
using qyx::testing::TempDir;
using qyx::testing::write_text;

struct PackTools : qyx::testing::ToolExec {
  TempDir dir;
  std::string root = (dir / "p").string();

  PackTools() {
    install_pack_dispatch();
    std::filesystem::create_directories(root);
    ctx.project_path = root;
  }
  // The scripted client runs local_exec lines under /bin/sh in their cwd.
  void real_commands() { hub->run_commands(true); }
  std::string cmd_of_last() { return last_job().args.value("cmd", std::string()); }
  std::string stdout_of(const agent::ToolResult& r) { return r ? r->value("stdout", std::string()) : r.error(); }
  void git(const std::string& args) {
    ASSERT_EQ(std::system(("cd '" + root + "' && git " + args + " >/dev/null 2>&1").c_str()), 0) << args;
  }
};

TEST_F(PackTools, OnlyExactNamesOfTheTableAreMine) {
  for (const char* name : {"Git_Show", "git_show ", "take_screenshot", "docs_grep", "find_symbol", "ast_grep_search",
                           "local_fs", "check_url", ""}) {
    EXPECT_FALSE(dispatch_pack_tool(name, json::object(), ctx, {}, {}).mine) << name;
    EXPECT_FALSE(is_pack_tool(name)) << name;
  }
  EXPECT_TRUE(is_pack_tool("git_show"));
  EXPECT_TRUE(is_pack_tool("log_search"));
  EXPECT_EQ(hub->jobs().size(), 0u);
}

TEST(DeclaredTypes, EachTypeReadsItsTextsAndRefusesTheRest) {
  struct Case {
    const char* type;
    json sent;
    std::optional<json> arrives;
  } cases[] = {
      {"integer", "20", 20},       {"integer", " 20 ", 20},   {"integer", 20.0, 20},
      {"integer", -3, -3},         {"integer", 2.5, {}},      {"integer", "2.5", {}},
      {"integer", "abc", {}},      {"integer", true, {}},     {"number", "0.5", 0.5},
      {"number", 3, 3},            {"number", "x", {}},       {"boolean", "true", true},
      {"boolean", "FALSE", false}, {"boolean", "yes", {}},    {"boolean", 1, {}},
      {"array", "[1]", json{1}},   {"array", json::array(), json::array()},
      {"array", "{\"a\":1}", {}},  {"array", "x", {}},        {"object", "{\"a\":1}", json{{"a", 1}}},
      {"object", "[1]", {}},       {"string", "[1]", "[1]"},  {"string", "true", "true"},
      {"string", " 20", " 20"},    {"string", 5, {}},         {"string", json::array(), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(tools::as_declared_type(c.sent, c.type), c.arrives) << c.type << " " << c.sent;
}

TEST(DeclaredTypes, ToolsReadTheirCatalogueTypes) {
  json args{{"line", "20"}, {"count", nullptr}, {"path", " a.rs "}, {"extra", "true"}};
  EXPECT_EQ(tools::normalize_declared_args("git_blame", args), std::nullopt);
  EXPECT_EQ(args, (json{{"line", 20}, {"path", "a.rs"}, {"extra", true}}));

  json flags{{"confirm", "TRUE"}, {"cmd", "true"}};
  EXPECT_EQ(tools::normalize_declared_args("run_command", flags), std::nullopt);
  EXPECT_EQ(flags, (json{{"confirm", true}, {"cmd", "true"}}));

  json ratio{{"ratio", "0.5"}};
  EXPECT_EQ(tools::normalize_declared_args("compress", ratio), std::nullopt);
  EXPECT_EQ(ratio, (json{{"ratio", 0.5}}));

  // An undeclared member keeps the key lists: use_tools' pack list sent as text.
  json packs{{"packs", "[\"git\"]"}};
  EXPECT_EQ(tools::normalize_declared_args("use_tools", packs), std::nullopt);
  EXPECT_EQ(packs, (json{{"packs", {"git"}}}));

  json bad{{"rev", 5}};
  EXPECT_EQ(tools::normalize_declared_args("git_show", bad), "git_show: аргумент 'rev' должен быть string");
  json files{{"files", "x"}};
  EXPECT_EQ(tools::normalize_declared_args("aoci_chunks", files), "aoci_chunks: аргумент 'files' должен быть array");
}

TEST_F(PackTools, ARefusedArgumentSendsNothing) {
  for (const auto& [tool, args, text] :
       {std::tuple{"git_blame", json{{"line", 2.5}}, "git_blame: аргумент 'line' должен быть integer"},
        std::tuple{"rg_search", json{{"query", 5}}, "rg_search: аргумент 'query' должен быть string"},
        std::tuple{"run_command", json{{"cmd", "ls"}, {"timeout_ms", 2.5}},
                   "run_command: аргумент 'timeout_ms' должен быть integer"}}) {
    auto r = call(tool, args);
    ASSERT_FALSE(r) << tool;
    EXPECT_EQ(r.error(), text);
  }
  auto inner = call("local_tool", {{"name", "git_blame"}, {"arguments", {{"line", "abc"}}}});
  ASSERT_FALSE(inner);
  EXPECT_EQ(inner.error(), "git_blame: аргумент 'line' должен быть integer");
  EXPECT_EQ(hub->jobs().size(), 0u);
}

TEST_F(PackTools, PathsResolveAgainstTheProject) {
  EXPECT_EQ(resolve_pack_path("", "/p"), "/p");
  EXPECT_EQ(resolve_pack_path("src", "/p"), "/p/src");
  EXPECT_EQ(resolve_pack_path("src", "/p/"), "/p/src");
  EXPECT_EQ(resolve_pack_path("/abs/x", "/p"), "/abs/x");
  ctx.project_path = "/p";
  for (auto [args, root] : {std::pair{json::object(), "/p"}, std::pair{json{{"path", ""}}, "/p"},
                            std::pair{json{{"path", "src"}}, "/p/src"}, std::pair{json{{"path", "  src  "}}, "/p/src"},
                            std::pair{json{{"path", "'/abs/x'"}}, "/abs/x"}}) {
    args["query"] = "q";
    ASSERT_TRUE(call("rg_files", args)) << args;
    EXPECT_EQ(cmd_of_last(), "rg -l -S -e q -- " + std::string(root)) << args;
    EXPECT_EQ(last_job().args["cwd"], "/p");
    EXPECT_EQ(last_job().args["kind"], "bash");
    EXPECT_EQ(last_job().args["timeout_ms"], 60000);
  }
  ASSERT_TRUE(call("list_directory", {{"path", " src "}}));
  EXPECT_EQ(last_job().kind, "local_fs");
  EXPECT_EQ(last_job().args, (json{{"action", "list"}, {"path", "src"}}));
}

TEST_F(PackTools, FileJobsCarryTheirArguments) {
  ctx.project_path = "/p";
  const struct {
    const char* tool;
    json args;
    json sent;
  } cases[] = {
      {"grep_files", {{"pattern", "x"}}, {{"action", "grep"}, {"glob", "**/*"}, {"path", ""}, {"pattern", "x"}}},
      {"grep_files", {{"pattern", "x"}, {"glob", ""}}, {{"action", "grep"}, {"glob", ""}, {"path", ""}, {"pattern", "x"}}},
      {"search_files", {{"pattern", "*.md"}}, {{"action", "glob"}, {"path", ""}, {"pattern", "*.md"}}},
      {"file_info", {{"path", "a"}}, {{"action", "stat"}, {"path", "a"}}},
      {"api_grep", {{"query", "auth"}}, {{"action", "grep"}, {"glob", "**/*.md"}, {"path", "/p"}, {"pattern", "auth"}}},
      {"api_read", {{"path", "d.md"}}, {{"action", "read"}, {"path", "/p/d.md"}}},
      {"typecheck", json::object(), {{"path", "/p"}}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(call(c.tool, c.args)) << c.tool;
    EXPECT_EQ(last_job().args, c.sent) << c.tool;
    EXPECT_EQ(last_job().limit_secs, 900u);
  }
  EXPECT_EQ(last_job().kind, "local_check_project");
  // Counts that are missing or negative take the tool's default; nothing clamps a large one.
  for (auto [args, n] : {std::pair{json::object(), "20"}, std::pair{json{{"limit", -4}}, "20"},
                         std::pair{json{{"limit", 5000}}, "5000"}}) {
    args["query"] = "q";
    ASSERT_TRUE(call("git_log_search", args));
    EXPECT_EQ(cmd_of_last(), "git log --oneline -n " + std::string(n) + " --grep=q") << args;
  }
}

TEST_F(PackTools, RipgrepTakesTheQueryAsAPatternOnly) {
  real_commands();
  write_text(dir / "p" / "a.rs", "fn main() {}\n");
  write_text(dir / "p" / "b.txt", "--pre=sh\nit can't be\n--files here\n");
  auto r = call("rg_search", {{"query", "--pre=sh"}});
  ASSERT_TRUE(r);
  EXPECT_NE(stdout_of(r).find("b.txt:1:--pre=sh"), std::string::npos) << r->dump();
  EXPECT_EQ(stdout_of(r).find("a.rs"), std::string::npos) << r->dump();
  r = call("rg_search", {{"query", "--files"}});
  EXPECT_NE(stdout_of(r).find("b.txt:3:--files here"), std::string::npos) << r->dump();
  EXPECT_EQ(stdout_of(r).find("a.rs"), std::string::npos) << r->dump();
  r = call("rg_search", {{"query", "can't"}});
  EXPECT_NE(stdout_of(r).find("b.txt:2:it can't be"), std::string::npos) << r->dump();
  r = call("rg_search", {{"query", "main"}, {"glob", "*.rs"}});
  EXPECT_NE(stdout_of(r).find("a.rs:1:fn main"), std::string::npos) << r->dump();
  EXPECT_EQ(cmd_of_last(), "rg -n --no-heading -S -g '*.rs' -e main -- " + root);
  r = call("rg_count", {{"query", "can't"}});
  EXPECT_NE(stdout_of(r).find("b.txt:1"), std::string::npos) << r->dump();
  r = call("rg_file_types", json::object());
  EXPECT_EQ(r->dump(), R"({"by_ext":{"rs":1,"txt":1}})");
}

TEST_F(PackTools, FileTypesCountTheListing) {
  hub->answer("local_exec", json{{"code", 0}, {"stdout", "/p/a.rs\n/p/b.rs\n/p/Makefile\n/p/.gitignore\n/p/x.tar.gz\n"}});
  EXPECT_EQ(call("rg_file_types", json::object())->dump(), R"({"by_ext":{"gz":1,"none":2,"rs":2}})");
  EXPECT_EQ(cmd_of_last(), "rg --files -- " + root);
  hub->set_no_client(true);
  EXPECT_EQ(call("rg_file_types", json::object()).value(), (json{{"by_ext", json::object()}}));
}

TEST_F(PackTools, GitQueriesInARealRepository) {
  real_commands();
  git("init -q");
  std::string body;
  for (int i = 1; i <= 60; ++i) body += "line " + std::to_string(i) + "\n";
  write_text(dir / "p" / "a.rs", body);
  git("add a.rs");
  git("-c user.name=t -c user.email=t@t commit -q -m \"fix: it's done\"");
  const struct {
    json args;
    const char* range;
  } blames[] = {
      {{{"path", "a.rs"}, {"line", 10}, {"count", 5}}, "10,15"},
      {{{"path", "a.rs"}, {"line", -1}}, "1,31"},
      {{{"path", "a.rs"}, {"line", "10"}}, "10,40"},
      {{{"path", "a.rs"}, {"line", 0}}, "0,30"},
  };
  for (const auto& b : blames) {
    auto r = call("git_blame", b.args);
    ASSERT_TRUE(r) << b.args;
    EXPECT_EQ(cmd_of_last(), std::string("git blame -L ") + b.range + " -- a.rs") << b.args;
  }
  auto r = call("git_blame", {{"path", "a.rs"}, {"line", 10}, {"count", 5}});
  EXPECT_EQ(split_lines(stdout_of(r)).size(), 6u) << r->dump();

  r = call("git_log_search", {{"query", "fix: it's"}});
  EXPECT_EQ(cmd_of_last(), "git log --oneline -n 20 '--grep=fix: it'\\''s'");
  EXPECT_NE(stdout_of(r).find("fix: it's done"), std::string::npos) << r->dump();
  r = call("git_log_search", {{"query", "fix: its"}});
  EXPECT_EQ(stdout_of(r), "") << r->dump();

  // The history of no file is refused before git runs.
  const std::size_t jobs_before = hub->jobs().size();
  r = call("git_file_history", json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "git_file_history: нет обязательного аргумента 'path'; ничего не выполнено");
  EXPECT_EQ(hub->jobs().size(), jobs_before);

  r = call("git_show", {{"rev", "HEAD"}, {"path", "a.rs"}});
  EXPECT_NE(stdout_of(r).find("a.rs"), std::string::npos) << r->dump();
  r = call("git_pickaxe", {{"query", "line 7"}});
  EXPECT_NE(stdout_of(r).find("fix: it's done"), std::string::npos) << r->dump();
  r = call("git_diff_range", {{"from", "HEAD"}, {"to", "HEAD"}});
  EXPECT_EQ((*r)["code"], 0) << r->dump();

  const auto jobs = hub->jobs().size();
  const std::string out = (dir / "x").string();
  for (const auto& [tool, args] : {std::pair{"git_diff_range", json{{"from", "--output=" + out}, {"to", "HEAD"}}},
                                   std::pair{"git_diff_range", json{{"from", "HEAD"}, {"to", " -p"}}},
                                   std::pair{"git_show", json{{"rev", "-p"}}}}) {
    r = call(tool, args);
    ASSERT_TRUE(r) << tool;
    EXPECT_TRUE(r->contains("error")) << r->dump();
  }
  EXPECT_EQ(hub->jobs().size(), jobs);
  EXPECT_FALSE(std::filesystem::exists(out));
}

TEST_F(PackTools, RunCommandSendsALocalExecJob) {
  ctx.project_path = "/p";
  hub->answer("local_exec", json{{"stdout", "hi"}});
  struct Case {
    json args;
    std::string kind;
    std::uint64_t timeout;
  } cases[] = {
      {{{"cmd", "printf hi"}, {"kind", "CMD"}, {"timeout_ms", 5000}}, "cmd", 5000},
      {{{"cmd", "printf hi"}, {"kind", "Cmd"}, {"timeout_ms", -1}}, "cmd", 120000},
      {{{"cmd", "printf hi"}, {"kind", "bash"}, {"timeout_ms", "5000"}}, "ps1", 5000},
      {{{"cmd", "printf hi"}, {"kind", "powershell"}}, "ps1", 120000},
      {{{"cmd", "printf hi"}}, "ps1", 120000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call("run_command", c.args).value(), (json{{"stdout", "hi"}})) << c.args;
    EXPECT_EQ(last_job().args, (json{{"cmd", "printf hi"}, {"cwd", "/p"}, {"kind", c.kind}, {"timeout_ms", c.timeout}}))
        << c.args;
    EXPECT_EQ(last_job().limit_secs, 900u);
  }
}

TEST_F(PackTools, ARiskyCommandWaitsForTheUser) {
  ScopedEnv on{"QYX_APPROVALS", "1"};
  auto pending = std::async(std::launch::async, [&] { return call("run_command", {{"cmd", "git reset --hard"}}); });
  auto ev = take_event(events_rx, 20s);
  ASSERT_TRUE(ev);
  ASSERT_EQ(ev->name, "approval");
  const json data = json::parse(ev->data);
  EXPECT_EQ(data["tool"], "run_command");
  EXPECT_TRUE(tools::decide_approval(data["token"].get<std::string>(), false));
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "отклонено пользователем: опасная команда: git reset --hard");
  EXPECT_EQ(hub->jobs().size(), 0u);
}

TEST_F(PackTools, ChecksRunTheRealTools) {
  real_commands();
  // Debian's python3 carries pyflakes; a python3 of its own earlier on PATH may not.
  ScopedEnv path{"PATH", ("/usr/bin:" + std::string(std::getenv("PATH"))).c_str()};
  write_text(dir / "p" / "u.py", "import os\n");
  write_text(dir / "p" / "bad.py", "def (\n");
  auto r = call("lint", {{"path", "u.py"}});
  EXPECT_NE(stdout_of(r).find("'os' imported but unused"), std::string::npos) << r->dump();

  r = call("check_python_syntax", {{"code", "print('a b')"}});
  EXPECT_EQ((*r)["code"], 0) << r->dump();
  r = call("check_python_syntax", {{"code", "def ("}});
  EXPECT_NE((*r)["code"], 0);
  EXPECT_NE((*r)["stderr"].get<std::string>().find("SyntaxError"), std::string::npos) << r->dump();
  r = call("check_python_syntax", {{"path", "bad.py"}});
  EXPECT_NE((*r)["code"], 0);
  EXPECT_NE((*r)["stderr"].get<std::string>().find("bad.py"), std::string::npos) << r->dump();
  r = call("check_python_syntax", {{"code", "x = 1"}, {"path", "bad.py"}});
  EXPECT_EQ((*r)["code"], 0) << r->dump();

  write_text(dir / "p" / "conf.txt",
             "api_key = abcdefghijkl\n-----BEGIN RSA PRIVATE KEY-----\napi_key = abcdefghijk\n"
             "apikey: zzzzyyyyxxxxw\napi-key=qqqqwwwweeeer\nsecret = s3cr3tvalue12\ntoken=tttt00001111\n");
  r = call("security_secrets", json::object());
  ASSERT_TRUE(r);
  const std::string found = stdout_of(r);
  const std::string file = root + "/conf.txt";
  for (const std::string line : {file + ":1: credential abcd…", file + ":2: private_key BEGI…",
                                 file + ":4: credential zzzz…", file + ":5: credential qqqq…",
                                 file + ":6: credential s3cr…", file + ":7: credential tttt…"})
    EXPECT_NE(found.find(line), std::string::npos) << line << "\n" << found;
  EXPECT_EQ(found.find(":3:"), std::string::npos) << found;
  for (const char* secret : {"abcdefghijkl", "zzzzyyyyxxxxw", "s3cr3tvalue12", "PRIVATE KEY"})
    EXPECT_EQ(found.find(secret), std::string::npos) << found;

  // The patterns hold in any letter case.
  std::filesystem::remove(dir / "p" / "conf.txt");
  write_text(dir / "p" / "case.env", "API_KEY = ABCDEFGHIJKLMN\nApi_Key: Mixedcasevalue1\napi_key=lowercasevalue\n"
                                     "TOKEN=UPPERTOKEN0001\n");
  const std::string cased = stdout_of(call("security_secrets", json::object()));
  const std::string env_file = root + "/case.env";
  for (const std::string line : {env_file + ":1: credential ABCD…", env_file + ":2: credential Mixe…",
                                 env_file + ":3: credential lowe…", env_file + ":4: credential UPPE…"})
    EXPECT_NE(cased.find(line), std::string::npos) << line << "\n" << cased;
}

TEST_F(PackTools, LanguagesCountsTheListedFiles) {
  hub->answer("local_fs", json{{"entries", {{{"path", "src/a.rs"}}, {{"path", "src/b.py"}}, {{"path", "README"}},
                                            {{"path", ".env"}}}}});
  EXPECT_EQ(call("languages", json::object())->dump(), R"({"by_ext":{"none":2,"py":1,"rs":1}})");
  EXPECT_EQ(last_job().args, (json{{"action", "glob"}, {"path", root}, {"pattern", "**/*"}}));
}

TEST(PackShared, ListHelpers) {
  EXPECT_EQ(count_files_by_extension("a.rs\r\nb.rs\nMakefile\n.gitignore\nx.tar.gz\n..\n\nd/e.\n"),
            (std::map<std::string, std::uint64_t>{{"", 1}, {"gz", 1}, {"none", 4}, {"rs", 2}}));
  EXPECT_EQ(find_contained_name({"ab", "cd", "xcdx"}, json{{"name", " cd "}}), 1u);
  EXPECT_EQ(find_contained_name({"ab"}, json::object()), 0u);
  EXPECT_EQ(find_contained_name({"ab"}, json{{"name", "AB"}}), std::nullopt);
  std::vector<json> list{json{{"file", "src/a.rs"}}, json{{"file", "a.rs"}}, json{{"file", "b/a.rsx"}}, json(1),
                         json{{"file", 3}}};
  retain_by_file_name(list, "a.rs");
  EXPECT_EQ(json(list), (json{{{"file", "src/a.rs"}}, {{"file", "a.rs"}}}));
  EXPECT_EQ(collect_tool_names({json{{"function", {{"name", "x"}}}}, json::object()}), (json{"x", nullptr}));
}

struct DataTools : PackTools {
  std::map<std::string, std::string> files;
  DataTools() {
    hub->respond("local_fs", [this](const json& a) -> std::expected<json, std::string> {
      const std::string path = a.value("path", "");
      if (a["action"] == "glob") {
        json entries = json::array();
        for (int i = 0; i < 50; ++i) entries.push_back({{"path", "d" + std::to_string(100 + i) + ".md"}});
        return json{{"entries", entries}};
      }
      auto it = files.find(path);
      if (it == files.end()) return json{{"error", "нет файла"}};
      return json{{"text", it->second}};
    });
  }
};

TEST_F(DataTools, ReadersReshapeTheFilesText) {
  files["t.csv"] = "a,b\nc , d";
  files["q.csv"] = "\"x,y\",z\r\n\n";
  files["h.txt"] = "1\n2\n3\n";
  files["x.xml"] = "<?xml v?><r><c>1</c><c>2</c></r>";
  const struct {
    const char* tool;
    json args;
    json result;
  } cases[] = {
      {"csv_read", {{"path", "t.csv"}, {"limit", 1}}, json::parse(R"({"rows":[["a","b"]],"total_lines":2})")},
      {"csv_read", {{"path", "t.csv"}, {"limit", 5}}, json::parse(R"({"rows":[["a","b"],["c","d"]],"total_lines":2})")},
      {"csv_read", {{"path", "q.csv"}}, json::parse(R"({"rows":[["\"x","y\"","z"],[""]],"total_lines":2})")},
      {"data_head", {{"path", "h.txt"}, {"n", 0}}, {{"head", ""}, {"total_lines", 3}}},
      {"data_head", {{"path", "h.txt"}, {"n", 2}}, {{"head", "1\n2"}, {"total_lines", 3}}},
      {"xml_parse", {{"path", "x.xml"}}, {{"chars", 32}, {"tags", {{"c", 4}, {"r", 2}, {"xml", 1}}}}},
      {"csv_read", {{"path", "none"}}, {{"rows", json::array()}, {"total_lines", 0}}},
      {"data_head", {{"path", "none"}}, {{"head", ""}, {"total_lines", 0}}},
      {"xml_parse", {{"path", "none"}}, {{"chars", 0}, {"tags", json::object()}}},
  };
  for (const auto& c : cases) {
    auto r = call(c.tool, c.args);
    ASSERT_TRUE(r) << c.tool;
    EXPECT_EQ(*r, c.result) << c.tool << " " << c.args;
  }
  EXPECT_EQ(last_job().args, (json{{"action", "read"}, {"path", "none"}}));
}

TEST_F(DataTools, ApiSurfaceListsFortyDocsWithTheirHeadings) {
  std::string many;
  for (int i = 0; i < 12; ++i) many += "# H" + std::to_string(i) + "\n";
  files[root + "/d100.md"] = "#Title\n## Sub\n# # Real  \nx\n" + many;
  auto r = call("api_surface", json::object());
  ASSERT_TRUE(r);
  const json& docs = (*r)["docs"];
  ASSERT_EQ(docs.size(), 40u);
  EXPECT_EQ(docs[0]["file"], "d100.md");
  ASSERT_EQ(docs[0]["headings"].size(), 10u);
  EXPECT_EQ(docs[0]["headings"][0], "Real");
  EXPECT_EQ(docs[0]["headings"][9], "H8");
  EXPECT_EQ(docs[39]["file"], "d139.md");
  EXPECT_EQ(docs[39]["headings"], json::array());
}

TEST_F(PackTools, EnvironmentCommandsAnswerAsTheClient) {
  real_commands();
  for (const char* tool : {"env_check", "get_system_info", "process_list"}) {
    auto r = call(tool, json::object());
    ASSERT_TRUE(r) << tool;
    EXPECT_EQ((*r)["code"], 0) << tool << r->dump();
    EXPECT_FALSE(stdout_of(r).empty()) << tool;
    EXPECT_EQ(last_job().args["timeout_ms"], 30000);
  }
  EXPECT_NE(stdout_of(call("env_check", json::object())).find("git /"), std::string::npos);

  // The interpreter itself, not a launcher script, so its process name is python3 once spawned.
  auto sleeper = proc::Child::spawn(proc::SpawnOptions{.argv = {"/usr/bin/python3", "-c", "import time; time.sleep(60)"}});
  ASSERT_TRUE(sleeper);
  auto r = call("process_list", {{"filter", "PYTHON"}});
  const std::string out = stdout_of(r);
  EXPECT_NE(out.find("python"), std::string::npos) << out;
  for (std::string_view line : split_lines(out)) EXPECT_NE(core::ascii_lower(line).find("python"), std::string::npos) << line;
  // A quote in the filter stays in the filter.
  r = call("process_list", {{"filter", "pyth'on"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (json{{"code", 1}, {"ok", false}, {"stderr", ""}, {"stdout", ""}}));
  (*sleeper)->kill_tree();
}

TEST_F(PackTools, ServicesHealthProbesTheThreeLocalServers) {
  for (int port : {8080, 7080, 11434})
    if (!qyx::testing::port_is_free(port)) GTEST_SKIP() << "port " << port << " is taken on this machine";
  const auto t0 = std::chrono::steady_clock::now();
  auto r = call("services_health", json::object());
  ASSERT_TRUE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 7s);
  const json& s = (*r)["services"];
  ASSERT_EQ(s.size(), 3u);
  const std::pair<const char*, const char*> expected[] = {{"llama", "http://127.0.0.1:8080/v1/models"},
                                                          {"sourcegraph", "http://127.0.0.1:7080"},
                                                          {"ollama", "http://127.0.0.1:11434/api/tags"}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(s[i]["name"], expected[i].first);
    EXPECT_EQ(s[i]["url"], expected[i].second);
    EXPECT_TRUE(s[i]["state"].get<std::string>().starts_with("down: ")) << s[i];
  }
}

TEST(ServicesHealth, AnyAnswerIsOk) {
  TempDir dir;
  const int port = qyx::testing::free_port();
  auto server = proc::Child::spawn(proc::SpawnOptions{
      .argv = {"python3", "-m", "http.server", std::to_string(port), "--bind", "127.0.0.1", "--directory", dir.path().string()}});
  ASSERT_TRUE(server);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/missing";
  json r;
  for (int i = 0; i < 600; ++i) {
    r = probe_services({{"web", url}});
    if (!r["services"][0]["state"].get<std::string>().starts_with("down")) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(r, (json{{"services", {{{"name", "web"}, {"state", "ok 404"}, {"url", url}}}}}));
  (*server)->kill_tree();
}

TEST_F(PackTools, LogSearchReadsTheCurrentServerLog) {
  ScopedEnv data{"QYX_DATA_DIR", (dir / "data").string().c_str()};
  ScopedEnv home{"QYX_HOME", nullptr};
  EXPECT_EQ(call("log_search", {{"query", "x"}}).value(), (json{{"count", 0}, {"lines", json::array()}, {"query", "x"}}));
  std::string log = "one Error here\r\nnothing\nERROR two\n";
  for (int i = 0; i < 60; ++i) log += "error " + std::to_string(i) + "\n";
  write_text(dir / "data" / "logs" / "server.log", log);
  write_text(dir / "data" / "logs" / "server.log.1", "ERROR old\n");
  auto r = call("log_search", {{"query", "ERROR"}});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["query"], "error");
  EXPECT_EQ((*r)["count"], 50);
  EXPECT_EQ((*r)["lines"][0], "one Error here");
  EXPECT_EQ((*r)["lines"][1], "ERROR two");
  EXPECT_EQ(r->dump().find("old"), std::string::npos);
  r = call("log_search", {{"query", ""}, {"limit", 2}});
  EXPECT_EQ((*r)["lines"], (json{"one Error here", "nothing"}));
  r = call("log_search", json::object());
  EXPECT_EQ((*r)["count"], 50);
}

TEST_F(PackTools, FailuresAreValues) {
  hub->set_no_client(true);
  const json given{{"path", "src"}, {"query", "q"}, {"rev", "HEAD"}};
  for (const char* tool : {"list_directory", "rg_search", "git_show", "lint", "typecheck", "security_secrets",
                           "check_python_syntax", "api_read", "env_check", "process_list"}) {
    auto r = call(tool, given);
    ASSERT_TRUE(r) << tool;
    EXPECT_EQ(*r, (json{{"error", qyx::testing::ScriptedHub::kNoClient}})) << tool;
  }
  EXPECT_EQ(call("languages", json::object()).value(), (json{{"by_ext", json::object()}}));
  EXPECT_EQ(call("api_surface", json::object()).value(), (json{{"docs", json::array()}}));

  hub->set_no_client(false);
  ScopedEnv sandbox_on{"QYX_SANDBOX", "1"};
  for (const auto& [tool, path] : {std::pair{"list_directory", "/etc"}, std::pair{"rg_search", "../x"},
                                   std::pair{"csv_read", "/etc/passwd"}}) {
    auto r = call(tool, {{"path", path}, {"query", "q"}});
    ASSERT_TRUE(r) << tool;
    EXPECT_EQ(*r, (json{{"error", std::string("sandbox: путь вне проекта: ") + path}})) << tool;
  }
  EXPECT_EQ(hub->jobs().size(), 12u);
}

TEST_F(PackTools, CodeSearchSendsItsJobsThroughTheGuard) {
  real_commands();
  write_text(dir / "p" / "a.rs", "fn main() {}\nfn other() {}\n");
  ScopedEnv sandbox_on{"QYX_SANDBOX", "1"};
  auto r = call("code_search", {{"query", "fn main"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->value("engine", ""), "rg") << r->dump();
  ASSERT_EQ(r->value("count", 0), 1) << r->dump();
  EXPECT_EQ((*r)["results"][0]["file"], root + "/a.rs");
  EXPECT_EQ(last_job().kind, "local_exec");
  EXPECT_EQ(last_job().args["sandbox_root"], root);
  EXPECT_EQ(last_job().args["kind"], "cmd");
}

}  // namespace
}  // namespace qyx::packs
