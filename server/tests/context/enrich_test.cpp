// The weight and cap of tool results, the project path, client calls under a deadline, and the
// enrichment of tool results: gates, the rules of the file and search tools on an index
// fixture, and the digests.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "common/core/json_write.hpp"
#include "context/client_call.hpp"
#include "context/enrich.hpp"
#include "context/project_path.hpp"
#include "context/tool_weight.hpp"
#include "index-core/index_build.hpp"
#include "index-core/index_files.hpp"
#include "index-core/index_store.hpp"
#include "index-core/symbol_lookup.hpp"
#include "hub/client_registry.hpp"
#include "tests/fixtures/loopback_turn.hpp"
#include "tests/fixtures/scripted_client.hpp"
#include "tests/fixtures/scripted_hub.hpp"
#include "tests/fixtures/temp_dir.hpp"

using namespace qyx;
using namespace std::chrono_literals;
using nlohmann::json;
using qyx::testing::ScriptedHub;
using qyx::testing::TempHome;
using qyx::testing::write_text;
namespace fs = std::filesystem;

namespace {

// No text gives no lines, which differs from an empty text: that gives one empty line. A trailing
// newline likewise adds an empty last line.
std::vector<std::string> lines_of(const std::optional<std::string>& text) {
  std::vector<std::string> out;
  if (!text) return out;
  std::size_t pos = 0;
  for (;;) {
    auto nl = text->find('\n', pos);
    out.push_back(text->substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return out;
}

bool has_line(const std::optional<std::string>& text, const std::string& line) {
  auto l = lines_of(text);
  return std::find(l.begin(), l.end(), line) != l.end();
}

// A hub whose jobs of one kind wait until their stop token is raised, and record that it was.
class StopSeeingHub : public hub::HubDispatch {
 public:
  // Atomic because the tests poll these while a dispatch may still be running on another thread.
  std::atomic<bool> stopped{false};
  std::atomic<int> jobs{0};
  // Stands for a client that never replies: the job can end in one way, by its stop token.
  std::expected<json, std::string> dispatch_job(std::string_view, const json&, std::uint64_t, std::stop_token stop) override {
    ++jobs;
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    // The predicate stays false and nobody notifies, so the wait returns when stop is requested
    // and not before. Setting stopped after it therefore proves that the token reached the job.
    cv.wait(lk, stop, [] { return false; });
    stopped = true;
    return std::unexpected(std::string("abandoned"));
  }
};

struct Enrich : ::testing::Test {
  TempHome t;
  // Shared with the services in SetUp, so answers scripted later in a test reach the enrichment,
  // and the jobs it sends can be read back here.
  std::shared_ptr<ScriptedHub> hub = std::make_shared<ScriptedHub>();
  context::EnrichServices services;
  // Empty until a test builds a project; the gate and digest tests run without any project folder.
  std::string root;

  void SetUp() override {
    // Values from the environment would shift the size limits and the mode that the tests measure.
    for (const char* v : {"QYX_ENRICH", "QYX_ENRICH_AUTO_MAX_RESULT", "QYX_ENRICH_MAX_CHARS", "QYX_ENRICH_SEMANTIC"})
      t.env.unset(v);
    services.lookups.hub = hub;
    // Fixed settings, so a test can check that the semantic job passes on exactly these values.
    services.lookups.load_embedding_settings = [] { return llm::EmbeddingSettings{"http://127.0.0.1:9/v1", "emb-m", "sk-emb"}; };
    // By default no client is connected and the insights come from the index files and the result
    // itself; tests of the client lookups switch this off.
    hub->set_no_client(true);
  }
  // The fixture project: src/a.rs with an outline, deps and dependents in the real index files.
  void make_project() {
    root = (t / "proj").string();
    write_text(t / "proj/Cargo.toml", "[package]\n");
    std::string body;
    // The lines are numbered so that a quoted body shows where it starts, and there are 14 so that
    // its limit of ten can show.
    for (int i = 1; i <= 14; ++i) body += "line" + std::to_string(i) + "\n";
    write_text(t / "proj/src/a.rs", body);
    json files = {{"src/a.rs",
                   {{"deps", json::array({"std"})},
                    {"dependents", json::array({"tests/a_test.rs", "src/b.rs"})},
                    {"symbols_detail", json::array({{{"line", 3}, {"kind", "fn"}, {"name", "main"}}})}}},
                  {"src/b.rs", {{"deps", json::array({"src/a.rs"})}, {"dependents", json::array()}}}};
    json doc = {{"version", 1}, {"project", root}, {"indexed_at", "2026-01-01T00:00:00+00:00"}, {"files", files}};
    // A failed ASSERT leaves just this helper, and the calling test goes on, so look here first
    // when a test fails on missing deps.
    ASSERT_TRUE(index::write_aoci_json(root, doc));
    // The query cache is built from the same document, so both index files agree on every fact.
    ASSERT_TRUE(index::write_query_cache(root, index::build_query_cache(doc)));
  }
  // Runs one tool result through the enrichment. A nullopt means there is no block to add, which
  // the tests keep apart from an empty string.
  std::optional<std::string> run(const std::string& tool, const json& args, const json& result) {
    return context::enrich_tool_result(services, tool, root, args, result);
  }
};

}  // namespace

// ---- weight and cap

TEST(ToolWeight, Table) {
  struct Case {
    const char* tool;
    const char* args;
    const char* result;
    bool ok;
    int weight;
  };
  // Tool names are matched whatever their case, as the screenshot and edit rows show. Argument
  // names are too: Path with a capital still counts as a path. Error words are found in Russian
  // text as well, which lifts a web_fetch that is otherwise ok to 4.
  const std::vector<Case> cases = {
      {"read_image", "{}", "{\"size\":3}", true, 0},
      {"run_command", "{\"path\":\"x\"}", "TraceBack in a/b", false, 10},
      {"mcp_autocad_draw", "{}", "{}", true, 2},
      {"autocad_draw", "{}", "{}", true, 2},
      {"mcp_x", "{}", "{}", true, 2},
      {"TAKE_SCREENSHOT", "{}", "{}", true, 0},
      {"web_fetch", "{\"Path\":\"x\"}", "{}", true, 1},
      {"web_fetch", "{\"spec\":1}", "{}", true, 2},
      {"web_fetch", "{}", "ОШИБКА сборки", true, 4},
      {"Edit_File", "{}", "ok", true, 3},
  };
  for (const auto& c : cases) {
    // Despite its name the function returns a weight and not a yes or no; in this table it runs
    // from 0 to 10.
    const int w = context::looks_like_tool_error(c.tool, c.args, c.result, c.ok);
    EXPECT_EQ(w, c.weight) << c.tool << " " << c.args << " " << c.result;
  }
  // The weight is the level for the cap, so the heaviest result may keep four times as much text
  // as the lightest.
  EXPECT_EQ(context::tool_result_cap_for(0, std::nullopt), 8000u);
  EXPECT_EQ(context::tool_result_cap_for(10, std::nullopt), 32000u);
}

TEST(ToolResultCap, FromSettingOrLevel) {
  // Without a setting the cap is 8000 + 2600 per level, held between 8000 and 32000: level 9 gives
  // 31400, and level 10 would give 34000 but stops at 32000. A setting overrides the level and is
  // held between 2000 and 200000, so 10 becomes 2000. Zero, a leading space, letters or an empty
  // setting are ignored, and level 5 then gives its own 21000.
  const std::vector<std::tuple<int, std::optional<std::string_view>, std::size_t>> cases = {
      {0, std::nullopt, 8000}, {1, std::nullopt, 10600}, {9, std::nullopt, 31400}, {10, std::nullopt, 32000},
      {11, std::nullopt, 32000}, {-3, std::nullopt, 8000}, {5, "2000", 2000}, {5, "+3000", 3000}, {5, "10", 2000},
      {5, "999999999", 200000}, {5, "0", 21000}, {5, " 3000", 21000}, {5, "x", 21000}, {5, "", 21000}};
  for (const auto& [level, setting, want] : cases)
    EXPECT_EQ(context::tool_result_cap_for(level, setting), want) << level << " " << (setting ? *setting : "<unset>");
}

// ---- project path

// Every index tool reads the index of the chat's folder, a folder of many packages included;
// only a file named outside it belongs to the nearest project above it.
TEST(ProjectPath, TheChatsFolderOrTheProjectAboveANamedFile) {
  qyx::testing::TempDir t;
  // A and B each have a package file and an index folder of their own, so a search for the nearest
  // project would pick them; the chat's folder ws has neither and must still win.
  write_text(t / "ws/A/Cargo.toml", "");
  fs::create_directories(t / "ws/A/.qyx");
  write_text(t / "ws/B/package.json", "{}");
  fs::create_directories(t / "ws/B/.qyx");
  write_text(t / "other/pkg/go.mod", "");
  write_text(t / "other/pkg/src/deep/m.go", "");
  fs::create_directories(t / "repo/.git");
  write_text(t / "repo/lib/x.py", "");
  write_text(t / "loose/x.py", "");
  const std::string ws = (t / "ws").string();
  // Spaces and quotes around the path are stripped. The folder need not exist: the third row comes
  // back unquoted and otherwise unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {ws, ws},
      {"  '" + ws + "' ", ws},
      {"\"/no/such\"", "/no/such"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(context::resolve_project_path(in), want) << in;
  // Files under the chat's folder stay with it, whether given as relative or absolute. For files
  // outside, the search climbs to the nearest marker: go.mod two folders above m.go, or .git above
  // x.py. The loose file has no marker above it, so the chat's folder is the fallback.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"B/index.js", ws},
      {(t / "ws/B/index.js").string(), ws},
      {(t / "other/pkg/src/deep/m.go").string(), (t / "other/pkg").string()},
      {(t / "repo/lib/x.py").string(), (t / "repo").string()},
      {(t / "loose/x.py").string(), ws},
  };
  for (const auto& [file, want] : files) EXPECT_EQ(context::project_root_for_file(ws, file), want) << file;
}

// ---- client calls

TEST(ClientCall, DeadlineRaisesTheDispatchStop) {
  auto hub = std::make_shared<StopSeeingHub>();
  const auto start = std::chrono::steady_clock::now();
  // The hub does not return by itself, so without a working deadline this call would hang.
  auto r = context::call_client(hub, "local_symbols", json::object(), start + 300ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), context::kClientCallTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  // The job may notice the stop a little after the call has returned, hence polling for up to 5
  // seconds instead of a single check.
  for (int i = 0; i < 500 && !hub->stopped; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(hub->stopped);

  auto scripted = std::make_shared<ScriptedHub>();
  scripted->answer("local_symbols", json{{"symbols", json::array()}});
  auto ok = context::call_client(scripted, "local_symbols", json{{"q", 1}}, std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (json{{"symbols", json::array()}}));
  // The job carries its own limit of 900 seconds; the 10-second deadline of the caller does not
  // shorten it.
  EXPECT_EQ(scripted->jobs().at(0).limit_secs, 900u);
  scripted->set_no_client(true);
  auto none = context::call_client(scripted, "local_symbols", json::object(), std::chrono::steady_clock::now() + 10s);
  ASSERT_FALSE(none);
  // An error from the hub is passed through as it is, so callers can tell a missing client from a
  // timeout.
  EXPECT_EQ(none.error(), ScriptedHub::kNoClient);
}

TEST(ClientCall, TheRealHubDropsThePendingJobAtTheDeadline) {
  TempHome home;
  qyx::testing::LoopbackHub loop;
  auto started = loop.start();
  ASSERT_TRUE(started.has_value()) << started.error();
  // A client that takes the job and never answers, so the reply stays pending until the deadline.
  qyx::testing::ScriptedClient client(loop.base, "c1", "local_symbols", {.answer = {}, .delay = {}, .never = true, .twice = false, .no_result = false, .post_as = {}});
  const auto until = std::chrono::steady_clock::now() + 10s;
  // Without waiting for the registration the call could fail for lack of a client, and the timeout
  // would not be tested.
  while (hub::list_clients(*loop.state.clients).empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  auto r = context::call_client(loop.state.hub, "local_symbols", json{{"query", "x"}}, std::chrono::steady_clock::now() + 1s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), context::kClientCallTimeout);
  // Proves that the job did reach the client, so an empty pending list at the end means removal
  // and not that nothing was sent.
  ASSERT_TRUE(client.wait_jobs(1, 5s));
  const std::string job_id = client.jobs().at(0)["id"];
  hub::AgentClientPtr c;
  {
    // The registry lock is held just long enough to copy the client pointer; the pending list has
    // a lock of its own, taken separately below.
    std::lock_guard lk(loop.state.clients->mu);
    c = loop.state.clients->clients.at("c1");
  }
  auto pending = [&] {
    std::lock_guard lk(c->pending_mu);
    return c->pending_replies.contains(job_id);
  };
  // The entry may go slightly after the caller has its timeout, so its removal is polled as well.
  for (int i = 0; i < 500 && pending(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(pending());
}

TEST_F(Enrich, SymbolLookupHeldPastItsDeadlineEndsInAboutThreeSeconds) {
  make_project();
  auto held = std::make_shared<StopSeeingHub>();
  services.lookups.hub = held;
  // Cut short so that the time measured is that of the symbol lookup and not of the semantic one.
  services.lookups.semantic_wait = 100ms;
  const auto start = std::chrono::steady_clock::now();
  auto text = run("grep", json{{"query", "parse_config"}}, json{{"matches", json::array()}});
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the lookup used its full time, the upper one leaves room for a slow
  // machine while still catching a wait without a deadline.
  EXPECT_GE(took, 3s);
  EXPECT_LT(took, 6s);
  // The lookups gave nothing and the result has no matches, so there is no block, not even its
  // heading.
  EXPECT_EQ(text, std::nullopt);
  for (int i = 0; i < 500 && !held->stopped; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(held->stopped);
}

// ---- gates

TEST_F(Enrich, Gates) {
  const json args = json::object();
  // A page whose compact JSON text is exactly n characters.
  auto page = [](std::size_t n, const std::string& letter) {
    // The empty page {"text":""} takes 11 characters, so a page of 6000 gets 5989 letters. Letters
    // are counted and not bytes, so a two-byte letter gives the same length in characters.
    const std::size_t overhead = core::json_compact(json{{"text", ""}}).size();
    std::string s;
    for (std::size_t i = 0; i + overhead < n; ++i) s += letter;
    return json{{"text", s}};
  };
  EXPECT_EQ(core::utf8_length(core::json_compact(page(6000, "ж"))), 6000u);
  // In auto mode the limit is 6000 characters, inclusive, and is counted in characters: the
  // Cyrillic page passes although it is nearly twice as long in bytes.
  EXPECT_TRUE(run("web_fetch", args, page(6000, "x")));
  EXPECT_TRUE(run("web_fetch", args, page(6000, "ж")));
  EXPECT_FALSE(run("web_fetch", args, page(6001, "x")));
  // The mode on lifts the size limit, off refuses even a small page, and shadow still returns the
  // block for a large one.
  t.env.set("QYX_ENRICH", "on");
  EXPECT_TRUE(run("web_fetch", args, page(6001, "x")));
  t.env.set("QYX_ENRICH", "OFF");
  EXPECT_FALSE(run("web_fetch", args, page(20, "x")));
  t.env.set("QYX_ENRICH", "shadow");
  EXPECT_TRUE(run("web_fetch", args, page(7000, "x")));
  t.env.unset("QYX_ENRICH");
  // The mere presence of an error key stops the enrichment, even when its value is null.
  EXPECT_FALSE(run("web_fetch", args, json{{"error", nullptr}, {"text", "x"}}));
  // Here the tool name must match in case, unlike in the weight table.
  EXPECT_FALSE(run("Web_fetch", args, page(20, "x")));
  // A leading plus is accepted, so 21 characters are one too many. With a leading space the value
  // below is not a number, the limit falls back to its default and the same page passes.
  t.env.set("QYX_ENRICH_AUTO_MAX_RESULT", "+20");
  EXPECT_FALSE(run("web_fetch", args, page(21, "x")));
  t.env.set("QYX_ENRICH_AUTO_MAX_RESULT", " 20");
  EXPECT_TRUE(run("web_fetch", args, page(21, "x")));

  t.env.set("QYX_ENRICH_MAX_CHARS", "0");
  // A cap of 0 cuts the block down to an empty string, which is not the same as having no block.
  EXPECT_EQ(run("web_fetch", args, page(20, "x")), std::string());
  t.env.unset("QYX_ENRICH_MAX_CHARS");
  t.env.set("QYX_ENRICH_MAX_CHARS", "12");
  // The cap counts the heading: eight characters and a newline leave three of the twelve for the
  // first insight.
  EXPECT_EQ(run("todo_write", args, json{{"items", {{{"id", "a"}}}}}), "Инсайды:\ntod");
}

TEST_F(Enrich, LongBlockIsCutAtTheCap) {
  make_project();
  // Keeps the size limit for results out of play, since the length of stderr depends on where the
  // temporary folder lies.
  t.env.set("QYX_ENRICH", "on");
  std::string stderr_text;
  // Forty long frame lines yield more insights than fit, so the cut has to happen.
  for (int i = 0; i < 40; ++i) stderr_text += "  File \"" + root + "/src/m" + std::to_string(i) + ".py\", line " + std::to_string(i) + std::string(30, 'x') + "\n";
  auto text = run("run_python", json::object(), json{{"code", 1}, {"stderr", stderr_text}});
  ASSERT_TRUE(text);
  // The default cap is 1600 characters for the whole block, heading included.
  EXPECT_EQ(core::utf8_length(*text), 1600u);
}

// ---- rules on the fixture project

TEST_F(Enrich, FileReadGivesOutlineDepsDependentsTestsAndSemanticHits) {
  make_project();
  // tests/a_test.rs appears twice: once as a dependent and once more because it is a test.
  const std::string want = "Инсайды:\noutline src/a.rs\n  3:fn main\ndeps: std\ndependents: tests/a_test.rs, src/b.rs\ntests: tests/a_test.rs";
  EXPECT_EQ(run("read_file", json{{"path", "src/a.rs"}}, json{{"content", "x"}}), want);
  // An absolute path inside the project is reduced to the relative one before the lookup, so both
  // forms give the same block.
  EXPECT_EQ(run("read_file", json{{"path", root + "/src/a.rs"}}, json{{"content", "x"}}), want);
  // Without a path there is no file to look up, and the client is not asked either: the job count
  // below does not include this call.
  EXPECT_EQ(run("read_file", json::object(), json{{"content", "x"}}), std::nullopt);

  hub->set_no_client(false);
  // Of the three hits one is expected in the block. The first is dropped, the second has its text
  // cut to 100 of its 150 characters, and the third does not appear.
  hub->answer("local_semantic", json{{"results", json::array({{{"file", "obsoletepyversion/x.py"}, {"line", 1}, {"text", "old"}},
                                                              {{"file", "src/c.rs"}, {"line", 7}, {"text", std::string(150, 'k')}},
                                                              {{"file", "src/d.rs"}, {"line", 8}, {"text", "third"}}})}});
  auto text = run("read_file", json{{"path", "src/a.rs"}}, json{{"content", "x"}});
  EXPECT_EQ(*text, want + "\nsemantic src/c.rs:7 " + std::string(100, 'k'));
  auto jobs = hub->jobs();
  ASSERT_EQ(jobs.size(), 3u);  // the two calls without a client asked too
  EXPECT_EQ(jobs[2].kind, "local_semantic");
  // The query for a file read is the relative path of the file, with the embedding settings of the
  // fixture passed along.
  EXPECT_EQ(jobs[2].args, (json{{"path", root}, {"query", "src/a.rs"}, {"limit", 2}, {"url", "http://127.0.0.1:9/v1"},
                                {"model", "emb-m"}, {"key", "sk-emb"}}));
}

// A built index: the facts of a file come from its layer's shard, as the documents give them,
// without either whole-index document (both garbage but for their pass's id, they change nothing).
TEST_F(Enrich, FactsOfABuiltIndexComeFromTheFileLayerShard) {
  root = (t / "proj").string();
  write_text(t / "proj/core/a.py", "def alpha():\n    pass\n\nclass AlphaThing:\n    pass\n");
  write_text(t / "proj/core/b.py", "import core.a\n\ndef beta():\n    pass\n");
  write_text(t / "proj/tests/test_a.py", "import core.a\n\ndef test_alpha():\n    pass\n");
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const char* f : {"core/a.py", "core/b.py", "tests/test_a.py"}) fs::last_write_time(t / "proj" / f, old);
  ASSERT_TRUE(index::build_index(root));
  // Covers a full path, a bare file name, an edit, a glob with one entry and a file that does not
  // exist. The calls are compared as a group, so all of these must agree between the sources.
  const json calls[] = {{"read_file", {{"path", "core/a.py"}}, {{"content", "x"}}},
                        {"read_file", {{"path", "b.py"}}, {{"content", "x"}}},
                        {"edit_file", {{"path", "core/a.py"}}, {{"edits", json::array({1})}}},
                        {"glob", json::object(), {{"entries", json::array({{{"path", "tests/test_a.py"}}})}}},
                        {"read_file", {{"path", "core/missing.py"}}, {{"content", "x"}}}};
  auto all = [&] {
    std::vector<std::optional<std::string>> out;
    for (const json& c : calls) out.push_back(run(c[0], c[1], c[2]));
    return out;
  };
  // Emptied so that the facts are read from disk and not from what the build left in memory.
  index::testing::reset_json_file_cache();
  const auto ours = all();
  // One result is checked against literal text first; otherwise the comparisons below could hold
  // with every answer empty.
  EXPECT_EQ(ours[0], "Инсайды:\noutline core/a.py\n  1:fn alpha\n  4:class AlphaThing\n"
                     "dependents: core/b.py, tests/test_a.py\ntests: tests/test_a.py");
  {
    index::testing::reset_json_file_cache();
    // While this guard lives the facts are taken from the documents; it ends with the block,
    // before the documents are spoiled.
    index::testing::DocumentsOnly documents;
    EXPECT_EQ(all(), ours);
  }
  // The two files are laid out differently, compact and indented, so each needs its own key text
  // to find where the tail begins.
  for (const auto& [f, key] : {std::pair{index::query_cache_path(root), "\"indexed_at\":"},
                                std::pair{index::aoci_json_path(root), "\n  \"indexed_at\": "}}) {
    const std::string text = *core::read_file(f);
    const auto at = fs::last_write_time(f);
    // Keeps the text from the last indexed_at onwards and replaces all before it, so the file is
    // no longer JSON but still ends with the id of its pass.
    ASSERT_TRUE(core::write_atomic(f, "garbage " + text.substr(text.rfind(key))));
    // With the old time put back, the changed content cannot be recognised by its date.
    fs::last_write_time(f, at);
  }
  // Both caches must go, or the facts could come from memory and the garbage would not be put to
  // the test.
  index::testing::reset_json_file_cache();
  index::testing::reset_symbol_tables();
  EXPECT_EQ(all(), ours);
}

TEST_F(Enrich, FileChangeGlobAndSymbolBody) {
  make_project();
  auto changed = run("edit_file", json{{"path", "src/a.rs"}}, json{{"edits", json::array({1, 2})}});
  EXPECT_TRUE(has_line(changed, "затронутые тесты: tests/a_test.rs")) << *changed;
  EXPECT_TRUE(has_line(changed, "изменений: 2"));
  // Without a path there are no facts about a file, yet the number of edits is reported, even when
  // it is 0.
  EXPECT_EQ(run("write_file", json::object(), json{{"edits", json::array()}}), "Инсайды:\nизменений: 0");
  // Two entries give nothing although both files are indexed; the single entry below gets its
  // facts. b.rs has no dependents, so no such line appears.
  EXPECT_EQ(run("glob", json::object(), json{{"entries", json::array({{{"path", "src/a.rs"}}, {{"path", "src/b.rs"}}})}}),
            std::nullopt);
  EXPECT_EQ(run("glob", json::object(), json{{"entries", json::array({{{"path", "src/b.rs"}}})}}), "Инсайды:\ndeps: src/a.rs");

  auto body = lines_of(run("find_symbol", json::object(), json{{"symbols", json::array({{{"file", "src/a.rs"}, {"line", 0}}})}}));
  ASSERT_GE(body.size(), 12u);
  EXPECT_EQ(body[1], "body src/a.rs:0");
  EXPECT_EQ(body[2], "line1");
  EXPECT_EQ(body[11], "line10");
  EXPECT_EQ(body[12], "deps: std");
  auto from5 = lines_of(run("find_symbol", json::object(), json{{"symbols", json::array({{{"file", "src/a.rs"}, {"line", 5}}})}}));
  EXPECT_EQ(from5[2], "line5");

  // Files outside the project root: an absolute path, and a link inside the project leading out.
  write_text(t / "secret.txt", "top secret\n");
  fs::create_symlink(t / "secret.txt", t / "proj/src/link.rs");
  // Three ways out of the project: an absolute path, a link that lies inside but points outside,
  // and a parent step. The search is for the word secret, so even a heading that named the target
  // file would fail the test.
  for (const std::string& f : {(t / "secret.txt").string(), std::string("src/link.rs"), std::string("../secret.txt")}) {
    auto out = run("find_symbol", json::object(), json{{"symbols", json::array({{{"file", f}, {"line", 1}}})}});
    EXPECT_FALSE(out && out->find("secret") != std::string::npos) << f << ": " << out.value_or("");
  }
  // The same tool still answers for an ordinary file, so the silence above is not a general
  // failure.
  auto linked = run("find_symbol", json::object(), json{{"symbols", json::array({{{"file", "src/a.rs"}, {"line", 1}}})}});
  EXPECT_TRUE(has_line(linked, "deps: std"));
}

TEST_F(Enrich, SearchAsksTheClientForSymbolsAndSemanticHits) {
  make_project();
  hub->set_no_client(false);
  // Five symbols come back and four are printed. The absolute file of the first is shortened to a
  // relative one; the second has no line and no kind, so it is printed with null and without
  // brackets.
  hub->answer("local_symbols",
              json{{"symbols", json::array({{{"name", "parse_config"}, {"file", root + "/src/a.rs"}, {"line", 4}, {"kind", "fn"}},
                                            {{"name", "b"}, {"file", "src/b.rs"}},
                                            {{"name", "c"}, {"file", "c"}, {"line", 1}},
                                            {{"name", "d"}, {"file", "d"}, {"line", 1}},
                                            {{"name", "e"}, {"file", "e"}, {"line", 1}}})}});
  hub->answer("local_semantic", json{{"results", json::array()}});
  // The facts at the top are those of src/a.rs, the file of the first symbol found.
  auto text = run("grep", json{{"query", "parse_config"}}, json::object());
  EXPECT_EQ(*text,
            "Инсайды:\ndeps: std\ndependents: tests/a_test.rs, src/b.rs\ntests: tests/a_test.rs\nsymbol parse_config src/a.rs:4 (fn)\n"
            "symbol b src/b.rs:null\nsymbol c c:1\nsymbol d d:1");
  auto symbols_job = hub->jobs().at(0);
  EXPECT_EQ(symbols_job.kind, "local_symbols");
  // Eight symbols are asked for, more than the four that are printed.
  EXPECT_EQ(symbols_job.args, (json{{"path", root}, {"query", "parse_config"}, {"limit", 8}}));

  hub->answer("local_semantic", json{{"results", json::array({{{"file", "src/x.rs"}, {"line", -1}, {"text", "fn foo"}}})}});
  const std::size_t before = hub->jobs().size();
  // A query of spaces counts as absent, so the pattern is searched instead. A negative line is
  // printed as 0.
  EXPECT_EQ(run("rg_search", json{{"query", "  "}, {"pattern", "function foo"}}, json::object()), "Инсайды:\nsemantic src/x.rs:0 fn foo");
  auto jobs = hub->jobs();
  // Exactly one job is added, so this pattern leads to a semantic search and to no symbol lookup.
  ASSERT_EQ(jobs.size(), before + 1);
  EXPECT_EQ(jobs.back().kind, "local_semantic");
  EXPECT_EQ(jobs.back().args["query"], "function foo");
  EXPECT_EQ(jobs.back().args["limit"], 2);
}

TEST(EnrichText, SearchTermsAndRelativePaths) {
  std::string thirty;
  for (int i = 0; i < 30; ++i) thirty += (i ? " " : "") + std::string("abcdef");
  // Twelve words are kept: 12 times six letters and a space, less the last space, 83 characters.
  EXPECT_EQ(context::semantic_search_text(thirty), thirty.substr(0, 12 * 7 - 1));
  // A word with a leading dash, one with a colon and the operator OR are all dropped, which leaves
  // nothing to search for.
  EXPECT_EQ(context::semantic_search_text("-x a:b OR"), "");
  // Quotes and slashes are stripped from the words around them, and the joining word goes.
  EXPECT_EQ(context::semantic_search_text("\"foo\" /bar/ 'baz' and qux"), "foo bar baz qux");
  // The two Latin letters are passed over and the two Cyrillic ones are taken. When no word
  // qualifies, as in the next check, there is no term at all.
  EXPECT_EQ(context::symbol_search_term("ab ид"), "ид");
  EXPECT_EQ(context::symbol_search_term("ab, x-y"), std::nullopt);
  // The dotted word is skipped, and the call brackets are cut off the one that is taken.
  EXPECT_EQ(context::symbol_search_term("a.b parse_cfg2()"), "parse_cfg2");
  EXPECT_EQ(context::relative_slash_path("/proj", "/proj/src/a.rs"), "src/a.rs");
  // The root is compared with its case, so /Proj does not lie under /proj and loses just its
  // leading slash.
  EXPECT_EQ(context::relative_slash_path("/proj", "/Proj/src/a.rs"), "Proj/src/a.rs");
  EXPECT_EQ(context::relative_slash_path("", "//a\\b"), "a\\b");
}

// ---- digests

TEST_F(Enrich, Digests) {
  // Lifts the size limit for results, so each row depends on the digest alone.
  t.env.set("QYX_ENRICH", "on");
  const json none = json::object();
  struct Case {
    const char* tool;
    json args;
    json result;
    std::vector<std::string> want;  // the insights; empty: no block
  };
  json cycle101 = {{"items", json::array()}}, cycle102 = {{"items", json::array()}};
  // Each item has the next as its parent, and the remainder closes the ring. The table expects 101
  // items to be reported as a cycle and 102 not, while the other counts still appear; the two
  // sizes also cover the Russian plural forms.
  for (int i = 0; i < 101; ++i) cycle101["items"].push_back({{"id", "a" + std::to_string(i)}, {"parent_id", "a" + std::to_string((i + 1) % 101)}});
  for (int i = 0; i < 102; ++i) cycle102["items"].push_back({{"id", "b" + std::to_string(i)}, {"parent_id", "b" + std::to_string((i + 1) % 102)}});
  // Three frames, the last without a function name, to show that such a frame is listed too. The
  // table uses the same text for run_command, where no frames are listed.
  const std::string tb = "Traceback (most recent call last):\n  File \"/p/a.py\", line 3, in f\n  File \"/p/b.py\", line 12, in g\n  File \"/p/c.py\", line 7\n";
  const std::vector<Case> cases = {
      {"run_command", none, {{"code", 0}, {"stderr", " \n"}, {"stdout", "a\nb\n"}}, {"command ok; stdout=2 строки"}},
      {"run_command", none, {{"code", 1}, {"stderr", "x is not recognized\n"}},
       {"command exit=1; stderr=1 строка", "stderr: x is not recognized", "похоже на неверную оболочку: PowerShell-команду запускай с kind=ps1"}},
      {"local_exec", none, {{"code", 1}, {"stderr", " \n"}}, {"command exit=1; stderr=1 строка", }},
      {"run_command", none, {{"code", 2}, {"stderr", "Timeout after 5s"}, {"auto_installed", {"ripgrep", 3, "jq"}}},
       {"command exit=2; stderr=1 строка", "stderr: Timeout after 5s", "timeout: для долгой операции используй job_start/job_output",
        "auto-installed before run: ripgrep, jq"}},
      {"run_python", none, {{"code", 1}, {"stderr", tb}},
       {"command exit=1; stderr=4 строки", "stderr: Traceback (most recent call last):",
        "traceback:   File \"/p/a.py\", line 3, in f line 3", "traceback:   File \"/p/b.py\", line 12, in g line 12",
        "traceback:   File \"/p/c.py\", line 7 line 7"}},
      {"run_command", none, {{"code", 1}, {"stderr", tb}}, {"command exit=1; stderr=4 строки", "stderr: Traceback (most recent call last):"}},
      {"job_start", none, {{"job_id", ""}, {"id", "j9"}, {"output", "a\nб\n"}}, {"job output: 2 строки, 4 симв"}},
      {"job_output", none, {{"id", "j9"}, {"status", "done"}}, {"job j9 status=done"}},
      {"todo_write", none, {{"items", {{{"id", "a"}, {"parent_id", "b"}}, {{"id", "b"}, {"parent_id", "a"}}}}},
       {"todo: 2 активных, 0 завершено", "todo DAG: 2 связи, missing parents=0", "todo cycles: 2"}},
      {"todo_write", none,
       {{"items", {{{"id", "a"}, {"parent_id", "a"}, {"text", " Fix "}, {"status", "completed"}}, {{"id", "c"}, {"parent_id", "z"}, {"text", "fix"}}}}},
       {"todo: 1 активный, 1 завершено", "todo DAG: 2 связи, missing parents=1", "дубли todo: 1", "todo cycles: 1"}},
      // What todo_write answers: the stored list under "todos", the words under "content".
      {"todo_write", none,
       {{"added", {"a"}}, {"ok", true},
        {"todos", {{{"id", "a"}, {"content", "Fix"}, {"status", "completed"}}, {{"id", "b"}, {"content", " fix "}, {"parent_id", "a"}, {"status", "pending"}}}}},
       {"todo: 1 активный, 1 завершено", "todo DAG: 1 связь, missing parents=0", "дубли todo: 1"}},
      {"todo_write", none, cycle101, {"todo: 101 активный, 0 завершено", "todo DAG: 101 связь, missing parents=0", "todo cycles: 101"}},
      {"todo_write", none, cycle102, {"todo: 102 активных, 0 завершено", "todo DAG: 102 связи, missing parents=0"}},
      {"web_fetch", none, {{"text", ""}, {"content", "x"}}, std::vector<std::string>{}},
      {"web_fetch", none, {{"content", "# T\n  ## S\n[a](b) [c](d)\n"}}, {"web fetch: 25 симв, 3 строки, headings=2, links~2"}},
      {"web_search", {{"query", "a to be"}}, {{"results", {{{"url", "https://x.io/a"}, {"title", "a to be"}}, {{"url", "http://y.io"}}}}},
       {"web: 2 результата, 2 домена"}},
      {"web_search", {{"query", "Rust tokio tokio"}}, {{"results", {{{"url", "https://x.io/a"}, {"title", "rust"}}, {{"url", "https://x.io/b"}, {"snippet", "Tokio runtime"}}}}},
       {"web: 2 результата, 1 домен", "best match (2): https://x.io/b"}},
      {"read_image", none, {{"size", 12}, {"mime", "image/png"}, {"vision", "a\nb\nc\nd\ne"}, {"vision_error", "no"}},
       {"image: 12 байт", "mime: image/png", "vision/OCR: a / b / c / d", "vision error: no"}},
      {"lesson_list", none, {{"items", {{{"rule", "alpha beta gamma delta epsilon zeta"}}, {{"text", "Alpha beta gamma delta epsilon"}}}}},
       {"lessons: 2", "possible duplicate lessons (lexical): 1"}},
      {"lesson_add", none, {{"lessons", {{{"text", "one two three four"}}, {{"text", "one two three"}}}}}, {"lessons: 2", "possible duplicate lessons (lexical): 1"}},
      {"lesson_add", none, {{"lessons", {{{"text", "one two three"}}, {{"text", "one two"}}, {{"text", "one two xyz"}}}}},
       {"lessons: 3"}},
  };
  // In the lesson rows two texts are possible duplicates when they share 3 of 4 words or 5 of 6,
  // but not when they share 2 of 3. No embedder is set here, so these counts rest on words alone.
  for (const auto& c : cases) {
    auto got = run(c.tool, c.args, c.result);
    if (c.want.empty()) {
      EXPECT_EQ(got, std::nullopt) << c.tool << " " << c.result.dump();
      continue;
    }
    std::string want = "Инсайды:";
    for (const auto& w : c.want) want += "\n" + w;
    // The whole block is compared, so an extra insight or a changed order fails as well.
    EXPECT_EQ(got, want) << c.tool << " " << c.result.dump();
  }
}

TEST_F(Enrich, SemanticStepsUseTheInjectedEmbedder) {
  std::vector<std::vector<std::string>> calls;
  services.embed = [&](const std::vector<std::string>& texts) -> std::expected<std::vector<std::vector<float>>, std::string> {
    calls.push_back(texts);
    std::vector<std::vector<float>> out;
    // The first text is the query. All vectors have length 1, so a later text's closeness to it is
    // its first number, 0.97 here.
    for (std::size_t i = 0; i < texts.size(); ++i) out.push_back(i == 0 ? std::vector<float>{1, 0} : std::vector<float>{0.97f, 0.2431f});
    // The first result is pushed down to 0.5, so the second must win; picking by position would
    // give the wrong page.
    if (texts.size() > 1) out[1] = {0.5f, 0.866f};
    return out;
  };
  const json search = {{"results", {{{"url", "https://a.io/1"}, {"title", "T1"}}, {{"url", "https://b.io/2"}, {"snippet", "S2"}}}}};
  auto text = run("web_search", json{{"query", " Ab "}}, search);
  EXPECT_TRUE(has_line(text, "semantic best (0.97): https://b.io/2")) << *text;
  // The semantic line takes the place of the match by words.
  EXPECT_FALSE(has_line(text, "best match (1): https://a.io/1"));
  ASSERT_EQ(calls.size(), 1u);
  // The query is trimmed, and each result is its title and snippet joined by a space, which stays
  // when one of the two is missing.
  EXPECT_EQ(calls[0], (std::vector<std::string>{"Ab", "T1 ", " S2"}));

  json lessons = {{"items", json::array()}};
  // One more than the 40 lessons that are still embedded, so the embedder must not be called at
  // all.
  for (int i = 0; i < 41; ++i) lessons["items"].push_back({{"text", "lesson " + std::to_string(i)}});
  run("lesson_list", json::object(), lessons);
  EXPECT_EQ(calls.size(), 1u);
  lessons["items"].erase(40);
  services.embed = [&](const std::vector<std::string>& texts) -> std::expected<std::vector<std::vector<float>>, std::string> {
    calls.push_back(texts);
    // Equal vectors for all texts make every pair a duplicate.
    return std::vector<std::vector<float>>(texts.size(), std::vector<float>{1, 1});
  };
  // Forty lessons form 40 * 39 / 2 = 780 pairs, all found with a single call to the embedder.
  EXPECT_TRUE(has_line(run("lesson_list", json::object(), lessons), "possible duplicate lessons (semantic): 780"));
  EXPECT_EQ(calls.size(), 2u);

  // The value 0 turns the semantic steps off, while false does not: the last search calls the
  // embedder again.
  t.env.set("QYX_ENRICH_SEMANTIC", "0");
  run("web_search", json{{"query", "ab"}}, search);
  EXPECT_EQ(calls.size(), 2u);
  t.env.set("QYX_ENRICH_SEMANTIC", "false");
  run("web_search", json{{"query", "ab"}}, search);
  EXPECT_EQ(calls.size(), 3u);
}
