// The tools a scripted session sends, with the shared tool lists and with a list built for every
// request (QYX_TOOL_LIST_CACHE=0): several turns and rounds over the real turn routes, between
// them a plugin installed, a pack chosen and the chat's MCP server switched, and within a turn a
// plugin removed by a plugin_manager call. Every request's tools must be the same bytes both ways.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "agent/mcp_catalog.hpp"
#include "agent/tool_list.hpp"
#include "base/settings.hpp"
#include "runner/turn_tasks.hpp"
#include "store/chat_ops.hpp"
#include "tests/fixtures/fake_llm.hpp"
#include "tests/fixtures/loopback_turn.hpp"
#include "tests/fixtures/scripted_hub.hpp"
#include "tests/fixtures/temp_dir.hpp"

using namespace qyx;
using namespace std::chrono_literals;
using nlohmann::json;
using qyx::testing::ScopedEnv;
namespace fc = qyx::testing::fake_chat;
namespace fs = std::filesystem;

namespace {

fs::path plugin_dir() { return base::resolve_data_dir() / "plugins" / "notes"; }

// Every tool answers at once; plugin_manager also takes the "notes" plugin away, as an uninstall.
class SessionExecutor : public agent::ToolExecutor {
 public:
  std::optional<agent::ToolResult> dispatch_tool_call(std::string_view name, std::string_view, const agent::ToolExecContext&,
                                                      std::stop_token) override {
    if (name == "plugin_manager") {
      std::error_code ec;
      fs::remove_all(plugin_dir(), ec);
    }
    return agent::ToolResult(json{{"ok", true}});
  }
};

json tool_round(const std::string& name) { return fc::stream({fc::tool(0, "call_1", name, "{}"), fc::done()}); }

// The `tools` member of a request body as the server wrote it: the body is compact JSON with its
// keys in byte order, so the array stands between the top-level "tool_choice" and "top_p".
std::string tools_text(const std::string& body) {
  const std::string head = ",\"tool_choice\":\"auto\",\"tools\":";
  const std::size_t from = body.find(head);
  const std::size_t to = body.rfind(",\"top_p\":");
  if (from == std::string::npos || to == std::string::npos || to < from) return "(no tools)";
  return body.substr(from + head.size(), to - from - head.size());
}

class ToolListRequests : public ::testing::Test, protected qyx::testing::LoopbackTurn, protected qyx::testing::TurnRoutes {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ready()) << setup_error();
    point_default_model_at_fake();
    // A window and a budget that keep every tool, so MCP tools are not the first the fit drops.
    home.env.set("QYX_CONTEXT_SIZE", "1000000");
    home.env.set("QYX_SCHEMA_BUDGET_TOKENS", "1000000");
    const json ping = {{"name", "ping"}, {"description", "a ping"}};
    const json scan = {{"name", "scan"}, {"inputSchema", {{"properties", {{"depth", {{"type", "integer"}}}}}}}};
    const json catalogue = {
        {"loading", false},
        {"servers", json::array({json{{"name", "alpha"}, {"enabled", true}, {"tools", json::array({ping})}},
                                 json{{"name", "beta"}, {"enabled", true}, {"tools", json::array({scan})}}})}};
    hub->answer("local_mcp_catalog", catalogue);
    // The process's MCP list as a fetch from this client leaves it, whatever ran before.
    agent::mcp_catalog_cache().store(agent::mcp_tool_defs(catalogue));
    auto started = start_routes(store);
    ASSERT_TRUE(started.has_value()) << started.error();
    deps.tools.executor = std::make_shared<SessionExecutor>();
  }
  void TearDown() override {
    leave_readers();
    EXPECT_TRUE(runner::turn_tasks().wait_idle(20s)) << "turn threads left running";
    server.reset();
  }

  // One turn of `id`: the replies in order, the turn's end awaited.
  void turn(const std::string& id, const std::string& message, const std::vector<json>& replies) {
    ASSERT_TRUE(fake.set_chat(replies));
    auto& r = open("/api/chats/" + id + "/send", json{{"message", message}}.dump());
    ASSERT_TRUE(r.wait_event("done", 60s)) << message;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (services.generations->contains(id)) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the turn stays registered";
      std::this_thread::sleep_for(10ms);
    }
  }
  void change(const std::string& id, const std::function<void(store::Chat&)>& edit) {
    ASSERT_TRUE(store::update_chat(*services.store, id, edit).has_value());
  }

  struct Session {
    std::vector<std::string> tools;  // of every chat-completions request, in order
    // The shared lists made and reused during the turn whose inputs were all seen before.
    agent::ToolListCacheCounts in_repeat;
  };

  // The session on a new chat, from no plugin installed; the tools of its requests.
  Session play() {
    Session out;
    std::error_code ec;
    fs::remove_all(plugin_dir().parent_path(), ec);
    auto chat = qyx::testing::new_chat(store, "s");
    EXPECT_TRUE(chat.has_value());
    if (!chat) return out;
    const std::string id = chat->id;
    const std::size_t first = fake.requests().size();

    turn(id, "привет", {tool_round("read_file"), fc::answer({"ok"})});
    const auto before = agent::tool_list_cache_counts();
    turn(id, "ещё раз привет", {tool_round("read_file"), fc::answer({"ok"})});
    const auto after = agent::tool_list_cache_counts();
    out.in_repeat = {after.builds - before.builds, after.hits - before.hits};

    qyx::testing::write_text(plugin_dir() / "plugin.json",
                             json{{"id", "notes"},
                                  {"name", "Notes"},
                                  {"tools", {{{"name", "note add"}, {"description", "adds a note"}, {"command", "true"}}}}}
                                 .dump());
    turn(id, "с плагином", {tool_round("read_file"), fc::answer({"ok"})});
    // The turn's plan takes its packs and MCP servers from the words of the message.
    turn(id, "покажи git", {fc::answer({"ok"})});
    turn(id, "/project проверь alpha", {fc::answer({"ok"})});
    turn(id, "/project проверь beta", {fc::answer({"ok"})});
    {
      ScopedEnv budget("QYX_SCHEMA_BUDGET_TOKENS", "2000");
      turn(id, "привет снова", {fc::answer({"ok"})});
    }
    turn(id, "убери плагин", {tool_round("plugin_manager"), fc::answer({"ok"})});

    const json requests = fake.requests();
    for (std::size_t i = first; i < requests.size(); ++i)
      if (requests[i]["path"].get<std::string>().ends_with("/chat/completions"))
        out.tools.push_back(tools_text(requests[i]["body"].get<std::string>()));
    return out;
  }
};

TEST_F(ToolListRequests, SharedListsSendTheBytesOfListsBuiltForEveryRequest) {
  Session shared, built;
  {
    ScopedEnv on("QYX_TOOL_LIST_CACHE", nullptr);
    shared = play();
  }
  {
    ScopedEnv off("QYX_TOOL_LIST_CACHE", "0");
    built = play();
  }
  ASSERT_EQ(shared.tools.size(), 12u);
  ASSERT_EQ(built.tools.size(), shared.tools.size());
  for (std::size_t i = 0; i < shared.tools.size(); ++i) EXPECT_EQ(shared.tools[i], built.tools[i]) << "request " << i;

  // Each change of input reached the requests: the session tells shared lists from stale ones.
  const auto& t = shared.tools;
  auto has = [&](std::size_t i, std::string_view name) { return t[i].find(name) != std::string::npos; };
  EXPECT_EQ(t[0], t[1]);
  EXPECT_EQ(t[0], t[2]);
  EXPECT_EQ(t[0], t[3]);
  EXPECT_FALSE(has(0, "plugin_notes__note_add"));
  EXPECT_FALSE(has(0, "mcp_alpha__ping"));
  EXPECT_TRUE(has(4, "plugin_notes__note_add")) << "the installed plugin is offered";
  EXPECT_EQ(t[4], t[5]);
  EXPECT_NE(t[6], t[4]) << "the git pack joins";
  EXPECT_TRUE(has(7, "mcp_alpha__ping"));
  EXPECT_FALSE(has(7, "mcp_beta__scan"));
  EXPECT_TRUE(has(8, "mcp_beta__scan"));
  EXPECT_FALSE(has(8, "mcp_alpha__ping"));
  EXPECT_LT(t[9].size(), t[4].size()) << "the smaller budget trims the list";
  EXPECT_EQ(t[10], t[4]) << "the budget back, the earlier list again";
  EXPECT_FALSE(has(11, "plugin_notes__note_add")) << "removed within the turn";

  // The turn whose inputs were all seen before built nothing: its send, its generation and its
  // rounds took the kept list. The switch keeps nothing and takes nothing kept.
  EXPECT_EQ(shared.in_repeat.builds, 0u);
  EXPECT_GE(shared.in_repeat.hits, 3u);
  EXPECT_EQ(built.in_repeat.builds + built.in_repeat.hits, 0u);
}

}  // namespace
