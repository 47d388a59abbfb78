// The plugin_manager tool on a real temporary data folder: its records, the registry, plugin
// files, state switches and the audit log; and, through the executor, the approval its risky
// actions wait for.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "common/core/fs.hpp"
#include "plugins/manifest.hpp"
#include "plugins/plugin_install.hpp"
#include "plugins/plugin_manager.hpp"
#include "plugins/plugin_services.hpp"
#include "plugins/plugin_state.hpp"
#include "server/tests/tools/tool_exec_fixture.hpp"
#include "tools/approvals.hpp"

namespace qyx::plugins {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Calls the plugin_manager tool on a temporary data folder and checks the returned JSON or error
// text together with what is left on disk. Tests on Manager call run_plugin_manager directly, so
// no approval is involved; tests on ManagerApproval go through the executor's call, where a risky
// action waits until a second thread decides it. A plugin starts as a source folder outside
// plugins/, is installed switched off, and is then enabled by a call marked kUserInstall or by an
// approved one. In both fixtures the temporary folder is declared before the variable that holds
// its path, since members are initialised in declaration order.
struct Manager : ::testing::Test {
  testing::TempDir data;
  testing::ScopedEnv home{"QYX_HOME", nullptr};
  testing::ScopedEnv dir{"QYX_DATA_DIR", data.path().string().c_str()};
  fs::path plugins() const { return data.path() / "plugins"; }
  // The folder is written beside plugins/, not in it, so an install has to bring the plugin over.
  // It returns the folder, which is what install_bundle takes as target, not the path of
  // plugin.json.
  fs::path bundle(const std::string& folder, json manifest) {
    const auto d = data.path() / folder;
    testing::write_text(d / "plugin.json", manifest.dump());
    return d;
  }
  agent::ToolResult run(json args) { return run_plugin_manager(args, nullptr, {}); }
  // An unexpected success comes back as "ok: " plus the JSON, so a comparison with an error text
  // fails and shows the result.
  std::string error(json args) {
    auto r = run(std::move(args));
    return r ? "ok: " + r->dump() : r.error();
  }
  // Keys in extra replace the defaults of the same name. ASSERT_TRUE needs a void function and
  // leaves just this helper, so a test goes on after a failed install.
  void install(const std::string& id, json extra = json::object()) {
    json m = {{"id", id}, {"name", id}};
    m.update(extra);
    auto r = run({{"action", "install_bundle"}, {"target", bundle("src-" + id, m).string()}});
    ASSERT_TRUE(r) << r.error();
    // What the model installs waits switched off, for the user to switch on.
    EXPECT_EQ((*r)["enabled"], false);
    // The fourth argument marks the call as the user's; without it a plugin the model installed
    // stays off.
    ASSERT_TRUE(run_plugin_manager({{"action", "enable"}, {"id", id}}, nullptr, {}, kUserInstall));
  }
};

TEST_F(Manager, ActionsIdsAndRemove) {
  install("demo");
  // Blanks around the action are trimmed, but its case counts: " list " works and "List" is
  // unknown.
  auto listed = run({{"action", " list "}});
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)["plugins"][0]["id"], "demo");
  EXPECT_EQ((*run({{"action", "reload"}}))["ok"], true);
  EXPECT_EQ(error({{"action", "List"}}), "plugin_manager: неизвестный action");
  EXPECT_EQ(error(json::object()), "plugin_manager: неизвестный action");
  // A dot, 65 characters and an empty string each fail the id check itself; "x" below passes it
  // and fails at the lookup.
  for (const std::string& bad : std::vector<std::string>{"a.b", std::string(65, 'a'), ""})
    EXPECT_EQ(error({{"action", "remove"}, {"id", bad}}), "plugin_manager: нужен корректный id");
  EXPECT_EQ(error({{"action", "remove"}, {"id", "x"}}), "плагин x не установлен");
  EXPECT_EQ(error({{"action", "install_bundle"}}), "plugin_manager: нужен target");
  EXPECT_EQ(error({{"action", "install_url"}, {"url", " "}}), "plugin_manager: нужен url");

  EXPECT_EQ(*run({{"action", "remove"}, {"id", "demo"}}), (json{{"id", "demo"}, {"ok", true}, {"removed", true}}));
  EXPECT_FALSE(fs::exists(plugins() / "demo"));
  // Removal deletes the folder but leaves the id in the active list.
  EXPECT_EQ(load_active_plugins(), std::vector<std::string>{"demo"});
  EXPECT_EQ(read_plugin_audit(1)[0]["event"], "remove");
}

TEST_F(Manager, Registry) {
  bundle("reg/bundles/pdf", {{"id", "pdf"}, {"name", "PDF"}});
  // The path is taken relative to the plugins folder: plugins/../reg/bundles/pdf is the folder
  // written above. The entry "bare" has no path and a blank url, which counts as none.
  testing::write_text(plugins() / "registry.json",
                      json::array({{{"id", "pdf"}, {"name", "Reader"}, {"description", "reads pdf"}, {"path", "../reg/bundles/pdf"}},
                                   {{"id", "bare"}, {"name", "Bare"}, {"url", " "}}})
                          .dump());
  // The entry spells pdf in lower case, so the upper-case query shows that the search ignores
  // case.
  auto found = run({{"action", "search"}, {"query", "PDF"}});
  ASSERT_TRUE(found);
  ASSERT_EQ((*found)["items"].size(), 1u);
  EXPECT_EQ((*found)["items"][0]["id"], "pdf");
  EXPECT_EQ((*run({{"action", "search"}}))["items"].size(), 2u);
  EXPECT_EQ(error({{"action", "install"}, {"id", "x"}}), "плагин x не найден в registry");
  EXPECT_EQ(error({{"action", "install"}, {"id", "bare"}}), "у bare нет path/url в registry");
  auto r = run({{"action", "install"}, {"id", "pdf"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["id"], "pdf");
  EXPECT_TRUE(fs::exists(plugins() / "pdf" / "plugin.json"));
}

TEST_F(Manager, PluginFiles) {
  install("demo");
  std::string big;
  // The letter takes two bytes in UTF-8, so the file holds 600,000 bytes; the 400,000 bytes
  // returned below are 200,000 whole letters.
  for (int i = 0; i < 300'000; ++i) big += "ж";
  testing::write_text(plugins() / "demo" / "big.txt", big);
  auto r = run({{"action", "read_file"}, {"id", "demo"}, {"path", " big.txt "}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["content"].get<std::string>().size(), 400'000u);
  EXPECT_EQ((*r)["path"], "big.txt");
  // On POSIX a backslash is an ordinary file name character, yet this path is refused as
  // malformed.
  EXPECT_EQ(error({{"action", "read_file"}, {"id", "demo"}, {"path", "..\\x"}}), "некорректный path");

  // The count is in bytes: é takes two, so five letters give 6. The missing folders sub/dir are
  // created by the write.
  EXPECT_EQ(*run({{"action", "write_file"}, {"id", "demo"}, {"path", "sub/dir/new.txt"}, {"content", "héllo"}}),
            (json{{"bytes", 6}, {"id", "demo"}, {"note", "hot reload в следующем раунде"}, {"ok", true}, {"path", "sub/dir/new.txt"}}));
  EXPECT_EQ(core::read_file(plugins() / "demo" / "sub" / "dir" / "new.txt"), "héllo");
  fs::create_directories(data.path() / "outside");
  // The path out/x.txt has no ".." in it, so the escape shows only once the link is resolved.
  fs::create_directory_symlink(data.path() / "outside", plugins() / "demo" / "out");
  EXPECT_EQ(error({{"action", "write_file"}, {"id", "demo"}, {"path", "out/x.txt"}, {"content", "x"}}), "path вне плагина");
  EXPECT_FALSE(fs::exists(data.path() / "outside" / "x.txt"));
}

TEST_F(Manager, StateSwitchesAndReports) {
  // The install starts the daemon; disabling the plugin ends it.
  install("demo", {{"daemon", {{"command", "sleep"}, {"args", {"100"}}}}});
  const json status = *run({{"action", "daemon_status"}});
  ASSERT_EQ(status["daemons"].size(), 1u) << status;
  EXPECT_EQ(status["daemons"][0]["running"], true) << status;
  ASSERT_TRUE(status["daemons"][0]["pid"].is_number()) << status;
  // The pid is kept now because the status after disabling lists no daemon.
  const auto pid = status["daemons"][0]["pid"].get<pid_t>();
  EXPECT_EQ(*run({{"action", "disable"}, {"id", "demo"}}), (json{{"enabled", false}, {"id", "demo"}, {"ok", true}}));
  // Signal 0 delivers nothing and just tests whether the process exists. An ended child that
  // nobody has waited for still exists, so disable must also have reaped it by the time it
  // returns.
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_EQ(*run({{"action", "daemon_status"}}), (json{{"daemons", json::array()}}));
  // A switched-off plugin gives the same error as a missing one.
  EXPECT_EQ(error({{"action", "daemon_start"}, {"id", "demo"}}), "плагин demo не установлен");
  EXPECT_EQ(*run({{"action", "deactivate"}, {"id", "demo"}}),
            (json{{"active", false}, {"active_plugins", json::array()}, {"id", "demo"}, {"ok", true}}));
  // The plugin is still disabled here: the active list and the enabled flag are separate states.
  EXPECT_EQ((*run({{"action", "activate"}, {"id", "demo"}}))["active_plugins"], json::array({"demo"}));

  // The model's link is installed as a copy, switched off: the source's manifest never runs as it is.
  auto linked = run({{"action", "install_bundle"}, {"link", true}, {"target", bundle("ln", {{"id", "ln"}}).string()}});
  ASSERT_TRUE(linked) << linked.error();
  EXPECT_EQ((*linked)["link"], false);
  EXPECT_EQ((*linked)["enabled"], false);
  EXPECT_FALSE(fs::exists(plugins() / "ln" / ".source"));
  // Files of a switched-off plugin can still be read.
  EXPECT_TRUE(run({{"action", "read_file"}, {"id", "ln"}, {"path", "plugin.json"}}));

  // The list is enforced when it names a command and has no "*". " python , * " splits into python
  // and *, and the star wins; "," and blanks leave no names.
  const struct {
    const char* value;
    bool enforced;
  } lists[] = {{",", false}, {"  ", false}, {"python", true}, {"*", false}, {" python , * ", false}};
  for (const auto& c : lists) {
    testing::ScopedEnv v("QYX_PLUGIN_ALLOWED_COMMANDS", c.value);
    // The variable's value is reported as it was set, blanks included.
    EXPECT_EQ(*run({{"action", "security_status"}}), (json{{"allowed_commands", c.value}, {"enforced", c.enforced}})) << c.value;
  }

  // install_url with a folder installs it as a copy.
  auto copied = run({{"action", "install_url"}, {"url", bundle("u", {{"id", "u"}}).string()}});
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ((*copied)["link"], false);
}

TEST_F(Manager, AuditTakesTheLastHundredLines) {
  std::string log;
  for (int i = 0; i < 150; ++i) log += (i == 120 ? std::string("{broken") : json{{"n", i}}.dump()) + "\n";
  testing::write_text(plugins() / "audit.jsonl", log);
  auto r = run({{"action", "audit"}});
  ASSERT_TRUE(r);
  const json& items = (*r)["items"];
  ASSERT_EQ(items.size(), 99u);
  EXPECT_EQ(items.front()["n"], 50);
  EXPECT_EQ(items.back()["n"], 149);
}

// ---- approvals through the executor

struct ManagerApproval : testing::ToolExec {
  testing::TempDir data;
  testing::ScopedEnv home{"QYX_HOME", nullptr};
  testing::ScopedEnv dir{"QYX_DATA_DIR", data.path().string().c_str()};
  // Each call writes the same manifest and returns the same folder, so it also serves to spell the
  // expected path.
  fs::path source() {
    testing::write_text(data.path() / "src" / "plugin.json", json{{"id", "demo"}}.dump());
    return data.path() / "src";
  }
};

TEST_F(ManagerApproval, RiskyActionsWaitAndARefusalLeavesNothing) {
  testing::ScopedEnv on("QYX_APPROVALS", "1");
  const json args{{"action", "install_bundle"}, {"target", source().string()}};
  // The call below blocks until someone decides, so the answer has to come from another thread,
  // started first. The 30 second limit keeps that thread from waiting forever if no event comes.
  std::jthread refuse([&] {
    if (auto ev = take_event(events_rx, std::chrono::seconds(30))) {
      const json p = json::parse(ev->data);
      EXPECT_EQ(ev->name, "approval");
      EXPECT_EQ(p["tool"], "plugin_manager");
      EXPECT_EQ(p["reason"], "plugin_manager: install_bundle " + source().string());
      // The token ties the decision to the call that is waiting.
      tools::decide_approval(p["token"], false);
    }
  });
  auto r = call("plugin_manager", args);
  refuse.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "отклонено пользователем: plugin_manager: install_bundle " + source().string());
  EXPECT_FALSE(fs::exists(data.path() / "plugins" / "demo"));
  // The refusal comes before the tool does any work, so not even an audit record is written.
  EXPECT_TRUE(read_plugin_audit(10).empty());

  // Reading actions and yolo go straight on.
  EXPECT_TRUE(call("plugin_manager", {{"action", "list"}}));
  // The same arguments now pass with no thread to answer them.
  ctx.yolo = true;
  ASSERT_TRUE(call("plugin_manager", args));
  EXPECT_TRUE(fs::exists(data.path() / "plugins" / "demo" / "plugin.json"));

  // For write_file the path decides: " plugin.json" and "./plugin.json" both come down to the
  // manifest, while a.txt is harmless to write unasked. The cases carry no id, as the verdict does
  // not need one.
  const struct {
    json args;
    bool risky;
  } cases[] = {{{{"action", "write_file"}, {"path", " plugin.json"}}, true},
               {{{"action", "write_file"}, {"path", "./plugin.json"}}, true},
               {{{"action", "write_file"}, {"path", "a.txt"}}, false},
               {{{"action", "daemon_restart"}}, true},
               {{{"action", "install"}}, true},
               {{{"action", "disable"}}, false}};
  for (const auto& c : cases) EXPECT_EQ(plugin_manager_action_is_risky(c.args), c.risky) << c.args.dump();
}

// What the model installed waits for the user: its own switch-on is refused, unless the user
// answered that very call's question; a YOLO chat asks nothing, so it is refused there too.
TEST_F(ManagerApproval, TheModelSwitchesOnWhatItInstalledOnlyWithTheUsersAnswer) {
  testing::ScopedEnv on("QYX_APPROVALS", "1");
  ctx.yolo = true;
  ASSERT_TRUE(call("plugin_manager", {{"action", "install_bundle"}, {"target", source().string()}}));
  const json enable{{"action", "enable"}, {"id", "demo"}};
  auto refused = call("plugin_manager", enable);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "плагин demo установлен моделью и ждёт пользователя: включит его пользователь (панель "
                             "«Плагины» или кнопка на карточке установки)");
  // The refused call must leave the manifest on disk unchanged.
  EXPECT_EQ(load_plugin_manifest(data.path() / "plugins" / "demo")->enabled, false);
  // With yolo off the question is asked, and the thread below answers yes.
  ctx.yolo = false;
  std::jthread accept([&] {
    if (auto ev = take_event(events_rx, std::chrono::seconds(30))) tools::decide_approval(json::parse(ev->data)["token"], true);
  });
  auto approved = call("plugin_manager", enable);
  accept.join();
  ASSERT_TRUE(approved) << approved.error();
  EXPECT_EQ(load_plugin_manifest(data.path() / "plugins" / "demo")->enabled, true);
  // This record, not the approval itself, is what lets the later calls through.
  EXPECT_EQ(read_install_record("demo")->set_up, true);
  // Set up once by the user's word, it is the model's to switch again.
  ctx.yolo = true;
  // Switching off does not clear the record, so the enable that was refused under yolo above now
  // succeeds.
  ASSERT_TRUE(call("plugin_manager", {{"action", "disable"}, {"id", "demo"}}));
  EXPECT_TRUE(call("plugin_manager", enable));
}

}  // namespace
}  // namespace qyx::plugins
