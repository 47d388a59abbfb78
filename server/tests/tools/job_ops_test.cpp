// Background jobs on the real hub (an in-process client registry on a hand-moved clock, the
// client played by polling it): limits, outcomes, listing, pruning, killing and orphaning; and
// the cut of an output to a token budget against a linear search.
#include <gtest/gtest.h>

#include <thread>

#include "common/core/strings.hpp"
#include "hub/client_hub.hpp"
#include "hub/job_ops.hpp"
#include "llm/tokenizer.hpp"
#include "server/tests/hub/manual_hub_clock.hpp"

namespace qyx::hub {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The members are initialised in the order of their declaration, and each needs the one before it:
// the registry takes the clock, and the hub takes the registry.
struct JobsOnHub : ::testing::Test {
  std::shared_ptr<testing::ManualHubClock> clock = std::make_shared<testing::ManualHubClock>();
  ClientRegistryPtr reg = std::make_shared<ClientRegistry>(clock);
  std::shared_ptr<ClientHub> hub = std::make_shared<ClientHub>(reg);
  std::shared_ptr<JobRegistry> jobs = std::make_shared<JobRegistry>();

  // A null via stands for the fixture's own hub, so a job without any hub cannot be started
  // through this helper.
  std::string start(std::uint64_t limit_ms = 60000, HubDispatchPtr via = nullptr) {
    return start_job(JobStart{via ? via : hub, "local_exec", {{"cmd", "x"}}, limit_ms, "chat-1"}, jobs);
  }
  // Jobs end on other threads, so the record is polled in real time for up to 10 s (1000 rounds of
  // 10 ms), whatever the hand-moved clock says. On failure the caller still gets a record,
  // possibly an empty one, and its own checks go on.
  JobRecord wait_done(const std::string& id) {
    for (int i = 0; i < 1000; ++i) {
      auto r = jobs->get(id);
      if (r && r->done) return *r;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "job did not finish: " << id;
    return jobs->get(id).value_or(JobRecord{});
  }
  void TearDown() override {
    // Jobs still waiting for a client are stopped here so that none outlives the test; for
    // finished ones the kill changes nothing.
    for (const auto& j : jobs->list()) kill_job(j.id, *jobs);
    std::this_thread::sleep_for(20ms);  // the stopped threads let go of the hub
  }
};

TEST_F(JobsOnHub, LimitsInWholeSeconds) {
  // Milliseconds are rounded down to seconds and held between 30 and 86400: 45500 gives 45, 5000
  // is raised to 30, and 90000000 (90000 s) is cut to one day.
  for (auto [ms, secs] : {std::pair<std::uint64_t, std::uint64_t>{0, 30}, {5000, 30}, {45500, 45}, {90000000, 86400}})
    EXPECT_EQ(job_limit_secs(ms), secs) << ms;
}

TEST_F(JobsOnHub, OutcomesOfAJob) {
  auto c = register_poll(*reg, "c1", {});
  const std::string id = start();
  // The id is "job-" and 32 lower-case hex digits, 36 characters in all; the search for other
  // characters starts behind the prefix.
  EXPECT_TRUE(id.size() == 36 && id.starts_with("job-") && id.find_first_not_of("0123456789abcdef", 4) == std::string::npos);
  auto rec = jobs->get(id);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->status, "running");
  EXPECT_FALSE(rec->done);
  EXPECT_EQ(rec->owner, "chat-1");

  // The test now plays the client. The answer goes back under job->id, the id of the hub's
  // request, while the record is looked up by the id that start() returned.
  auto job = next_job(*reg, *c, 5s);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->args, (json{{"cmd", "x"}}));
  deliver_result(*reg, "c1", job->id, "hi");
  auto done = wait_done(id);
  EXPECT_EQ(done.status, "done");
  // The output is the answer written as JSON, so a plain string keeps its quotes.
  EXPECT_EQ(done.output, "\"hi\"");
  EXPECT_EQ(done.error, "");

  // Longer answers are cut at 4,000,000 characters, not bytes.
  const std::string id2 = start();
  job = next_job(*reg, *c, 5s);
  ASSERT_TRUE(job);
  std::string big;
  // Each letter takes two bytes, so the text has 4,100,000 characters in 8,200,000 bytes. A cut by
  // bytes would keep only about half of the expected characters.
  for (int i = 0; i < 4'100'000; ++i) big += "ж";
  deliver_result(*reg, "c1", job->id, big);
  auto cut = wait_done(id2);
  EXPECT_EQ(core::utf8_length(cut.output), kJobOutputChars);
  EXPECT_TRUE(core::is_valid_utf8(cut.output));

  // No answer within the job's own limit.
  const std::string id3 = start(30000);
  ASSERT_TRUE(next_job(*reg, *c, 5s));
  // The clock stands still until it is moved, so the timeout depends on the next line alone.
  // Moving it by exactly the 30 s limit is enough to end the job.
  std::this_thread::sleep_for(20ms);
  clock->advance(30s);
  auto late = wait_done(id3);
  EXPECT_EQ(late.status, "timeout");
  EXPECT_EQ(late.error, "job timeout: 30s (no response)");
}

TEST_F(JobsOnHub, NoClientIsAnError) {
  // A hub with no client and no hub at all must end the same way. The second case calls start_job
  // directly, because start() would put the fixture's hub in place of the null.
  for (HubDispatchPtr via : {HubDispatchPtr(hub), HubDispatchPtr()}) {
    const std::string id = via ? start(60000, via) : start_job(JobStart{nullptr, "local_exec", json::object(), 0, ""}, jobs);
    auto rec = wait_done(id);
    EXPECT_EQ(rec.status, "error");
    EXPECT_EQ(rec.error, kNoClientText);
  }
}

TEST_F(JobsOnHub, ListedViewsAndElapsedTime) {
  auto c = register_poll(*reg, "c1", {});
  const std::string id = start();
  auto job = next_job(*reg, *c, 5s);
  ASSERT_TRUE(job);
  deliver_result(*reg, "c1", job->id, "ё");
  wait_done(id);
  auto first = list_jobs(*jobs);
  ASSERT_EQ(first["jobs"].size(), 1u);
  EXPECT_EQ(first["ok"], true);
  json view = first["jobs"][0];
  std::vector<std::string> keys;
  for (auto it = view.begin(); it != view.end(); ++it) keys.push_back(it.key());
  // The JSON object keeps its keys sorted, so this pins the whole view. The output itself is
  // absent; only its size is listed.
  EXPECT_EQ(keys, (std::vector<std::string>{"done", "elapsed_ms", "error", "id", "output_chars", "owner", "status", "tool"}));
  EXPECT_EQ(view["output_chars"], 4);  // "\"ё\"": UTF-8 bytes
  EXPECT_EQ(view["tool"], "local_exec");
  std::this_thread::sleep_for(30ms);
  // The elapsed time is counted up to the moment of listing, so it goes on growing after the job
  // has finished.
  EXPECT_GT(list_jobs(*jobs)["jobs"][0]["elapsed_ms"].get<std::uint64_t>(), view["elapsed_ms"].get<std::uint64_t>());
}

// 79 finished records and a running one make 80. The first start adds a record and prunes nothing,
// which gives 81; the second removes all 79 finished ones, which leaves the running record and the
// two new jobs.
TEST_F(JobsOnHub, EightyFinishedRecordsArePrunedOnTheSecondStart) {
  for (int i = 0; i < 79; ++i) {
    JobRecord r;
    r.id = "job-old" + std::to_string(i);
    r.status = "done";
    r.done = true;
    jobs->insert(std::move(r));
  }
  JobRecord running;
  running.id = "job-running";
  jobs->insert(running);  // 80 records, one running
  // The client must be registered although it never answers: without it the new jobs would end
  // with an error and could be pruned as finished.
  auto c = register_poll(*reg, "c1", {});
  const std::string a = start();
  EXPECT_EQ(jobs->list().size(), 81u);
  const std::string b = start();
  auto left = jobs->list();
  ASSERT_EQ(left.size(), 3u);
  for (const auto& j : left) EXPECT_TRUE(j.id == "job-running" || j.id == a || j.id == b) << j.id;
}

TEST_F(JobsOnHub, KillStopsTheWaitAndALateAnswerLeavesIt) {
  auto c = register_poll(*reg, "c1", {});
  const std::string id = start();
  auto job = next_job(*reg, *c, 5s);
  ASSERT_TRUE(job);
  // The client's load counts the request it has taken and not yet answered.
  EXPECT_EQ(c->load(), 1u);
  EXPECT_EQ(kill_job(id, *jobs), (json{{"id", id}, {"ok", true}, {"status", "killed"}}));
  // The waiting thread removes its entry a little after the kill returns, so the load is polled
  // for up to 5 s.
  for (int i = 0; i < 500 && c->load() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(c->load(), 0u);  // the pending entry is gone
  deliver_result(*reg, "c1", job->id, "late");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(jobs->get(id)->status, "killed");
  // A second kill is not an error and reports the same status, while an unknown id is answered
  // with ok false.
  EXPECT_EQ(kill_job(id, *jobs), (json{{"id", id}, {"ok", true}, {"status", "killed"}}));
  EXPECT_EQ(kill_job("job-none", *jobs), (json{{"error", "job not found"}, {"id", "job-none"}, {"ok", false}}));

  const std::string id2 = start();
  job = next_job(*reg, *c, 5s);
  deliver_result(*reg, "c1", job->id, 1);
  wait_done(id2);
  // Killing a finished job reports how it ended and does not rewrite it as killed.
  EXPECT_EQ(kill_job(id2, *jobs), (json{{"id", id2}, {"ok", true}, {"status", "done"}}));
}

TEST_F(JobsOnHub, AnOrphanedJobStaysOrphaned) {
  auto c = register_poll(*reg, "c1", {});
  const std::string id = start();
  auto job = next_job(*reg, *c, 5s);
  ASSERT_TRUE(job);
  // The call returns how many jobs of this chat it has marked. The answer delivered afterwards
  // must not turn the record into a finished one.
  EXPECT_EQ(jobs->orphan_chat_jobs("chat-1"), 1u);
  deliver_result(*reg, "c1", job->id, "late");
  std::this_thread::sleep_for(50ms);
  auto rec = jobs->get(id);
  EXPECT_EQ(rec->status, "orphaned");
  EXPECT_EQ(rec->error, "client disconnected");
}

// The longest prefix within the budget, found by a linear search.
std::size_t linear_prefix(std::string_view text, std::size_t budget) {
  // Every length is tried, without stopping at the first one over budget, because a longer prefix
  // can have fewer tokens than a shorter one. The result is in characters, and 0 means that
  // nothing fits.
  std::size_t best = 0;
  for (std::size_t n = 1; n <= core::utf8_length(text); ++n)
    if (llm::count_tokens(core::utf8_prefix(text, n)) <= budget) best = n;
  return best;
}

TEST(TruncateToTokenBudget, EdgesAndPrefixes) {
  auto empty = truncate_to_token_budget("", 100);
  EXPECT_EQ(empty.text, "");
  EXPECT_EQ(empty.tokens, 0u);
  EXPECT_FALSE(empty.truncated);
  // An empty result counts as truncated here because text was dropped; the empty input above lost
  // nothing.
  auto zero = truncate_to_token_budget("abc", 0);
  EXPECT_EQ(zero.text, "");
  EXPECT_TRUE(zero.truncated);
  auto fits = truncate_to_token_budget("hello world", 100);
  EXPECT_EQ(fits.text, "hello world");
  EXPECT_EQ(fits.tokens, llm::count_tokens("hello world"));
  EXPECT_FALSE(fits.truncated);

  for (const std::string text : {"Привет, мир! Это проверка обрезки текста по токенам.", "emoji 😀😃😄😁 and 🚀 rockets ok",
                                 "function f(x) { return x * 2; } // comment with words"}) {
    for (std::size_t budget : {1u, 3u, 7u}) {
      auto cut = truncate_to_token_budget(text, budget);
      ASSERT_TRUE(cut.truncated) << text;
      EXPECT_TRUE(core::is_valid_utf8(cut.text)) << text;
      // When not even one character fits, the cut falls back to as many characters as the budget
      // has tokens, so some text is still returned.
      const std::size_t expect = linear_prefix(text, budget);
      if (expect > 0)
        EXPECT_EQ(cut.text, core::utf8_prefix(text, expect)) << text << " " << budget;
      else
        EXPECT_EQ(cut.text, core::utf8_prefix(text, budget)) << text << " " << budget;
      // The count belongs to the returned text, so after the fallback it may lie above the budget.
      EXPECT_EQ(cut.tokens, llm::count_tokens(cut.text));
    }
  }
}

TEST(TruncateToTokenBudget, FirstCharactersWhenNothingFits) {
  // A counter under which every text is over budget.
  auto cut = truncate_to_token_budget(std::string(3000, 'a'), 5000, [](std::string_view s) { return s.size() * 10000; });
  // One character already costs 10000 against a budget of 5000, so the fallback applies, and it is
  // capped at 1024 characters. Below, the budget of 3 is under that cap and gives three letters,
  // not three bytes.
  EXPECT_EQ(cut.text, std::string(1024, 'a'));
  auto small = truncate_to_token_budget("жжжжж", 3, [](std::string_view s) { return s.size() * 10; });
  EXPECT_EQ(small.text, "жжж");
}

}  // namespace
}  // namespace qyx::hub
