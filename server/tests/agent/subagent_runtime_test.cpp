// The sub-agent runtime: slot limit and its order, kills while queued and while running, the
// outcome in the registry, the child chat and the parent's trace, and the spawn entry.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "agent/subagent_runtime.hpp"
#include "common/core/ids.hpp"
#include "common/core/json_read.hpp"
#include "common/core/strings.hpp"
#include "store/chat_ops.hpp"
#include "store/sqlite.hpp"
#include "store/trace.hpp"
#include "tests/fixtures/temp_dir.hpp"

using namespace qyx;
using nlohmann::json;
using qyx::testing::ScopedEnv;
using qyx::testing::TempDir;

namespace {

// The limit is a ceiling for a loaded machine; every wait ends as soon as its state holds.
bool wait_until(const std::function<bool()>& cond, std::chrono::seconds limit = std::chrono::seconds(60)) {
  // A steady clock is used so that a change of the system time can't cut the wait short or stretch
  // it.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    // The deadline is looked at only after the condition has failed, so the condition is tried at
    // least once and gets one more try after the last sleep.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Counts characters, not bytes: both letters take two bytes in UTF-8, so cyrillic(1500) is 3000
// bytes long and a cut made by bytes would show. A shorter string is a prefix of a longer one,
// which lets the tests compare a cut text with cyrillic of the smaller length.
std::string cyrillic(std::size_t chars) {
  std::string s;
  for (std::size_t i = 0; i < chars; ++i) s += i % 2 ? "я" : "Ж";
  return s;
}

// What a turn was given.
struct Seen {
  bool has_chat = false;
  std::string chat_id;
  std::string user_text;
  bool fresh_cells = false;  // pending plan empty, no chat images
  std::uint8_t depth = 0;
  std::string system_prompt;
  std::vector<agent::HistoryItem> history;
  // The pointer is kept, not the value, so a test can check that the turn got the very same cell.
  // The same goes for cancel and usage below.
  agent::SharedCellPtr<std::vector<std::string>> packs;
  agent::ToolFilter tool_filter;
  bool no_images_plugins_resume = false;
  std::shared_ptr<rt::CancelCell> cancel;
  agent::SharedCellPtr<json> usage;
};

// A turn that records what it got, leaves usage and tool events in its cells, and then waits
// until the test releases its task (or its cancel cell is raised: Err("cancelled")).
struct FakeTurns {
  // Guards the bookkeeping that turns on several threads share with the test. The usage and
  // tool_events templates are read without it, so they must not change while a turn may be
  // running.
  std::mutex mu;
  std::vector<std::string> started;  // tasks, in the order their turns began
  // Keyed by task text, so two turns with the same text in one test would overwrite each other and
  // share one release. Tests give their tasks distinct texts for this reason.
  std::map<std::string, Seen> seen;
  std::set<std::string> released;
  bool release_all = false;
  std::map<std::string, agent::TurnResult> answers;  // default: Ok("итог: " + task)
  // Looked up before answers, so a task listed in both throws.
  std::set<std::string> throws;
  // The tests expect 35 tokens from this: hit 10 + miss 20 + out 5. The requests figure is not
  // part of the sum.
  json usage = json{{"requests", 2}, {"hit", 10}, {"miss", 20}, {"out", 5}, {"estimated", false}};
  std::vector<json> tool_events = {json{{"kind", "assistant"}, {"text", "смотрю"}},
                                   json{{"kind", "tool"}, {"name", "read_file"}}};

  agent::TurnResult run(agent::TurnArgs a) {
    // The last history item names the task; release, answers and throws all go by this text.
    const std::string task = a.history.empty() ? "" : a.history.back().content;
    {
      // The start and what was seen are recorded under one lock, so once has_started is true,
      // seen_of finds its entry. The usage and tool event cells are filled a moment later.
      std::lock_guard lk(mu);
      started.push_back(task);
      Seen s;
      s.has_chat = a.chat != nullptr;
      if (a.chat) {
        s.chat_id = a.chat->chat_id;
        s.user_text = a.chat->user_text;
        // The cells must exist before they are read; a null one makes the flag false instead of
        // crashing the turn.
        s.fresh_cells = a.chat->pending_plan && !read_cell(a.chat->pending_plan) && a.chat->chat_images &&
                        read_cell(a.chat->chat_images).empty();
      }
      s.depth = a.depth;
      s.system_prompt = a.system_prompt;
      s.history = a.history;
      s.packs = a.packs;
      s.tool_filter = a.tool_filter;
      s.no_images_plugins_resume = a.images.empty() && a.plugins.empty() && !a.resume_messages;
      s.cancel = a.cancel;
      s.usage = a.usage_totals;
      seen[task] = s;
    }
    {
      // Usage is written before the first look at the cancel cell, so a turn that gets killed
      // still leaves its 35 tokens behind.
      std::lock_guard lk(a.usage_totals->mu);
      a.usage_totals->value = usage;
    }
    {
      std::lock_guard lk(a.tool_events->mu);
      a.tool_events->value = tool_events;
    }
    // The lock is taken afresh on each pass and dropped before the sleep; holding it throughout
    // would keep release() out and the turn would wait for ever.
    for (;;) {
      {
        std::lock_guard lk(mu);
        // Release is checked before cancellation, so a task that is both released and cancelled
        // ends with its prepared answer.
        if (release_all || released.contains(task)) break;
      }
      // A request may come without a cancel cell, as in TaskOfARecordThatIsGoneRecreatesNothing;
      // such a turn ends only by release.
      if (a.cancel && a.cancel->cancelled()) return std::unexpected(std::string("cancelled"));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::lock_guard lk(mu);
    if (throws.contains(task)) throw std::runtime_error("сбой хода");
    if (const auto it = answers.find(task); it != answers.end()) return it->second;
    return std::pair<std::string, std::string>("итог: " + task, "мысли");
  }

  // May be called before the turn starts: the text stays in the set, and the turn then passes its
  // wait on the first look.
  void release(const std::string& task) {
    std::lock_guard lk(mu);
    released.insert(task);
  }
  void release_everything() {
    std::lock_guard lk(mu);
    release_all = true;
  }
  bool has_started(const std::string& task) {
    std::lock_guard lk(mu);
    return seen.contains(task);
  }
  std::vector<std::string> started_tasks() {
    std::lock_guard lk(mu);
    return started;
  }
  // Returns a copy, so the caller can read it without the lock. Throws std::out_of_range if the
  // task's turn has not begun, so wait for has_started or for a finished status first.
  Seen seen_of(const std::string& task) {
    std::lock_guard lk(mu);
    return seen.at(task);
  }
};

// Shared setup: a temporary home, trace folder and chat store, plus the fake turns. The temporary
// folder is declared first because the members after it build their paths from it, and it is
// therefore destroyed last.
struct SubagentRuntimeTest : ::testing::Test {
  TempDir t;
  ScopedEnv home{"QYX_HOME", (t / "h").c_str()};
  ScopedEnv trace_dir{"QYX_TRACE_DIR", (t / "traces").c_str()};
  ScopedEnv trace_on{"QYX_TRACE", nullptr};
  store::ChatStorePtr store;
  // Shared, not owned outright: the runner handed to a sub-agent holds its own reference, so a
  // thread that outlives the test body still has a valid object.
  std::shared_ptr<FakeTurns> fake = std::make_shared<FakeTurns>();
  std::vector<std::pair<rt::FairSemaphore*, std::size_t>> sems;
  // A fresh id for each test. The process-wide registry outlives a single test, so looking up
  // results by this parent keeps records of other tests out of the checks.
  std::string parent = "par-" + core::uuid_v4_hex().substr(0, 10);
  agent::SharedCellPtr<std::vector<std::string>> parent_packs = agent::make_cell<std::vector<std::string>>({"core"});

  void SetUp() override {
    auto s = store::open_chat_store(t / "d");
    ASSERT_TRUE(s) << s.error();
    store = *s;
  }
  void TearDown() override {
    // Every thread has given its permit back and left the line before the folder goes away.
    fake->release_everything();
    for (auto [sem, n] : sems)
      EXPECT_TRUE(wait_until([&] { return sem->available() == n && sem->waiters() == 0; }));
  }

  // Never freed: a detached thread may still hold a reference after the test. Kept in a list
  // that lives for the process, so a leak check does not count them.
  rt::FairSemaphore& slots(std::size_t n) {
    // Holds pointers, so a growing list doesn't move a semaphore that threads are already using.
    static auto* kept = new std::vector<std::unique_ptr<rt::FairSemaphore>>;
    kept->push_back(std::make_unique<rt::FairSemaphore>(n));
    // The starting count is remembered next to the semaphore; TearDown compares available() with
    // it to know that no permit is still out.
    sems.emplace_back(kept->back().get(), n);
    return *sems.back().first;
  }

  agent::TurnRunner runner() {
    // Captures the shared pointer by value and not this, because the fixture may be gone while a
    // thread still holds the runner.
    return [f = fake](agent::TurnArgs a) { return f->run(std::move(a)); };
  }

  // A valid request from a top-level parent (depth 0). Tests for other cases change single fields
  // of the result before passing it on.
  agent::SubagentSpawnInput input(std::string prompt, std::optional<std::string> role = std::nullopt) {
    agent::SubagentSpawnInput in;
    in.parent_chat_id = parent;
    in.store = store;
    in.parent_depth = 0;
    in.prompt = std::move(prompt);
    in.role = std::move(role);
    in.project_path = (t / "proj").string();
    in.packs = parent_packs;
    return in;
  }

  // A refused spawn fails the test but returns an empty record, so the test goes on. The status in
  // the returned record is a snapshot and does not follow the thread; use status_of for the
  // current one. Its cancel cell is shared, so raising it does reach the sub-agent.
  agent::SubagentRecord spawn(std::string prompt, rt::FairSemaphore& sem,
                              std::optional<std::string> role = std::nullopt) {
    auto r = agent::spawn_subagent_entry(input(std::move(prompt), std::move(role)), runner(), sem);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : agent::SubagentRecord{};
  }

  // A missing record gives a marker text that equals no real status, so comparing it with one
  // simply fails.
  static std::string status_of(const std::string& id) {
    const auto r = agent::subagent_registry().get_subagent(id);
    return r ? r->status : "<none>";
  }
  // Only the two unfinished states are ruled out, so done, error and killed count as finished, and
  // so does a record that is not in the registry.
  static bool finished(const std::string& id) {
    const auto s = status_of(id);
    return s != "queued" && s != "running";
  }

  // Gives -1 if the query returns no row, which can't be mistaken for an empty table.
  std::int64_t chat_count() {
    return store->with_db([](sqlite3* db) {
      store::Stmt st(db, "select count(*) from chats");
      return st.step() == SQLITE_ROW ? st.int64(0) : -1;
    });
  }

  // Takes only lines closed by a newline: a last line still being written is left out and picked
  // up by a later call. A trace file that does not exist yet gives an empty list, so callers can
  // poll with it.
  std::vector<json> trace_lines(const std::string& chat) {
    std::vector<json> out;
    std::error_code ec;
    const auto path = store::trace_file_path(chat);
    if (!std::filesystem::exists(path, ec)) return out;
    const std::string text = qyx::testing::read_text(path);
    std::size_t pos = 0, nl;
    while ((nl = text.find('\n', pos)) != std::string::npos) {
      if (auto v = core::parse_json(text.substr(pos, nl - pos))) out.push_back(*v);
      pos = nl + 1;
    }
    return out;
  }
  std::vector<json> subagent_done_lines() {
    std::vector<json> out;
    for (auto& l : trace_lines(parent))
      if (l.value("kind", "") == "subagent_done") out.push_back(l);
    return out;
  }
};

TEST_F(SubagentRuntimeTest, FiveAtOnceWithTheDefaultLimitRunFourAndQueueOne) {
  auto& sem = slots(agent::subagent_max_from(std::nullopt));
  std::vector<agent::SubagentRecord> recs;
  // The texts differ in their number because the fake turns tell tasks apart by text.
  for (int i = 0; i < 5; ++i) recs.push_back(spawn("задача " + std::to_string(i), sem));
  for (const auto& r : recs) EXPECT_EQ(r.status, "queued");  // the copy taken at spawn

  auto count = [&](const char* status) {
    return std::count_if(recs.begin(), recs.end(), [&](const auto& r) { return status_of(r.id) == status; });
  };
  // Which of the five has to wait depends on how their threads get scheduled, so the test counts
  // states and does not name a particular sub-agent as the queued one.
  ASSERT_TRUE(wait_until([&] { return fake->started_tasks().size() == 4 && sem.waiters() == 1; }));
  EXPECT_EQ(count("running"), 4);
  EXPECT_EQ(count("queued"), 1);
  EXPECT_EQ(sem.available(), 0u);

  const auto first = fake->started_tasks().front();
  fake->release(first);
  ASSERT_TRUE(wait_until([&] { return fake->started_tasks().size() == 5; }));
  // Checked without a wait on purpose: the fifth turn can begin only with the slot the first gave
  // back, so by then the first must already be recorded as done and the fifth as running.
  EXPECT_EQ(count("done"), 1);
  EXPECT_EQ(count("running"), 4);

  fake->release_everything();
  ASSERT_TRUE(wait_until([&] { return count("done") == 5; }));
}

TEST_F(SubagentRuntimeTest, WaitingSubagentsStartInSpawnOrder) {
  auto& sem = slots(2);
  // Spawned one after another, each waiting until it is running or in line, so the spawn
  // order is also the order in which they asked for a slot.
  std::vector<agent::SubagentRecord> recs;
  for (int i = 0; i < 5; ++i) {
    recs.push_back(spawn("t" + std::to_string(i), sem));
    // With two slots the first two leave the line empty; after that each spawn adds one: i = 2
    // gives 1 waiter, i = 3 gives 2, i = 4 gives 3.
    const auto want_waiters = i < 2 ? 0u : static_cast<std::size_t>(i - 1);
    ASSERT_TRUE(wait_until([&] {
      // A later one can't start while both slots are taken, so for i of 2 and up the length of the
      // line is the only sign that its thread has arrived.
      return (i < 2 ? fake->has_started("t" + std::to_string(i)) : true) && sem.waiters() == want_waiters;
    }));
  }
  EXPECT_EQ(status_of(recs[2].id), "queued");
  EXPECT_EQ(status_of(recs[4].id), "queued");

  // Whichever running one ends, the next in line takes its slot.
  fake->release("t1");
  ASSERT_TRUE(wait_until([&] { return fake->has_started("t2"); }));
  fake->release("t0");
  ASSERT_TRUE(wait_until([&] { return fake->has_started("t3"); }));
  EXPECT_EQ(status_of(recs[4].id), "queued");
  fake->release("t2");
  ASSERT_TRUE(wait_until([&] { return fake->has_started("t4"); }));
  EXPECT_EQ(fake->started_tasks(), (std::vector<std::string>{"t0", "t1", "t2", "t3", "t4"}));
}

TEST_F(SubagentRuntimeTest, RaisedWhileQueuedNeverRunsAndLeavesTheLine) {
  // Two ways to stop a queued sub-agent. Both end as killed, but the error text differs: empty
  // after a kill through the registry, "cancelled" when only the cell was raised.
  struct Case {
    const char* name;
    bool by_kill;  // else the cancel cell is raised directly
    const char* error;
  };
  for (const auto& c : {Case{"kill", true, ""}, Case{"cancel cell", false, "cancelled"}}) {
    SCOPED_TRACE(c.name);
    auto& sem = slots(1);
    // The case name is part of each task because the fake keeps its started and released tasks
    // across both rounds of the loop.
    const std::string busy = std::string("занят ") + c.name, waiting = std::string("ждёт ") + c.name,
                      after = std::string("после ") + c.name;
    const auto a = spawn(busy, sem);
    ASSERT_TRUE(wait_until([&] { return fake->has_started(busy); }));
    const auto b = spawn(waiting, sem);
    ASSERT_TRUE(wait_until([&] { return sem.waiters() == 1; }));
    // A third one behind the stopped one shows that the line closes up: the count falls from 2 to
    // 1 and the last in line still gets the slot.
    const auto c_rec = spawn(after, sem);
    ASSERT_TRUE(wait_until([&] { return sem.waiters() == 2; }));
    const auto chat_before = store::load_chat(*store, b.child_chat_id);
    ASSERT_TRUE(chat_before);

    if (c.by_kill)
      EXPECT_TRUE(agent::subagent_registry().kill_subagent(b.id));
    else
      b.cancel->cancel();
    // It leaves the line at once, with the slot still taken.
    ASSERT_TRUE(wait_until([&] { return sem.waiters() == 1; }));
    // Its thread writes the status as it leaves, a moment after the line lets it go.
    EXPECT_TRUE(wait_until([&] { return status_of(b.id) == "killed"; })) << status_of(b.id);

    fake->release(busy);
    fake->release(after);
    // Also waits for the permit to come back, since the status can read done while the thread
    // still holds its slot.
    ASSERT_TRUE(wait_until([&] { return status_of(c_rec.id) == "done" && sem.available() == 1; }));
    EXPECT_EQ(fake->started_tasks().back(), after);
    EXPECT_FALSE(fake->has_started(waiting));  // the turn never ran

    const auto rec = agent::subagent_registry().get_subagent(b.id);
    EXPECT_EQ(rec->status, "killed");
    EXPECT_EQ(rec->output, "");
    EXPECT_EQ(rec->error, c.error);
    EXPECT_EQ(store::load_chat(*store, b.child_chat_id), chat_before);
  }
}

TEST_F(SubagentRuntimeTest, KilledBeforeItsThreadWaitsEndsWithoutASlot) {
  // No permit will ever be free: only the kill can end the thread.
  auto& sem = slots(0);
  // Put into the registry by hand and not through the spawn entry, so that the kill can come
  // before any thread exists.
  auto rec = agent::subagent_registry().insert_subagent("sub-prekill-" + parent, parent, "", "t", "worker");
  ASSERT_TRUE(agent::subagent_registry().kill_subagent(rec.id));
  agent::SubagentSpawnRequest req;
  req.id = rec.id;
  req.task = "никогда";
  req.turn.history = {{"user", "никогда"}};
  // The request shares the record's cancel cell, which the kill has already raised; this is how
  // the thread learns of it.
  req.turn.cancel = rec.cancel;
  req.turn.usage_totals = rec.usage;
  req.run_turn = runner();
  std::atomic<bool> ended = false;
  // Runs the thread body in a thread the test can join, since the point is that subagent_thread
  // returns at all.
  std::thread th([&] {
    agent::subagent_thread(std::move(req), sem);
    ended = true;
  });
  const bool ok = wait_until([&] { return ended.load(); });
  // With 0 permits a thread that missed the kill would wait for ever and join() would hang. One
  // extra permit lets it through, after which the test reports the failure.
  if (!ok) sem.release();  // free it so the test can finish
  th.join();
  EXPECT_TRUE(ok);
  EXPECT_FALSE(fake->has_started("никогда"));
  EXPECT_EQ(status_of(rec.id), "killed");
  // The extra permit raised the resting count from 0 to 1, and TearDown has to wait for that
  // number.
  if (!ok) sems.back().second = 1;
}

TEST_F(SubagentRuntimeTest, KilledWhileRunningIsKilledWithCancelled) {
  auto& sem = slots(4);
  const auto r = spawn("долгая", sem);
  ASSERT_TRUE(wait_until([&] { return fake->has_started("долгая"); }));
  const auto chat_before = store::load_chat(*store, r.child_chat_id);
  EXPECT_EQ(status_of(r.id), "running");
  EXPECT_TRUE(agent::subagent_registry().kill_subagent(r.id));
  // Waits for the error and not the status: the text comes once the fake turn has noticed the
  // cancel, and by then its usage is in the cell.
  ASSERT_TRUE(wait_until([&] { return agent::subagent_registry().get_subagent(r.id)->error == "cancelled"; }));
  const auto rec = agent::subagent_registry().get_subagent(r.id);
  EXPECT_EQ(rec->status, "killed");
  EXPECT_EQ(rec->tokens, 35u);  // what the turn had used
  EXPECT_EQ(store::load_chat(*store, r.child_chat_id), chat_before);
  // The trace line is waited for separately, as it need not be on disk when the registry already
  // shows the end.
  ASSERT_TRUE(wait_until([&] { return subagent_done_lines().size() == 1; }));
}

TEST_F(SubagentRuntimeTest, DoneWritesTheChildChatRegistryAndParentTrace) {
  auto& sem = slots(4);
  const std::string task = "собери отчёт";
  // Longer than the 1500 characters the parent is given, so the full text in the registry and the
  // cut one can be told apart.
  const std::string output = cyrillic(1600);
  fake->answers[task] = std::pair<std::string, std::string>(output, "r");
  const auto r = spawn(task, sem);
  ASSERT_FALSE(r.child_chat_id.empty());
  ASSERT_TRUE(wait_until([&] { return fake->has_started(task); }));

  // The child chat already holds something, and another writer changes it while the turn runs.
  store::update_chat(*store, r.child_chat_id, [](store::Chat& c) {
    store::Message m;
    m.role = "user";
    m.content = "старое";
    // An old fixed time, so that a message which kept its former stamp is noticed below.
    m.ts = "2020-01-01T00:00:00+00:00";
    m.images = {"data:image/png;base64,AA=="};
    c.messages = {m, m, m};
    c.tag = "чужое";
    // What the turn saves after its rounds, for a resume after a crash.
    c.resume_messages = {nlohmann::json{{"role", "user"}, {"content", "старое"}}};
  });
  const auto created = store::load_chat(*store, r.child_chat_id)->updated_at;

  EXPECT_TRUE(agent::subagent_registry().subagent_result_json(parent).empty());  // not finished
  fake->release(task);
  ASSERT_TRUE(wait_until([&] { return status_of(r.id) == "done"; }));

  const auto rec = agent::subagent_registry().get_subagent(r.id);
  EXPECT_EQ(rec->output, output);  // the registry keeps all of it
  EXPECT_EQ(rec->tokens, 35u);
  EXPECT_EQ(rec->error, "");

  const auto chat = store::load_chat(*store, r.child_chat_id);
  ASSERT_TRUE(chat);
  // Exactly the task and the answer: the three old messages are replaced, not added to.
  ASSERT_EQ(chat->messages.size(), 2u);
  EXPECT_EQ(chat->messages[0].role, "user");
  EXPECT_EQ(chat->messages[0].content, task);
  EXPECT_EQ(chat->messages[1].role, "assistant");
  EXPECT_EQ(chat->messages[1].content, output);
  for (const auto& m : chat->messages) {
    EXPECT_TRUE(m.images.empty());
    EXPECT_FALSE(m.ts.empty());
    EXPECT_NE(m.ts, "2020-01-01T00:00:00+00:00");
  }
  EXPECT_EQ(chat->tool_events, fake->tool_events);
  EXPECT_EQ(chat->stats, fake->usage);
  EXPECT_GE(chat->updated_at, created);
  EXPECT_EQ(chat->tag, "чужое");
  EXPECT_EQ(chat->title, r.title);
  // A finished sub-agent's chat has nothing to resume: opening it starts no turn.
  EXPECT_TRUE(chat->resume_messages.empty());
  EXPECT_TRUE(chat->resume_blocked);

  // Handed to the parent once, cut to 1500 characters.
  const auto results = agent::subagent_registry().subagent_result_json(parent);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["id"], r.id);
  EXPECT_EQ(results[0]["status"], "done");
  EXPECT_EQ(results[0]["tokens"], 35);
  EXPECT_EQ(results[0]["child_chat_id"], r.child_chat_id);
  // Cut by characters: 1500 of the 1600 letters remain, which is 3000 bytes, with no letter split
  // in half.
  EXPECT_EQ(results[0]["output"].get<std::string>(), cyrillic(1500));
  EXPECT_TRUE(agent::subagent_registry().subagent_result_json(parent).empty());
  EXPECT_TRUE(agent::subagent_registry().subagent_result_json(parent).empty());

  ASSERT_TRUE(wait_until([&] { return subagent_done_lines().size() == 1; }));
  const auto line = subagent_done_lines()[0];
  EXPECT_EQ(line["chat"], parent);
  EXPECT_EQ(line["id"], r.id);
  EXPECT_EQ(line["role"], "worker");
  EXPECT_EQ(line["tokens"], 35);

  // What the turn was given.
  const auto s = fake->seen_of(task);
  EXPECT_TRUE(s.has_chat);
  EXPECT_EQ(s.chat_id, r.child_chat_id);
  EXPECT_EQ(s.user_text, task);
  EXPECT_TRUE(s.fresh_cells);
  EXPECT_EQ(s.depth, 1);
  EXPECT_TRUE(s.no_images_plugins_resume);
  ASSERT_EQ(s.history.size(), 1u);
  EXPECT_EQ(s.history[0].role, "user");
  EXPECT_EQ(s.history[0].content, task);
  // Compares pointers: the turn must poll the very cell the registry raises on a kill, or a
  // running sub-agent could not be stopped. The usage cell is compared in the same way because the
  // token count of the record depends on it.
  EXPECT_EQ(s.cancel, rec->cancel);
  EXPECT_EQ(s.usage, rec->usage);
}

TEST_F(SubagentRuntimeTest, FailedTurnIsAnErrorAndLeavesTheChildChat) {
  struct Case {
    const char* task;
    bool throws;
    const char* error;
  };
  auto& sem = slots(4);
  for (const auto& c : {Case{"плохой запрос", false, "HTTP 500: boom"},
                        Case{"бросает", true, "subagent runtime: сбой хода"}}) {
    SCOPED_TRACE(c.task);
    // The two ways a turn can fail: an error it returns is kept word for word, while an exception
    // is caught and its text gets the prefix "subagent runtime: ".
    if (c.throws)
      fake->throws.insert(c.task);
    else
      fake->answers[c.task] = std::unexpected(std::string(c.error));
    // Released before the spawn, so the turn fails without waiting.
    fake->release(c.task);
    const auto r = spawn(c.task, sem);
    const auto chat_before = store::load_chat(*store, r.child_chat_id);
    ASSERT_TRUE(wait_until([&] { return finished(r.id); }));
    const auto rec = agent::subagent_registry().get_subagent(r.id);
    EXPECT_EQ(rec->status, "error");
    EXPECT_EQ(rec->error, c.error);
    EXPECT_EQ(rec->output, "");
    EXPECT_EQ(rec->tokens, 35u);
    EXPECT_EQ(store::load_chat(*store, r.child_chat_id), chat_before);
  }
  const auto results = agent::subagent_registry().subagent_result_json(parent);
  // Failed sub-agents are reported to the parent as well. Nothing was fetched inside the loop, so
  // both are still there.
  ASSERT_EQ(results.size(), 2u);
  for (const auto& res : results) {
    EXPECT_EQ(res["status"], "error");
    EXPECT_EQ(res["output"], "");
  }
  ASSERT_TRUE(wait_until([&] { return subagent_done_lines().size() == 2; }));
}

TEST_F(SubagentRuntimeTest, WithoutAStoreTheResultStillReachesTheParent) {
  auto& sem = slots(4);
  auto in = input("без чата");
  // Without a store no child chat is made and the turn gets no chat at all; the registry alone
  // carries the answer.
  in.store = nullptr;
  fake->release("без чата");
  auto r = agent::spawn_subagent_entry(std::move(in), runner(), sem);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->child_chat_id, "");
  ASSERT_TRUE(wait_until([&] { return status_of(r->id) == "done"; }));
  EXPECT_FALSE(fake->seen_of("без чата").has_chat);
  const auto results = agent::subagent_registry().subagent_result_json(parent);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["output"], "итог: без чата");
}

TEST_F(SubagentRuntimeTest, AChildChatThatCannotBeStoredEndsTheSubagent) {
  auto& sem = slots(4);
  // The trigger makes each insert into chats fail with a known text, while the database stays open
  // and readable.
  auto refused = store->with_db([](sqlite3* db) {
    return store::exec(db, "CREATE TRIGGER refuse BEFORE INSERT ON chats BEGIN SELECT RAISE(FAIL,'boom'); END");
  });
  ASSERT_TRUE(refused) << refused.error();
  fake->release("без записи");
  auto r = agent::spawn_subagent_entry(input("без записи"), runner(), sem);
  // Unlike a refused prompt or depth, a storage failure is not an error of the call: the caller
  // gets a record that has already ended, with the database's text in its error.
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, "error");
  EXPECT_NE(r->error.find("boom"), std::string::npos) << r->error;
  EXPECT_EQ(r->child_chat_id, "");
  EXPECT_EQ(status_of(r->id), "error");
  EXPECT_EQ(chat_count(), 0);
  // A turn that must not start gives nothing to wait for, so a wrongly started thread gets a short
  // time to show itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(fake->started_tasks().empty());
  EXPECT_EQ(sem.available(), 4u);
}

TEST_F(SubagentRuntimeTest, TaskOfARecordThatIsGoneRecreatesNothing) {
  agent::SubagentSpawnRequest req;
  // This id is not inserted into the registry, which stands for a record removed while its task
  // was still going.
  req.id = "sub-gone-" + parent;
  req.trace_chat_id = parent;
  req.task = "сирота";
  req.role = "worker";
  req.turn.history = {{"user", "сирота"}};
  req.run_turn = runner();
  fake->release("сирота");
  // Called directly on the test's thread, with no slot and no second thread, so the checks after
  // it need no waiting.
  agent::run_subagent_task(std::move(req));
  EXPECT_FALSE(agent::subagent_registry().get_subagent("sub-gone-" + parent));
  ASSERT_EQ(subagent_done_lines().size(), 1u);  // written before the task returns
  EXPECT_EQ(subagent_done_lines()[0]["tokens"], 35);
}

TEST_F(SubagentRuntimeTest, AThreadKeepsItsRegistryAliveUntilItEnds) {
  auto registry = std::make_shared<agent::SubagentRegistry>();
  // A weak pointer watches the registry without keeping it alive, so expired() tells when the last
  // owner has let go.
  const std::weak_ptr<agent::SubagentRegistry> watch = registry;
  const std::string id = "sub-own-" + parent;
  const auto rec = registry->insert_subagent(id, parent, "", "t", "worker");
  agent::SubagentSpawnRequest req;
  req.id = id;
  req.task = "своя";
  req.role = "worker";
  req.turn.history = {{"user", "своя"}};
  req.turn.usage_totals = rec.usage;
  req.turn.cancel = rec.cancel;
  req.run_turn = runner();
  req.registry = registry;
  ASSERT_TRUE(agent::start_subagent_thread(std::move(req), slots(1)));
  registry.reset();  // from here on only the thread holds it

  ASSERT_TRUE(wait_until([&] { return fake->has_started("своя"); }));
  // Locked for the status checks only. It is an owner too and has to be reset before the last
  // check, or the registry would never expire.
  auto held = watch.lock();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->get_subagent(id)->status, "running");
  EXPECT_FALSE(agent::subagent_registry().get_subagent(id));  // the thread's registry, not the process's
  fake->release("своя");
  ASSERT_TRUE(wait_until([&] { return held->get_subagent(id)->status == "done"; }));
  held.reset();
  EXPECT_TRUE(wait_until([&] { return watch.expired(); }));  // let go when the thread ended
}

TEST_F(SubagentRuntimeTest, SpawnRefusals) {
  // Depth 2 is the first that is refused. The empty prompt at depth 2 gets the depth error, which
  // fixes the order of the two checks.
  struct Case {
    std::string prompt;
    std::uint8_t depth;
    std::string error;
  };
  auto& sem = slots(4);
  const auto chats_before = chat_count();
  // Too deep comes first, whatever the prompt.
  for (const auto& c : {Case{"", 0, "spawn_subagent: пустой prompt"},
                        Case{"", 2, "spawn_subagent: слишком глубокая вложенность"},
                        Case{"x", 2, "spawn_subagent: слишком глубокая вложенность"},
                        Case{"x", 7, "spawn_subagent: слишком глубокая вложенность"}}) {
    SCOPED_TRACE(c.prompt + "/" + std::to_string(c.depth));
    auto in = input(c.prompt);
    in.parent_depth = c.depth;
    const auto r = agent::spawn_subagent_entry(std::move(in), runner(), sem);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // Nothing was created: no child chat, no record, no turn.
  EXPECT_EQ(chat_count(), chats_before);
  // Other tests in the same process may have left records, so only those of this test's parent
  // count.
  for (const auto& j : agent::subagent_registry().list_subagents()) EXPECT_NE(j["parent"], parent);
  EXPECT_TRUE(fake->started_tasks().empty());

  // Depth 1 may still spawn; its sub-agent runs at depth 2.
  auto in = input("глубже");
  in.parent_depth = 1;
  fake->release("глубже");
  const auto r = agent::spawn_subagent_entry(std::move(in), runner(), sem);
  ASSERT_TRUE(r);
  ASSERT_TRUE(wait_until([&] { return status_of(r->id) == "done"; }));
  EXPECT_EQ(fake->seen_of("глубже").depth, 2);
}

TEST_F(SubagentRuntimeTest, SpawnTakesRolePresetTitleToolsAndTheParentsPacks) {
  using Mode = agent::ToolFilter::Mode;
  // One spawn and what has to come out of it: the role as stored, the title, the system prompt and
  // the kind of tool filter.
  struct Case {
    std::optional<std::string> role;
    std::string prompt;
    std::string want_role;
    std::string want_title;
    std::string want_prompt;
    Mode want_tools;
  };
  const auto builder = agent::subagent_role_preset("architect_builder");
  const auto critic = agent::subagent_role_preset("critic");
  // The table below dereferences both presets, so the test has to stop here if one is missing.
  ASSERT_TRUE(builder && critic);
  // No role or an empty one becomes worker. Aliases are stored under their main name:
  // builder_architect as architect_builder. Unknown names stay as given with the default prompt;
  // architectX still gets no tools, while Critic, with a capital, is not the critic preset and
  // gets them all. Titles keep 60 characters of the prompt after a plain role and 48 after a
  // preset's name: one Ю plus 47 letters. That Ю also keeps the prompt different from the first
  // case's.
  const std::vector<Case> cases = {
      {std::nullopt, cyrillic(70), "worker", "worker: " + cyrillic(60), agent::kSubagentDefaultPrompt, Mode::All},
      {"", "коротко", "worker", "worker: коротко", agent::kSubagentDefaultPrompt, Mode::All},
      {"builder_architect", "Ю" + cyrillic(70), "architect_builder", "Архитектор-строитель · Ю" + cyrillic(47),
       std::string(builder->system_prompt), Mode::NameContains},
      {"critic", "проверь А", "critic", "Критик · проверь А", std::string(critic->system_prompt), Mode::None},
      {"architectX", "проверь В", "architectX", "architectX: проверь В", agent::kSubagentDefaultPrompt, Mode::None},
      {"software_architect", "проверь Г", "architect_programmer", "Архитектор-программист · проверь Г",
       std::string(agent::subagent_role_preset("software_architect")->system_prompt), Mode::None},
      {"Critic", "проверь Б", "Critic", "Critic: проверь Б", agent::kSubagentDefaultPrompt, Mode::All},
  };
  auto& sem = slots(4);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_title);
    const std::string& prompt = c.prompt;
    fake->release(prompt);
    auto r = agent::spawn_subagent_entry(input(prompt, c.role), runner(), sem);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->id.starts_with("sub-")) << r->id;
    // The prefix "sub-" takes 4 characters and 32 hex digits follow, which is why the search for
    // other characters starts at index 4.
    EXPECT_EQ(r->id.size(), 4u + 32u);
    EXPECT_EQ(r->id.find_first_not_of("0123456789abcdef", 4), std::string::npos) << r->id;
    EXPECT_TRUE(core::is_safe_id(r->id));
    // The returned copy says queued even if the thread has already finished, because it was taken
    // at spawn.
    EXPECT_EQ(r->status, "queued");
    EXPECT_EQ(r->parent, parent);
    EXPECT_EQ(r->role, c.want_role);
    EXPECT_EQ(r->title, c.want_title);
    const auto child = store::load_chat(*store, r->child_chat_id);
    ASSERT_TRUE(child);
    EXPECT_EQ(child->title, c.want_title);
    EXPECT_EQ(child->parent_id, parent);
    // The turn has to be over before seen_of is called, which throws for a task that has not
    // begun.
    ASSERT_TRUE(wait_until([&] { return status_of(r->id) == "done"; }));
    const auto s = fake->seen_of(prompt);
    EXPECT_EQ(s.system_prompt, c.want_prompt);
    // The parent's own cell: a pack either turn switches on is on for both.
    EXPECT_EQ(s.packs, parent_packs);
    EXPECT_EQ(s.tool_filter.mode, c.want_tools);
    if (c.want_tools == Mode::NameContains) {
      EXPECT_EQ(s.tool_filter.name_part, "autocad");
      // The name part is lower case and the tool's name is not, so the match has to ignore case.
      EXPECT_TRUE(s.tool_filter.allows("mcp_AutoCAD__draw"));
      EXPECT_FALSE(s.tool_filter.allows("read_file"));
    }
    // The parent's trace gathers lines from all the cases so far, so the line is found by id. A
    // wrong role keeps this false until the wait gives up.
    ASSERT_TRUE(wait_until([&] {
      for (auto& l : subagent_done_lines())
        if (l["id"] == r->id) return l["role"] == c.want_role;
      return false;
    }));
  }
}

}  // namespace
