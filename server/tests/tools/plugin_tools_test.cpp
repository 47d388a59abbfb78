// Plugin tools on a test plugin installed in the test's own data folder: server tools as real
// /bin/sh children (exit codes, output caps, time limits and their process groups, the
// allow-list, start failures), client tools and local tools as jobs, activity, and the
// plugin section of the prompt.
#include <signal.h>

#include <filesystem>
#include <thread>

#include "agent/prompt_sections.hpp"
#include "plugins/plugin_services.hpp"
#include "server/tests/tools/tool_exec_fixture.hpp"
#include "tools/plugin_tools.hpp"

namespace qyx::tools {
namespace {

using nlohmann::json;
using testing::ScopedEnv;
using testing::ToolExec;

// Member order matters here: `dir` reads `data.path()` in its initializer, so `data` has to be
// declared first. The scripted hub inherited from the base stands in for the client, while server
// tools run as real processes.
struct Plugins : ToolExec {
  testing::TempDir data;
  ScopedEnv home{"QYX_HOME", nullptr};
  ScopedEnv dir{"QYX_DATA_DIR", data.path().string().c_str()};
  ScopedEnv allowed{"QYX_PLUGIN_ALLOWED_COMMANDS", nullptr};

  // Installs plugin `id` with the tools given (a script "<tool>.sh" in its folder per entry of
  // `scripts`).
  std::filesystem::path install(const std::string& id, json tools, json extra = json::object(),
                                const std::map<std::string, std::string>& scripts = {}) {
    const auto folder = data.path() / "plugins" / id;
    std::filesystem::create_directories(folder);
    json m{{"id", id}, {"name", "Test " + id}, {"tools", std::move(tools)}};
    // `update` replaces whole top-level keys, so a `tools` key in `extra` would drop the list
    // passed as `tools`.
    m.update(extra);
    testing::write_text(folder / "plugin.json", m.dump());
    // The scripts get no execute permission here; they run because sh_tool passes them to /bin/sh
    // as an argument.
    for (const auto& [name, body] : scripts) testing::write_text(folder / name, "#!/bin/sh\n" + body + "\n");
    return folder;
  }
  // `{{plugin}}` becomes the plugin's folder and `{{word}}` the call's argument, which the script
  // sees as `$1`. Keys in `more` override the defaults.
  static json sh_tool(std::string name, std::string script, json more = json::object()) {
    json t{{"name", name}, {"command", "/bin/sh"}, {"args", {"{{plugin}}/" + script, "{{word}}"}}};
    t.update(more);
    return t;
  }
};

TEST_F(Plugins, ServerToolRunsAsChild) {
  install("p1",
          {sh_tool("ok", "ok.sh"), sh_tool("three", "three.sh"), sh_tool("big", "big.sh"),
           sh_tool("env", "env.sh")},
          json::object(),
          {{"ok.sh", "printf 'hi %s' \"$1\""},
           {"three.sh", "echo out; echo err >&2; exit 3"},
           {"big.sh", "head -c 150000 /dev/zero | tr '\\0' a"},
           {"env.sh", "printf '%s|%s' \"$QYX_SECRET_X\" \"$HOME\""}});
  // The semicolon has to arrive inside a single `$1`. If a shell parsed the joined command line,
  // stdout would stop at "hi a" and `touch x` would run.
  auto r = call("plugin_p1__ok", {{"word", "a; touch x"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (json{{"code", 0}, {"ok", true}, {"plugin", "p1"}, {"stderr", ""}, {"stdout", "hi a; touch x"}, {"tool", "ok"}}));

  r = call("plugin_p1__three", json::object());
  ASSERT_TRUE(r);
  // A non-zero exit is still a successful call: the code and both streams come back as a value,
  // and just `ok` turns false.
  EXPECT_EQ((*r)["code"], 3);
  EXPECT_EQ((*r)["ok"], false);
  EXPECT_EQ((*r)["stdout"], "out\n");
  EXPECT_EQ((*r)["stderr"], "err\n");

  r = call("plugin_p1__big", json::object());
  ASSERT_TRUE(r);
  // The script prints 150000 bytes and the first 100000 are kept; reaching the cap doesn't fail
  // the call.
  EXPECT_EQ((*r)["stdout"].get<std::string>(), std::string(100000, 'a'));

  ScopedEnv secret{"QYX_SECRET_X", "s3"};
  ScopedEnv h{"HOME", "/home/tester"};
  r = call("plugin_p1__env", json::object());
  ASSERT_TRUE(r);
  // Nothing stands before the bar because QYX_SECRET_X, though set in this process, isn't handed
  // to the child, while HOME is.
  EXPECT_EQ((*r)["stdout"], "|/home/tester");
  EXPECT_TRUE(hub->jobs().empty());
}

TEST_F(Plugins, TimeLimitEndsTheProcessGroup) {
  // The script records the pid of its background `sleep`, not its own. `$0` is the script's path,
  // so the pid file lands beside it in the plugin folder.
  const auto folder = install("p2", {sh_tool("slow", "slow.sh", {{"timeout_ms", 1500}})}, json::object(),
                              {{"slow.sh", "sleep 60 & echo $! > \"$0.pid\"; wait"}});
  const auto started = std::chrono::steady_clock::now();
  auto r = call("plugin_p2__slow", json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "plugin p2.slow: timeout");
  // The bound is half of the script's 60-second sleep, so a call that waited for the sleep to
  // finish would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  const int pid = std::stoi(testing::read_text(folder / "slow.sh.pid"));
  // Gone, or a zombie waiting for whoever adopted it.
  auto gone_now = [pid] {
    // Signal 0 delivers nothing and just asks whether the pid exists. A zombie still answers 0,
    // hence the look at its state below.
    if (::kill(pid, 0) != 0) return true;
    const std::string stat = testing::read_text("/proc/" + std::to_string(pid) + "/stat");
    // The process name sits in parentheses and may itself contain spaces or ')', so the search
    // runs from the end. In "123 (sleep) Z" the last ')' is at 10 and the state letter at 12.
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
  };
  bool gone = false;
  // Polls for about 5 seconds at most (100 times 50 ms), since the process may take a moment to
  // disappear.
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = gone_now();
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone);
}

TEST_F(Plugins, AllowListSpawnFailureAndLimits) {
  install("p3",
          {sh_tool("ok", "ok.sh"),
           {{"name", "prog"}, {"command", "{{prog}}"}, {"args", {"-c", "echo ran"}}},
           {{"name", "missing"}, {"command", "/nonexistent/tool-x"}},
           {{"name", "far"}, {"command", "x"}, {"side", "client"}, {"timeout_ms", 100000000}}},
          json::object(), {{"ok.sh", "echo ok"}});
  {
    ScopedEnv list{"QYX_PLUGIN_ALLOWED_COMMANDS", " python , node"};
    auto r = call("plugin_p3__ok", json::object());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "plugin p3.ok: команда '/bin/sh' запрещена QYX_PLUGIN_ALLOWED_COMMANDS");
    r = call("plugin_p3__prog", {{"prog", "/bin/sh"}});
    ASSERT_FALSE(r);
    // The message names /bin/sh rather than `{{prog}}`: the list is checked against the command
    // after its placeholders are filled in, so an argument can't slip past it.
    EXPECT_EQ(r.error(), "plugin p3.prog: команда '/bin/sh' запрещена QYX_PLUGIN_ALLOWED_COMMANDS");
  }
  {
    ScopedEnv list{"QYX_PLUGIN_ALLOWED_COMMANDS", "SH"};
    auto r = call("plugin_p3__prog", {{"prog", "/bin/sh"}});
    // "SH" admits /bin/sh, so entries match the file name without its folder and ignore case.
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["stdout"], "ran\n");
  }
  // The scoped lists are gone by now, so the command passes the check and fails at the start
  // itself.
  auto r = call("plugin_p3__missing", json::object());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("plugin p3.missing: spawn /nonexistent/tool-x: ")) << r.error();

  ASSERT_TRUE(call("plugin_p3__far", json::object()));
  // The manifest asks for 100000000 ms; the job gets the ceiling of 86400000 ms, which is 24
  // hours.
  EXPECT_EQ(last_job().args["timeout_ms"], 86400000);
}

TEST(PluginRules, CommandAllowListAndNames) {
  ScopedEnv list{"QYX_PLUGIN_ALLOWED_COMMANDS", "PYTHON, node,c:\\tools\\run.exe"};
  for (const char* ok : {"python script.py", "C:\\Python311\\python.exe -u x.py", "NODE.EXE app.js", "C:\\TOOLS\\RUN.EXE a"})
    EXPECT_TRUE(plugins::plugin_command_allowed(ok)) << ok;
  // Entries match whole names, so "python" admits neither pythonw nor python3, and just the first
  // word of the line counts. An empty command is refused while a list is set.
  for (const char* no : {"pythonw x.py", "cmd /c python", "", "python3 x.py"})
    EXPECT_FALSE(plugins::plugin_command_allowed(no)) << no;
  {
    // A list of nothing but separators has no entries and restricts nothing, as if it were not
    // set.
    ScopedEnv empty{"QYX_PLUGIN_ALLOWED_COMMANDS", " , ,"};
    EXPECT_TRUE(plugins::plugin_command_allowed("anything"));
  }
  // Replacement goes by character, not byte: three two-byte Cyrillic letters and the space give
  // four underscores.
  EXPECT_EQ(plugins::sanitize_tool_name("абв x.y"), "____x_y");
  EXPECT_EQ(plugins::plugin_tool_name("my plug.v2", "run"), "plugin_my_plug_v2__run");
  const json args{{"a", "{{b}}"}, {"b", "x"}, {"n", 5}, {"o", {{"x", {1, 2}}}}, {"q", "a b"}};
  // `{{a}}` yields "{{b}}", which is expanded again to "x". Objects are inserted as compact JSON,
  // and the unknown `{{zz}}` stays as written.
  EXPECT_EQ(plugins::expand_plugin_placeholders("{{n}} {{q}} {{o}} {{a}} {{zz}} {{plugin}}/bin", args, "/pl"),
            "5 a b {\"x\":[1,2]} x {{zz}} /pl/bin");
}

TEST_F(Plugins, ClientAndLocalToolsAndActivity) {
  install("p4",
          {{{"name", "run it.v2"}, {"command", "tool"}, {"args", {"{{word}}", "it's"}}, {"side", "client"}},
           {{"name", "bash"}, {"command", "tool"}, {"args", {"{{word}}"}}, {"side", "client"}, {"kind", "bash"}, {"cwd", "{{plugin}}"}}},
          {{"local_tools", {{{"name", "macro"}, {"command", "m"}}}}, {"prompt", " Use p4 wisely. "}});
  hub->answer("local_exec", {{"stdout", "done"}});
  auto r = call("plugin_p4__run_it_v2", {{"word", "a; touch x"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (json{{"plugin", "p4"}, {"result", {{"stdout", "done"}}}, {"side", "client"}, {"tool", "run it.v2"}}));
  // With no `kind` in the manifest the command is quoted for ps1, where a quote inside single
  // quotes is doubled: it's becomes 'it''s'. The 120000 ms is the default limit.
  EXPECT_EQ(last_job().args,
            (json{{"cmd", "tool 'a; touch x' 'it''s'"}, {"cwd", nullptr}, {"kind", "ps1"}, {"timeout_ms", 120000}}));
  ASSERT_TRUE(call("plugin_p4__bash", {{"word", "it's"}}));
  // For bash the string is closed, an escaped quote added and the string reopened, giving
  // 'it'\''s'.
  EXPECT_EQ(last_job().args["cmd"], "tool 'it'\\''s'");
  EXPECT_EQ(last_job().args["kind"], "bash");
  EXPECT_EQ(last_job().args["cwd"], (data.path() / "plugins" / "p4").string());

  hub->answer("local_tool", {{"ran", true}});
  r = call("plugin_p4__macro", {{"x", 1}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (json{{"local_tool", "macro"}, {"plugin", "p4"}, {"result", {{"ran", true}}}}));
  // The client gets just the tool's name; neither the manifest's command nor the caller's `x` is
  // in the job.
  EXPECT_EQ(last_job().args, (json{{"name", "macro"}}));

  plugins::install_plugin_prompt_source();
  EXPECT_EQ(agent::plugins_prompt_section({"p4"}), "## ПЛАГИН Test p4 (p4)\nUse p4 wisely.");

  // Installed but not active: the call goes on down the order, to the client under its own name.
  testing::write_text(data.path() / "plugins" / "active.json", R"(["other"])");
  const auto before = hub->jobs().size();
  ASSERT_TRUE(call("plugin_p4__macro", json::object()));
  ASSERT_EQ(hub->jobs().size(), before + 1);
  EXPECT_EQ(last_job().kind, "plugin_p4__macro");
  agent::install_prompt_services({});
}

}  // namespace
}  // namespace qyx::tools
