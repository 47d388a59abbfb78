// The records the turn machinery writes: turn statistics, the fold of a round's tool events,
// the checkpoint's merge of them, the count settings, the title and resume texts, and the
// merge of a turn's copy with what the page stored meanwhile (a real chat store; a trigger
// added with the sqlite3 program makes the store's writes fail).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "base/settings.hpp"
#include "common/core/json_write.hpp"
#include "runner/checkpoint.hpp"
#include "runner/resume.hpp"
#include "runner/send.hpp"
#include "runner/turn_merge.hpp"
#include "runner/turn_stats.hpp"
#include "runner/turn_tasks.hpp"
#include "store/chat_ops.hpp"
#include "tests/fixtures/temp_dir.hpp"

using namespace qyx;
using namespace qyx::runner;
using nlohmann::json;
using qyx::testing::ScopedEnv;
using qyx::testing::TempDir;

namespace {

// Settings whose base address varies while the model stays the same, so a difference in cost comes
// from the address alone.
llm::LlmSettings at(const char* base) {
  llm::LlmSettings s;
  s.api_base = base;
  s.model = "deepseek-chat";
  return s;
}

// Ids are consecutive numbers as strings, beginning at from. Since the ids don't depend on the
// kind, records("call", 3) and records("result", 3) share ids and differ in their kind only.
std::vector<json> records(const char* kind, int n, int from = 0) {
  std::vector<json> out;
  for (int i = 0; i < n; ++i) out.push_back(json{{"kind", kind}, {"id", std::to_string(from + i)}, {"name", "t"}});
  return out;
}

}  // namespace

// A record is the difference of two counter snapshots: steps 10 - 6 = 4, while hit has no earlier
// value and stays 100. A counter that fell, such as hit from 9 to 3, gives 0 instead of -6. A
// non-numeric counter or a snapshot that is no object is read as zero.
TEST(TurnStats, DeltasNeverGoNegativeAndMissingCountersCountZero) {
  const json rec = turn_stats_record(json{{"steps", 6}},
                                     json{{"hit", 100}, {"miss", 50}, {"out", 20}, {"requests", 2}, {"steps", 10}},
                                     at("http://localhost:1/v1"), 3, 1234);
  EXPECT_EQ(core::json_compact(rec),
            R"({"cost_usd":0.0,"hit":100,"kind":"turn_stats","miss":50,"ms":1234,"out":20,"requests":2,"steps":4,"turn":3})");
  const json fell = turn_stats_record(json{{"hit", 9}, {"out", 5}}, json{{"hit", 3}, {"out", "x"}}, at("http://127.0.0.1/v1"), 0, 0);
  EXPECT_EQ(fell["hit"], 0);
  EXPECT_EQ(fell["out"], 0);
  EXPECT_EQ(turn_stats_record(json(nullptr), json("no object"), at("x"), 0, 0)["requests"], 0);
}

TEST(TurnStats, OnlyLocalhostAndLoopbackV4AreFreeAndTheCostIsAlwaysAFloat) {
  const json after{{"hit", 1000000}, {"miss", 1000000}, {"out", 1000000}};
  EXPECT_EQ(turn_stats_record({}, after, at("http://localhost:8080/v1"), 0, 0)["cost_usd"].get<double>(), 0.0);
  EXPECT_EQ(turn_stats_record({}, after, at("http://127.0.0.1:8080/v1"), 0, 0)["cost_usd"].get<double>(), 0.0);
  const json v6 = turn_stats_record({}, after, at("http://[::1]:8080/v1"), 0, 0);
  ASSERT_TRUE(v6["cost_usd"].is_number_float());
  EXPECT_GT(v6["cost_usd"].get<double>(), 0.0);
  // The serialized text is checked because an integer 0 would compare equal to 0.0 as a number,
  // while a reader of the JSON would see another type.
  const std::string zero = core::json_compact(turn_stats_record({}, json::object(), at("https://api.deepseek.com/v1"), 0, 0));
  EXPECT_NE(zero.find("\"cost_usd\":0.0"), std::string::npos) << zero;
}

// The limit counts the records that aren't statistics: 3 statistics plus the newest 600 of 710
// others make 603.
TEST(ToolEventFold, StatsRecordsStayAndTheLast600OthersAreKept) {
  std::vector<json> events = records("turn_stats", 3);
  for (auto& r : records("call", 700)) events.push_back(r);
  fold_tool_events(events, records("result", 10), 42);
  ASSERT_EQ(events.size(), 603u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(events[i]["kind"], "turn_stats");
  EXPECT_EQ(events[3]["id"], "110");  // 700 + 10 others, the first 110 dropped
  EXPECT_EQ(events.back()["kind"], "result");
  // The turn number is put on the records being folded in; those already stored are left without
  // one.
  EXPECT_EQ(events.back()["turn"], 42);
  EXPECT_FALSE(events[3].contains("turn"));
}

// A checkpoint sends the same log again and again, so merging must be repeatable. Calls with the
// same kind, id and name are one record. Assistant records have neither id nor name here, so their
// text has to tell them apart: "один" is kept once, "два" next to it.
TEST(CheckpointMerge, RepeatedRecordsAreStoredOnceAndTheNewest2000Kept) {
  std::vector<json> stored;
  merge_checkpoint_events(stored,
                          {json{{"kind", "call"}, {"id", "a"}, {"name", "grep"}}, json{{"kind", "call"}, {"id", "a"}, {"name", "grep"}},
                           json{{"kind", "assistant"}, {"text", "один"}}, json{{"kind", "assistant"}, {"text", "два"}},
                           json{{"kind", "assistant"}, {"text", "один"}}},
                          5);
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0]["turn"], 5);
  // Again: nothing new.
  merge_checkpoint_events(stored, {json{{"kind", "call"}, {"id", "a"}, {"name", "grep"}}}, 5);
  EXPECT_EQ(stored.size(), 3u);

  // The 30 results reuse ids of the stored calls but differ in kind, so none is a duplicate. 1990
  // + 30 = 2020, and dropping the oldest 20 leaves id "20" in front.
  std::vector<json> big = records("call", 1990);
  merge_checkpoint_events(big, records("result", 30), 1);
  ASSERT_EQ(big.size(), 2000u);
  EXPECT_EQ(big.front()["id"], "20");
  EXPECT_EQ(big.back()["kind"], "result");
  // The key joins kind, id and name with bars. A kind that isn't a string and a missing id each
  // become an empty part instead of an error.
  EXPECT_EQ(tool_event_key(json{{"kind", 5}, {"name", "n"}}), "||n");
}

// A rejected value gives the default of 2, but "0" is valid and stays 0. The largest 64-bit number
// still passes, while the twenty nines overflow and are rejected rather than wrapped or capped.
// Spaces on either side are not trimmed.
TEST(TurnSettings, CountsTakeDigitsWithOnePlusAndNothingElse) {
  struct Case {
    const char* value;
    std::uint64_t expect;
  } cases[] = {{"0", 0}, {"+7", 7}, {"abc", 2}, {"-5", 2}, {" 5", 2}, {"5 ", 2}, {"+", 2}, {"", 2},
               {"99999999999999999999", 2}, {"18446744073709551615", 18446744073709551615ull}};
  for (const auto& c : cases) {
    ScopedEnv env("QYX_CHECKPOINT_SECS", c.value);
    EXPECT_EQ(checkpoint_interval_secs(), c.expect) << "'" << c.value << "'";
  }
  ScopedEnv unset("QYX_CHECKPOINT_SECS", nullptr);
  EXPECT_EQ(checkpoint_interval_secs(), 2u);
}

// A title is derived only while the current one is empty or exactly "Новый чат"; one trailing
// space already makes it a title to keep. A blank message gives no title at all.
TEST(SendTexts, TitleComesFromTheFirstLineOfTheTrimmedMessage) {
  const std::string long_line(60, 'x');
  EXPECT_EQ(title_from_message("Новый чат", "  \n  Первая строка  \nвторая"), "Первая строка");
  EXPECT_EQ(title_from_message("", long_line + "\nz"), std::string(48, 'x'));
  std::string cyrillic;
  // 47 letters and the following space fill the 48 characters, and trimming the cut text then
  // leaves 47. A cut by bytes would end after 24 of these two-byte letters.
  for (int i = 0; i < 47; ++i) cyrillic += "я";
  EXPECT_EQ(title_from_message("Новый чат", cyrillic + " конец"), cyrillic);  // cut at 48, then trimmed
  EXPECT_FALSE(title_from_message("Новый чат ", "привет"));
  EXPECT_FALSE(title_from_message("Мой чат", "привет"));
  EXPECT_FALSE(title_from_message("Новый чат", "   "));
}

// The blank assistant message doesn't count as an answer, so "b" before it is still pending along
// with "c", and the blank user message is skipped. With nothing pending, the fixed restart text is
// returned instead of an empty string.
TEST(SendTexts, ResumePendingJoinsTheUserMessagesAfterTheLastAnswer) {
  auto msg = [](const char* role, const char* content) { return store::Message{role, content, "t", {}, {}}; };
  EXPECT_EQ(resume_pending_text({msg("user", "a"), msg("assistant", "ok"), msg("user", "b"), msg("user", " "),
                                 msg("assistant", "  "), msg("user", "c")}),
            "b\n\n---\n\nc");
  EXPECT_EQ(resume_pending_text({msg("user", "a"), msg("assistant", "ok")}), kResumeAfterRestart);
}

// Gives each test its own home directory with a real store and one chat titled "t" in it.
class MergeTest : public ::testing::Test {
 protected:
  // The data directory is resolved from QYX_HOME, which the home member has already set by now,
  // since members are built before SetUp runs. If an assertion fails here, the test body is not
  // run.
  void SetUp() override {
    auto s = store::open_chat_store(base::resolve_data_dir());
    ASSERT_TRUE(s.has_value()) << s.error();
    store = *s;
    auto created = store::create_chat(*store, "t", "");
    ASSERT_TRUE(created.has_value());
    id = created->id;
  }
  // Reads the chat anew from the store, so it shows what was really written. The chat must exist,
  // as the result is dereferenced without a check.
  store::Chat stored() { return *store::load_chat(*store, id); }
  // Changes the database from outside the store, through a shell. The statement stands in double
  // quotes on the command line, so it must use single quotes and contain no double quotes. A
  // failed assertion leaves only this helper, not the calling test.
  void sqlite(const std::string& sql) {
    const auto db = (base::resolve_data_dir() / "chats.sqlite3").string();
    ASSERT_EQ(std::system(("sqlite3 '" + db + "' \"" + sql + "\"").c_str()), 0) << sql;
  }

  // The order of these members matters: tmp must exist before home points into it. Destruction
  // runs in reverse, so this handle to the store goes before the setting and the directory do.
  TempDir tmp;
  ScopedEnv home{"QYX_HOME", (tmp / "home").c_str()};
  store::ChatStorePtr store;
  std::string id;
};

TEST_F(MergeTest, PageFieldsSurviveTurnFieldsWinAndResumeBlockedSticks) {
  // This copy is taken before the page's edit below, so it is out of date by the time it is saved.
  // The merge must not write its old title, skills or plugins over the newer ones.
  store::Chat turn = stored();
  turn.messages.push_back({"user", "q", "t", {}, {}});
  turn.tool_packs = {"core"};
  // An old time in the turn's copy shows that the save sets a time of its own. These time strings
  // sort by date, so a plain string comparison with "2020" is enough.
  turn.updated_at = "2000-01-01T00:00:00+00:00";
  ASSERT_TRUE(store::update_chat(*store, id, [](store::Chat& c) {
    c.title = "renamed";
    c.skills = {"s"};
    c.active_plugins = std::vector<std::string>{"p"};
    c.tool_packs = {"page"};
    c.resume_blocked = true;
  }));
  ASSERT_TRUE(merge_and_save_chat(*store, turn));
  const store::Chat after = stored();
  EXPECT_EQ(after.title, "renamed");
  EXPECT_EQ(after.skills, std::vector<std::string>{"s"});
  EXPECT_EQ(after.active_plugins, std::vector<std::string>{"p"});
  EXPECT_EQ(after.tool_packs, std::vector<std::string>{"core"});
  EXPECT_EQ(after.messages.size(), 1u);
  // The turn's copy has this flag unset, yet a normal merge must keep the stored one, or finishing
  // a turn would lift a block set while it ran.
  EXPECT_TRUE(after.resume_blocked);
  EXPECT_GT(after.updated_at, "2020");
  // The save of a new message clears it.
  MergeOptions send;
  send.unblock = true;
  ASSERT_TRUE(merge_and_save_chat(*store, turn, send));
  EXPECT_FALSE(stored().resume_blocked);
}

// Follows the resume list through three saves: with no chat stored, with an in-flight list stored,
// and with a save whose check says no.
TEST_F(MergeTest, DeletedChatIsStoredAnewAndAStoppedTurnKeepsTheInFlightList) {
  store::Chat turn = stored();
  turn.messages.push_back({"user", "q", "t", {}, {}});
  // The messages go first and then their chat, so at no point do rows refer to a chat that is
  // gone.
  sqlite("DELETE FROM messages WHERE chat_id='" + id + "'; DELETE FROM chats WHERE id='" + id + "';");
  ASSERT_FALSE(store::load_chat(*store, id));
  ASSERT_TRUE(merge_and_save_chat(*store, turn, {ResumeList::KeepStoredInFlight, {}}));
  store::Chat again = stored();
  EXPECT_EQ(again.title, "t");
  // Nothing is stored in flight for the new chat, so the list is built from the turn's messages
  // even though the option asks to keep the stored one.
  ASSERT_EQ(again.resume_messages.size(), 1u);  // the messages' JSON forms
  EXPECT_EQ(again.resume_messages[0]["content"], "q");

  // Once an in-flight list is stored, the same option keeps it, and "in flight" must not be
  // replaced by the turn's own "q".
  store::save_resume_messages(store::ChatStoreContext{id, store}, {json{{"role", "user"}, {"content", "in flight"}}});
  ASSERT_TRUE(merge_and_save_chat(*store, turn, {ResumeList::KeepStoredInFlight, {}}));
  again = stored();
  ASSERT_EQ(again.resume_messages.size(), 1u);
  EXPECT_EQ(again.resume_messages[0]["content"], "in flight");

  // A superseded generation writes nothing.
  turn.messages.clear();
  // A refused write still reports success, so the caller doesn't take it for a storage error. The
  // turn's messages were cleared just before, so the one message still stored proves that nothing
  // was written.
  ASSERT_TRUE(merge_and_save_chat(*store, turn, {ResumeList::FromTurn, [] { return false; }}));
  EXPECT_EQ(stored().messages.size(), 1u);
}

// The title and the resume list are changed after the chat was created, and a checkpoint must
// leave both alone, since it runs while the page and the turn may write them.
TEST_F(MergeTest, CheckpointWritesOnlyEventsAndStats) {
  auto log = agent::make_cell<std::vector<json>>({json{{"kind", "call"}, {"id", "1"}, {"name", "grep"}}});
  auto stats = agent::make_cell<json>(json{{"hit", 7}});
  ASSERT_TRUE(store::update_chat(*store, id, [](store::Chat& c) {
    c.title = "page edit";
    c.resume_messages = {json{{"role", "user"}}};
  }));
  ASSERT_TRUE(checkpoint_once({store, id, log, stats, 4, {}}));
  const store::Chat after = stored();
  EXPECT_EQ(after.title, "page edit");
  EXPECT_EQ(after.resume_messages.size(), 1u);
  ASSERT_EQ(after.tool_events.size(), 1u);
  EXPECT_EQ(after.tool_events[0]["turn"], 4);
  EXPECT_EQ(after.stats, json({{"hit", 7}}));
  // An unknown chat gives false and isn't created; bringing back a deleted chat is left to the
  // merge at the save.
  EXPECT_FALSE(checkpoint_once({store, "nochat", log, stats, 4, {}}));
}

// Polls `ok` every 20 ms for at most `bound`; whether it held.
template <class F>
bool within(std::chrono::milliseconds bound, F ok) {
  // The condition is tested before the clock, so it is tried at least once even with a bound of
  // zero. A call of ok that is itself slow can overrun the bound.
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!ok()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST_F(MergeTest, RunningTurnsShareOneCheckpointThreadAndAStoppedOneIsLeftAlone) {
  ScopedEnv every("QYX_CHECKPOINT_SECS", "1");
  auto other = store::create_chat(*store, "u", "");
  ASSERT_TRUE(other.has_value());
  auto record = [](const char* id) { return json{{"kind", "call"}, {"id", id}, {"name", "grep"}}; };
  auto log_a = agent::make_cell<std::vector<json>>({record("a1")});
  auto log_b = agent::make_cell<std::vector<json>>({record("b1")});
  auto stats = agent::make_cell<json>(json::object());
  auto events_of = [&](const std::string& chat) { return store::load_chat(*store, chat)->tool_events.size(); };

  // Compared with a count taken beforehand, because turn_tasks is shared and may hold tasks from
  // elsewhere in the process.
  const std::size_t before = turn_tasks().running();
  // Two turns are registered but the count may rise by one only, as the second joins the thread
  // that the first one started.
  CheckpointStop a = spawn_checkpoint_task({store, id, log_a, stats, 1, {}});
  CheckpointStop b = spawn_checkpoint_task({store, other->id, log_b, stats, 1, {}});
  EXPECT_EQ(turn_tasks().running(), before + 1);
  ASSERT_TRUE(within(std::chrono::seconds(20), [&] { return events_of(id) == 1 && events_of(other->id) == 1; }));

  // After its stop a turn is written no more; the other goes on.
  a.stop();
  // The record for the stopped turn is added before the one for the running turn. Once b2 has been
  // stored, a pass has happened with a2 already in its log, so finding one event for the first
  // chat isn't just a matter of checking too early.
  agent::with_cell(log_a, [&](std::vector<json>& l) { l.push_back(record("a2")); });
  agent::with_cell(log_b, [&](std::vector<json>& l) { l.push_back(record("b2")); });
  ASSERT_TRUE(within(std::chrono::seconds(20), [&] { return events_of(other->id) == 2; }));
  EXPECT_EQ(events_of(id), 1u);

  // With the last one stopped the thread leaves at once, not at the next due time.
  b.stop();
  EXPECT_TRUE(within(std::chrono::seconds(20), [&] { return turn_tasks().running() == before; }));
}

// The trigger makes each update of the chats table fail while reads still work, so stored() can
// supply the chat. It lives in this test's own database file and doesn't reach other tests. Both
// ways of writing, the merge and the direct update, must hand the failure back to their caller.
TEST_F(MergeTest, AFailedWriteIsReportedNotSwallowed) {
  sqlite("CREATE TRIGGER no_write BEFORE UPDATE ON chats BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
  auto r = merge_and_save_chat(*store, stored());
  EXPECT_FALSE(r);
  auto u = update_stored_chat(*store, id, [](store::Chat& c) { c.resume_blocked = true; });
  EXPECT_FALSE(u);
}
