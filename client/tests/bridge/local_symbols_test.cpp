/*
 * Checks when a symbol query is answered from the stored index, when it gets the building answer,
 * and how much background work each query starts. The fixture writes a small Python tree, a test
 * queries it by root, and the counters of started threads and watchers are read before and after,
 * so expectations are differences and not totals. The clock and before_work hooks belong to the
 * fixture, and a test that sets one puts it back to nullptr. Where a pass may still be running,
 * query_and_settle waits for it, so that it cannot disturb the next count.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "bridge/index_service.hpp"
#include "client/tests/bridge/index_service_fixture.hpp"
#include "index-core/index_build.hpp"
#include "index-core/index_freshness.hpp"
#include "index-core/index_store.hpp"
#include "common/core/fs.hpp"

namespace qyx::client::bridge::testing {
namespace {

using nlohmann::json;

// Tests compare the whole object with this one, so an added key such as "refreshing" fails them
// just as a wrong value does.
const json kBuilding = json::parse(
    R"({"message":"Индекс строится/обновляется. Повторите find_symbol через 1-2 секунды.","ok":false,"source":"shared-index","state":"building","symbols":[]})");

class LocalSymbols : public IndexServiceTest {
 protected:
  // The tree holds three symbols: parse_args and ReParse in a_mod.py, other in b_mod.py. Later
  // tests rely on "parse" matching exactly two of them.
  fs::path sources(const std::string& rel = "proj") {
    const fs::path root = project(rel);
    write(root / "a_mod.py", "def parse_args():\n    pass\n\nclass ReParse:\n    pass\n");
    write(root / "b_mod.py", "def other():\n    pass\n");
    return root;
  }
  fs::path indexed(const std::string& rel = "proj") {
    const fs::path root = sources(rel);
    // EXPECT and not ASSERT, because ASSERT cannot return from a function that has a result. A
    // failed build is recorded and the test goes on.
    EXPECT_TRUE(index::build_index(root));
    return root;
  }
  // Queries and, when the answer is the building one, waits for the pass it started.
  json query_and_settle(const fs::path& root, const std::string& q, std::size_t limit) {
    // Both counts are taken before the query. The pass it starts may end before the query returns,
    // and a count read afterwards would then wait for one pass too many.
    const std::size_t passes = recorder->passes(root.string()).size();
    const std::size_t threads = index_testing::index_threads_started();
    json answer = query_local_symbols(root.string(), q, limit);
    // The thread count decides, not the content of the answer, so a query answered with "ok" that
    // also started a thread is waited for too.
    if (index_testing::index_threads_started() > threads) recorder->wait_passes(root.string(), passes + 1);
    return answer;
  }
};

TEST_F(LocalSymbols, TheFirstQueryStartsTheWatcherAndOnePassThenTheIndexAnswers) {
  const fs::path root = sources();
  auto gate = std::make_shared<Gate>();
  gate->close();
  *before_work = [gate, key = root.string()](const Pass& p) {
    // Only a pass over this root that the watcher did not start is held. The closed gate keeps the
    // index in the building state for as long as the test needs it.
    if (p.root == key && !p.from_watcher) gate->pass_through();
  };
  const std::size_t watchers = index_testing::watchers_started();
  const std::size_t threads = index_testing::index_threads_started();
  EXPECT_EQ(query_local_symbols(root.string(), "parse", 10), kBuilding);
  // Once the pass stands at the gate, the second query surely falls into a running build, and the
  // counts below show that it added no watcher and no thread.
  ASSERT_TRUE(gate->wait_arrived());
  EXPECT_EQ(query_local_symbols(root.string(), "parse", 10), kBuilding);
  EXPECT_EQ(index_testing::watchers_started(), watchers + 1);
  EXPECT_EQ(index_testing::index_threads_started(), threads + 1);
  // The gate must open before the wait, since the held pass cannot be completed until then.
  gate->open();
  auto passes = recorder->wait_passes(root.string(), 1);
  *before_work = nullptr;
  ASSERT_TRUE(passes.at(0).build && passes.at(0).ok);

  // The query is trimmed and matched without regard to case anywhere in the name, so " Parse "
  // also finds ReParse.
  EXPECT_EQ(query_local_symbols(root.string(), " Parse ", 10), json::parse(R"({"ok":true,"source":"aoci","symbols":[
      {"file":"a_mod.py","kind":"fn","line":1,"name":"parse_args"},
      {"file":"a_mod.py","kind":"class","line":4,"name":"ReParse"}],"truncated":false})"));
  // A blank query matches all three symbols, and the limit of 2 leaves one out.
  const json first_two = query_local_symbols(root.string(), "  ", 2);
  EXPECT_EQ(first_two["symbols"].size(), 2u);
  EXPECT_EQ(first_two["symbols"][1]["name"], "ReParse");
  EXPECT_EQ(first_two["truncated"], true);
  // Only one symbol matches, yet "truncated" is true: filling the limit is enough, even when
  // nothing was left out.
  const json one = query_local_symbols(root.string(), "OTHER", 1);
  EXPECT_EQ(one["symbols"], json::parse(R"([{"file":"b_mod.py","kind":"fn","line":1,"name":"other"}])"));
  EXPECT_EQ(one["truncated"], true);
  EXPECT_EQ(index_testing::index_threads_started(), threads + 1);
}

TEST_F(LocalSymbols, AnIndexThatCannotAnswerGivesTheBuildingAnswerAndARefresh) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& root)> spoil;
  };
  const std::vector<Case> cases = {
      {"a file newer than the index",
       [](const fs::path& r) {
         // The time is set relative to the index file, so the source is newer however fast the
         // build was.
         fs::last_write_time(r / "b_mod.py", fs::last_write_time(index::aoci_json_path(r)) + std::chrono::seconds(5));
       }},
      {"an index without symbols_detail",
       [](const fs::path& r) {
         json doc = json::parse(*core::read_file(index::aoci_json_path(r)));
         for (auto& e : doc["files"]) e.erase("symbols_detail");
         ASSERT_TRUE(index::write_aoci_json(r, doc));
         // The query cache is rebuilt from the edited document, so that neither stored form still
         // carries the details.
         ASSERT_TRUE(index::write_query_cache(r, index::build_query_cache(doc)));
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own root, so passes over one tree do not count for the next.
    const fs::path root = indexed("case" + std::to_string(n++));
    ASSERT_EQ(query_and_settle(root, "", 5)["ok"], true);
    c.spoil(root);
    const std::size_t threads = index_testing::index_threads_started();
    EXPECT_EQ(query_and_settle(root, "", 5), kBuilding);
    EXPECT_EQ(index_testing::index_threads_started(), threads + 1);
  }
}

// Sets the time of the index's shard manifest, from which its age is counted.
void set_manifest_time(const fs::path& root, std::time_t secs) {
  const timespec times[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, index::index_shards_manifest_path(root).c_str(), times, 0), 0);
}

TEST_F(LocalSymbols, TheAgeWindowAndItsSetting) {
  struct Case {
    const char* ttl;  // nullptr: unset
    int age;
    bool looked_up;
  };
  // The window includes its last second: with "+30" an age of 30 is fresh, while 31 answers with
  // "refreshing" and age_secs 31. Unset, empty, " 30" and a number too large to hold all give 120
  // seconds, and "0" accepts only age 0.
  const std::vector<Case> cases = {
      {nullptr, 120, true}, {nullptr, 121, false}, {"+30", 30, true},  {"+30", 31, false},
      {" 30", 120, true},   {" 30", 121, false},   {"30s", 120, true}, {"-1", 120, true},
      {"", 120, true},      {"", 121, false},      {"99999999999999999999", 120, true},
      {"99999999999999999999", 121, false},        {"0", 0, true},     {"0", 1, false},
  };
  const fs::path root = indexed();
  // Whole seconds, so the manifest time and the hooked clock differ by exactly the age of the
  // case.
  const std::time_t written = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()) - 1000;
  auto age = std::make_shared<int>(0);
  *clock_ = [age, written] { return std::chrono::system_clock::from_time_t(written) + std::chrono::seconds(*age); };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ttl ? c.ttl : "(unset)") + " at " + std::to_string(c.age));
    if (c.ttl)
      env.set("QYX_AOCI_SYMBOL_TTL", c.ttl);
    else
      env.unset("QYX_AOCI_SYMBOL_TTL");
    // Set again for each case, because the pass of an earlier one may have rewritten the manifest.
    set_manifest_time(root, written);
    *age = c.age;
    const std::size_t threads = index_testing::index_threads_started();
    const json answer = query_and_settle(root, "parse", 10);
    // An old index answers too, with its age, while a pass refreshes it.
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    EXPECT_EQ(answer["symbols"].size(), 2u) << answer.dump();
    EXPECT_EQ(answer.contains("refreshing"), !c.looked_up) << answer.dump();
    if (!c.looked_up) EXPECT_EQ(answer["age_secs"], c.age) << answer.dump();
    EXPECT_EQ(index_testing::index_threads_started(), threads + (c.looked_up ? 0 : 1));
  }
  *clock_ = nullptr;
}

// An old index (not marked) is refreshed by the index's bounded refresh, not by a build of the
// index thread over the whole tree.
TEST_F(LocalSymbols, AnOldIndexGetsTheBoundedRefreshAndNoIndexThread) {
  const fs::path root = indexed();
  ASSERT_EQ(query_and_settle(root, "parse", 10)["ok"], true);
  const std::size_t threads = index_testing::index_threads_started();
  const std::uint64_t runs = index::testing::index_refresh_runs(root);
  const auto later = std::chrono::system_clock::now() + std::chrono::seconds(200);
  *clock_ = [later] { return later; };
  // The index counts time on a clock of its own, so both clocks move by 200 seconds. The age
  // window test hooks only the fixture's clock, and there an old index starts an index thread.
  index::testing::advance_freshness_clock(std::chrono::seconds(200));
  const json answer = query_local_symbols(root.string(), "parse", 10);
  // The shift is relative, so it is taken back by the same amount, and before the checks, so that
  // a failing one cannot leave it in place.
  index::testing::advance_freshness_clock(std::chrono::seconds(-200));
  *clock_ = nullptr;
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["refreshing"], true) << answer.dump();
  EXPECT_GE(answer["age_secs"].get<std::uint64_t>(), 199u) << answer.dump();
  // The refresh goes on after the answer, so its run count is final only when it is idle.
  ASSERT_TRUE(index::testing::wait_index_refresh_idle(root, std::chrono::seconds(60)));
  EXPECT_EQ(index::testing::index_refresh_runs(root), runs + 1);
  EXPECT_EQ(index_testing::index_threads_started(), threads);
}

// A marked index answers from what it holds while the pass the marker asks for runs.
TEST_F(LocalSymbols, AMarkedIndexAnswersWhileItsPassRuns) {
  const fs::path root = indexed();
  ASSERT_EQ(query_and_settle(root, "parse", 10)["ok"], true);
  // The marker alone asks for the pass here, as the index was built moments ago and is well within
  // its age window.
  write(root / ".qyx/index.dirty.json", "[]");
  const std::size_t threads = index_testing::index_threads_started();
  const json answer = query_and_settle(root, "parse", 10);
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["refreshing"], true) << answer.dump();
  EXPECT_EQ(answer["symbols"].size(), 2u) << answer.dump();
  EXPECT_EQ(index_testing::index_threads_started(), threads + 1);
}

}  // namespace
}  // namespace qyx::client::bridge::testing
