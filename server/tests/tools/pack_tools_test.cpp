// The pack switch and self-tune: accepted names and the active packs cell, the planner's task,
// the client's MCP catalogue, and what a choice leaves behind (answer, plan slot, config event,
// trace record).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <utility>

#include "common/core/json_read.hpp"
#include "store/trace.hpp"
#include "tests/fixtures/event_collector.hpp"
#include "tests/fixtures/scripted_hub.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tools/turn_planner.hpp"
#include "tools/turn_state_tools.hpp"

using namespace qyx;
using nlohmann::json;
using qyx::testing::ScopedEnv;
using qyx::testing::TempDir;

namespace {

// Unwraps a reply that the tool must have claimed. An empty outcome, which stands for a stopped
// call, becomes the error `<stopped>`, so tests can treat it as an ordinary failure.
agent::ToolResult outcome(const tools::ArmReply& r) {
  EXPECT_TRUE(r.mine);
  return r.outcome.value_or(std::unexpected(std::string("<stopped>")));
}

// Each test starts from a fresh cell holding just `core`. The tool changes that cell in place, so
// tests check both the answer and what the cell holds afterwards.
struct UseToolsTest : ::testing::Test {
  agent::ToolExecContext ctx;
  void SetUp() override { ctx.packs = agent::make_cell<std::vector<std::string>>({"core"}); }
  tools::ArmReply call(const json& args) { return tools::run_pack_control_tool("use_tools", args, ctx, {}); }
};

TEST_F(UseToolsTest, KnownNamesAreAddedOnceInRequestOrder) {
  // `GIT` fails because names are case-sensitive, `nope` is unknown and 5 is not text; all three
  // are dropped without an error since valid names remain. `core` is reported as activated
  // although it was active already, but it isn't added again.
  const auto r = outcome(call({{"packs", json{"git", "GIT", "nope", 5, "web", "core"}}}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (json{{"activated", {"git", "web", "core"}},
                      {"note", "инструменты обновятся в следующем раунде"},
                      {"packs", {"core", "git", "web"}}}));
  EXPECT_EQ(agent::read_cell(ctx.packs), (std::vector<std::string>{"core", "git", "web"}));

  // A repeated name is echoed twice in `activated`, yet the cell gains it once.
  const auto twice = outcome(call({{"packs", json{"memory", "memory"}}}));
  ASSERT_TRUE(twice);
  EXPECT_EQ((*twice)["activated"], (json{"memory", "memory"}));
  EXPECT_EQ(agent::read_cell(ctx.packs), (std::vector<std::string>{"core", "git", "web", "memory"}));
}

// Separates two kinds of bad input. Texts that name no known pack are an error and leave the cell
// alone; arguments without a single text in a `packs` array are not claimed at all, so `mine` is
// false.
TEST_F(UseToolsTest, UnknownNamesFailAndNoTextsAreNotMine) {
  const auto r = outcome(call({{"packs", json{"nope", "Git"}}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "use_tools: неизвестные packs");
  EXPECT_EQ(agent::read_cell(ctx.packs), (std::vector<std::string>{"core"}));
  for (const json& args : {json::object(), json{{"packs", json::array()}}, json{{"packs", "git"}},
                           json{{"packs", json{1, nullptr}}}, json("git")}) {
    SCOPED_TRACE(args.dump());
    EXPECT_FALSE(call(args).mine);
  }
  // Valid or not, a call under another tool's name is not claimed either.
  EXPECT_FALSE(tools::run_pack_control_tool("todo_read", json::object(), ctx, {}).mine);
}

// Replaces the planner with a recorder: `asked` keeps each request and `answer` is what it
// returns, with an empty one meaning no choice. `t` is declared first because the trace directory
// is made from its path.
struct SelfTuneTest : ::testing::Test {
  TempDir t;
  ScopedEnv trace_dir{"QYX_TRACE_DIR", (t / "traces").c_str()};
  ScopedEnv trace_on{"QYX_TRACE", nullptr};
  std::shared_ptr<qyx::testing::ScriptedHub> hub = std::make_shared<qyx::testing::ScriptedHub>();
  qyx::testing::Collector events;
  agent::ToolExecContext ctx;
  std::vector<tools::PlanRequest> asked;
  std::optional<agent::PlannerChoice> answer;

  void SetUp() override {
    ctx.hub = hub;
    ctx.project_path = (t / "proj").string();
    ctx.llm.model = "планировщик";
    ctx.events = events.sender();
    ctx.chat = std::make_shared<agent::ChatHandle>();
    ctx.chat->chat_id = "selftune1";
    ctx.chat->user_text = "почини сборку";
    // The planner is installed globally and captures `this`, so `TearDown` has to replace it
    // before the fixture is destroyed.
    tools::install_turn_planner([this](const tools::PlanRequest& req, std::stop_token) {
      asked.push_back(req);
      return answer;
    });
  }
  void TearDown() override { tools::install_turn_planner({}); }

  tools::ArmReply call(const json& args, std::stop_token stop = {}) {
    return tools::run_pack_control_tool("self_tune", args, ctx, std::move(stop));
  }
  // Gives up the context's sender and then collects the events. Calls made afterwards have nowhere
  // to announce anything, so use it after the call under test.
  std::vector<qyx::testing::Event> finish() {
    ctx.events = {};
    return events.finish();
  }
  // Reads the chat's trace file line by line and keeps the records of one kind. A missing file
  // gives an empty list, lines that don't parse are skipped, and a last line without a newline is
  // not read.
  std::vector<json> traces(const std::string& kind) {
    std::vector<json> out;
    const auto path = store::trace_file_path(ctx.chat->chat_id);
    if (!std::filesystem::exists(path)) return out;
    const std::string text = qyx::testing::read_text(path);
    std::size_t pos = 0, nl;
    while ((nl = text.find('\n', pos)) != std::string::npos) {
      if (auto v = core::parse_json(text.substr(pos, nl - pos)); v && v->value("kind", "") == kind) out.push_back(*v);
      pos = nl + 1;
    }
    return out;
  }
};

TEST_F(SelfTuneTest, WithoutAChatOrAChoiceItFails) {
  // The chat is set aside, not dropped, because the second half needs it again.
  auto chat = std::exchange(ctx.chat, nullptr);
  auto r = outcome(call(json::object()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "self_tune: нет контекста чата");
  EXPECT_TRUE(asked.empty());

  ctx.chat = chat;
  r = outcome(call({{"reason", "   "}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "self_tune: планировщик не ответил");
  // One request after two calls: the call without a chat failed before it reached the planner.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].task, "почини сборку");  // a blank reason leaves the task as it is
  // A failed call must leave no trace of itself: no event, no record and no pending plan.
  EXPECT_TRUE(finish().empty());
  EXPECT_TRUE(traces("self_tune").empty());
  EXPECT_FALSE(agent::read_cell(ctx.chat->pending_plan));
}

TEST_F(SelfTuneTest, TheStandInPlannerGivesNoChoice) {
  // An empty function brings back the default planner. Its lack of a choice must give the same
  // error as an empty `answer`.
  tools::install_turn_planner({});
  const auto r = outcome(call(json::object()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "self_tune: планировщик не ответил");
}

TEST_F(SelfTuneTest, AChoiceIsAnsweredStoredAnnouncedAndTraced) {
  // Only `files` and `git` may reach the planner. The others fail one condition each: disabled,
  // `enabled` given as text, no name, and an entry that isn't an object.
  hub->answer("local_mcp_catalog", json{{"servers", json::array({
                                             json{{"name", "files"}, {"enabled", true}},
                                             json{{"name", "off"}, {"enabled", false}},
                                             json{{"name", "text"}, {"enabled", "true"}},
                                             json{{"enabled", true}},
                                             "files",
                                             json{{"name", "git"}, {"enabled", true}},
                                         })}});
  answer = agent::PlannerChoice{.skill = "refactor",
                                .thinking = "high",
                                .temperature = 0.3,
                                .tool_packs = {"code", "git"},
                                .mcp_servers = {"files"}};
  // Longer than the trace keeps: the planner must get all 2500 characters, while the trace record
  // stores the first 2000.
  const std::string long_task(2500, 'z');
  ctx.chat->user_text = long_task;
  const auto r = outcome(call({{"reason", " мало контекста "}}));
  ASSERT_TRUE(r) << r.error();
  // The same object is expected in three places: in the answer, in the `config` event with a
  // `type` added, and as `plan` in the trace.
  const json applied = {{"mcp", {"files"}}, {"packs", {"code", "git"}}, {"skill", "refactor"},
                        {"source", "self-tune"}, {"temperature", 0.3}, {"thinking", "high"}};
  EXPECT_EQ(*r, (json{{"applied", applied}, {"note", "новые параметры применятся со следующего раунда"}, {"ok", true}}));

  ASSERT_EQ(asked.size(), 1u);
  // The trimmed reason is appended to the user's text after a blank line, so the planner sees
  // both.
  EXPECT_EQ(asked[0].task, long_task + "\n\nПричина пере-самонастройки: мало контекста");
  EXPECT_EQ(asked[0].mcp_servers, (std::vector<std::string>{"files", "git"}));
  EXPECT_EQ(asked[0].project_path, ctx.project_path);
  EXPECT_EQ(asked[0].llm.model, "планировщик");
  const auto jobs = hub->jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].kind, "local_mcp_catalog");
  EXPECT_EQ(jobs[0].args, json::object());
  EXPECT_EQ(jobs[0].limit_secs, 900u);

  // The choice is left in the chat's slot rather than applied at once, in line with the note that
  // it takes effect from the next round.
  const auto slot = agent::read_cell(ctx.chat->pending_plan);
  ASSERT_TRUE(slot);
  EXPECT_EQ(slot->tool_packs, (std::vector<std::string>{"code", "git"}));
  EXPECT_EQ(slot->skill, "refactor");

  const auto ev = finish();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].name, "config");
  json want_event = applied;
  want_event["type"] = "config";
  EXPECT_EQ(ev[0].data, want_event);

  const auto tr = traces("self_tune");
  ASSERT_EQ(tr.size(), 1u);
  EXPECT_EQ(tr[0]["plan"], applied);
  EXPECT_EQ(tr[0]["reason"], "мало контекста");
  EXPECT_EQ(tr[0]["task"], std::string(2000, 'z'));
}

// The client's catalogue is optional: when it can't be had, the planner is asked with an empty
// server list instead of the call failing.
TEST_F(SelfTuneTest, NoClientAndAnOddTemperatureStillPlan) {
  hub->set_no_client(true);
  // JSON has no way to write infinity, so the temperature must come out as null, just like the
  // skill and thinking level that were not set.
  answer = agent::PlannerChoice{.temperature = std::numeric_limits<double>::infinity()};
  auto r = outcome(call(json::object()));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["applied"], (json{{"mcp", json::array()}, {"packs", json::array()}, {"skill", nullptr},
                                   {"source", "self-tune"}, {"temperature", nullptr}, {"thinking", nullptr}}));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_TRUE(asked[0].mcp_servers.empty());

  // No hub at all, and a stream nobody reads any more: still answered.
  ctx.hub = nullptr;
  // Empties `ctx.events` as well, so the next call has neither a hub nor a sender.
  finish();
  r = outcome(call(json::object()));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(asked.size(), 2u);
}

// A stop while the tool waits for the client must end the call with an empty outcome, which is
// neither a result nor an error, and must not go on to the planner.
TEST_F(SelfTuneTest, AStopDuringTheCatalogueJobEndsWithNothing) {
  hub->hold("local_mcp_catalog");
  std::stop_source stop;
  std::jthread stopper([&] {
    // Waits until the job is really out, so that the stop arrives during the wait and not before
    // the call. The held job gets no answer, so the stop is what ends it.
    hub->wait_count("local_mcp_catalog", 1, std::chrono::seconds(30));
    stop.request_stop();
  });
  // Checks the raw reply, because `outcome` would turn the empty result into an error.
  const auto r = call(json::object(), stop.get_token());
  EXPECT_TRUE(r.mine);
  EXPECT_FALSE(r.outcome);
  EXPECT_TRUE(asked.empty());
}

}  // namespace
