// The sub-agent tools as the executor calls them: the spawn answer and what the sub-agent's turn
// is given, the refusals in their order, bounded waits for a result, the chat's listing and
// kills.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "agent/subagent_registry.hpp"
#include "common/core/ids.hpp"
#include "llm/tokenizer.hpp"
#include "store/chat_ops.hpp"
#include "tests/fixtures/scripted_hub.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tools/subagent_tools.hpp"
#include "tools/turn_state_tools.hpp"

using namespace qyx;
using namespace std::chrono_literals;
using nlohmann::json;
using qyx::testing::ScopedEnv;
using qyx::testing::TempDir;

namespace {

// Polls every 5 ms. The condition is tried at least once, and false comes back just when it's
// still unmet after the limit.
bool wait_until(const std::function<bool()>& cond, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Sub-agent turns that record what they were given and run until the test releases them (or
// they are cancelled).
struct Turns {
  // Guards the fields below, which the sub-agents' threads and the test's thread both use.
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, agent::TurnArgs> seen;  // by task
  std::set<std::string> released;
  bool all = false;
  std::map<std::string, std::string> answers;

  agent::TurnResult run(agent::TurnArgs a) {
    // The last message of the history is the sub-agent's trimmed prompt. It serves as the key for
    // `seen`, `released` and `answers`.
    const std::string task = a.history.empty() ? "" : a.history.back().content;
    // Usage is filled in before the wait so that a turn still running already reports 3 + 4 + 5 =
    // 12 tokens.
    agent::with_cell(a.usage_totals, [](json& u) { u = json{{"hit", 3}, {"miss", 4}, {"out", 5}}; });
    std::unique_lock lk(mu);
    // `emplace` keeps the first arguments seen for a task, so prompts within a test have to
    // differ.
    seen.emplace(task, a);
    cv.notify_all();
    while (!all && !released.contains(task)) {
      if (a.cancel && a.cancel->cancelled()) return std::unexpected(std::string("cancelled"));
      // Nothing signals `cv` when a turn is cancelled, so the wait is cut into 5 ms slices and the
      // cancel flag is looked at between them.
      cv.wait_for(lk, 5ms);
    }
    const auto it = answers.find(task);
    // A task without a prepared answer gets one built from its own text.
    return std::pair<std::string, std::string>(it == answers.end() ? "итог: " + task : it->second, "");
  }
  void release(const std::string& task) {
    std::lock_guard lk(mu);
    released.insert(task);
    cv.notify_all();
  }
  std::optional<agent::TurnArgs> seen_of(const std::string& task) {
    std::unique_lock lk(mu);
    // The turn starts on another thread some time after the spawn has answered, so this waits for
    // it. The empty result after 20 seconds lets the caller fail with an ASSERT.
    if (!cv.wait_for(lk, 20s, [&] { return seen.contains(task); })) return std::nullopt;
    return seen.at(task);
  }
};

// The registry and the slots are shared by the whole process, so the fixture gives each test a
// chat id of its own and, at the end, waits for the turns it started. `t` comes first because the
// members after it build paths from it.
struct SubagentToolsTest : ::testing::Test {
  TempDir t;
  ScopedEnv home{"QYX_HOME", (t / "h").c_str()};
  ScopedEnv trace_dir{"QYX_TRACE_DIR", (t / "traces").c_str()};
  store::ChatStorePtr store;
  std::shared_ptr<Turns> turns = std::make_shared<Turns>();
  agent::TurnRunner previous;
  agent::ToolExecContext ctx;
  std::vector<std::string> spawned;

  void SetUp() override {
    auto s = store::open_chat_store(t / "d");
    ASSERT_TRUE(s) << s.error();
    store = *s;
    // The runner holds its own share of `turns`, so a sub-agent's thread can't be left with a
    // dangling object. The old runner is kept for TearDown to put back.
    previous = tools::install_subagent_turn_runner([turns = turns](agent::TurnArgs a) { return turns->run(std::move(a)); });
    ctx.llm.model = "m";
    ctx.llm.context_size = 100000;
    ctx.project_path = (t / "proj").string();
    ctx.packs = agent::make_cell<std::vector<std::string>>({"core"});
    ctx.mcp_filter = {"files"};
    ctx.hub = std::make_shared<qyx::testing::ScriptedHub>();
    ctx.temperature = 0.4;
    ctx.yolo = true;
    // The random part keeps sub-agents of other tests out of this chat's listing.
    ctx.chat = chat_handle("par-" + core::uuid_v4_hex().substr(0, 10));
  }
  void TearDown() override {
    {
      std::lock_guard lk(turns->mu);
      // Lets every turn still waiting in `run` finish; without it the waits below would run into
      // their limit.
      turns->all = true;
    }
    turns->cv.notify_all();
    // Every sub-agent has ended (and given its slot back) before the folder goes away.
    for (const auto& id : spawned)
      EXPECT_TRUE(wait_until([&] {
        // A record that is no longer in the registry counts as ended.
        const auto r = agent::subagent_registry().get_subagent(id);
        return !r || (r->status != "queued" && r->status != "running");
      }));
    // A status may change before the slot is returned, so the slots are waited for separately; the
    // next test then starts with all of them free.
    EXPECT_TRUE(wait_until([] { return agent::subagent_slots().available() == agent::subagent_max(); }));
    tools::install_subagent_turn_runner(std::move(previous));
  }

  std::shared_ptr<agent::ChatHandle> chat_handle(std::string id) {
    auto h = std::make_shared<agent::ChatHandle>();
    h->chat_id = std::move(id);
    h->store = store;
    return h;
  }
  tools::ArmReply call(std::string_view name, const json& args, std::stop_token stop = {}) {
    return tools::run_subagent_tool(name, args, ctx, std::move(stop));
  }
  agent::ToolResult result(std::string_view name, const json& args, std::stop_token stop = {}) {
    auto r = call(name, args, std::move(stop));
    EXPECT_TRUE(r.mine) << name;
    // A stopped call has no outcome. It's turned into an error text here, so a test that needs to
    // tell the two apart uses `call`.
    return r.outcome.value_or(std::unexpected(std::string("<stopped>")));
  }
  json spawn(const json& args, std::string_view name = "spawn_subagent") {
    auto r = result(name, args);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    if (!r) return json();
    // TearDown waits for the ids collected here, so tests should start sub-agents through this
    // helper.
    spawned.push_back((*r)["subagent_id"]);
    return *r;
  }
  std::string status_of(const std::string& id) {
    const auto r = agent::subagent_registry().get_subagent(id);
    return r ? r->status : "<none>";
  }
};

TEST_F(SubagentToolsTest, SpawnAnswersAtOnceAndTheTurnGetsTheParentsSettings) {
  const json r = spawn({{"prompt", "  проверь сборку  "}});
  const std::string id = r["subagent_id"];
  // "sub-" and 32 hexadecimal digits make 36 characters.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_TRUE(id.starts_with("sub-"));
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 4), std::string::npos);
  ASSERT_TRUE(r["child_chat_id"].is_string());
  // The child chat's id differs on each run, so it's copied from the answer and everything else is
  // compared exactly. The prompt has lost its outer blanks in the title.
  EXPECT_EQ(r, (json{{"child_chat_id", r["child_chat_id"]},
                     {"note", "получи результат через subagent_output"},
                     {"ok", true},
                     {"role", "worker"},
                     {"status", "queued"},
                     {"subagent_id", id},
                     {"title", "worker: проверь сборку"}}));
  const auto child = store::load_chat(*store, r["child_chat_id"]);
  ASSERT_TRUE(child);
  EXPECT_EQ(child->parent_id, ctx.chat->chat_id);
  EXPECT_EQ(child->project_path, ctx.project_path);

  const auto a = turns->seen_of("проверь сборку");
  ASSERT_TRUE(a);
  // The effort and the budget aren't set on `ctx` in SetUp, whereas the temperature, packs, MCP
  // filter, hub, yolo flag and project below are the parent's.
  EXPECT_EQ(a->reasoning_effort, "low");
  EXPECT_EQ(a->reasoning_budget, 15000u);
  EXPECT_EQ(a->temperature, 0.4);
  EXPECT_EQ(a->depth, 1);
  EXPECT_EQ(a->system_prompt, agent::kSubagentDefaultPrompt);
  EXPECT_EQ(a->packs, ctx.packs);  // shared, not copied
  EXPECT_EQ(a->tool_filter.mode, agent::ToolFilter::Mode::All);
  EXPECT_EQ(a->mcp_filter, ctx.mcp_filter);
  EXPECT_EQ(a->hub, ctx.hub);
  EXPECT_TRUE(a->yolo);
  EXPECT_EQ(a->project_path, ctx.project_path);
  // The answer said "queued" and the status moves on in another thread, so it's waited for rather
  // than read once.
  EXPECT_TRUE(wait_until([&] { return status_of(id) == "running"; }));

  // Without a chat there is no child chat and no parent.
  ctx.chat = nullptr;
  // Uses the tool's second name, spawn_subtask, which has to work the same way.
  const json bare = spawn({{"prompt", "без чата"}}, "spawn_subtask");
  EXPECT_TRUE(bare["child_chat_id"].is_null());
  EXPECT_EQ(agent::subagent_registry().get_subagent(bare["subagent_id"].get<std::string>())->parent, "");
}

TEST_F(SubagentToolsTest, RolesChooseTheOfferedTools) {
  using Mode = agent::ToolFilter::Mode;
  struct Case {
    const char* role;
    std::string role_out;
    Mode mode;
  };
  // "architectX" gets no tools, just like "critic", while "architect_builder" gets the filter by
  // name. The tester stands for a role with no restriction.
  for (const auto& c : {Case{"critic", "critic", Mode::None}, Case{"architectX", "architectX", Mode::None},
                        Case{"architect_builder", "architect_builder", Mode::NameContains},
                        Case{"tester", "tester", Mode::All}}) {
    SCOPED_TRACE(c.role);
    const std::string prompt = std::string("роль ") + c.role;
    const json r = spawn({{"prompt", prompt}, {"role", c.role}});
    EXPECT_EQ(r["role"], c.role_out);
    const auto a = turns->seen_of(prompt);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->tool_filter.mode, c.mode);
    // The two names tell the modes apart: None refuses both, NameContains admits the autocad tool
    // but not read_file, and All admits both.
    EXPECT_EQ(a->tool_filter.allows("mcp_autocad__draw"), c.mode != Mode::None);
    EXPECT_EQ(a->tool_filter.allows("read_file"), c.mode == Mode::All);
    // Ends this turn so that the four roles don't all hold slots until TearDown.
    turns->release(prompt);
  }
}

TEST_F(SubagentToolsTest, RefusalsComeDepthFirstAndCreateNothing) {
  const auto before = agent::subagent_registry().list_subagents(ctx.chat->chat_id).size();
  struct Case {
    std::uint8_t depth;
    json args;
    const char* error;
  };
  // The first case is both too deep and blank, and the depth error wins. At depth 1 the check
  // passes, and a prompt that isn't a string is treated as empty.
  for (const auto& c : {Case{2, {{"prompt", "  "}}, "spawn_subagent: слишком глубокая вложенность"},
                        Case{3, {{"prompt", "x"}}, "spawn_subagent: слишком глубокая вложенность"},
                        Case{0, {{"prompt", " \n "}}, "spawn_subagent: пустой prompt"},
                        Case{1, {{"prompt", 5}}, "spawn_subagent: пустой prompt"}}) {
    SCOPED_TRACE(c.args.dump());
    ctx.depth = c.depth;
    const auto r = result("spawn_subagent", c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(agent::subagent_registry().list_subagents(ctx.chat->chat_id).size(), before);

  // A sub-agent (depth 1) may still spawn; its own turn runs at depth 2.
  ctx.depth = 1;
  spawn({{"prompt", "глубже"}});
  const auto a = turns->seen_of("глубже");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->depth, 2);
}

TEST_F(SubagentToolsTest, OutputWaitsWhileQueuedOrRunningAndCutsToTheBudget) {
  auto e = result("subagent_output", {{"id", "  "}});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), "subagent_output: нужен id");
  // A blank id is an error, but an unknown one is a value with `ok` false, carrying the trimmed
  // id.
  auto unknown = result("subagent_output", {{"id", " sub-nope "}, {"wait_ms", 5000}});
  ASSERT_TRUE(unknown);
  EXPECT_EQ(*unknown, (json{{"error", "subagent not found"}, {"id", "sub-nope"}, {"ok", false}}));

  // A queued record (no thread takes it) is waited for too, and reads not done.
  const std::string parked = "sub-parked-" + core::uuid_v4_hex();
  // Put straight into the registry without a turn behind it, so it stays queued for as long as the
  // test needs.
  agent::subagent_registry().insert_subagent(parked, ctx.chat->chat_id, "", "t", "worker");
  auto t0 = std::chrono::steady_clock::now();
  auto q = result("subagent_output", {{"id", parked}, {"wait_ms", 600}});
  ASSERT_TRUE(q);
  // The wait asked for is 600 ms; the 50 ms of slack keeps the check from depending on exact
  // timing.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 550ms);
  EXPECT_EQ((*q)["done"], false);
  EXPECT_EQ((*q)["status"], "queued");
  // TearDown doesn't know about this record, so the test ends it itself.
  agent::subagent_registry().kill_subagent(parked);

  ctx.llm.context_size = 1000;  // 15 % is 150: the budget is the 2048 floor
  std::string big;
  // 6000 numbered words come to far more than 2048 tokens, so the answer has to be cut.
  for (int i = 0; i < 6000; ++i) big += "слово" + std::to_string(i) + " ";
  {
    std::lock_guard lk(turns->mu);
    turns->answers["большой"] = big;
  }
  const json r = spawn({{"prompt", "большой"}});
  const std::string id = r["subagent_id"];
  ASSERT_TRUE(turns->seen_of("большой"));
  // No `wait_ms` means no waiting: the state of the moment comes back while the turn is still
  // held.
  auto running = result("subagent_output", {{"id", id}});
  ASSERT_TRUE(running);
  EXPECT_EQ((*running)["done"], false);
  EXPECT_EQ((*running)["tokens"], 12);  // the live usage: hit + miss + out

  // Releases the turn while the call below is waiting. That call allows 60 seconds but must return
  // within 15, which shows that it ends when the turn does.
  std::jthread later([&] {
    std::this_thread::sleep_for(300ms);
    turns->release("большой");
  });
  t0 = std::chrono::steady_clock::now();
  auto done = result("subagent_output", {{"id", id}, {"wait_ms", 60000}});
  ASSERT_TRUE(done);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
  EXPECT_EQ((*done)["done"], true);
  EXPECT_EQ((*done)["status"], "done");
  EXPECT_EQ((*done)["child_chat_id"], r["child_chat_id"]);
  EXPECT_EQ((*done)["title"], "worker: большой");
  EXPECT_EQ((*done)["ok"], true);
  EXPECT_EQ((*done)["tokens"], 12);
  const std::string out = (*done)["output"];
  // The beginning is what survives the cut. The lower bound of 1900 tokens makes sure the budget
  // is nearly used up and not cut far too short.
  EXPECT_TRUE(big.starts_with(out));
  EXPECT_LE(llm::count_tokens(out), 2048u);
  EXPECT_GT(llm::count_tokens(out), 1900u);
}

TEST(SubagentOutputWait, NonNegativeIntegersUpToTwoMinutes) {
  struct Case {
    json args;
    std::int64_t ms;
  };
  // 500000 is clipped to 120000. Negative, fractional and string values, and arguments that aren't
  // an object, mean no wait instead of an error.
  for (const auto& c : {Case{json::object(), 0}, Case{{{"wait_ms", 5000}}, 5000}, Case{{{"wait_ms", 500000}}, 120000},
                        Case{{{"wait_ms", -5}}, 0}, Case{{{"wait_ms", 2.5}}, 0}, Case{{{"wait_ms", "700"}}, 0},
                        Case{json("x"), 0}}) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(tools::subagent_output_wait(c.args).count(), c.ms);
  }
}

TEST_F(SubagentToolsTest, AStopEndsTheWaitWithNothing) {
  const std::string parked = "sub-stop-" + core::uuid_v4_hex();
  agent::subagent_registry().insert_subagent(parked, ctx.chat->chat_id, "", "t", "worker");
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  const auto t0 = std::chrono::steady_clock::now();
  // The wait asked for would last minutes, and the stop comes after 200 ms. `call` is used
  // directly because `result` would hide the missing outcome behind an error text.
  const auto r = call("subagent_output", {{"id", parked}, {"wait_ms", 500000}}, stop.get_token());
  EXPECT_TRUE(r.mine);
  // The name was recognised, yet there is no outcome: a stop gives neither a value nor an error.
  EXPECT_FALSE(r.outcome);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  agent::subagent_registry().kill_subagent(parked);
}

TEST_F(SubagentToolsTest, ListIsTheChatsOwnLongestFirstAndKillStopsOnlyLiveOnes) {
  const auto mine = ctx.chat;
  const std::string first = spawn({{"prompt", "первый"}})["subagent_id"];
  // Separates the two start times so that the first has clearly run longer, which the order of the
  // list relies on.
  std::this_thread::sleep_for(20ms);
  const std::string second = spawn({{"prompt", "второй"}})["subagent_id"];
  ctx.chat = chat_handle("other-" + core::uuid_v4_hex().substr(0, 8));
  const std::string foreign = spawn({{"prompt", "чужой"}})["subagent_id"];

  ctx.chat = mine;
  const auto list = result("subagent_list", json::object());
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)["ok"], true);
  std::vector<std::string> ids;
  for (const auto& s : (*list)["subagents"]) ids.push_back(s["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{first, second}));

  ctx.chat = nullptr;  // no chat: every sub-agent of the server
  std::set<std::string> all;
  const auto everyone = result("subagent_list", json::object());
  ASSERT_TRUE(everyone);
  for (const auto& s : (*everyone)["subagents"]) all.insert(s["id"]);
  // Checks membership and not equality, since the registry may still hold records from other
  // tests.
  EXPECT_TRUE(all.contains(first) && all.contains(foreign));

  ctx.chat = chat_handle("empty-" + core::uuid_v4_hex().substr(0, 8));
  EXPECT_EQ((*result("subagent_list", json::object()))["subagents"], json::array());

  // Makes sure the turn is really under way, so the kill below hits a live sub-agent.
  ASSERT_TRUE(turns->seen_of("первый"));
  EXPECT_EQ(*result("subagent_kill", {{"id", " " + first + " "}}), (json{{"id", first}, {"ok", true}}));
  EXPECT_EQ(status_of(first), "killed");
  turns->release("второй");
  ASSERT_TRUE(wait_until([&] { return status_of(second) == "done"; }));
  // Killing a finished sub-agent answers `ok` false and leaves its status at "done", so a result
  // can't be turned into "killed" afterwards.
  EXPECT_EQ(*result("subagent_kill", {{"id", second}}), (json{{"id", second}, {"ok", false}}));
  EXPECT_EQ(status_of(second), "done");
  // Unlike subagent_output, a missing id is not an error here; the answer is a value with an empty
  // id.
  EXPECT_EQ(*result("subagent_kill", json::object()), (json{{"id", ""}, {"ok", false}}));
  // For a name it doesn't handle, the arm says the call isn't its own instead of failing it.
  EXPECT_FALSE(call("subagent_wait", json::object()).mine);
}

}  // namespace
