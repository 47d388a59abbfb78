// Whole turns against the scripted endpoint over loopback HTTP, with a real chat store in a
// temporary data folder: what the endpoint received, the events, the trace and the saved resume
// messages (read back with the sqlite3 program).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "agent/agent_turn.hpp"
#include "agent/injected_messages.hpp"
#include "agent/partial_replies.hpp"
#include "agent/prompt_services.hpp"
#include "agent/round_request.hpp"
#include "agent/subagent_registry.hpp"
#include "agent/subagent_runtime.hpp"
#include "base/settings.hpp"
#include "catalog/tool_registry.hpp"
#include "common/core/json_write.hpp"
#include "common/core/strings.hpp"
#include "llm/context_probe.hpp"
#include "llm/stream_request.hpp"
#include "llm/token_count_cache.hpp"
#include "llm/tool_names.hpp"
#include "store/chat_ops.hpp"
#include "store/trace.hpp"
#include "tests/fixtures/event_collector.hpp"
#include "tests/fixtures/fake_llm.hpp"
#include "tests/fixtures/loopback_turn.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tier2/t2_dispatch.hpp"
#include "tools/area_arms.hpp"
#include "tools/tool_executor.hpp"

using namespace qyx;
using namespace qyx::agent;
using namespace std::chrono_literals;
using nlohmann::json;
using qyx::testing::Collector;
using qyx::testing::Event;
using qyx::testing::ScopedEnv;
namespace fc = qyx::testing::fake_chat;

namespace {

// Repeats whole pieces, so `n` counts characters for a one-letter piece even when that letter
// takes two bytes: "я" times 1300 is 1300 characters and 2600 bytes.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += piece;
  return s;
}

// What the test's tool phase saw, and what it does during a round.
struct PhaseLog {
  // Guards `rounds` while the tool phase appends to it. Tests read `rounds` without the lock,
  // after the turn has returned.
  std::mutex mu;
  // One entry per run of the tool phase, holding the calls as the turn handed them over, so its
  // size is the number of tool rounds.
  std::vector<std::vector<llm::ToolCall>> rounds;
  std::function<void(int round)> during;  // runs inside the tool phase of each round
};

// One turn's ground (home, store, chat, scripted endpoint) with the test's tool phase.
class TurnHarness : public ::testing::Test, protected qyx::testing::LoopbackTurn {
 protected:
  TurnHarness()
      : LoopbackTurn("t", {"QYX_MAX_ROUNDS", "QYX_TURN_SOFT_SECS", "QYX_VISION", "QYX_REPEAT_LIMIT"}) {}
  void SetUp() override {
    ASSERT_TRUE(ready()) << setup_error();
    // Emptied before and after each test: some tests install a skill catalogue or plugins that
    // capture their own local variables, and those must not be reachable from the next test.
    install_prompt_services({});
  }
  void TearDown() override { install_prompt_services({}); }

  // The baseline turn: a fixed user message, which a test replaces by setting `history`, and
  // sampling values stated outright. Tests change the returned copy before they run it.
  TurnArgs make_args(Collector& c) {
    TurnArgs a = turn_args(c.sender(), "привет, расскажи о проекте");
    a.llm.temperature = 0.5;
    a.llm.top_p = 1.0;
    return a;
  }

  // Replaces the slow and outward parts of a turn. The tool phase records the calls and answers
  // each with the same text, back-off waits are noted instead of slept, and the echo has no
  // pauses. The lambdas hold `this`, so the result must not outlive the fixture. A test that wants
  // the real behaviour sets the member to nullptr.
  TurnDeps make_deps() {
    TurnDeps d;
    d.tool_phase = [this](TurnArgs&, TurnState& st, const std::vector<llm::ToolCall>& calls) {
      int round;
      {
        std::lock_guard lk(phase.mu);
        phase.rounds.push_back(calls);
        // Read after the push, so rounds count from 1, as the tests' `during` hooks expect.
        round = static_cast<int>(phase.rounds.size());
      }
      // Called after the lock is released and before the results are added, so whatever the hook
      // queues or cancels is in place when the next round begins.
      if (phase.during) phase.during(round);
      for (const auto& c : calls)
        st.messages.push_back(json{{"role", "tool"}, {"tool_call_id", c.id}, {"content", "fixed result"}});
    };
    d.backoff_sleep = [this](std::chrono::milliseconds ms) { sleeps.push_back(ms); };
    d.echo_pause = [](std::chrono::milliseconds) {};
    // A pointer to the fixture's member, not a copy: a test shortens a limit by assigning to
    // `limits`.
    d.limits = &limits;
    return d;
  }

  TurnResult run(TurnArgs a, const TurnDeps& d) { return run_agent_turn(std::move(a), d); }

  std::vector<json> trace_of(const std::string& kind) const { return trace(kind); }
  std::vector<std::string> trace_kinds() const {
    std::vector<std::string> out;
    for (auto& r : trace()) out.push_back(r["kind"]);
    return out;
  }
  // The chat's resume_messages as the sqlite3 program reads them; [] when unset.
  json resume() const {
    // An unset field comes back as empty output, which is not valid JSON and so can't go to the
    // parser.
    std::string out = sql("json_extract(doc,'$.resume_messages')");
    return out.empty() ? json::array() : json::parse(out);
  }
  static std::vector<std::string> notes(const std::vector<Event>& events) {
    std::vector<std::string> out;
    for (auto& e : events)
      if (e.name == "note") out.push_back(e.data["content"]);
    return out;
  }
  // Searches from the end for the newest user message. Content made of parts, as with images,
  // gives the empty string, so a test that needs the parts must read the body itself.
  static std::string last_user_content(const json& body) {
    const auto& m = body["messages"];
    for (auto it = m.rbegin(); it != m.rend(); ++it)
      if ((*it)["role"] == "user") return (*it)["content"].is_string() ? (*it)["content"].get<std::string>() : "";
    return {};
  }

  const qyx::testing::TempDir& tmp = home.dir;
  PhaseLog phase;
  // The waits the turn asked for, in order. Tests that loop over cases clear it between runs.
  std::vector<std::chrono::milliseconds> sleeps;
  // Long enough for a loaded machine, yet a stream that hangs still fails the test instead of
  // blocking it.
  llm::StreamLimits limits{.first_byte = 20s, .idle = 10s, .connect = 10s};
};

// Replies with `n` tool calls per round for `rounds` rounds, then an answer.
std::vector<json> tool_rounds_then_answer(int rounds, int n, const std::string& answer) {
  std::vector<json> r;
  // The i-th reply asks for the same number of tools, so (3, 2) scripts four requests: three with
  // two calls each and the final answer.
  for (int i = 0; i < rounds; ++i) r.push_back(fc::tool_calls(n));
  r.push_back(fc::answer({answer}));
  return r;
}

}  // namespace

// --- start -----------------------------------------------------------------------------------

TEST_F(TurnHarness, UnconfiguredEndpointsEchoWithoutRequestTraceOrSave) {
  // The three cases leave the key empty or blank, and none of these bases lets a turn run without
  // one. The next test shows the opposite for the scripted endpoint's own base.
  struct {
    const char* key;
    const char* base;
  } cases[] = {{"", "http://[::1]:9/v1"}, {"   ", "http://remote.example:9/v1"}, {"", "http://LOCALHOST:9/v1"}};
  for (auto& c : cases) {
    Collector col;
    auto a = make_args(col);
    a.llm.api_key = c.key;
    a.llm.api_base = c.base;
    a.history = {{"user", "привет"}};
    auto r = run(std::move(a), make_deps());
    std::string joined;
    for (auto& e : col.finish()) {
      ASSERT_EQ(e.name, "text");
      std::string piece = e.data["content"];
      // The echo arrives in pieces of at most 24 bytes. Joined, they must give the full text
      // again, so a piece lost or sent twice would show.
      EXPECT_LE(piece.size(), 24u);
      joined += piece;
    }
    const std::string echo =
        "Эхо-режим (LLM не настроен): вы написали «привет». Задайте профиль в llm_profiles.json или QYX_LLM_API_KEY.";
    ASSERT_TRUE(r.has_value()) << c.base;
    EXPECT_EQ(r->first, echo);
    EXPECT_EQ(r->second, "");
    EXPECT_EQ(joined, echo);
  }
  // Checked once after the loop: none of the three cases may have reached the endpoint, written a
  // trace or saved resume messages.
  EXPECT_EQ(fake.total_hits(), 0);
  EXPECT_TRUE(trace().empty());
  EXPECT_TRUE(resume().empty());
}

TEST_F(TurnHarness, KeylessLoopbackBaseIsConfigured) {
  // Differs from the echo cases by its base alone: the key is empty here too, yet one request goes
  // out.
  fake.set_chat({fc::answer({"ok"})});
  Collector col;
  auto a = make_args(col);
  a.llm.api_key = "";
  auto r = run(std::move(a), make_deps());
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->first, "ok");
  EXPECT_EQ(bodies().size(), 1u);
}

TEST_F(TurnHarness, FreshStartBuildsPromptHistoryImagesAndTodoPlan) {
  const auto skill_dir = tmp / "skills" / "deploy";
  std::filesystem::create_directories(skill_dir);
  install_prompt_services(PromptServices{
      .load_skill_catalog =
          [&](std::string_view) {
            return std::vector<SkillEntry>{{"deploy", "выкладка", "", skill_dir, {}}};
          },
      .discover_plugins = [] { return std::vector<InstalledPlugin>{{{"p1", "Плагин", "делай хорошо"}}}; },
  });
  fake.set_chat({fc::answer({"ok"})});
  Collector col;
  auto a = make_args(col);
  a.plugins = {"p1"};
  // Longer than the 1200 characters that the trace keeps of the last user message, so the cut can
  // be checked below.
  const std::string newest = repeat("я", 1300);
  // Ends with an assistant message on purpose: images and plan must go to the newest user message,
  // which is not the last one.
  a.history = {{"user", "первый"}, {"assistant", "ответ"}, {"user", newest}, {"assistant", "последний"}};
  a.images = {"data:image/png;base64,AAAA", "data:image/png;base64,BBBB"};
  // 3000 characters of plan text, more than the 2200 that the prompt takes.
  a.todos->value = {json{{"id", "1"}, {"content", repeat("x", 3000)}, {"status", "pending"}}};
  json saved_before_request;
  auto d = make_deps();
  d.tool_list = [&](auto&&...) {
    // The tool list is built before the request is sent, so reading the store in this hook shows
    // what was saved by then.
    saved_before_request = resume();
    return share_tool_list({});
  };
  ASSERT_TRUE(run(std::move(a), d).has_value());

  auto b = bodies();
  ASSERT_EQ(b.size(), 1u);
  const auto& m = b[0]["messages"];
  // The system prompt and the four history messages; skills, plugin, images and plan are added to
  // existing messages and add none of their own.
  ASSERT_EQ(m.size(), 5u);
  const std::string sys = m[0]["content"];
  EXPECT_TRUE(sys.starts_with("SYS\n\n## СКИЛЛЫ (загрузи skill(name), если релевантно; компактный индекс)\n- deploy"));
  EXPECT_TRUE(sys.ends_with("\n\n## ПЛАГИН Плагин (p1)\nделай хорошо")) << sys;
  EXPECT_EQ(m[1]["content"], "первый");
  EXPECT_EQ(m[4]["content"], "последний");
  // The images go to the newest user item, not to the last message; m1 is not a vision model.
  const std::string third = m[3]["content"];
  // Appended sections are joined with a blank line and begin with one of their own.
  EXPECT_TRUE(third.starts_with(newest + "\n\n[приложено изображений: 2]\n\n\n\n## ПЛАН (TODO)\n")) << third.substr(0, 2700);
  // Cuts out the text between the plan's heading and the closing reminder. It is measured in
  // characters, not bytes.
  const auto plan_at = third.find("## ПЛАН (TODO)\n") + std::string("## ПЛАН (TODO)\n").size();
  const auto plan_end = third.find("\n\nПеред финальным ответом ОБЯЗАТЕЛЬНО");
  ASSERT_NE(plan_end, std::string::npos);
  EXPECT_EQ(core::utf8_length(third.substr(plan_at, plan_end - plan_at)), 2200u);

  auto start = trace_of("run_start");
  ASSERT_EQ(start.size(), 1u);
  for (const char* key : {"model", "api_base", "system_chars", "history", "temperature", "max_tokens",
                          "reasoning_effort", "packs", "mcp_filter", "depth", "super_mode", "yolo", "last_user"})
    EXPECT_TRUE(start[0].contains(key)) << key;
  // The length of "SYS" as configured, before the skill and plugin sections were added.
  EXPECT_EQ(start[0]["system_chars"], 3);
  EXPECT_EQ(start[0]["history"], 4);
  EXPECT_EQ(start[0]["last_user"], repeat("я", 1200) + "\n…[предпросмотр обрезан]…");
  EXPECT_TRUE(trace_of("resume_context").empty());
  // Saved before the first request.
  ASSERT_TRUE(saved_before_request.is_array());
  EXPECT_EQ(saved_before_request.size(), 5u);
}

TEST_F(TurnHarness, VisionModelOnLoopbackGetsImageParts) {
  fake.set_chat({fc::answer({"ok"})});
  Collector col;
  auto a = make_args(col);
  // This model name counts as one that sees images, so the user message becomes a list of parts:
  // the text first and then the images in the order given. The test before this one shows the
  // textual note a model without vision gets.
  a.llm.model = "Qwen2-VL";
  a.history = {{"user", "что тут"}};
  a.images = {"data:image/png;base64,AAAA", "data:image/png;base64,BBBB"};
  ASSERT_TRUE(run(std::move(a), make_deps()).has_value());
  const auto content = bodies()[0]["messages"][1]["content"];
  ASSERT_TRUE(content.is_array());
  EXPECT_EQ(content, json::parse(R"([{"text":"что тут","type":"text"},
      {"image_url":{"url":"data:image/png;base64,AAAA"},"type":"image_url"},
      {"image_url":{"url":"data:image/png;base64,BBBB"},"type":"image_url"}])"));
}

TEST_F(TurnHarness, GoAheadAfterALongPlanConfirmsItAndMapsWithThePlan) {
  const std::string plan = repeat("п", 300);
  // The length of the previous answer decides whether "давай" confirms a plan. At 300 characters
  // it does, and the plan is repeated in the request; at 150 the message goes out unchanged and no
  // project map is asked for.
  for (std::size_t len : {300u, 150u}) {
    fake.set_chat({fc::answer({"ok"})});
    fake.reset();
    Collector col;
    auto a = make_args(col);
    const std::string answer = repeat("п", len);
    a.history = {{"user", "составь план"}, {"assistant", answer}, {"user", "давай"}};
    std::vector<std::string> queries;
    auto d = make_deps();
    // Records what the map is searched with and returns a text for the prompt together with one
    // event for the turn's tool events.
    d.project_map = [&](const hub::HubDispatchPtr&, std::string_view, std::string_view q) -> std::optional<ProjectMapOutcome> {
      queries.emplace_back(q);
      return ProjectMapOutcome{"\n\n## КАРТА\nmap", {json{{"kind", "map"}}}};
    };
    // Kept outside because the arguments are moved into the turn; the cell is shared, so the
    // events can still be read afterwards.
    auto cells = a.tool_events;
    ASSERT_TRUE(run(std::move(a), d).has_value());
    auto events = col.finish();
    const std::string last = last_user_content(bodies().at(0));
    if (len == 300) {
      EXPECT_NE(last.find("\n\n## ПОДТВЕРЖДЁННЫЙ ПЛАН\nПользователь ответил «давай». Выполняй именно предыдущий план"),
                std::string::npos);
      EXPECT_TRUE(last.ends_with(answer + "\n\n\n\n## КАРТА\nmap")) << last;
      EXPECT_EQ(notes(events), (std::vector<std::string>{"confirmation: предыдущий план передан в исполнение",
                                                          "auto-retrieval: AOCI + semantic контекст добавлен"}));
      // The map is searched with the plan itself, since "давай" would find nothing useful.
      EXPECT_EQ(queries, std::vector<std::string>{answer});
      EXPECT_EQ(cells->value, (std::vector<json>{json{{"kind", "map"}}}));
      auto ar = trace_of("auto_retrieval");
      ASSERT_EQ(ar.size(), 1u);
      // This figure is a length in bytes: the text has 14 characters, five of them Cyrillic, which
      // makes 19.
      EXPECT_EQ(ar[0]["chars"], std::string("\n\n## КАРТА\nmap").size());
    } else {
      EXPECT_EQ(last, "давай");
      EXPECT_TRUE(notes(events).empty());
      EXPECT_TRUE(queries.empty());
    }
  }
}

TEST_F(TurnHarness, ResumeKeepsOrAddsTheSystemPromptAndRepairsBeforeTheFirstRequest) {
  struct Case {
    json saved;
    const char* first_content;
  };
  // An assistant message whose tool call has no answer, as a turn broken off in the middle of a
  // tool round leaves it.
  const json dangling = json{{"role", "assistant"},
                             {"content", ""},
                             {"tool_calls", json::array({json{{"id", "c1"},
                                                              {"type", "function"},
                                                              {"function", json{{"name", "read_file"}, {"arguments", "{}"}}}}})}};
  // The first conversation has no system message and gets the current prompt; the second has its
  // own, which must stay although the configured prompt differs.
  Case cases[] = {
      {json::array({json{{"role", "user"}, {"content", "старое"}}, dangling}), "SYS"},
      {json::array({json{{"role", "system"}, {"content", "OLD"}}, json{{"role", "user"}, {"content", "старое"}}, dangling}),
       "OLD"},
  };
  for (auto& c : cases) {
    fake.set_chat({fc::answer({"ok"})});
    fake.reset();
    // The trace file belongs to the chat and outlives a turn. Without its removal the order of the
    // first two records below would be that of an earlier case.
    std::filesystem::remove(store::trace_file_path(chat_id));
    Collector col;
    auto a = make_args(col);
    a.resume_messages = c.saved.get<std::vector<json>>();
    bool mapped = false;
    auto d = make_deps();
    // A resumed turn must not ask for a project map, so the hook notes whether it was called.
    d.project_map = [&](auto&&...) -> std::optional<ProjectMapOutcome> {
      mapped = true;
      return std::nullopt;
    };
    ASSERT_TRUE(run(std::move(a), d).has_value());
    const auto m = bodies().at(0)["messages"];
    EXPECT_EQ(m[0]["role"], "system");
    EXPECT_EQ(m[0]["content"], c.first_content);
    // The dangling call got its tool answer before anything was sent.
    bool answered = false;
    for (auto& msg : m)
      if (msg["role"] == "tool" && msg["tool_call_id"] == "c1") answered = true;
    EXPECT_TRUE(answered) << m.dump();
    EXPECT_FALSE(mapped);
    auto kinds = trace_kinds();
    ASSERT_GE(kinds.size(), 2u);
    EXPECT_EQ(kinds[0], "resume_context");
    EXPECT_EQ(kinds[1], "run_start");
  }
  // An empty list behaves like a fresh turn.
  fake.reset();
  std::filesystem::remove(store::trace_file_path(chat_id));
  Collector col;
  auto a = make_args(col);
  // The option is set but holds no messages. It must not count as a resume, so the trace starts
  // with run_start and the request holds the system prompt and one user message.
  a.resume_messages = std::vector<json>{};
  ASSERT_TRUE(run(std::move(a), make_deps()).has_value());
  EXPECT_EQ(trace_kinds().at(0), "run_start");
  EXPECT_EQ(bodies().at(0)["messages"].size(), 2u);
}

// --- round head ------------------------------------------------------------------------------

TEST_F(TurnHarness, RoundHeadTakesInjectedTextsPlansAndFinishedSubagents) {
  const auto skill_dir = tmp / "skills" / "sk";
  std::filesystem::create_directories(skill_dir);
  // 1000 characters over the 6000 that a skill may add to the conversation.
  qyx::testing::write_text(skill_dir / "SKILL.md", "---\nname: sk\n---\n" + repeat("б", 7000));
  install_prompt_services(PromptServices{.load_skill_catalog = [&](std::string_view) {
    return std::vector<SkillEntry>{{"sk", "", "", skill_dir, {}}};
  }});
  fake.set_chat(tool_rounds_then_answer(1, 1, "готово"));
  Collector col;
  auto a = make_args(col);
  // The chat handle is shared with the turn, so the hook can leave a plan in it while the turn
  // runs.
  auto handle = a.chat;
  const std::string long_text = repeat("ж", 500);
  // Runs inside round 1, after that round's request. What it leaves behind can reach the model no
  // earlier than the head of round 2.
  phase.during = [&](int) {
    injected_message_map().append(chat_id, "первое");
    injected_message_map().append(chat_id, long_text);
    std::lock_guard lk(handle->pending_plan->mu);
    handle->pending_plan->value = PlannerChoice{.skill = "sk", .thinking = "high", .temperature = 0.25, .tool_packs = {"web"}};
  };
  const std::string sub = "sub-" + chat_id;
  subagent_registry().insert_subagent(sub, chat_id, "child", "", "worker");
  // Finished before the turn starts, so the result belongs in the first request and not in the
  // second.
  subagent_registry().record_subagent_done(sub, "итог", 7);
  std::vector<std::vector<std::string>> built_with;
  auto d = make_deps();
  d.tool_list = [&](const hub::HubDispatchPtr&, const std::vector<std::string>&, const std::vector<std::string>& packs,
                    const std::vector<std::string>&, std::uint64_t) {
    // Notes the packs at each build: none for the first round, then "web" after the plan named it.
    built_with.push_back(packs);
    return share_tool_list({});
  };
  auto packs = a.packs;
  ASSERT_TRUE(run(std::move(a), d).has_value());
  auto events = col.finish();

  auto b = bodies();
  ASSERT_EQ(b.size(), 2u);
  const std::string first_user = last_user_content(b[0]);
  EXPECT_NE(first_user.find("## SUBAGENT FINISHED\nid: " + sub + "\nrole: worker\nstatus: done\ntokens: 7\nresult: итог\n"),
            std::string::npos);
  // Round 2: both injected blocks in order on the newest user message, the skill, the plan's options.
  std::string all;
  // Joins the text of all messages, so the checks below depend on the order of the blocks and not
  // on the message that holds them.
  for (auto& m : b[1]["messages"])
    if (m["content"].is_string()) all += m["content"].get<std::string>() + "\n";
  const auto i1 = all.find("## СООБЩЕНИЕ ПОЛЬЗОВАТЕЛЯ (вне очереди)\nпервое");
  const auto i2 = all.find("## СООБЩЕНИЕ ПОЛЬЗОВАТЕЛЯ (вне очереди)\n" + long_text);
  ASSERT_NE(i1, std::string::npos);
  ASSERT_NE(i2, std::string::npos);
  EXPECT_LT(i1, i2);
  EXPECT_NE(all.find("## СКИЛЛ: sk\n" + repeat("б", 6000) + "\n"), std::string::npos);
  // The 6000 letters were found above; that 6001 in a row are absent proves the cut.
  EXPECT_EQ(all.find(repeat("б", 6001)), std::string::npos);
  EXPECT_EQ(b[1]["temperature"], 0.25);
  EXPECT_EQ(b[1]["reasoning_effort"], "high");
  EXPECT_EQ(built_with, (std::vector<std::vector<std::string>>{{}, {"web"}}));
  EXPECT_EQ(packs->value, std::vector<std::string>{"web"});

  auto n = notes(events);
  ASSERT_EQ(n.size(), 3u);
  // The sub-agent was registered with an empty title, which the note shows as null.
  EXPECT_EQ(n[0], "🧩 Субагент \"" + sub + "\" завершён: null");
  EXPECT_EQ(n[1], "📨 Вброшено в текущий ход: первое");
  // The note previews 160 of the 500 characters, while the model got the whole text.
  EXPECT_EQ(n[2], "📨 Вброшено в текущий ход: " + repeat("ж", 160));
  // The round head's save holds the injected blocks (no later save in an answer round).
  EXPECT_NE(resume().dump().find("вне очереди"), std::string::npos);
  // Handed over once.
  EXPECT_TRUE(subagent_registry().subagent_result_json(chat_id).empty());
}

TEST_F(TurnHarness, PlanWithoutPacksKeepsTheCachedToolList) {
  fake.set_chat(tool_rounds_then_answer(1, 1, "готово"));
  Collector col;
  auto a = make_args(col);
  auto handle = a.chat;
  phase.during = [&](int) {
    std::lock_guard lk(handle->pending_plan->mu);
    // A plan that sets the temperature but names no packs. The new temperature must reach the
    // second request without a second build of the tool list.
    handle->pending_plan->value = PlannerChoice{.temperature = 0.1};
  };
  int builds = 0;
  auto d = make_deps();
  d.tool_list = [&](auto&&...) {
    ++builds;
    return share_tool_list({json{{"type", "function"}, {"function", json{{"name", "t1"}}}}});
  };
  ASSERT_TRUE(run(std::move(a), d).has_value());
  EXPECT_EQ(builds, 1);
  EXPECT_EQ(bodies().at(1)["temperature"], 0.1);
}

TEST_F(TurnHarness, ToolFilterNarrowsEveryRoundsList) {
  fake.set_chat({fc::answer({"готово"})});
  auto d = make_deps();
  // The builder returns four definitions, and the filter works on its result: a tool outside the
  // filter is removed even though it was built.
  d.tool_list = [](auto&&...) {
    std::vector<llm::ToolDef> defs;
    for (const char* n : {"read_file", "mcp_autocad__draw", "AutoCAD_state"})
      defs.push_back(json{{"type", "function"}, {"function", json{{"name", n}}}});
    defs.push_back(json{{"type", "function"}});  // nameless: never offered through a filter
    return share_tool_list(std::move(defs));
  };
  Collector col;
  auto a = make_args(col);
  a.tool_filter = ToolFilter::name_contains("autocad");
  ASSERT_TRUE(run(std::move(a), d).has_value());
  std::vector<std::string> names;
  const auto first = bodies().at(0);
  for (const auto& t : first["tools"]) names.push_back(t["function"]["name"]);
  // Matching ignores case, so both spellings stay, in the order of the list, while read_file and
  // the nameless entry are gone.
  EXPECT_EQ(names, (std::vector<std::string>{"mcp_autocad__draw", "AutoCAD_state"}));

  fake.set_chat({fc::answer({"готово"})});
  Collector col2;
  auto none = make_args(col2);
  none.tool_filter = ToolFilter::none();
  ASSERT_TRUE(run(std::move(none), d).has_value());
  // With no tool left the key is absent from the request altogether, not sent as an empty list.
  EXPECT_FALSE(bodies().back().contains("tools"));
}

TEST_F(TurnHarness, WithoutAChatNothingIsTakenTracedOrSaved) {
  fake.set_chat(tool_rounds_then_answer(1, 1, "готово"));
  Collector col;
  auto a = make_args(col);
  a.chat = nullptr;
  // Queued under the chat's id although the turn has no chat. The turn must leave it alone, and
  // the test takes it out at the end so that it does not stay in the shared map.
  injected_message_map().append(chat_id, "не для этого хода");
  ASSERT_TRUE(run(std::move(a), make_deps()).has_value());
  EXPECT_TRUE(notes(col.finish()).empty());
  EXPECT_TRUE(trace().empty());
  EXPECT_TRUE(resume().empty());
  // Both rounds still run: without a chat the notes, the trace and the saves are missing, but not
  // the work.
  EXPECT_EQ(bodies().size(), 2u);
  (void)take_injected_messages(chat_id);
}

// --- request and accounting --------------------------------------------------------------------

TEST_F(TurnHarness, ContextGuardTrimsAndTracesTheRequest) {
  fake.set_chat({fc::answer({"ok"})});
  Collector col;
  auto a = make_args(col);
  a.llm.context_size = 10000;
  a.llm.max_tokens = 4096;
  // With one token per byte the history weighs 9400. Together with the 4096 reserved for the
  // answer that is 13496, well over the window of 10000, so the guard has to trim.
  a.history = {{"user", repeat("a", 3000)}, {"assistant", repeat("b", 3000)}, {"user", repeat("c", 3400)}};
  auto d = make_deps();
  d.count_tokens = [](std::string_view t) { return t.size(); };
  ASSERT_TRUE(run(std::move(a), d).has_value());
  auto guard = trace_of("context_guard");
  ASSERT_EQ(guard.size(), 1u);
  EXPECT_EQ(guard[0]["out_cap"], 4096);
  EXPECT_EQ(guard[0]["max_context"], 10000);
  // The weight before trimming covers at least the history; afterwards it must have dropped.
  EXPECT_GT(guard[0]["before_tokens"].get<int>(), 9000);
  EXPECT_LT(guard[0]["after_tokens"].get<int>(), guard[0]["before_tokens"].get<int>());
  // The count the guard reports must match the request that was sent, which ties the record to the
  // trimmed conversation.
  EXPECT_EQ(guard[0]["messages_after"], bodies().at(0)["messages"].size());
  auto req = trace_of("llm_request");
  ASSERT_EQ(req.size(), 1u);
  for (const char* key : {"round", "model", "messages", "context_chars", "tools", "tools_hash", "system_hash",
                          "tool_names", "temperature", "max_tokens", "reasoning_effort", "packs"})
    EXPECT_TRUE(req[0].contains(key)) << key;
  EXPECT_EQ(req[0]["tools_hash"], "09612b07b5ecb5a5");
  EXPECT_EQ(req[0]["round"], 1);
}

// Four rounds weigh the same growing conversation: the guard, the trim and the usage estimate
// of the streamed request count each text once, and the estimates are the plain counter's.
TEST_F(TurnHarness, EachTextIsCountedOnceATurnAndTheUsageEstimatesAreThePlainOnes) {
  fake.set_chat(tool_rounds_then_answer(3, 2, "готово"));
  Collector col;
  auto a = make_args(col);
  a.history = {{"user", repeat("расскажи о проекте подробно. ", 40)}};
  std::mutex mu;
  std::map<std::string, int> counted;
  auto d = make_deps();
  d.count_tokens = [&](std::string_view t) {
    std::lock_guard lk(mu);
    // Counts the calls per distinct text. A count above 1 means that a text was weighed again in a
    // later round or by a second user of the counter.
    ++counted[std::string(t)];
    return llm::count_tokens(t);
  };
  ASSERT_TRUE(run(std::move(a), d).has_value());
  // Texts below the cache's minimum size are left out, since the limit of one count applies from
  // that size on.
  for (const auto& [text, n] : counted)
    if (text.size() >= llm::TokenCountCache::kMinBytes) EXPECT_EQ(n, 1) << text.substr(0, 120);
  const auto b = bodies();
  ASSERT_EQ(b.size(), 4u);
  std::vector<std::uint64_t> estimated;
  // The scripted replies carry no usage, so the number in each usage event is the turn's own
  // estimate of the request.
  for (const auto& e : col.finish())
    if (e.name == "usage") estimated.push_back(e.data["usage"]["prompt_tokens"].get<std::uint64_t>());
  ASSERT_EQ(estimated.size(), b.size());
  // Request i and usage event i belong together, which is why their numbers were compared first.
  // The estimate is worked out again from the body that was sent.
  for (std::size_t i = 0; i < b.size(); ++i)
    EXPECT_EQ(estimated[i], llm::prompt_estimate(b[i]["messages"].get<std::vector<json>>(), {})) << i;
}

// With the real tokenizer the rounds count through the process cache: over the conversations
// the turns send (tool rounds, a trimmed one, images and a plan, a resumed one), the usage
// estimate of every request and the guard's figures are those of the plain counter.
TEST_F(TurnHarness, CachedEstimatesAreThePlainOnesOverTheTurnsConversations) {
  // One conversation shape per case. The window is the default 32768 except in the trimmed case,
  // where 12000 forces the guard to act.
  struct Case {
    const char* name;
    std::vector<json> script;
    std::vector<HistoryItem> history;
    std::uint64_t context = 32768;
    std::vector<json> resumed;
    bool todo = false;
  };
  const std::string chunk = repeat("строка кода: let x = compute(\"src/a.rs\", 1);\n", 150);
  const std::vector<Case> cases = {
      {"answer", {fc::answer({"ok"})}, {{"user", "привет"}}},
      {"tool rounds", tool_rounds_then_answer(3, 2, "готово"), {{"user", repeat("расскажи о проекте подробно. ", 40)}}},
      {"trimmed", tool_rounds_then_answer(2, 1, "ok"),
       {{"user", chunk}, {"assistant", chunk + "1"}, {"user", chunk + "2"}, {"assistant", chunk + "3"}, {"user", "дальше"}},
       12000},
      {"plan", {fc::answer({"ok"})}, {{"user", "первый"}, {"assistant", "ответ"}, {"user", repeat("я", 1300)}}, 32768, {}, true},
      {"resumed", tool_rounds_then_answer(1, 1, "ok"), {{"user", "x"}}, 32768,
       {json{{"role", "system"}, {"content", "OLD " + chunk}}, json{{"role", "user"}, {"content", chunk}},
        json{{"role", "assistant"}, {"content", chunk + "!"}}}},
  };
  // A tool list with a long description, so the estimates have to include the weight of the tools
  // as well as the messages.
  const std::vector<llm::ToolDef> tools = {
      json{{"type", "function"}, {"function", {{"name", "read_file"}, {"description", repeat("Читает файл. ", 20)}}}}};
  for (const auto& c : cases) {
    // Both passes run the same script. The first may count a text afresh and the second reads it
    // from the cache; both must give the plain counter's figures.
    for (int pass = 0; pass < 2; ++pass) {  // the second pass finds every text in the cache
      fake.set_chat(c.script);
      fake.reset();
      // Removed for each pass, because the loop over the trace below would otherwise pair old
      // guard records with the new requests.
      std::filesystem::remove(store::trace_file_path(chat_id));
      Collector col;
      auto a = make_args(col);
      a.history = c.history;
      a.llm.context_size = c.context;
      a.llm.max_tokens = 2048;
      if (!c.resumed.empty()) a.resume_messages = c.resumed;
      if (c.todo) a.todos->value = {json{{"id", "1"}, {"content", repeat("x", 3000)}, {"status", "pending"}}};
      auto d = make_deps();
      d.tool_list = [&](auto&&...) { return share_tool_list(tools); };
      ASSERT_TRUE(run(std::move(a), d).has_value()) << c.name;
      const auto b = bodies();
      std::vector<std::uint64_t> estimated;
      for (const auto& e : col.finish())
        if (e.name == "usage") estimated.push_back(e.data["usage"]["prompt_tokens"].get<std::uint64_t>());
      ASSERT_EQ(estimated.size(), b.size()) << c.name;
      for (std::size_t i = 0; i < b.size(); ++i) {
        const auto messages = b[i]["messages"].get<std::vector<json>>();
        EXPECT_EQ(estimated[i], llm::prompt_estimate(messages, tools)) << c.name << " request " << i;
        // Weighs the request through the shared cache and again without it; a stale or mixed-up
        // cache entry would make the two differ.
        EXPECT_EQ(estimate_prompt_tokens(messages, tools, llm::message_token_cache().counter()),
                  estimate_prompt_tokens(messages, tools))
            << c.name << " request " << i;
      }
      // A guard's record comes just before the request record of its round.
      int guards = 0;
      std::optional<json> guard;
      for (const auto& r : trace()) {
        // Holds the guard's record until the request record that follows it; requests without a
        // guard before them are skipped.
        if (r["kind"] == "context_guard") guard = r;
        if (r["kind"] != "llm_request" || !guard) continue;
        const auto round = r["round"].get<std::size_t>();
        // Rounds count from 1 and bodies from 0. The check comes first so that a wrong round
        // number fails the test instead of reading past the end.
        ASSERT_LE(round, b.size()) << c.name;
        EXPECT_EQ((*guard)["after_tokens"], estimate_prompt_tokens(b[round - 1]["messages"].get<std::vector<json>>(), tools))
            << c.name << " round " << round;
        guard.reset();
        ++guards;
      }
      // Guards are expected in the case with the smaller window and in no other, so the trimmed
      // case can't pass without any trimming.
      EXPECT_EQ(guards > 0, c.context < 32768) << c.name;
    }
  }
}

TEST_F(TurnHarness, UsageTotalsFollowTheCacheRulesAndRepliesWithoutUsageCountNothing) {
  // Three ways to report the cache: the first names the hits, the second puts them in the details,
  // the third names the misses alone.
  json u1 = {{"prompt_tokens", 100}, {"completion_tokens", 10}, {"prompt_cache_hit_tokens", 40}};
  json u2 = {{"prompt_tokens", 200}, {"completion_tokens", 5}, {"prompt_tokens_details", {{"cached_tokens", 50}}}};
  json u3 = {{"prompt_tokens", 10}, {"completion_tokens", 1}, {"prompt_cache_miss_tokens", 7}};
  auto with_usage = [](json reply, json u) {
    // Put before the last step of the stream, so the usage arrives while the reply is still open.
    reply["stream"].insert(reply["stream"].end() - 1, fc::usage(std::move(u)));
    return reply;
  };
  fake.set_chat({with_usage(fc::tool_calls(1), u1), with_usage(fc::tool_calls(2), u3), fc::answer({"готово"}, u2)});
  Collector col;
  auto a = make_args(col);
  auto totals = a.usage_totals;
  ASSERT_TRUE(run(std::move(a), make_deps()).has_value());
  const json& t = totals->value;
  EXPECT_EQ(t["requests"], 3);
  // 40 from the first reply and 50 from the last; the reply that named only its misses adds none.
  EXPECT_EQ(t["hit"], 90);
  EXPECT_EQ(t["miss"], 60 + 7 + 150);  // prompt minus hit when the endpoint names no miss
  // 10 + 1 + 5 over the three replies.
  EXPECT_EQ(t["out"], 16);
  EXPECT_EQ(t["estimated"], false);
  // One tool call in the first round and two in the second; the final answer adds no step.
  EXPECT_EQ(t["steps"], 3);
  std::ifstream log(base::resolve_data_dir() / "tokens.jsonl");
  int lines = 0;
  // One non-empty line per request in the token log, beside the totals kept in memory.
  for (std::string l; std::getline(log, l);) lines += !l.empty();
  EXPECT_EQ(lines, 3);
}

// --- failures ------------------------------------------------------------------------------------

TEST_F(TurnHarness, AbruptClosesRetrySixTimesWithGrowingBackoffThenFail) {
  // A single scripted reply serves all the requests: the endpoint goes on repeating the last one.
  fake.set_chat({fc::stream({}, "close")});
  Collector col;
  auto r = run(make_args(col), make_deps());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("stream error: ")) << r.error();
  // The first attempt and six retries.
  EXPECT_EQ(bodies().size(), 7u);
  // Each wait is 1500 ms times the number of the retry, 31.5 seconds in all. They are recorded by
  // the harness and not slept.
  EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{1500ms, 3000ms, 4500ms, 6000ms, 7500ms, 9000ms}));
  auto n = notes(col.finish());
  ASSERT_EQ(n.size(), 6u);
  EXPECT_EQ(n[0], "⚠️ LLM-поток оборвался (" + r.error() + "); повтор 1/6…");
  EXPECT_EQ(n[5], "⚠️ LLM-поток оборвался (" + r.error() + "); повтор 6/6…");
  auto retries = trace_of("llm_retry");
  ASSERT_EQ(retries.size(), 6u);
  EXPECT_EQ(retries[2]["attempt"], 3);
  EXPECT_EQ(retries[2]["max"], 6);
  EXPECT_EQ(retries[2]["round"], 1);
  EXPECT_EQ(retries[2]["error"], r.error());
  // The retries are traced one by one, but the error itself once, when the turn gives up.
  ASSERT_EQ(trace_of("llm_error").size(), 1u);
}

TEST_F(TurnHarness, OtherFailuresRetryThreeTimesAndSomeNeverRetry) {
  // Four requests mean the first attempt and three retries. A stream that breaks after text has
  // arrived is not retried, since the user has already seen part of the answer.
  struct Case {
    const char* what;
    std::vector<json> replies;
    std::size_t requests;
  } cases[] = {
      {"status 500", {fc::status(500, "boom")}, 4},
      {"first byte", {json{{"delay", 2.5}, {"stream", json::array({fc::content("late")})}}}, 4},
      {"close after text", {fc::stream({fc::content("начало")}, "close")}, 1},
  };
  for (auto& c : cases) {
    fake.set_chat(c.replies);
    fake.reset();
    sleeps.clear();
    Collector col;
    // Below the scripted delay of 2.5 seconds, so the second case runs into the first-byte limit.
    limits.first_byte = 1s;
    auto r = run(make_args(col), make_deps());
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(bodies().size(), c.requests) << c.what << ": " << r.error();
    // Checked for the retried cases alone: the last note must name the third of three.
    if (c.requests == 4) EXPECT_EQ(notes(col.finish()).back().find("повтор 3/3…") != std::string::npos, true) << c.what;
  }
}

TEST_F(TurnHarness, RateLimitsWaitWhatTheEndpointAsksAndRefusedKeysAreNotRetried) {
  // Builds the same refusal with or without the header that says how long to wait; nullptr leaves
  // the header out.
  auto limited = [](const char* after) {
    json r = fc::status(429, R"({"error":{"message":"Rate limit reached"}})");
    if (after) r["headers"] = {{"Retry-After", after}};
    return r;
  };
  // The columns are the replies, the soft time limit, and the expected requests, waits and error.
  // Where the error is nullptr, the row with three requests must succeed and the others must fail
  // with a text that is not compared.
  struct Case {
    const char* what;
    std::vector<json> replies;
    const char* soft_secs;
    std::size_t requests;
    std::vector<std::chrono::milliseconds> sleeps;
    const char* error;  // nullptr: the turn answers
  } cases[] = {
      {"Retry-After 7", {limited("7"), limited("7"), fc::answer({"ok"})}, nullptr, 3, {7s, 7s}, nullptr},
      {"beyond the longest wait", {limited("600")}, nullptr, 1, {},
       R"(LLM HTTP 429 Too Many Requests (Retry-After: 600): {"error":{"message":"Rate limit reached"}})"},
      {"beyond the soft limit", {limited("7")}, "5", 1, {}, nullptr},
      {"no Retry-After: the fixed steps", {limited(nullptr)}, nullptr, 4, {1500ms, 3000ms, 4500ms}, nullptr},
      {"401", {fc::status(401, "bad key")}, nullptr, 1, {}, "LLM HTTP 401 Unauthorized: bad key"},
      {"403", {fc::status(403, "no")}, nullptr, 1, {}, "LLM HTTP 403 Forbidden: no"},
  };
  for (auto& c : cases) {
    fake.set_chat(c.replies);
    fake.reset();
    sleeps.clear();
    // Set or cleared for each case, so the limit of one row does not shorten the waits of the
    // next.
    if (c.soft_secs)
      ::setenv("QYX_TURN_SOFT_SECS", c.soft_secs, 1);
    else
      ::unsetenv("QYX_TURN_SOFT_SECS");
    Collector col;
    auto r = run(make_args(col), make_deps());
    EXPECT_EQ(bodies().size(), c.requests) << c.what;
    EXPECT_EQ(sleeps, c.sleeps) << c.what;
    // Three requests occur in the first row alone, the one that ends with an answer.
    if (c.requests == 3) {
      ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error();
      // The wait in the trace is the endpoint's 7 seconds in milliseconds, not the 1500 of the
      // fixed steps.
      EXPECT_EQ(trace_of("llm_retry")[0]["wait_ms"], 7000) << c.what;
    } else {
      ASSERT_FALSE(r.has_value()) << c.what;
      if (c.error) EXPECT_EQ(r.error(), c.error) << c.what;
    }
    // Makes the first llm_retry record belong to the current case.
    std::filesystem::remove(store::trace_file_path(chat_id));
  }
  ::unsetenv("QYX_TURN_SOFT_SECS");
}

TEST_F(TurnHarness, OneRetryWaitsInRealTime) {
  fake.set_chat({fc::stream({}, "close"), fc::answer({"ok"})});
  Collector col;
  auto d = make_deps();
  // Without the replacement the turn waits by itself, so this one test takes the 1.5 seconds of
  // the first back-off.
  d.backoff_sleep = nullptr;
  const auto t0 = std::chrono::steady_clock::now();
  auto r = run(make_args(col), d);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1500ms);
  EXPECT_EQ(r->first, "ok");
}

TEST_F(TurnHarness, CancelDuringABackoffEndsTheTurnAtOnce) {
  fake.set_chat({fc::stream({}, "close"), fc::answer({"ok"})});
  Collector col;
  auto a = make_args(col);
  // The cell is shared with the turn, so it can be cancelled from the other thread after the
  // arguments have moved.
  auto cancel = a.cancel;
  auto d = make_deps();
  d.backoff_sleep = nullptr;
  // Written by the cancelling thread and read by the test, hence atomic.
  std::atomic<std::chrono::steady_clock::time_point> cancelled_at{};
  std::jthread canceller([&] {
    // Waits up to 5 seconds for the first request to arrive, so a slow start does not lead to a
    // cancel before the turn has sent anything.
    for (int i = 0; i < 500 && fake.total_hits() == 0; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(300ms);  // the closed stream is over; the 1.5 s back-off is on
    cancelled_at = std::chrono::steady_clock::now();
    cancel->cancel();
  });
  auto r = run(std::move(a), d);
  const auto ended = std::chrono::steady_clock::now();
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "cancelled");
  // About 1.2 seconds of the back-off are left when the cancel comes. Ending within 500 ms shows
  // that the wait was interrupted and did not run out.
  EXPECT_LT(ended - cancelled_at.load(), 500ms);
  EXPECT_EQ(bodies().size(), 1u);
  EXPECT_EQ(notes(col.finish()).size(), 1u);  // the one retry note
  auto errors = trace_of("llm_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["error"], "cancelled");
}

TEST_F(TurnHarness, CancelDuringTheStreamKeepsThePartialReply) {
  fake.set_chat({fc::stream({fc::reasoning("думаю"), fc::content("частично")}, "stall")});
  // Cancelled the moment the answer's text arrives, while the stream stalls after it.
  std::shared_ptr<rt::CancelCell> cancel;
  // The callback captures the pointer by reference. It is filled in below, before the turn starts,
  // so it is set when the first text event arrives.
  Collector col(64, 0ms, [&](const Event& e) {
    if (e.name == "text") cancel->cancel();
  });
  auto a = make_args(col);
  cancel = a.cancel;
  auto r = run(std::move(a), make_deps());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "cancelled");
  EXPECT_EQ(bodies().size(), 1u);
  // Stored under the generation of the turn, its cancel cell.
  EXPECT_FALSE(remove_chat_registry_entry(chat_id, nullptr));
  // The call with another generation found nothing and removed nothing, so the partial reply is
  // still here: the answer first, the reasoning second.
  auto partial = remove_chat_registry_entry(chat_id, cancel.get());
  ASSERT_TRUE(partial.has_value());
  EXPECT_EQ(partial->first, "частично");
  EXPECT_EQ(partial->second, "думаю");
}

TEST_F(TurnHarness, ReasoningBudgetFallbackResendsWithLowEffortForTheRestOfTheTurn) {
  // The first reply is nothing but reasoning, far longer than the budget of 20; the other two are
  // an ordinary tool round and the answer.
  fake.set_chat({fc::stream({fc::reasoning(repeat("долго думаю ", 200))}), fc::tool_calls(1), fc::answer({"ok"})});
  Collector col;
  auto a = make_args(col);
  a.reasoning_budget = 20;
  a.reasoning_effort = "high";
  auto r = run(std::move(a), make_deps());
  ASSERT_TRUE(r.has_value()) << r.error();
  auto b = bodies();
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0]["reasoning_effort"], "high");
  EXPECT_EQ(b[1]["reasoning_effort"], "low");
  // The lower effort also holds for the next round, not just for the request that was repeated.
  EXPECT_EQ(b[2]["reasoning_effort"], "low");
  // The request is sent again with the same messages: the reasoning that was cut off leaves
  // nothing in the conversation.
  EXPECT_EQ(b[0]["messages"], b[1]["messages"]);
  EXPECT_EQ(notes(col.finish()),
            std::vector<std::string>{"🧠 Бюджет мышления исчерпан — перехожу к действиям без длинных рассуждений."});
  EXPECT_EQ(trace_of("reasoning_budget_exceeded").size(), 1u);
}

TEST_F(TurnHarness, BudgetFailureAtTheThirdAttemptIsAnOrdinaryFailure) {
  // Two broken streams use up two attempts before the budget runs out in the third.
  fake.set_chat({fc::stream({}, "close"), fc::stream({}, "close"), fc::stream({fc::reasoning(repeat("думаю ", 300))}),
                 fc::answer({"ok"})});
  Collector col;
  auto a = make_args(col);
  a.reasoning_budget = 20;
  a.reasoning_effort = "high";
  auto r = run(std::move(a), make_deps());
  ASSERT_TRUE(r.has_value()) << r.error();
  auto n = notes(col.finish());
  ASSERT_EQ(n.size(), 3u);
  // The budget failure is reported as the third ordinary retry. The effort stays "high" and there
  // is no budget record in the trace, unlike in the test where it fails at the first attempt.
  EXPECT_EQ(n[2], "⚠️ LLM-поток оборвался (reasoning_budget_exceeded); повтор 3/3…");
  EXPECT_EQ(bodies().at(3)["reasoning_effort"], "high");
  EXPECT_TRUE(trace_of("reasoning_budget_exceeded").empty());
}

TEST_F(TurnHarness, FallbackTextRepeatedByTheResendIsNotDoubled) {
  // Text that streamed before the budget ran out is not kept into the resend.
  fake.set_chat({fc::stream({fc::content("Нача"), fc::reasoning(repeat("думаю ", 300))}), fc::answer({"Начало"})});
  Collector col;
  auto a = make_args(col);
  a.reasoning_budget = 20;
  auto r = run(std::move(a), make_deps());
  ASSERT_TRUE(r.has_value()) << r.error();
  // Keeping the first piece would have given "НачаНачало".
  EXPECT_EQ(r->first, "Начало");
}

TEST_F(TurnHarness, ContextOverflowRecoversOnceThenFails) {
  const std::string overflow = R"({"error":{"message":"request exceeds the available context size","n_ctx": 8192}})";
  // The refusal names a window of 8192, which the turn must both act on and remember.
  fake.set_chat({fc::status(400, overflow), fc::answer({"ok"})});
  {
    Collector col;
    auto r = run(make_args(col), make_deps());
    ASSERT_TRUE(r.has_value()) << r.error();
    auto events = col.finish();
    bool recovery = false;
    for (auto& e : events)
      if (e.name == "overflow_recovery") recovery = e.data.contains("messages");
    EXPECT_TRUE(recovery);
    auto req = trace_of("llm_request");
    ASSERT_EQ(req.size(), 2u);
    EXPECT_EQ(req[1]["round"], 2);  // a new round with a new round head
    // The size is stored under the endpoint and the model together, so the key has to be built
    // from both to find it.
    EXPECT_EQ(llm::context_size_cache().peek(llm::context_cache_key(fake.api_base(), "m1")).value_or(0), 8192u);
  }
  // A second overflow in one turn ends it, even with a transient fragment in the text.
  fake.set_chat({fc::status(400, overflow), fc::status(400, "stream error: context size exceeded")});
  fake.reset();
  Collector col;
  auto r = run(make_args(col), make_deps());
  ASSERT_FALSE(r.has_value());
  // The second refusal contains "stream error", which elsewhere leads to a retry. Two requests
  // show that the overflow is recognised first.
  EXPECT_EQ(r.error(), "context_exceeded");
  EXPECT_EQ(bodies().size(), 2u);
}

// The hosted endpoints' refusals go to the same recovery: the request is trimmed, the window the
// text names is learned, and the code of a JSON error counts even past the words shown.
TEST_F(TurnHarness, CommonOverflowRefusalsRecoverAndTeachTheWindow) {
  // 400 characters of filler push the error code towards the end of the body, past the part quoted
  // in messages.
  const std::string long_words(400, 'w');
  struct {
    std::string body;
    std::uint64_t learned;  // 0: none named
  } cases[] = {
      {R"({"error":{"message":")" + long_words + R"(","type":"invalid_request_error","param":"messages","code":"context_length_exceeded"}})", 0},
      {R"({"error":{"message":"This model's maximum context length is 65536 tokens. However, you requested 70000 tokens (65904 in the messages, 4096 in the completion). Please reduce the length of the messages or completion.","type":"invalid_request_error","param":null,"code":null}})",
       65536},
  };
  for (const auto& c : cases) {  // the endpoint's key is this test's own: the first learns nothing
    ASSERT_TRUE(fake.set_chat({fc::status(400, c.body), fc::answer({"ok"})}));
    ASSERT_TRUE(fake.reset());
    Collector col;
    auto a = make_args(col);
    // Two old messages are put in front of the history, so there is something large that trimming
    // can remove.
    a.history.insert(a.history.begin(),
                     {HistoryItem{"user", repeat("старый вопрос ", 8000)}, HistoryItem{"assistant", repeat("старый ответ ", 8000)}});
    // Larger than the 65536 that the second refusal names, so a learned size can't be mistaken for
    // the configured one.
    a.llm.context_size = 131072;
    auto r = run(std::move(a), make_deps());
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->first, "ok");
    bool recovery = false;
    for (auto& e : col.finish()) recovery |= e.name == "overflow_recovery";
    EXPECT_TRUE(recovery) << c.body;
    const auto b = bodies();
    ASSERT_EQ(b.size(), 2u);
    EXPECT_LT(b[1]["messages"].dump().size(), b[0]["messages"].dump().size()) << c.body;  // not re-sent as it was
    // For the second case the learned size is the stated maximum and not one of the other numbers
    // in the same sentence.
    EXPECT_EQ(llm::context_size_cache().peek(llm::context_cache_key(fake.api_base(), "m1")).value_or(0), c.learned);
  }
}

// --- replies ------------------------------------------------------------------------------------

TEST_F(TurnHarness, NativeToolCallsBecomeTheAssistantMessageAndEnterTheToolPhase) {
  auto three = fc::tool_calls(3);
  // Both insertions go to the front, so the stream ends up as text, then blank reasoning, then the
  // three calls.
  three["stream"].insert(three["stream"].begin(), fc::reasoning("  \n "));
  three["stream"].insert(three["stream"].begin(), fc::content("Сейчас посмотрю"));
  fake.set_chat({three, fc::answer({"готово"})});
  Collector col;
  auto a = make_args(col);
  auto totals = a.usage_totals;
  auto tool_events = a.tool_events;
  ASSERT_TRUE(run(std::move(a), make_deps()).has_value());
  ASSERT_EQ(phase.rounds.size(), 1u);
  EXPECT_EQ(phase.rounds[0].size(), 3u);
  // Steps count tool calls, not rounds: three calls in one round make 3.
  EXPECT_EQ(totals->value["steps"], 3);
  EXPECT_EQ(tool_events->value, (std::vector<json>{json{{"kind", "assistant"}, {"text", "Сейчас посмотрю"}}}));
  json stored;
  for (auto& m : resume())
    if (m["role"] == "assistant" && m.contains("tool_calls")) stored = m;
  ASSERT_TRUE(stored.is_object());
  EXPECT_EQ(stored["tool_calls"].size(), 3u);
  EXPECT_EQ(stored["tool_calls"][0]["type"], "function");
  // Reasoning of nothing but blanks is not stored with the message.
  EXPECT_FALSE(stored.contains("reasoning_content"));
  // The sent copy carries the empty reasoning.
  json sent;
  const auto b = bodies();
  for (auto& m : b.at(1)["messages"])
    if (m["role"] == "assistant" && m.contains("tool_calls")) sent = m;
  EXPECT_EQ(sent["reasoning_content"], "");
  // The conversation was set aside while the first answer streamed: the second request starts
  // with exactly what the first one sent, then the tool calls and their results.
  const json& first = b.at(0)["messages"];
  // Four more messages: the assistant's with the calls and one result for each of the three.
  ASSERT_EQ(b[1]["messages"].size(), first.size() + 4);
  for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(b[1]["messages"][i], first[i]) << i;
}

TEST_F(TurnHarness, ToolCallsWrittenAsTextGetRepairIdsAndNoSteps) {
  // The model writes its calls into the answer's text, and they come in two pieces of the stream.
  fake.set_chat({fc::answer({"<tool_call>{\"name\":\"a\",\"arguments\":{}}</tool_call>",
                             "<tool_call>{\"name\":\"b\",\"arguments\":{}}</tool_call>"}),
                 fc::answer({"готово"})});
  Collector col;
  auto a = make_args(col);
  auto totals = a.usage_totals;
  ASSERT_TRUE(run(std::move(a), make_deps()).has_value());
  ASSERT_EQ(phase.rounds.size(), 1u);
  ASSERT_EQ(phase.rounds[0].size(), 2u);
  // Calls found in text have no id from the endpoint, so the turn numbers them; the tool messages
  // need an id to refer to.
  EXPECT_EQ(phase.rounds[0][0].id, "repair_1");
  EXPECT_EQ(phase.rounds[0][1].id, "repair_2");
  // Calls recovered from text are not counted as steps, unlike the native calls of the test
  // before.
  EXPECT_FALSE(totals->value.contains("steps"));
}

TEST_F(TurnHarness, AnswerWithUsageSendsStatsAndTracesTheResponse) {
  // The pause lies between two pieces of text, so the measured stream lasts about 2 seconds and
  // the rate can be checked within bounds.
  fake.set_chat({fc::stream({fc::content("a"), fc::after(2.0, fc::content(repeat("б", 1600))),
                             fc::usage(json{{"prompt_tokens", 1000}, {"completion_tokens", 50}}), fc::done()})});
  Collector col;
  auto r = run(make_args(col), make_deps());
  ASSERT_TRUE(r.has_value());
  json stats;
  for (auto& e : col.finish())
    if (e.name == "stats") stats = e.data;
  ASSERT_TRUE(stats.is_object());
  EXPECT_EQ(stats["cache_hit"], 0);
  // The reply names no cache figures, so the whole prompt of 1000 counts as missed.
  EXPECT_EQ(stats["cache_miss"], 1000);
  // 50 tokens over the 2 s the stream paused: about 25 per second, fewer when a loaded machine
  // stretches the pause, never more.
  EXPECT_GT(stats["tps"].get<double>(), 10.0);
  EXPECT_LT(stats["tps"].get<double>(), 27.0);
  EXPECT_EQ(stats["prompt_tokens"], 1000);
  // The endpoint sent no total and none is worked out from the two parts.
  EXPECT_TRUE(stats["total_tokens"].is_null());
  auto resp = trace_of("llm_response");
  ASSERT_EQ(resp.size(), 1u);
  EXPECT_EQ(resp[0]["content_chars"], 1601);
  // The record gives the full length, 1 + 1600 characters, but keeps a preview of 1600: the "a"
  // and 1599 of the letters.
  EXPECT_EQ(resp[0]["content"], "a" + repeat("б", 1599) + "\n…[предпросмотр обрезан]…");
}

TEST_F(TurnHarness, BlankAnswersGetTwoRetriesWithoutTools) {
  // The two runs differ in the third reply alone: with text the turn ends in an answer, and with a
  // blank one it ends in the stock message.
  for (bool last_blank : {false, true}) {
    fake.set_chat({fc::answer({"  "}), fc::answer({"\n"}), fc::answer({last_blank ? " " : "x"})});
    fake.reset();
    std::filesystem::remove(store::trace_file_path(chat_id));
    Collector col;
    auto a = make_args(col);
    auto totals = a.usage_totals;
    auto d = make_deps();
    d.tool_list = [](auto&&...) { return share_tool_list({json{{"type", "function"}, {"function", json{{"name", "t1"}}}}}); };
    auto r = run(std::move(a), d);
    ASSERT_TRUE(r.has_value());
    // No request reasoned, so the stock text claims no reasoning.
    EXPECT_EQ(r->first, last_blank ? "⚠️ Модель трижды вернула пустой ответ (два автоповтора). Отправьте «продолжай»." : "x");
    if (last_blank) EXPECT_TRUE(is_empty_answer_stock(r->first));
    auto b = bodies();
    ASSERT_EQ(b.size(), 3u);
    EXPECT_TRUE(b[0].contains("tools"));
    // The tools are left out of both retries, so the model can't answer them with another tool
    // call.
    EXPECT_FALSE(b[1].contains("tools"));
    EXPECT_FALSE(b[2].contains("tools"));
    EXPECT_TRUE(last_user_content(b[1]).starts_with("Предыдущий ответ оборвался на reasoning."));
    EXPECT_EQ(last_user_content(b[2]), "Верни только короткий финальный ответ. Без reasoning и без пустого текста.");
    // The second retry sends one message more than the first, so its instruction is added and does
    // not replace a message.
    EXPECT_EQ(b[2]["messages"].size(), b[1]["messages"].size() + 1);
    EXPECT_EQ(b[2]["reasoning_effort"], "low");
    auto retries = trace_of("empty_retry");
    ASSERT_EQ(retries.size(), 2u);
    EXPECT_EQ(retries[0]["retry"], 1);
    EXPECT_EQ(retries[1]["retry"], 2);
    // The system prompt and the user's message.
    EXPECT_EQ(resume().size(), 2u);  // the instructions never enter the conversation
    // Every request of the turn is counted and traced, the retries as much as the round's own.
    EXPECT_EQ(totals->value["requests"], 3);
    const auto requests = trace_of("llm_request");
    ASSERT_EQ(requests.size(), 3u);
    // The round's own request has no purpose; that absence is what tells it from the retries in
    // the trace.
    EXPECT_FALSE(requests[0].contains("purpose"));
    EXPECT_EQ(requests[1]["purpose"], "empty_retry");
    EXPECT_EQ(requests[2]["purpose"], "empty_retry");
    EXPECT_EQ(requests[2]["reasoning_effort"], "low");
  }
}

// --- exits ------------------------------------------------------------------------------------

TEST_F(TurnHarness, OneRoundAnswerReturnsTheReasoningLog) {
  // One round with both kinds of text: the pair returned holds the answer first and the reasoning
  // second.
  fake.set_chat({fc::reasoning_then_answer("думаю", "ответ")});
  Collector col;
  auto r = run(make_args(col), make_deps());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->first, "ответ");
  EXPECT_EQ(r->second, "думаю");
}

TEST_F(TurnHarness, CancelBeforeTheTurnRunsTheStartButNoRequest) {
  Collector col;
  auto a = make_args(col);
  // Cancelled before the call. The start is still traced, so the run leaves a record, but the
  // endpoint is never reached.
  a.cancel->cancel();
  auto r = run(std::move(a), make_deps());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "cancelled");
  EXPECT_EQ(fake.total_hits(), 0);
  EXPECT_EQ(trace_kinds(), std::vector<std::string>{"run_start"});
}

TEST_F(TurnHarness, RoundLimitTakesTheLimitsExitWithOneClosingRequest) {
  ScopedEnv max{"QYX_MAX_ROUNDS", "3"};
  // Three tool rounds use up the limit. The fourth reply serves the closing request and is blank,
  // which leads to the stock text with the limit's number in it.
  fake.set_chat({fc::tool_calls(1), fc::tool_calls(2), fc::tool_calls(3), fc::answer({" "})});
  Collector col;
  auto r = run(make_args(col), make_deps());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->first, "Достигнут лимит шагов (3). Отправьте «продолжай», чтобы я продолжил с этого места.");
  auto b = bodies();
  ASSERT_EQ(b.size(), 4u);
  EXPECT_FALSE(b[3].contains("tools"));
  EXPECT_EQ(last_user_content(b[3]),
            "Достигнут лимит шагов инструментов. Без вызова инструментов кратко подведи итог: что сделано, что "
            "осталось, следующий шаг.");
  // The closing instruction is sent to the model but must not be saved, or a resumed turn would
  // find it among the user's messages.
  for (auto& m : resume()) EXPECT_NE(m["content"], last_user_content(b[3]));
  const std::string log = qyx::testing::read_text(base::resolve_data_dir() / "logs" / "server.log");
  EXPECT_NE(log.find("[WARN] agent: достигнут лимит раундов (3)"), std::string::npos);
}

TEST_F(TurnHarness, RoundLimitComesBeforeTheCancelCheckAndStillAnswers) {
  ScopedEnv max{"QYX_MAX_ROUNDS", "3"};
  fake.set_chat({fc::tool_calls(1), fc::tool_calls(1), fc::tool_calls(1), fc::answer({"итог"})});
  Collector col;
  auto a = make_args(col);
  auto cancel = a.cancel;
  phase.during = [&](int round) {
    // Cancelled inside the last permitted round, so the limit and the cancel are both due when
    // that round ends.
    if (round == 3) cancel->cancel();
  };
  auto r = run(std::move(a), make_deps());
  // The closing request sees the cancel (whether it got out or not); the turn still ends Ok.
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(phase.rounds.size(), 3u);
  EXPECT_LE(bodies().size(), 4u);
  // Three rounds were certainly sent; whether the closing request got out depends on how quickly
  // the cancel is seen.
  EXPECT_GE(bodies().size(), 3u);
}

// --- end of a round ------------------------------------------------------------------------------

TEST_F(TurnHarness, ForcedQueueItemsJoinTheNextRequestAndLeaveTheQueue) {
  fake.set_chat(tool_rounds_then_answer(1, 1, "готово"));
  Collector col;
  auto a = make_args(col);
  phase.during = [&](int) {
    // Queued during the tool phase, so the end of this same round finds four entries: two forced
    // texts, one not forced and one forced but blank.
    ASSERT_TRUE(store::save_queue(*store, chat_id,
                                  {json{{"text", "  срочно  "}, {"force", true}}, json{{"text", "потом"}, {"force", false}},
                                   json{{"text", "   "}, {"force", true}}, json{{"text", "ещё"}, {"force", true}}})
                    .has_value());
  };
  ASSERT_TRUE(run(std::move(a), make_deps()).has_value());
  auto events = col.finish();
  std::vector<std::string> forced;
  for (auto& e : events)
    if (e.name == "queue_forced") forced.push_back(e.data["text"]);
  EXPECT_EQ(forced, (std::vector<std::string>{"срочно", "ещё"}));
  const auto b = bodies();
  const auto& m = b.at(1)["messages"];
  // The forced texts are trimmed, marked, and placed last in the order of the queue.
  EXPECT_EQ(m[m.size() - 2]["content"], "[[FORCED_MESSAGE]] срочно");
  EXPECT_EQ(m[m.size() - 1]["content"], "[[FORCED_MESSAGE]] ещё");
  auto left = store::load_queue(*store, chat_id).value();
  // The blank forced entry has left the queue too, although it was never sent; the unforced one
  // waits for a later turn.
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["text"], "потом");
}

TEST_F(TurnHarness, ToolListIsRebuiltOnlyAfterToolSetChanges) {
  auto call = [](const std::string& name) { return fc::stream({fc::tool(0, "c1", name, "{}"), fc::done()}); };
  // The second of the four rounds calls the tool that changes the set.
  fake.set_chat({call("read_file"), call("use_tools"), call("read_file"), fc::answer({"ok"})});
  Collector col;
  int builds = 0;
  auto d = make_deps();
  d.tool_list = [&](auto&&...) {
    ++builds;
    return share_tool_list({});
  };
  ASSERT_TRUE(run(make_args(col), d).has_value());
  // One build for the first round and one after use_tools. The rounds after read_file use the list
  // they already have.
  EXPECT_EQ(builds, 2);
}

TEST_F(TurnHarness, RepeatGuardStopsAfterTheLimitAndLightToolsOnlyGetNotes) {
  // The value is written with a plus sign, which must be read as 3.
  ScopedEnv limit{"QYX_REPEAT_LIMIT", "+3"};
  // The calls differ in their ids alone; the same name and arguments are what make them repeats.
  auto calls = [](const std::string& name, int n) {
    std::vector<json> steps;
    for (int i = 0; i < n; ++i) steps.push_back(fc::tool(i, "c" + std::to_string(i), name, "{\"p\":1}"));
    steps.push_back(fc::done());
    return fc::stream(steps);
  };
  // Light tool: notes at 3 and 6, no stop; then read_file three times in one round stops the turn.
  fake.set_chat({calls("mcp_status", 2), calls("mcp_status", 4), calls("read_file", 3), fc::answer({"итог"})});
  Collector col;
  auto r = run(make_args(col), make_deps());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->first, "итог");
  // Status checks add up over two rounds, 2 and then 4, so the notes come at 3 and at 6 and the
  // turn goes on. read_file reaches 3 within one round and ends it.
  EXPECT_EQ(notes(col.finish()),
            (std::vector<std::string>{"⏳ mcp_status: проверка статуса 3 раз — продолжаю ждать.",
                                      "⏳ mcp_status: проверка статуса 6 раз — продолжаю ждать.",
                                      "⚠️ Повторный вызов read_file 3 раз без прогресса — подвожу итог."}));
  auto b = bodies();
  ASSERT_EQ(b.size(), 4u);
  EXPECT_TRUE(last_user_content(b[3]).starts_with("Обнаружен цикл повторяющихся инструментов."));
  auto guard = trace_of("repeat_guard");
  ASSERT_EQ(guard.size(), 1u);
  EXPECT_EQ(guard[0]["count"], 3);
  EXPECT_EQ(guard[0]["arguments"], "{\"p\":1}");
  // Repeats of the light tool are traced under their own kind, so they don't appear among the
  // records of the guard that stopped the turn.
  EXPECT_EQ(trace_of("repeat_poll").size(), 2u);
}

TEST_F(TurnHarness, SoftTimeLimitBeforeTheFirstRoundAsksOnlyForTheSummary) {
  ScopedEnv soft_secs{"QYX_TURN_SOFT_SECS", "1"};
  fake.set_chat({fc::answer({"сводка"})});
  Collector col;
  auto d = make_deps();
  d.project_map = [](auto&&...) -> std::optional<ProjectMapOutcome> {
    // Uses up the limit of one second while the prompt is being prepared, before the first round
    // begins.
    std::this_thread::sleep_for(1500ms);
    return std::nullopt;
  };
  auto r = run(make_args(col), d);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->first, "сводка");
  auto b = bodies();
  // The only request is the closing one: no ordinary round was started after the limit.
  ASSERT_EQ(b.size(), 1u);
  EXPECT_FALSE(b[0].contains("tools"));
  EXPECT_TRUE(last_user_content(b[0]).starts_with("Достигнут мягкий лимит времени хода."));
  auto soft = trace_of("turn_soft_limit");
  ASSERT_EQ(soft.size(), 1u);
  EXPECT_EQ(soft[0]["budget"], 1);
  EXPECT_GE(soft[0]["secs"].get<int>(), 1);
}

// --- sub-agents ---------------------------------------------------------------------------------

TEST_F(TurnHarness, SubagentRunsItsTurnAgainstTheEndpointAndReachesTheParentOnce) {
  // One script for both turns, consumed in order: the first two replies go to the sub-agent and
  // the last two to the parent.
  fake.set_chat({fc::tool_calls(1), fc::answer({"итог субагента"}), fc::tool_calls(1), fc::answer({"итог родителя"})});
  const auto deps = make_deps();
  SubagentSpawnInput in;
  in.parent_chat_id = chat_id;
  in.store = store;
  in.prompt = "проверь тесты";
  in.role = "critic";
  in.llm = qyx::testing::loopback_llm(fake.api_base());
  // The sub-agent's turn runs apart from this thread and holds `deps` by reference. The polling
  // below waits for its end before the test goes on.
  auto rec = spawn_subagent_entry(in, [&deps](TurnArgs a) { return run_agent_turn(std::move(a), deps); });
  ASSERT_TRUE(rec.has_value()) << rec.error();
  std::optional<SubagentRecord> now;
  // Up to 10 seconds, in steps of 20 ms; a sub-agent still running after that fails the status
  // check below.
  for (int i = 0; i < 500; ++i) {
    now = subagent_registry().get_subagent(rec->id);
    if (now && now->status != "queued" && now->status != "running") break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(now.has_value());
  ASSERT_EQ(now->status, "done") << now->error;
  EXPECT_EQ(now->output, "итог субагента");
  auto b = bodies();
  ASSERT_EQ(b.size(), 2u);
  EXPECT_TRUE(b[0]["messages"][0]["content"].get<std::string>().starts_with("Ты — субагент-критик Vandrel."));
  auto child = store::load_chat(*store, rec->child_chat_id);
  ASSERT_TRUE(child.has_value());
  // The child's chat holds the prompt and the final answer; the tool round between them is not
  // stored as a chat message.
  ASSERT_EQ(child->messages.size(), 2u);
  EXPECT_EQ(child->messages[0].content, "проверь тесты");
  EXPECT_EQ(child->messages[1].content, "итог субагента");
  EXPECT_EQ(trace_of("subagent_done").size(), 1u);

  // The parent's next round head takes the result, and only once.
  Collector col;
  ASSERT_TRUE(run(make_args(col), make_deps()).has_value());
  auto n = notes(col.finish());
  // The parent's turn has two rounds, and so two round heads, but the result is announced once.
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0], "🧩 Субагент \"" + rec->id + "\" завершён: \"" + now->title + "\"");
}

// --- the real tool phase inside a turn ------------------------------------------------------------

namespace {

// Answers every tool with {"ok": true, "tool": name} and counts the calls it ran.
class CountingExecutor : public ToolExecutor {
 public:
  // Never refuses a name, so a call that is missing from the count was stopped before it reached
  // the executor.
  std::optional<ToolResult> dispatch_tool_call(std::string_view name, std::string_view, const ToolExecContext&,
                                               std::stop_token) override {
    ++calls;
    return ToolResult(json{{"ok", true}, {"tool", std::string(name)}});
  }
  std::atomic<int> calls{0};
};

}  // namespace

TEST_F(TurnHarness, ToolBudgetHoldsAcrossRoundsOfAWholeTurn) {
  ScopedEnv budget{"QYX_TURN_TOOL_BUDGET", "3"};
  // Seven calls against a budget of three: the first three of round 1 run, while the other two and
  // both calls of round 2 are refused.
  fake.set_chat({fc::tool_calls(5), fc::tool_calls(2), fc::answer({"готово"})});
  Collector col;
  auto executor = std::make_shared<CountingExecutor>();
  auto d = make_deps();
  // Without the replacement the turn uses its real tool phase, which is where the budget is kept.
  d.tool_phase = nullptr;
  d.tools.executor = executor;
  auto r = run(make_args(col), d);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(executor->calls, 3);
  auto b = bodies();
  ASSERT_EQ(b.size(), 3u);
  std::vector<std::string> round1, round2;
  for (auto& m : b[1]["messages"])
    if (m["role"] == "tool") round1.push_back(m["content"]);
  for (auto& m : b[2]["messages"])
    if (m["role"] == "tool") round2.push_back(m["content"]);
  ASSERT_EQ(round1.size(), 5u);
  EXPECT_NE(round1[0].find("\"ok\":true"), std::string::npos);
  EXPECT_NE(round1[3].find("tool budget: не более 3 вызовов за ход"), std::string::npos);
  EXPECT_NE(round1[4].find("\n\n⚠ HINT: Сработал лимит хода"), std::string::npos);
  // Five results from the first round and two from the second, since the third request carries the
  // whole conversation. The last two stand at 5 and 6.
  ASSERT_EQ(round2.size(), 7u);
  EXPECT_NE(round2[5].find("tool budget: не более 3 вызовов за ход"), std::string::npos);
  EXPECT_NE(round2[6].find("tool budget: не более 3 вызовов за ход"), std::string::npos);
  int results = 0;
  for (auto& e : col.finish()) results += e.name == "tool_result";
  // A refused call sends a result event as well, so the seven calls end in seven events.
  EXPECT_EQ(results, 7);
}

TEST_F(TurnHarness, ClosingRequestFailureStillAnswersWithWhatArrived) {
  // One round is allowed, so the second request is already the closing one.
  ScopedEnv max{"QYX_MAX_ROUNDS", "1"};
  auto round1 = fc::tool_calls(1);
  round1["stream"].insert(round1["stream"].begin(), fc::reasoning("R1"));
  fake.set_chat({round1, fc::stream({fc::reasoning("R2"), fc::content("частичный")}, "close")});
  Collector col;
  auto a = make_args(col);
  auto totals = a.usage_totals;
  auto r = run(std::move(a), make_deps());
  ASSERT_TRUE(r.has_value()) << r.error();
  // The stream broke off, but its text becomes the answer: the turn ends as a success and the
  // closing request is not repeated.
  EXPECT_EQ(r->first, "частичный");
  EXPECT_EQ(r->second, "R2");  // the closing request's reasoning, not the turn's log
  // The closing request is counted as every request is: one each the endpoint got.
  EXPECT_EQ(totals->value["requests"], 2);
  EXPECT_EQ(bodies().size(), 2u);
  const auto requests = trace_of("llm_request");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1]["purpose"], "closing");
}

// --- the real tool catalogue -------------------------------------------------------------------

// The whole catalogue is over the default budget, so the fit keeps the priority tools (43 offered),
// mcp_add, mcp_list, mcp_status and plugin_manager.
TEST_F(TurnHarness, OffersTheCompactedCatalogueFittedToTheBudget) {
  // nullptr stands for an unset variable, so the defaults apply whatever the environment of the
  // test run holds.
  ScopedEnv budget{"QYX_SCHEMA_BUDGET_TOKENS", nullptr};
  ScopedEnv desc{"QYX_SCHEMA_DESC", nullptr};
  struct Case {
    const char* compact;
    bool compacted;
  } cases[] = {{nullptr, true}, {"0", false}};
  // Compaction changes the texts and not the selection: both cases offer 47 tools, and what
  // differs is whether long descriptions and texts on the properties are still there.
  for (const auto& c : cases) {
    ScopedEnv compact{"QYX_COMPACT_TOOLS", c.compact};
    fake.set_chat({fc::answer({"ok"})});
    auto d = make_deps();
    d.tool_list = tool_list_builder({.catalog = catalog::tool_registry()});
    Collector col;
    ASSERT_TRUE(run(make_args(col), d).has_value());
    const auto tools = bodies().back()["tools"];
    ASSERT_TRUE(tools.is_array());
    EXPECT_EQ(tools.size(), 47u);
    // Raised by a single tool that breaks the rule, so after the loop false means that none of the
    // tools checked did.
    bool property_texts = false, long_descriptions = false;
    for (const auto& t : tools) {
      if (t["function"]["name"] == "plugin_manager") continue;  // appended after compaction, as it is
      long_descriptions |= core::utf8_length(t["function"]["description"].get<std::string>()) > 111;
      for (const auto& [name, schema] : t["function"]["parameters"]["properties"].items())
        property_texts |= schema.contains("description");
    }
    EXPECT_EQ(property_texts, !c.compacted) << (c.compact ? c.compact : "unset");
    EXPECT_EQ(long_descriptions, !c.compacted) << (c.compact ? c.compact : "unset");
  }

  // With a budget of zero 43 tools remain, against 47 by default. The fit reports the number on
  // stderr, so the output is captured around the run.
  ScopedEnv zero{"QYX_SCHEMA_BUDGET_TOKENS", "0"};
  fake.set_chat({fc::answer({"ok"})});
  auto d = make_deps();
  d.tool_list = tool_list_builder({.catalog = catalog::tool_registry()});
  Collector col;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(run(make_args(col), d).has_value());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("TOOL_SCHEMA_BUDGET: 43 tools, "), std::string::npos) << err;
  EXPECT_EQ(bodies().back()["tools"].size(), 43u);
}

namespace {

// The names of a request's tools, as the system names them.
std::vector<std::string> offered_names(const json& body) {
  // The request must have a `tools` list: on a constant JSON value the operator does not add a
  // missing key, and reading one is not allowed.
  std::vector<std::string> out;
  for (const auto& t : body["tools"]) out.push_back(t["function"]["name"].get<std::string>());
  return out;
}

// The JSON result of the tool message that answers `id` in a request.
json tool_result(const json& body, const std::string& id) {
  // Roles and ids are read with a default, because most messages have no tool_call_id. When
  // nothing answers the id the result is null, which callers can tell by is_object.
  for (const auto& m : body["messages"])
    if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == id) return json::parse(m["content"].get<std::string>());
  return json();
}

TEST_F(TurnHarness, UseToolsListsWhatTheNextRequestOffers) {
  // Installing returns the arm that was there before. It is put back after the run, so later tests
  // find the state they expect.
  const tools::AreaArm before = tools::install_t2_arm(qyx::tier2::dispatch_t2_tool);
  // The chat chose git and code; the model switches web on, then asks what it has.
  fake.set_chat({fc::stream({fc::tool(0, "c1", "use_tools", R"({"packs":["web"]})"), fc::done()}),
                 fc::stream({fc::tool(0, "c2", "use_tools", "{}"), fc::done()}), fc::answer({"ok"})});
  Collector col;
  TurnArgs a = make_args(col);
  a.packs = make_cell(std::vector<std::string>{"core", "git", "code"});
  TurnDeps d = make_deps();
  // Both the real tool phase and the real executor are needed here, since use_tools has to change
  // the chat's packs and then report on them.
  d.tool_phase = nullptr;
  d.tools.executor = tools::make_tool_executor();
  d.tool_list = tool_list_builder({.catalog = catalog::tool_registry()});
  ASSERT_TRUE(run(std::move(a), d).has_value());
  tools::install_t2_arm(before);

  const auto b = bodies();
  ASSERT_EQ(b.size(), 3u);
  // The answer to the second call travels in the third request, and that request has its own tool
  // list. The two are compared, names and order alike.
  const json listed = tool_result(b[2], "c2");
  ASSERT_TRUE(listed.is_object()) << b[2]["messages"].dump();
  const auto offered = offered_names(b[2]);
  EXPECT_EQ(listed["tools"].get<std::vector<std::string>>(), offered);
  EXPECT_EQ(listed["count"], offered.size());
  // The packs are the chat's, and web came with the switch: more than a chat with none.
  EXPECT_NE(std::find(offered.begin(), offered.end(), "web_fetch"), offered.end());
  // More than four git tools show that the packs chosen by the chat survived when the model
  // switched web on.
  EXPECT_GT(std::count_if(offered.begin(), offered.end(), [](const std::string& n) { return n.starts_with("git_"); }), 4);
}

}  // namespace

namespace {

// 1 to 64 characters from ASCII letters, digits, "_" and "-". The cast matters: isalnum is
// undefined for the negative values that bytes of non-ASCII text can have.
bool endpoint_accepts(const std::string& name) {
  return !name.empty() && name.size() <= 64 &&
         std::all_of(name.begin(), name.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; });
}

TEST_F(TurnHarness, ToolsAreOfferedUnderNamesEndpointsTakeAndTheirCallsComeBackUnderTheirOwn) {
  const std::string odd = "mcp_odd__files.read/all";
  // The second name is what the first would become if its dot and slash were simply replaced by
  // underscores, so the two must not be mixed up. The third is not ASCII, and the fourth has 79
  // characters.
  const std::vector<std::string> names = {odd, "mcp_odd__files_read_all", "mcp_odd__инструмент",
                                          "mcp_odd__" + std::string(70, 'x'), "read_file"};
  std::vector<llm::ToolDef> defs;
  for (const auto& n : names) defs.push_back(json{{"type", "function"}, {"function", {{"name", n}, {"parameters", json::object()}}}});
  const std::string wire = llm::wire_tool_name(odd);
  // The model calls the tool under the name it was offered, as a real endpoint would return it.
  fake.set_chat({fc::stream({fc::tool(0, "c1", wire, R"({"q":1})"), fc::done()}), fc::answer({"ok"})});
  Collector col;
  TurnDeps d = make_deps();
  d.tool_list = [&](auto&&...) { return share_tool_list(defs); };
  ASSERT_TRUE(run(make_args(col), d).has_value());

  const auto b = bodies();
  ASSERT_EQ(b.size(), 2u);
  const auto offered = offered_names(b[0]);
  ASSERT_EQ(offered.size(), names.size());
  for (const auto& n : offered) EXPECT_TRUE(endpoint_accepts(n)) << n;
  EXPECT_EQ(offered[1], "mcp_odd__files_read_all");  // a name the endpoint takes is kept
  EXPECT_EQ(offered[4], "read_file");
  // The Cyrillic part is transliterated and something follows it after an underscore, so the name
  // differs from a plain transliteration.
  EXPECT_TRUE(offered[2].starts_with("mcp_odd__instrument_")) << offered[2];
  // The call reached the tool it named, under the tool's own name.
  ASSERT_EQ(phase.rounds.size(), 1u);
  ASSERT_EQ(phase.rounds[0].size(), 1u);
  EXPECT_EQ(phase.rounds[0][0].name, odd);
  // The next request repeats the call under the name it was offered under.
  bool repeated = false;
  // The stored call has the tool's own name, so it must be translated again for each request;
  // otherwise the endpoint would see a call to a tool it was not offered.
  for (const auto& m : b[1]["messages"])
    if (m.contains("tool_calls")) repeated |= m["tool_calls"][0]["function"]["name"] == wire;
  EXPECT_TRUE(repeated) << b[1]["messages"].dump();

  // A call the model wrote as text comes back the same way.
  phase.rounds.clear();
  // The same way back for a call found in the answer's text: the offered name goes in, and the
  // tool phase must see the Cyrillic one.
  fake.set_chat({fc::answer({"<tool_call>{\"name\": \"" + llm::wire_tool_name("mcp_odd__инструмент") +
                             "\", \"arguments\": {}}</tool_call>"}),
                 fc::answer({"ok"})});
  Collector col2;
  ASSERT_TRUE(run(make_args(col2), d).has_value());
  ASSERT_EQ(phase.rounds.size(), 1u);
  ASSERT_EQ(phase.rounds[0].size(), 1u);
  EXPECT_EQ(phase.rounds[0][0].name, "mcp_odd__инструмент");
}

}  // namespace
