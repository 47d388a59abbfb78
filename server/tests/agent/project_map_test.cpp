// The automatic project map: preconditions, the back-off table, the block and its six records,
// the hit filters and the time limits, with a fake code index and a fake hub playing the client.
#include "agent/project_map.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "agent/assist_text.hpp"
#include "common/core/json_write.hpp"
#include "common/core/strings.hpp"
#include "tests/fixtures/temp_dir.hpp"

using namespace qyx;
using namespace qyx::agent;
using namespace std::chrono_literals;
using nlohmann::json;
using Reply = std::expected<json, std::string>;
using TimePoint = std::chrono::steady_clock::time_point;
namespace fs = std::filesystem;

namespace {

// Runs auto_project_map against fakes and checks the text block it returns, its six records and
// what it leaves in the back-off table. The fixture joins a fake index, a fake hub, a temporary
// project folder and a hand-moved clock; a test swaps the fakes' callbacks, calls run and compares
// the outcome. Each fake logs its arguments under a mutex before it calls its callback, because
// look-ups run on workers that can outlive the call. Tests of the time limits hold those workers
// in a Gate, which the fixture opens as it is destroyed.
const std::string kHead =
    "\n\n## AUTO_RETRIEVAL (сервер, read-only, до ответа)\nЭто автоматически найденный контекст; используй его как "
    "отправную точку и проверь по файлам. Не считай его заменой анализу.\n";
const std::string kNothingFound = "\nАвтопоиск не дал релевантных результатов (это зафиксировано в tool_events).\n";

// Spells the suspension note out in full instead of calling aoci_backoff_note, so a change of
// wording in the tested code makes the comparisons fail.
std::string note_for(const std::string& failure) {
  return "\n\n## AUTO_RETRIEVAL (AOCI временно приостановлен)\nAOCI не повторяется автоматически после ошибки: " +
         failure + ". Повтор через ~300 c или после исправления project_path. Явный вызов aoci_query разрешён.";
}

// Holds blocked workers until opened; shared with them, so it outlives an abandoned worker.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  // Workers that have entered pass and not yet left it; atomic because tests read it without
  // taking mu.
  std::atomic<int> inside{0};
  // Sets open under mu, so a worker cannot miss the change between testing open and going to
  // sleep. The notification follows once the lock is dropped. Since open never goes back to false,
  // a second call changes nothing and a later pass goes straight through.
  void release() {
    {
      std::lock_guard lk(mu);
      open = true;
    }
    cv.notify_all();
  }
  // The count goes up before the lock is taken, so it says how many workers have arrived, not how
  // many are already asleep.
  void pass() {
    ++inside;
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return open; });
    --inside;
  }
};

// Polls every 5 ms and gives false once the limit has passed. The condition is tested before the
// clock, so one that already holds gives true whatever the limit.
bool wait_until(const std::function<bool()>& cond, std::chrono::seconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class FakeIndex : public CodeIndex {
 public:
  struct Query {
    std::string root, query, layer;
    std::size_t limit = 0, offset = 0;
  };
  struct Map {
    std::string root;
    std::size_t files = 0, symbols = 0;
  };
  // The callbacks have no lock of their own, so a test replaces them before run, or between runs
  // when no worker is still using them.
  std::function<Reply()> on_query = [] { return Reply(json{{"results", json::array()}}); };
  std::function<Reply()> on_map = [] { return Reply(json{{"stats", {{"files", 3}, {"symbols", 10}, {"nodes", 5}}}}); };

  Reply query_index(const std::string& root, const std::string& query, const std::string& layer, std::size_t limit,
                    std::size_t offset) override {
    {
      std::lock_guard lk(mu);
      queries.push_back({root, query, layer, limit, offset});
    }
    // Called after the lock is released: a callback that blocks in a Gate then holds up neither
    // query_count nor the logging of the map look-up, and the call is on record even if the
    // callback throws.
    return on_query();
  }
  Reply build_project_map(const std::string& root, std::size_t files, std::size_t symbols) override {
    {
      std::lock_guard lk(mu);
      maps.push_back({root, files, symbols});
    }
    return on_map();
  }
  std::size_t query_count() {
    std::lock_guard lk(mu);
    return queries.size();
  }

  std::mutex mu;
  std::vector<Query> queries;
  std::vector<Map> maps;
};

// Plays the connected client. The caller's stop token is handed on to on_job, so a test can see
// whether the caller gave the job up.
class FakeHub : public hub::HubDispatch {
 public:
  struct Call {
    std::string kind;
    json args;
    std::uint64_t limit = 0;
  };
  std::function<Reply(std::stop_token)> on_job = [](std::stop_token) {
    return Reply(json{{"results", json::array()}});
  };

  Reply dispatch_job(std::string_view kind, const json& args, std::uint64_t limit_secs, std::stop_token stop) override {
    {
      std::lock_guard lk(mu);
      calls.push_back({std::string(kind), args, limit_secs});
    }
    return on_job(stop);
  }
  std::size_t call_count() {
    std::lock_guard lk(mu);
    return calls.size();
  }

  std::mutex mu;
  std::vector<Call> calls;
};

// The order of the members matters, as they are initialised from top to bottom: tmp before root
// reads its path, index before services takes it, and backoff before opts points to it.
class ProjectMap : public ::testing::Test {
 protected:
  // Lets workers left behind by a timed-out look-up finish instead of blocking for good. They hold
  // the gate through a shared pointer, so it lives until the last of them has gone.
  ~ProjectMap() override { gate->release(); }

  // Takes the text first and the path second, the reverse of auto_project_map's order.
  std::optional<ProjectMapOutcome> run(std::string_view text, std::string_view path) {
    return auto_project_map(hub, services, path, text, opts);
  }
  std::optional<ProjectMapOutcome> run(std::string_view text) { return run(text, root); }

  qyx::testing::TempDir tmp;
  const std::string root = tmp.path().string();
  // Moves only when a test changes it, so expiry is tested without sleeping. The look-up limits do
  // not follow it; they run in real time.
  TimePoint now = TimePoint{} + 1000h;
  // Reads the fixture's clock on demand, so adding 300 s to now ages the entries already stored. A
  // table per fixture also keeps these tests apart from the process-wide one.
  AociBackoffTable backoff{[this] { return now; }};
  std::shared_ptr<FakeIndex> index = std::make_shared<FakeIndex>();
  std::shared_ptr<FakeHub> hub = std::make_shared<FakeHub>();
  std::atomic<int> settings_loads{0};
  ProjectServices services{index,
                           [this] {
                             ++settings_loads;
                             return llm::EmbeddingSettings{"http://127.0.0.1:9/v1", "emb-model", "sekret-key"};
                           },
                           {}};
  ProjectMapOptions opts{kLookupLimit, &backoff, nullptr};
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
};

const std::string kText = "найди сборку в проекте";

}  // namespace

TEST(ProjectMapText, NormalizeRetrievalText) {
  std::string long_cyr;
  // Each ж takes two bytes in UTF-8, so the input is 800 bytes and the expected text 640. A limit
  // of 320 bytes would leave only 160 characters.
  for (int i = 0; i < 400; ++i) long_cyr += "ж";
  std::string cyr_320;
  for (int i = 0; i < 320; ++i) cyr_320 += "ж";
  const struct {
    std::string in, out;
  } cases[] = {
      {"  a\r\nb\t\t c  ", "a b c"},
      {"a\rb", "a b"},
      {"head text\n## ПЛАН\nmore", "head text"},
      {"first\n## one\n## two", "first"},
      {"keep\n##no blank\n #x", "keep ##no blank #x"},  // only a line break, "##" and a blank cut
      {"\xC2\xA0x\xE2\x80\x83y\xE3\x80\x80", "x y"},    // Unicode white space folds too
      {long_cyr, cyr_320},                              // characters, not bytes
      {"\n## only a plan", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_retrieval_text(c.in), c.out) << c.in;
}

TEST(ProjectMapText, HitFilters) {
  const struct {
    const char* path;
    bool aoci, semantic;
  } cases[] = {
      {"src/main.rs", true, true},
      {"src/_Attic/old.rs", false, false},
      {"_ATTIC/x.py", false, false},
      {"ObsoletePyVersion/a.py", false, false},
      {"lib/obsoletepyversion/a.py", true, false},  // the index drops it only at the start
      {"proj/.venv/site.py", true, false},          // virtual environments only from semantic hits
      {".venv/site.py", true, true},
      {"attic/x.py", true, true},
  };
  // One path goes through both filters under the field each of them reads: "path" for index hits,
  // "file" for semantic ones. The table shows that case does not matter for _attic but the
  // underscore does, and that .venv counts only below another folder.
  for (const auto& c : cases) {
    EXPECT_EQ(keep_aoci_hit(json{{"path", c.path}, {"score", 1}}), c.aoci) << c.path;
    EXPECT_EQ(keep_semantic_hit(json{{"file", c.path}, {"line", 1}}), c.semantic) << c.path;
  }
  // A hit without a path, or with a number in its place, is kept: a filter drops a hit only when
  // its path matches.
  EXPECT_TRUE(keep_aoci_hit(json::object()));
  EXPECT_TRUE(keep_semantic_hit(json{{"file", 7}}));
}

TEST(ProjectMapText, BackoffNote) {
  EXPECT_EQ(aoci_backoff_note("boom"),
            "\n\n## AUTO_RETRIEVAL (AOCI временно приостановлен)\nAOCI не повторяется автоматически после ошибки: "
            "boom. Повтор через ~300 c или после исправления project_path. Явный вызов aoci_query разрешён.");
}

TEST(AociBackoff, EntriesExpireAreReadOnceAndUseTheKeyForm) {
  TimePoint now = TimePoint{} + 5000h;
  AociBackoffTable t([&] { return now; });
  EXPECT_EQ(t.get("/p"), std::nullopt);
  // Stored in double quotes, then read in single quotes with blanks around them, then bare: all
  // three forms come down to the key /p.
  t.put("\"/p\"", "failed");
  auto r = t.get(" '/p' ");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "failed");
  EXPECT_TRUE(r->first_read);
  r = t.get("/p");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->first_read);

  // Replacing gives a fresh expiry and an unread entry.
  now += 200s;
  t.put("/p", "again");
  // This is 499 s after the first put but 299 s after the second, so the entry is still there only
  // because put started the 300 s anew.
  now += 299s;
  r = t.get("/p");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "again");
  EXPECT_TRUE(r->first_read);
  now += 1s;  // 300 s after the put
  EXPECT_EQ(t.get("/p"), std::nullopt);
  now -= 10s;  // the expired entry was removed, not only hidden
  EXPECT_EQ(t.get("/p"), std::nullopt);

  t.put("/q", "x");
  t.remove("'/q'");
  EXPECT_EQ(t.get("/q"), std::nullopt);
}

TEST(AociBackoff, ProcessTableIsSharedByEveryCaller) {
  const std::string path = "/nonexistent/qyx-shared-" + std::to_string(::getpid());
  aoci_backoff_put("'" + path + "'", "index broken");
  // Another chat on the same project sees the entry; its first read gives the note once.
  auto r = aoci_backoff_get(path);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "index broken");
  EXPECT_TRUE(r->first_read);
  EXPECT_FALSE(aoci_backoff_get(path)->first_read);
  // Leaves the shared table without this entry for whatever runs later in the same process.
  aoci_backoff_remove(path);
  EXPECT_EQ(aoci_backoff_get(path), std::nullopt);
}

TEST_F(ProjectMap, PreconditionsGiveNothing) {
  const struct {
    std::string text, path;
  } cases[] = {
      {"abcdefg", root},                                // 7 characters
      {"   abcdefg \n ", root},                         // 7 after trimming
      {"сборкам", root},                                // 7 characters in 14 bytes
      {"ok\n## ПЛАН\n" + std::string(500, 'x'), root},  // the part before "\n## " folds to 2
      {"a  b\r\n c  d\n## x", root},                    // "a b c d": 7 after folding
      {kText, ""},
      {kText, "  \t "},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.text, c.path), std::nullopt) << c.text << "|" << c.path;
  // The three zeros show that text and path are checked before any look-up starts and before the
  // embedding settings are loaded.
  EXPECT_EQ(index->query_count(), 0u);
  EXPECT_EQ(hub->call_count(), 0u);
  EXPECT_EQ(settings_loads, 0);
  ASSERT_TRUE(run("abcdefgh"));  // 8 characters are enough
}

TEST_F(ProjectMap, MissingFolderGivesTheNoteTwiceThenNothingUntilExpiry) {
  const std::string missing = (tmp.path() / "gone").string();
  const std::string quoted = "\"" + missing + "\"";
  // The first turn finds the folder missing, stores that failure and gives the note at once. The
  // second turn reads the stored entry for the first time and gives the note again. Any later read
  // finds first_read false, so the third run gives nothing.
  for (int turn = 0; turn < 2; ++turn) {
    auto out = run(kText, quoted);
    ASSERT_TRUE(out) << turn;
    EXPECT_EQ(out->block, note_for("project не найден: " + missing));
    EXPECT_TRUE(out->records.empty());
  }
  EXPECT_EQ(run(kText, quoted), std::nullopt);
  now += 299s;
  EXPECT_EQ(run(kText, missing), std::nullopt);  // same key without the quotes
  EXPECT_EQ(index->query_count(), 0u);

  // Reaches 300 s, where the entry expires. Creating the folder would not be enough by itself,
  // because the table is consulted before the folder is looked at.
  now += 1s;
  std::filesystem::create_directory(missing);
  auto out = run(kText, quoted);
  ASSERT_TRUE(out);
  // Three look-ups, each with a call record and a result record.
  EXPECT_EQ(out->records.size(), 6u);
  EXPECT_EQ(index->query_count(), 1u);
  EXPECT_EQ(index->queries[0].root, missing);
}

TEST_F(ProjectMap, IndexFailureSuspendsTheProject) {
  index->on_query = [] { return Reply(std::unexpected(std::string("no index for project"))); };
  hub->on_job = [](std::stop_token) {
    return Reply(json{{"results", json::array({json{{"file", "f.py"}, {"line", 1}, {"score", 0.5}, {"text", "t"}}})}});
  };
  auto out = run(kText);
  ASSERT_TRUE(out);
  // A failed index query leaves out its own section only; the semantic hit found in the same turn
  // is still shown.
  EXPECT_EQ(out->block.find("\nAOCI:\n"), std::string::npos);
  EXPECT_NE(out->block.find("\nSEMANTIC:\n- f.py:1 (score 0.50) t"), std::string::npos);
  ASSERT_EQ(out->records.size(), 6u);
  EXPECT_EQ(out->records[1]["ok"], false);
  // Keys come out in alphabetical order, as nlohmann's default object keeps them, so "error"
  // stands before "results".
  EXPECT_EQ(out->records[1]["preview"], R"({"error":"no index for project","results":[]})");

  // Unlike a missing folder, a failed query does not give the note in its own turn, which still
  // has the other look-ups to show. The note waits for the entry's first read.
  out = run(kText);  // the next turn: only the note
  ASSERT_TRUE(out);
  EXPECT_EQ(out->block, note_for("no index for project"));
  EXPECT_TRUE(out->records.empty());
  EXPECT_EQ(run(kText), std::nullopt);  // and then nothing
  // Both counts stay at 1 after three runs: while the project is suspended, the semantic search is
  // skipped along with the index.
  EXPECT_EQ(index->query_count(), 1u);
  EXPECT_EQ(hub->call_count(), 1u);

  now += 300s;
  index->on_query = [] { return Reply(json{{"results", json::array({json{{"path", "a.rs"}, {"score", 2}}})}}); };
  out = run(kText);
  ASSERT_TRUE(out);
  EXPECT_NE(out->block.find("\nAOCI:\n- a.rs (score 2)"), std::string::npos);
  EXPECT_EQ(backoff.get(root), std::nullopt);
}

TEST_F(ProjectMap, IndexSuccessRemovesAnEntryStoredMeanwhile) {
  AociBackoffTable* table = &backoff;
  const std::string r = root;
  // The entry is written while the query runs, after the table was consulted at the start of the
  // turn, as another chat on the same project could do. The success must clear it, or the next
  // turn would be suspended although the index has just answered.
  index->on_query = [table, r] {
    table->put(r, "failure of another turn");
    return Reply(json{{"results", json::array()}});
  };
  ASSERT_TRUE(run(kText));
  EXPECT_EQ(backoff.get(root), std::nullopt);
}

TEST_F(ProjectMap, BlockRecordsAndLookUpArguments) {
  const json aoci_hits = json::array(
      {json{{"path", "src/a.rs"}, {"score", 12.0}, {"symbol", "main"}}, json{{"path", "lib/b.rs"}, {"score", 0.5}}});
  // Shown with its line breaks turned into blanks and cut at 120 characters: the two lines with
  // their breaks make 20, the tail of ж adds 100, and "лишнее" after them must not appear.
  std::string sem_text = "функция f\nвозврат 1\n";
  std::string tail;
  for (int i = 0; i < 100; ++i) tail += "ж";
  sem_text += tail + "лишнее";
  const json sem_hits = json::array({json{{"file", "f.py"}, {"line", 3}, {"score", 0.8371}, {"text", sem_text}}});
  const json map = {{"stats", {{"files", 3}, {"symbols", 10}, {"nodes", 5}}}, {"top", json::array({"src"})}};
  index->on_query = [aoci_hits] { return Reply(json{{"results", aoci_hits}, {"total", 2}}); };
  index->on_map = [map] { return Reply(map); };
  hub->on_job = [sem_hits](std::stop_token) { return Reply(json{{"results", sem_hits}}); };

  auto out = run("  Где сборка   матрицы\r\nжёсткости?\n## ПЛАН\n- шаг");
  ASSERT_TRUE(out);
  const std::string text = "Где сборка матрицы жёсткости?";
  // The look-ups get the question with English terms added for its Russian words, while the
  // records further down show the question without them.
  const std::string query = text + " assemble assembly matrix stiffness";

  // Index scores print without needless decimals, 12.0 as 12, and semantic scores with two, 0.8371
  // as 0.84. The MAP line chooses the Russian plural by number: 3 файла, but 10 символов and 5
  // узлов.
  EXPECT_EQ(out->block, kHead + "\nAOCI:\n- src/a.rs (score 12)\n- lib/b.rs (score 0.5)" +
                            "\nSEMANTIC:\n- f.py:3 (score 0.84) функция f возврат 1 " + tail +
                            "\nGRAPH (dependents):\nMAP: 3 файла, 10 символов, 5 узлов");

  // What the look-ups were given.
  ASSERT_EQ(index->queries.size(), 1u);
  EXPECT_EQ(index->queries[0].root, root);
  EXPECT_EQ(index->queries[0].query, query);
  EXPECT_EQ(index->queries[0].layer, "");
  // Fifteen hits are requested though at most five are shown, so the filter can drop ten and the
  // list is still full.
  EXPECT_EQ(index->queries[0].limit, 15u);
  EXPECT_EQ(index->queries[0].offset, 0u);
  ASSERT_EQ(index->maps.size(), 1u);
  EXPECT_EQ(index->maps[0].root, root);
  EXPECT_EQ(index->maps[0].files, 140u);
  EXPECT_EQ(index->maps[0].symbols, 700u);
  ASSERT_EQ(hub->calls.size(), 1u);
  EXPECT_EQ(hub->calls[0].kind, "local_semantic");
  EXPECT_EQ(hub->calls[0].args, (json{{"path", root},
                                      {"query", query},
                                      {"limit", 5},
                                      {"url", "http://127.0.0.1:9/v1"},
                                      {"model", "emb-model"},
                                      {"key", "sekret-key"}}));
  EXPECT_EQ(settings_loads, 1);

  // The six records, in order.
  ASSERT_EQ(out->records.size(), 6u);
  // The time stamps cannot be known beforehand, so they are read back from the records and used to
  // build the expected ones. The index and semantic records share the first stamp; the map's pair
  // has its own.
  const std::string t1 = out->records[0]["ts"];
  const std::string t2 = out->records[4]["ts"];
  EXPECT_TRUE(t1.ends_with("+00:00")) << t1;
  // Compared as text, which gives time order because both stamps have the same form and zone.
  EXPECT_GE(t2, t1);
  // A call and its result share one id, made of the look-up's prefix and the stamp. The arguments
  // are a string of compact JSON, not a nested object, so they must match to the byte, including
  // the order limit, path, query.
  const json expected[] = {
      {{"kind", "call"},
       {"name", "aoci_query"},
       {"auto", true},
       {"id", "auto-aoci-" + t1},
       {"arguments", R"({"path":")" + root + R"(","query":")" + text + R"("})"},
       {"ts", t1}},
      {{"kind", "result"},
       {"name", "aoci_query"},
       {"auto", true},
       {"id", "auto-aoci-" + t1},
       {"ok", true},
       {"preview", core::json_compact(json{{"empty", false}, {"results", aoci_hits}})},
       {"ts", t1}},
      {{"kind", "call"},
       {"name", "semantic_search"},
       {"auto", true},
       {"id", "auto-sem-" + t1},
       {"arguments", R"({"limit":5,"path":")" + root + R"(","query":")" + text + R"("})"},
       {"ts", t1}},
      {{"kind", "result"},
       {"name", "semantic_search"},
       {"auto", true},
       {"id", "auto-sem-" + t1},
       {"ok", true},
       {"preview", core::json_compact(json{{"empty", false}, {"results", sem_hits}})},
       {"ts", t1}},
      {{"kind", "call"},
       {"name", "aoci_graph"},
       {"auto", true},
       {"id", "auto-map-" + t2},
       {"arguments", R"({"limit":140,"mode":"map","project":")" + root + R"("})"},
       {"ts", t2}},
      {{"kind", "result"},
       {"name", "aoci_graph"},
       {"auto", true},
       {"id", "auto-map-" + t2},
       {"ok", true},
       {"preview", core::json_compact(map)},
       {"ts", t2}},
  };
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(out->records[i], expected[i]) << i;
  // The embedding endpoint's settings stay in the job.
  for (const json& rec : out->records) {
    // Dumping the whole record covers every field, the arguments and preview strings included.
    const std::string dumped = rec.dump();
    EXPECT_EQ(dumped.find("sekret-key"), std::string::npos);
    EXPECT_EQ(dumped.find("emb-model"), std::string::npos);
  }
}

TEST_F(ProjectMap, HitFieldsOfOddShapes) {
  index->on_query = [] {
    // A path that is not a string prints as empty and a missing score as 0. The score 1e21 is
    // written out in full, without an exponent.
    return Reply(
        json{{"results", json::array({json{{"path", "a"}, {"score", 0.1}}, json{{"path", 5}},
                                      json{{"path", "big"}, {"score", 1e21}}, json{{"path", "neg"}, {"score", -3}}})}});
  };
  // A line of -1 or 2.5 becomes 0, and so does a missing one. The bare string is not skipped: it
  // still takes up a line, with every field at its default.
  hub->on_job = [](std::stop_token) {
    return Reply(json{{"results", json::array({json{{"file", "a.py"}, {"line", -1}, {"text", "x"}},
                                               json{{"line", 2.5}, {"score", 1}}, "not an object"})}});
  };
  // A string, a negative number and a fraction type are each read as 0 here, even 2.0, and 0 takes
  // the plurals файлов, символов and узлов.
  index->on_map = [] { return Reply(json{{"stats", {{"files", "3"}, {"symbols", -1}, {"nodes", 2.0}}}}); };
  auto out = run(kText);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->block,
            kHead + "\nAOCI:\n- a (score 0.1)\n-  (score 0)\n- big (score 1000000000000000000000)\n- neg (score -3)" +
                "\nSEMANTIC:\n- a.py:0 (score 0.00) x\n- :0 (score 1.00) \n- :0 (score 0.00) " +
                "\nGRAPH (dependents):\nMAP: 0 файлов, 0 символов, 0 узлов");
}

TEST_F(ProjectMap, FilteredHitsAreCutToFiveInReplyOrder) {
  json hits = json::array();
  for (int i = 0; i < 15; ++i) {
    // Hits 0, 4 and 9 are dropped; 12 pass.
    std::string path = i == 0   ? "_attic/x0.rs"
                       : i == 4 ? "ObsoletePyVersion/x4.py"
                       : i == 9 ? "a/_ATTIC/x9"
                                : "src/f" + std::to_string(i);
    // Scores fall as i grows, so src/f1 has 14 and src/f6 has 9. Filtering has to come before the
    // cut to five: of the first five hits 0 and 4 are dropped, so cutting first would leave three,
    // not f1, f2, f3, f5 and f6.
    hits.push_back({{"path", path}, {"score", 15 - i}});
  }
  index->on_query = [hits] { return Reply(json{{"results", hits}}); };
  hub->on_job = [](std::stop_token) {
    return Reply(
        json{{"results", json::array({json{{"file", "p/.venv/x.py"}, {"score", 1}},
                                      json{{"file", ".venv/ok.py"}, {"line", 4}, {"score", 0.5}, {"text", "ok"}}})}});
  };
  auto out = run(kText);
  ASSERT_TRUE(out);
  EXPECT_NE(out->block.find("\nAOCI:\n- src/f1 (score 14)\n- src/f2 (score 13)\n- src/f3 (score 12)\n- src/f5 (score "
                            "10)\n- src/f6 (score 9)\nSEMANTIC:\n- .venv/ok.py:4 (score 0.50) ok\nGRAPH"),
            std::string::npos)
      << out->block;
  const json preview = json::parse(out->records[1]["preview"].get<std::string>());
  // The stored preview holds the same five hits as the block, not the fifteen of the reply.
  EXPECT_EQ(preview["results"].size(), 5u);
  EXPECT_EQ(preview["empty"], false);
}

TEST_F(ProjectMap, EveryLookUpFailingLeavesOnlyTheHeader) {
  index->on_query = [] { return Reply(std::unexpected(std::string("q failed"))); };
  index->on_map = [] { return Reply(std::unexpected(std::string("map failed"))); };
  hub->on_job = [](std::stop_token) { return Reply(std::unexpected(std::string("no client connected"))); };
  auto out = run(kText);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->block, kHead + kNothingFound);
  ASSERT_EQ(out->records.size(), 6u);
  EXPECT_EQ(out->records[3]["ok"], false);
  EXPECT_EQ(out->records[3]["preview"], R"({"error":"no client connected","results":[]})");
  EXPECT_EQ(out->records[5]["ok"], false);
  // A failed map stores its bare message, while the other two look-ups wrap theirs in an object
  // with an empty result list.
  EXPECT_EQ(out->records[5]["preview"], "map failed");
  // Only the index failure suspends the project.
  ASSERT_TRUE(backoff.get(root));
}

TEST_F(ProjectMap, EmptyHitsAndNoIndexService) {
  auto out = run(kText);  // the defaults: no hits anywhere, a map without a GRAPH hit list
  ASSERT_TRUE(out);
  // No hits is a success, not an error: the preview says "empty" and the block leaves the section
  // out.
  EXPECT_EQ(out->records[1]["preview"], R"({"empty":true,"results":[]})");
  EXPECT_EQ(out->records[3]["preview"], R"({"empty":true,"results":[]})");
  EXPECT_EQ(out->block, kHead + "\nGRAPH (dependents):\nMAP: 3 файла, 10 символов, 5 узлов");

  // The index query and the map both depend on this service, so both name it as missing, and with
  // no semantic hits either the block falls back to the nothing-found line.
  services.code_index = nullptr;
  now += 1h;
  out = run(kText);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->records[1]["preview"], R"({"error":"code index not available","results":[]})");
  EXPECT_EQ(out->records[5]["preview"], "code index not available");
  EXPECT_EQ(out->block, kHead + kNothingFound);
}

TEST_F(ProjectMap, WorkerFailuresAreNamed) {
  index->on_query = []() -> Reply { throw std::runtime_error("index exploded"); };
  index->on_map = []() -> Reply { throw std::runtime_error("map exploded"); };
  hub->on_job = [](std::stop_token) -> Reply { throw std::runtime_error("hub exploded"); };
  auto out = run(kText);
  ASSERT_TRUE(out);
  // An exception is caught in the worker and becomes that look-up's error, with the worker's name
  // in front. The index error goes into the back-off table with the same text.
  EXPECT_EQ(out->records[1]["preview"], R"({"error":"aoci query worker: index exploded","results":[]})");
  EXPECT_EQ(out->records[5]["preview"], "project map worker: map exploded");
  EXPECT_EQ(out->records[3]["ok"], false);
  auto entry = backoff.get(root);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->text, "aoci query worker: index exploded");
}

TEST_F(ProjectMap, SlowMapTimesOutWithoutTouchingTheBackoff) {
  opts.lookup_limit = 200ms;
  // The gate is captured as a shared pointer and not through the fixture, so a worker that is left
  // behind still has a gate to wait on.
  index->on_map = [g = gate] {
    g->pass();
    return Reply(json{{"stats", json::object()}});
  };
  auto out = run(kText);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->records[5]["ok"], false);
  // The message says 8s although this run waited 200 ms: the text is fixed and does not follow
  // lookup_limit.
  EXPECT_EQ(out->records[5]["preview"], "project map timeout (8s)");
  EXPECT_EQ(out->block.find("GRAPH"), std::string::npos);
  EXPECT_EQ(backoff.get(root), std::nullopt);
}

TEST_F(ProjectMap, SlowIndexTimesOutIntoTheBackoff) {
  opts.lookup_limit = 200ms;
  index->on_query = [g = gate] {
    g->pass();
    return Reply(json{{"results", json::array()}});
  };
  auto out = run(kText);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->records[1]["preview"], R"j({"error":"aoci query timeout (8s)","results":[]})j");
  // The abandoned worker finishes later with a success; its result goes nowhere.
  gate->release();
  ASSERT_TRUE(wait_until([&] { return gate->inside == 0; }));
  // The count drops to 0 before the callback has returned, so the pause gives the worker time to
  // hand over its late success. If that success were still accepted, the entry checked below would
  // be gone.
  std::this_thread::sleep_for(50ms);
  auto entry = backoff.get(root);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->text, "aoci query timeout (8s)");
}

TEST_F(ProjectMap, SilentClientIsGivenUp) {
  opts.lookup_limit = 200ms;
  auto stop_seen = std::make_shared<std::atomic<bool>>(false);
  hub->on_job = [g = gate, stop_seen](std::stop_token stop) {
    std::unique_lock lk(g->mu);
    std::condition_variable_any cv;
    // Waits on a condition variable of its own that is tied to the stop token. Gate::release
    // signals a different one, so here it is the stop request that ends the wait.
    cv.wait(lk, stop, [&] { return g->open; });
    *stop_seen = stop.stop_requested();
    return Reply(std::unexpected(std::string("dropped")));
  };
  auto out = run(kText);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->records[3]["ok"], false);
  EXPECT_EQ(out->records[3]["preview"], R"({"error":"timeout","results":[]})");
  // The hub is given 8 seconds although the caller waits only 200 ms, so it is the caller's own
  // limit that ends this look-up.
  EXPECT_EQ(hub->calls[0].limit, 8u);
  // Giving up raises the job's stop token, so the hub can drop the wait.
  EXPECT_TRUE(wait_until([&] { return stop_seen->load(); }));
}

TEST_F(ProjectMap, EveryLookUpAtItsLimitReturnsAfterThreeLimits) {
  opts.lookup_limit = 300ms;
  index->on_query = [g = gate] {
    g->pass();
    return Reply(json{{"results", json::array({json{{"path", "late.rs"}, {"score", 1}}})}});
  };
  index->on_map = [g = gate] {
    g->pass();
    return Reply(json{{"stats", json::object()}});
  };
  hub->on_job = [g = gate](std::stop_token) {
    g->pass();  // a client that ignores being given up
    return Reply(json{{"results", json::array()}});
  };
  const auto start = std::chrono::steady_clock::now();
  auto out = run(kText);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(out);
  // Three limits of 300 ms make 900 ms, so the lower bound shows that the waits follow one
  // another. The upper bound adds 8 s of slack for a slow machine.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 900ms + 8s);
  // All three workers are still stuck: none of them held the caller past its limit.
  EXPECT_EQ(gate->inside, 3);
  // The query's answer would have named late.rs, but it is still held at the gate when the block
  // is built.
  EXPECT_EQ(out->block, kHead + kNothingFound);
  EXPECT_EQ(out->records[1]["preview"], R"j({"error":"aoci query timeout (8s)","results":[]})j");
  EXPECT_EQ(out->records[3]["preview"], R"({"error":"timeout","results":[]})");
  EXPECT_EQ(out->records[5]["preview"], "project map timeout (8s)");
  // Opens the gate and waits for the workers to leave it; the fixture's destructor would open it
  // too, but does not wait.
  gate->release();
  EXPECT_TRUE(wait_until([&] { return gate->inside == 0; }));
}

// With no resolver of its own the map resolves a workspace to its latest indexed project, and
// the client's search is asked about that project.
// A folder of many packages is one project: the map is of its own index, as every index tool's.
TEST_F(ProjectMap, AWorkspaceIsItsOwnProject) {
  const fs::path ws = tmp.path() / "ws";
  qyx::testing::write_text(ws / "A/Cargo.toml", "");
  fs::create_directories(ws / "A/.qyx");
  qyx::testing::write_text(ws / "B/package.json", "{}");
  fs::create_directories(ws / "B/.qyx");
  // Sets A's index folder a day back, which makes B's the newer one. If a package were chosen in
  // place of the workspace, the search would be asked about ws/A or ws/B, and the path check below
  // would fail.
  fs::last_write_time(ws / "A/.qyx", fs::file_time_type::clock::now() - 24h);
  index->on_query = [] { return Reply(json{{"results", json::array()}}); };
  index->on_map = [] { return Reply(json{{"stats", {{"files", 0}, {"symbols", 0}, {"nodes", 0}}}}); };
  hub->on_job = [](std::stop_token) { return Reply(json{{"results", json::array()}}); };
  ASSERT_TRUE(run(kText, ws.string()));
  ASSERT_EQ(hub->calls.size(), 1u);
  EXPECT_EQ(hub->calls[0].args["path"], ws.string());
}

// A map larger than a tool result's stored preview is kept within that bound and stays JSON the
// page draws: its first nodes in order, no edge naming a node left out, and how many items went.
TEST_F(ProjectMap, ALargeMapIsStoredWithinTheToolResultsBound) {
  json nodes = json::array(), edges = json::array();
  // Each file gives one node and five function nodes, with an edge to each function: 140 + 700 =
  // 840 nodes and 700 edges, as the stats say. A file's node stands before its functions, so
  // keeping the first nodes in order never keeps a function without its file.
  for (int f = 0; f < 140; ++f) {
    const std::string file = "f:src/module_" + std::to_string(f) + ".py";
    nodes.push_back({{"id", file}, {"kind", "file"}, {"path", file.substr(2)}});
    for (int s = 0; s < 5; ++s) {
      const std::string id = "s:" + file + ":" + std::to_string(s);
      nodes.push_back({{"id", id}, {"kind", "fn"}, {"label", "handler_" + std::to_string(s)}, {"path", file.substr(2)}});
      edges.push_back({{"from", file}, {"kind", "defines"}, {"to", id}});
    }
  }
  const json map = {{"edges", edges}, {"nodes", nodes}, {"ok", true}, {"stats", {{"files", 140}, {"symbols", 700}, {"nodes", 840}}}};
  // The full map must be larger than both bounds below, or nothing would be cut and the loop would
  // prove nothing.
  ASSERT_GT(core::json_compact(map).size(), 100'000u);
  index->on_map = [map] { return Reply(map); };
  for (const char* bound : {"60000", "9000"}) {
    std::optional<ProjectMapOutcome> out;
    {
      // The bound is set for this one run; out is declared outside the scope so that the result
      // outlasts the setting.
      qyx::testing::ScopedEnv store_chars("QYX_TOOL_STORE", bound);
      out = run(kText);
    }
    ASSERT_TRUE(out && out->records.size() == 6u);
    const std::string preview = out->records[5]["preview"];
    EXPECT_LE(core::utf8_length(preview), std::stoull(bound)) << bound;
    const json kept = json::parse(preview, nullptr, false);
    ASSERT_TRUE(kept.is_object()) << preview.substr(0, 300);
    ASSERT_GT(kept["nodes"].size(), 20u) << bound;
    std::set<std::string> ids;
    for (std::size_t i = 0; i < kept["nodes"].size(); ++i) {
      // Equality at the same index shows that the kept nodes are an unbroken run from the start of
      // the list, each one whole.
      EXPECT_EQ(kept["nodes"][i], nodes[i]);
      ids.insert(kept["nodes"][i]["id"].get<std::string>());
    }
    for (const json& e : kept["edges"]) EXPECT_TRUE(ids.contains(e["from"]) && ids.contains(e["to"])) << e.dump();
    // Nodes and edges left out are counted together: keeping 100 of 840 nodes and 80 of 700 edges,
    // for example, would give 740 + 620 = 1360.
    EXPECT_EQ(kept["cut"].get<std::size_t>(), nodes.size() - kept["nodes"].size() + edges.size() - kept["edges"].size());
    // The stats still describe the whole map, not the part that was kept.
    EXPECT_EQ(kept["stats"], map["stats"]);
  }
}
