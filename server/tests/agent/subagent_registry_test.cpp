// The sub-agent registry: kill by status, hand-over of finished results, listings, role presets
// and the slot-limit size.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "agent/subagent_registry.hpp"
#include "common/core/strings.hpp"
#include "tests/fixtures/temp_dir.hpp"

using namespace qyx;
using nlohmann::json;

namespace {

// Comparing whole key sets catches an extra member as well as a missing one, which checks of
// single members would not.
std::set<std::string> keys_of(const json& obj) {
  std::set<std::string> keys;
  for (const auto& [k, v] : obj.items()) keys.insert(k);
  return keys;
}

// Each letter takes two bytes, so a cut made in bytes gives the wrong length. The two letters
// alternate, so a text that starts one letter off does not match either.
std::string cyrillic(std::size_t chars) {
  std::string s;
  for (std::size_t i = 0; i < chars; ++i) s += i % 2 ? "я" : "Ж";
  return s;
}

}  // namespace

TEST(SubagentRegistry, KillTakesQueuedAndRunningOnly) {
  agent::SubagentRegistry reg;
  // The returned records are copies: their status stays as it was at insertion, so later states
  // are read through get_subagent.
  const auto queued = reg.insert_subagent("sub-q", "p", "c-q", "t", "worker");
  const auto running = reg.insert_subagent("sub-r", "p", "c-r", "t", "worker");
  const auto done = reg.insert_subagent("sub-d", "p", "c-d", "t", "worker");
  EXPECT_EQ(queued.status, "queued");
  ASSERT_TRUE(reg.mark_subagent_running("sub-r"));
  ASSERT_TRUE(reg.mark_subagent_running("sub-d"));
  ASSERT_TRUE(reg.record_subagent_done("sub-d", "готово", 7));

  EXPECT_TRUE(reg.kill_subagent("sub-q"));
  EXPECT_EQ(reg.get_subagent("sub-q")->status, "killed");
  EXPECT_TRUE(queued.cancel->cancelled());  // the copy's handle is the record's cell
  // A sub-agent killed while queued never starts.
  EXPECT_FALSE(reg.mark_subagent_running("sub-q"));
  EXPECT_EQ(reg.get_subagent("sub-q")->status, "killed");

  EXPECT_TRUE(reg.kill_subagent("sub-r"));
  EXPECT_TRUE(running.cancel->cancelled());
  // Its turn then ends with "cancelled".
  ASSERT_TRUE(reg.record_subagent_failed("sub-r", "cancelled", 3));
  auto r = reg.get_subagent("sub-r");
  EXPECT_EQ(r->status, "killed");
  EXPECT_EQ(r->error, "cancelled");
  EXPECT_EQ(r->tokens, 3u);

  // A finished sub-agent cannot be killed, and the refused call must leave its cancel flag alone
  // as well.
  EXPECT_FALSE(reg.kill_subagent("sub-d"));
  EXPECT_FALSE(done.cancel->cancelled());
  EXPECT_EQ(reg.get_subagent("sub-d")->status, "done");
  EXPECT_FALSE(reg.kill_subagent("sub-q"));  // already killed
  EXPECT_FALSE(reg.kill_subagent("sub-none"));

  // Any other failure text is an error; an update for a missing record creates nothing.
  reg.insert_subagent("sub-e", "p", "c-e", "t", "worker");
  // This record was never marked running; a failure may also end one that is still queued.
  ASSERT_TRUE(reg.record_subagent_failed("sub-e", "context_exceeded", 0));
  EXPECT_EQ(reg.get_subagent("sub-e")->status, "error");
  EXPECT_FALSE(reg.record_subagent_done("sub-gone", "x", 1));
  EXPECT_FALSE(reg.record_subagent_failed("sub-gone", "cancelled", 1));
  // False is the answer for a record killed while queued, as above. An unknown id gives true, so
  // the result does not prove that the record exists.
  EXPECT_TRUE(reg.mark_subagent_running("sub-gone"));
  EXPECT_FALSE(reg.get_subagent("sub-gone").has_value());
}

TEST(SubagentRegistry, FinishedResultsReachTheParentOnce) {
  agent::SubagentRegistry reg;
  // The copy shares its usage cell with the record, so what is written through it below shows up
  // in the registry's answers.
  const auto a = reg.insert_subagent("sub-a", "parent", "child-a", "Критик · проверь", "critic");
  reg.insert_subagent("sub-b", "parent", "child-b", "worker: b", "worker");
  reg.insert_subagent("sub-other", "another", "child-o", "t", "worker");
  {
    // A literal 10 is stored signed, a parsed number unsigned: both count; text, negative and
    // fractional members count 0.
    std::lock_guard lk(a.usage->mu);
    // Only hit and out count here, 10 + 5 = 15. The text 12 counts 0 although it looks like a
    // number, and requests is not part of the sum.
    a.usage->value = json{{"hit", 10}, {"miss", "12"}, {"out", json::parse("5")}, {"requests", 99}};
  }
  const std::string long_output = cyrillic(1600);
  ASSERT_TRUE(reg.mark_subagent_running("sub-a"));
  ASSERT_TRUE(reg.mark_subagent_running("sub-b"));
  ASSERT_TRUE(reg.record_subagent_done("sub-a", long_output, 0));
  // A finished record of another parent must not appear in this parent's results.
  ASSERT_TRUE(reg.record_subagent_done("sub-other", "x", 1));

  auto first = reg.subagent_result_json("parent");
  ASSERT_EQ(first.size(), 1u);  // sub-b is still running
  const auto& res = first[0];
  EXPECT_EQ(keys_of(res), (std::set<std::string>{"id", "title", "role", "status", "tokens", "child_chat_id", "output"}));
  EXPECT_EQ(res["id"], "sub-a");
  EXPECT_EQ(res["title"], "Критик · проверь");
  EXPECT_EQ(res["role"], "critic");
  EXPECT_EQ(res["status"], "done");
  EXPECT_EQ(res["child_chat_id"], "child-a");
  EXPECT_EQ(res["tokens"], 15u);  // record tokens 0: hit + out of the usage
  const auto out = res["output"].get<std::string>();
  // The parent gets 1500 of the 1600 letters, 3000 bytes, so the limit is in characters and no
  // letter is split.
  EXPECT_EQ(core::utf8_length(out), 1500u);
  EXPECT_EQ(out, long_output.substr(0, out.size()));
  EXPECT_EQ(reg.get_subagent("sub-a")->output, long_output);  // the registry keeps all of it
  EXPECT_TRUE(reg.get_subagent("sub-a")->delivered);

  EXPECT_TRUE(reg.subagent_result_json("parent").empty());  // polled again: nothing new

  ASSERT_TRUE(reg.record_subagent_failed("sub-b", "boom", 42));
  auto second = reg.subagent_result_json("parent");
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0]["id"], "sub-b");
  EXPECT_EQ(second[0]["status"], "error");
  // The stored total is used as it is. The error text is not handed over: the output stays empty,
  // and only the status tells of the failure.
  EXPECT_EQ(second[0]["tokens"], 42u);
  EXPECT_EQ(second[0]["output"], "");
  EXPECT_TRUE(reg.subagent_result_json("parent").empty());

  // A short output is handed over whole.
  EXPECT_EQ(reg.subagent_result_json("another").at(0)["output"], "x");

  struct Case {
    json usage;
    std::uint64_t tokens;
  };
  // Negative, fractional and boolean members count 0, each by itself, and a value that is no
  // object counts 0 as a whole. The estimated member is ignored: 1 + 2 + 3 = 6.
  const std::vector<Case> cases = {
      {json::object(), 0},
      {json{{"hit", -4}, {"miss", 2.5}, {"out", true}}, 0},
      {json{{"hit", 1}, {"miss", 2}, {"out", 3}, {"estimated", 100}}, 6},
      {json::array({1, 2}), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.usage.dump());
    EXPECT_EQ(agent::subagent_usage_tokens(c.usage), c.tokens);
  }
  // A record may have no usage cell, so a null pointer has to count as 0.
  EXPECT_EQ(agent::subagent_usage_tokens(agent::SharedCellPtr<json>{}), 0u);
}

TEST(SubagentRegistry, ListingSnapshot) {
  agent::SubagentRegistry reg;
  EXPECT_TRUE(reg.list_subagents().empty());
  const auto b = reg.insert_subagent("sub-2", "p1", "c2", "worker: задача", "worker");
  reg.insert_subagent("sub-1", "p2", "c1", "Архитектор · план", "architect");
  {
    std::lock_guard lk(b.usage->mu);
    b.usage->value = json{{"hit", 4}, {"miss", 6}, {"out", 1}};
  }
  const std::string long_output = cyrillic(1600);
  ASSERT_TRUE(reg.mark_subagent_running("sub-1"));
  ASSERT_TRUE(reg.record_subagent_failed("sub-1", "boom", 9));
  // sub-1 has already ended, so its clock stands still while sub-2, still queued, gains at least
  // these 20 milliseconds. That fixes the order of the list and the lower bound checked below.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));

  const auto list = reg.list_subagents();
  ASSERT_EQ(list.size(), 2u);
  for (const auto& item : list)
    EXPECT_EQ(keys_of(item), (std::set<std::string>{"id", "parent", "child_chat_id", "title", "role", "status",
                                                    "elapsed_ms", "tokens", "output", "error"}));
  // Longest running first: sub-2 was entered first.
  const auto& one = list[1];
  EXPECT_EQ(one["id"], "sub-1");
  EXPECT_EQ(one["parent"], "p2");
  EXPECT_EQ(one["child_chat_id"], "c1");
  EXPECT_EQ(one["title"], "Архитектор · план");
  EXPECT_EQ(one["role"], "architect");
  EXPECT_EQ(one["status"], "error");
  EXPECT_EQ(one["tokens"], 9u);
  EXPECT_EQ(one["output"], "");
  EXPECT_EQ(one["error"], "boom");
  const auto& two = list[0];
  EXPECT_EQ(two["id"], "sub-2");
  EXPECT_EQ(two["status"], "queued");
  EXPECT_EQ(two["tokens"], 11u);  // live from the usage while not finished
  EXPECT_EQ(two["error"], "");
  ASSERT_TRUE(two["elapsed_ms"].is_number_unsigned());
  EXPECT_GE(two["elapsed_ms"].get<std::uint64_t>(), 20u);

  // A parent's own records only.
  const auto of_p2 = reg.list_subagents("p2");
  ASSERT_EQ(of_p2.size(), 1u);
  EXPECT_EQ(of_p2[0]["id"], "sub-1");
  EXPECT_TRUE(reg.list_subagents("nobody").empty());

  // The listing cuts the output to 4000 characters, never inside one; it marks nothing delivered.
  ASSERT_TRUE(reg.record_subagent_done("sub-2", cyrillic(4001), 0));
  EXPECT_EQ(reg.list_subagents()[0]["output"], cyrillic(4000));
  // A second end replaces the output of the first. Its 1600 letters are under the 4000 of the
  // listing and appear whole, while subagent_result_json would cut them to 1500.
  ASSERT_TRUE(reg.record_subagent_done("sub-2", long_output, 0));
  EXPECT_EQ(reg.list_subagents()[0]["output"], long_output);
  EXPECT_EQ(reg.subagent_result_json("p1").size(), 1u);
}

TEST(SubagentRegistry, ListEntryOfARecord) {
  using namespace std::chrono_literals;
  const auto now = std::chrono::steady_clock::now();
  // Builds a record without a registry, started exactly 1500 ms before the fixed time, so the
  // elapsed time can be checked exactly. The usage cell is new for each record, and no lock is
  // needed because no other thread sees it.
  auto record = [&](std::string output, json usage, std::uint64_t stored) {
    agent::SubagentRecord r;
    r.id = "s";
    r.output = std::move(output);
    r.created = now - 1500ms;
    r.usage = std::make_shared<agent::SharedCell<json>>();
    r.usage->value = std::move(usage);
    r.tokens = stored;
    return r;
  };

  // Output cut to 4000 characters, never inside one.
  struct OutputCase {
    // The size in bytes is checked apart from the text: 4000 Cyrillic letters are 8000 bytes,
    // where a limit in bytes would have kept only 2000 letters.
    std::string output, shown;
    std::size_t bytes;
  } outputs[] = {{std::string(5000, 'x'), std::string(4000, 'x'), 4000},
                 {cyrillic(4000), cyrillic(4000), 8000},
                 {cyrillic(4001), cyrillic(4000), 8000},
                 {"", "", 0}};
  for (const auto& c : outputs) {
    const auto entry = agent::subagent_list_entry(record(c.output, json::object(), 0), now);
    EXPECT_EQ(entry["output"], c.shown);
    EXPECT_EQ(entry["output"].get<std::string>().size(), c.bytes);
  }

  // tokens: the stored total, else hit + miss + out, a member that is no unsigned integer counting 0.
  struct TokenCase {
    json usage;
    // A stored 0 means that no total is known, and the usage is summed instead: 4 + 6 + 1 = 11. In
    // the last row the stored 2 wins over the same 11.
    std::uint64_t stored, tokens;
  } tokens[] = {
      {{{"hit", 4}, {"miss", 6}, {"out", 1}}, 0, 11},
      {{{"hit", -4}, {"miss", 6.5}, {"out", "7"}}, 0, 0},
      {{{"hit", 3}, {"extra", 100}}, 0, 3},
      {json::array({1, 2}), 0, 0},
      {{{"hit", 4}, {"miss", 6}, {"out", 1}}, 2, 2},
  };
  for (const auto& c : tokens)
    EXPECT_EQ(agent::subagent_list_entry(record("", c.usage, c.stored), now)["tokens"], c.tokens) << c.usage.dump();
  auto r = record("", json{{"hit", 1}}, 0);
  r.usage = nullptr;
  EXPECT_EQ(agent::subagent_list_entry(r, now)["tokens"], 0u);

  // Elapsed whole milliseconds; a start after `now` shows 0.
  auto timed = record("", json::object(), 0);
  EXPECT_EQ(agent::subagent_list_entry(timed, now)["elapsed_ms"], 1500u);
  // Part of a millisecond is dropped, not rounded: 1500.999 ms shows as 1500.
  EXPECT_EQ(agent::subagent_list_entry(timed, now + 999us)["elapsed_ms"], 1500u);
  timed.created = now + 1ms;
  EXPECT_EQ(agent::subagent_list_entry(timed, now)["elapsed_ms"], 0u);

  // A finished record's time is its run, however much later it is listed.
  auto ended = record("", json::object(), 0);
  // The run lasts from 1500 ms before now to 500 ms before it, which is 1000 ms whatever time is
  // passed in.
  ended.finished = now - 500ms;
  EXPECT_EQ(agent::subagent_list_entry(ended, now)["elapsed_ms"], 1000u);
  EXPECT_EQ(agent::subagent_list_entry(ended, now + 3min)["elapsed_ms"], 1000u);
}

// Every way a record finishes stops its clock there, and a later end does not move it.
TEST(SubagentRegistry, FinishStopsTheClock) {
  agent::SubagentRegistry reg;
  reg.insert_subagent("done", "p", "c1", "", "worker");
  reg.insert_subagent("failed", "p", "c2", "", "worker");
  reg.insert_subagent("killed", "p", "c3", "", "worker");
  ASSERT_TRUE(reg.record_subagent_done("done", "ok", 1));
  ASSERT_TRUE(reg.record_subagent_failed("failed", "boom", 1));
  ASSERT_TRUE(reg.kill_subagent("killed"));
  // The kill itself sets the end time. The failure that the cancelled turn reports later must not
  // move it, or the run would seem longer than it was.
  const auto killed_at = reg.get_subagent("killed")->finished;
  ASSERT_TRUE(reg.record_subagent_failed("killed", "cancelled", 1));
  EXPECT_EQ(reg.get_subagent("killed")->finished, killed_at);
  for (const char* id : {"done", "failed", "killed"}) {
    const auto r = reg.get_subagent(id);
    ASSERT_TRUE(r && r->finished) << id;
    // Listing the record at its own end time gives the length of the run; an hour later the same
    // number has to come back.
    const auto run = agent::subagent_list_entry(*r, *r->finished)["elapsed_ms"];
    EXPECT_EQ(agent::subagent_list_entry(*r, *r->finished + std::chrono::hours(1))["elapsed_ms"], run) << id;
  }
  reg.insert_subagent("running", "p", "c4", "", "worker");
  ASSERT_TRUE(reg.mark_subagent_running("running"));
  EXPECT_FALSE(reg.get_subagent("running")->finished);
}

TEST(SubagentRegistry, ListingFilterAndFrozenTotal) {
  agent::SubagentRegistry reg;
  EXPECT_TRUE(reg.list_subagents("").empty());
  const auto a = reg.insert_subagent("a", "", "ca", "", "worker");
  reg.insert_subagent("b", "P", "cb", "", "worker");
  reg.insert_subagent("c", "P ", "cc", "", "worker");
  // Without a value there is no filter and all records are listed. An empty string is a filter
  // too, and finds only records whose parent is empty.
  auto ids = [&](std::optional<std::string_view> parent) {
    std::vector<std::string> out;
    for (const auto& e : reg.list_subagents(parent)) out.push_back(e["id"]);
    return out;
  };
  // Parents are compared exactly. The record with a space after the P is not found under P, and a
  // small p finds nothing.
  EXPECT_EQ(ids(""), std::vector<std::string>{"a"});
  EXPECT_EQ(ids("P"), std::vector<std::string>{"b"});
  EXPECT_TRUE(ids("p").empty());
  EXPECT_EQ(ids(std::nullopt).size(), 3u);

  // Once a total is stored, later usage no longer shows.
  {
    std::lock_guard lk(a.usage->mu);
    a.usage->value = json{{"out", 5}};
  }
  // No total is stored yet, so the listing follows the usage cell. After the end the stored 7 is
  // shown, even though the usage later grows to 500.
  EXPECT_EQ(reg.list_subagents("")[0]["tokens"], 5u);
  ASSERT_TRUE(reg.record_subagent_done("a", "ok", 7));
  {
    std::lock_guard lk(a.usage->mu);
    a.usage->value = json{{"out", 500}};
  }
  EXPECT_EQ(reg.list_subagents("")[0]["tokens"], 7u);
}

TEST(SubagentRegistry, RolePresets) {
  struct Case {
    const char* role;
    const char* id;  // nullptr: no preset
    const char* title;
    const char* hint;  // nullptr: no tool hint
    const char* prompt_start;
  };
  // Two names are aliases: builder_architect and software_architect give presets that carry the
  // ids architect_builder and architect_programmer. Names must match exactly, so a capital letter
  // or a leading space finds nothing, and neither does worker, the role used in most records
  // above.
  const std::vector<Case> cases = {
      {"critic", "critic", "Критик", nullptr, "Ты — субагент-критик Vandrel."},
      {"architect", "architect", "Архитектор", nullptr, "Ты — субагент-архитектор Vandrel."},
      {"architect_builder", "architect_builder", "Архитектор-строитель", "autocad", "Ты — фирменный субагент «Архитектор-строитель»."},
      {"builder_architect", "architect_builder", "Архитектор-строитель", "autocad", "Ты — фирменный субагент «Архитектор-строитель»."},
      {"architect_programmer", "architect_programmer", "Архитектор-программист", nullptr,
       "Ты — фирменный субагент «Архитектор-программист»."},
      {"software_architect", "architect_programmer", "Архитектор-программист", nullptr,
       "Ты — фирменный субагент «Архитектор-программист»."},
      {"Critic", nullptr, nullptr, nullptr, nullptr},
      {" critic", nullptr, nullptr, nullptr, nullptr},
      {"worker", nullptr, nullptr, nullptr, nullptr},
      {"", nullptr, nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.role);
    const auto p = agent::subagent_role_preset(c.role);
    // Without a preset the other columns are null pointers and must not be compared.
    if (!c.id) {
      EXPECT_FALSE(p.has_value());
      continue;
    }
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->id, c.id);
    EXPECT_EQ(p->title, c.title);
    EXPECT_EQ(p->tool_hint.has_value(), c.hint != nullptr);
    if (c.hint) EXPECT_EQ(*p->tool_hint, c.hint);
    EXPECT_TRUE(p->system_prompt.starts_with(c.prompt_start));
  }
  // Two full texts word for word.
  EXPECT_EQ(agent::subagent_role_preset("critic")->system_prompt,
            "Ты — субагент-критик Vandrel. Проверь acceptance/validation и верни ТОЛЬКО ok, blocking, warnings, fix_ops.");
  // Asking by the alias also shows that it gets the full text, not just the id.
  EXPECT_EQ(agent::subagent_role_preset("builder_architect")->system_prompt,
            "Ты — фирменный субагент «Архитектор-строитель». Проектируешь здания и интерьеры: сначала изучаешь project DB "
            "(autocad_project_state/context), затем возвращаешь типизированный план {goal,steps,acceptance,risks}. Не рисуй "
            "и не меняй файлы; используй project DB и typed tools, не mcp_list/entity_list/LISP.");
  EXPECT_EQ(agent::subagent_role_preset("software_architect")->system_prompt,
            "Ты — фирменный субагент «Архитектор-программист». Проектируешь архитектуру кода и план изменений: анализируй "
            "репозиторий, зависимости, тесты; верни типизированный план {goal,steps,acceptance,risks} и список файлов. Не "
            "меняй файлы; используй search/read/analysis tools.");
  EXPECT_EQ(agent::subagent_role_preset("architect")->system_prompt,
            "Ты — субагент-архитектор Vandrel. Верни ТОЛЬКО типизированный план {goal,steps,acceptance,risks}, не меняя файлы.");
}

TEST(SubagentRegistry, SlotLimitPermits) {
  struct Case {
    std::optional<std::string_view> value;
    std::size_t permits;
  };
  // Whole numbers are clamped to 1 through 32, so 0 gives 1 and 33 gives 32. Anything else gives
  // 4: spaces on either side, a minus sign, a fraction, a second plus, or a number too big for the
  // type. An overflow is thus not treated as a large value and does not become 32.
  const std::vector<Case> cases = {
      {std::nullopt, 4}, {"0", 1},   {"1", 1},   {"+7", 7},  {"32", 32}, {"33", 32}, {"100", 32},
      {" 5", 4},         {"5 ", 4},  {"-3", 4},  {"", 4},    {"+", 4},   {"abc", 4}, {"2.5", 4},
      {"++2", 4},        {"99999999999999999999999", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? std::string(*c.value) : std::string("<unset>"));
    EXPECT_EQ(agent::subagent_max_from(c.value), c.permits);
  }
  // Read once: a later change of the variable has no effect.
  const auto first = agent::subagent_max();
  EXPECT_GE(first, 1u);
  EXPECT_LE(first, 32u);
  // The new value is chosen to differ from the first: 2, or 3 if the first was 2. If both were the
  // same, the last check would pass even with a fresh read of the variable.
  qyx::testing::ScopedEnv env("QYX_SUBAGENT_MAX", first == 2 ? "3" : "2");
  EXPECT_EQ(agent::subagent_max(), first);
}
