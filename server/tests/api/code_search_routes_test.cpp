// POST /api/code/search through the server's own router on loopback, with a scripted desktop
// client that runs the search's ripgrep line under /bin/sh.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "api/code_search_routes.hpp"
#include "index-core/dirty_marker.hpp"
#include "index-core/index_files.hpp"
#include "index-core/update_index.hpp"
#include "server/tests/api/chats_api_fixture.hpp"
#include "tests/fixtures/scripted_hub.hpp"

using namespace qyx;
using nlohmann::json;
using qyx::testing::ChatsApi;
namespace fs = std::filesystem;

namespace {

class CodeSearchApi : public ChatsApi {
 protected:
  void SetUp() override {
    hub->run_commands(true);
    state.hub = hub;
    ChatsApi::SetUp();
    root = home.root() / "proj";
    qyx::testing::write_text(root / "a.txt", "foo here\nnothing\n--pre=x is a flag\n");
  }
  qyx::testing::HttpReply post(json body) { return request("POST", "/api/code/search", body.dump()); }
  json with_project(json extra) {
    extra["project"] = root.string();
    return extra;
  }
  std::shared_ptr<qyx::testing::ScriptedHub> hub = std::make_shared<qyx::testing::ScriptedHub>();
  fs::path root;
};

TEST(CodeSearchArgs, TheRequestShapedForTheSearch) {
  struct Case {
    api::CodeSearchReq req;
    json args;
  } cases[] = {
      {{"/p", "foo", std::nullopt, ""}, {{"query", "foo"}, {"limit", 20}, {"saved", ""}}},
      {{"/p", " foo ", 0, "mine"}, {{"query", " foo "}, {"limit", 0}, {"saved", "mine"}}},
      {{"/p", "", 500, ""}, {{"query", ""}, {"limit", 500}, {"saved", ""}}},
  };
  for (const Case& c : cases) EXPECT_EQ(api::code_search_args(c.req), c.args);
}

TEST_F(CodeSearchApi, RipgrepOnTheClientAnswersAsItIs) {
  const auto r = post(with_project({{"query", "foo"}}));
  ASSERT_EQ(r.status, 200) << r.body;
  const json j = json::parse(r.body);
  EXPECT_EQ(j["ok"], true) << r.body;
  EXPECT_EQ(j["engine"], "rg");
  ASSERT_EQ(j["results"].size(), 1u) << r.body;
  EXPECT_EQ(j["results"][0]["line"], 1);
  const auto jobs = hub->jobs();
  ASSERT_FALSE(jobs.empty());
  EXPECT_EQ(jobs.back().kind, "local_exec");
  EXPECT_NE(jobs.back().args["cmd"].get<std::string>().find("--max-count 100"), std::string::npos);  // 20 results

  // A limit of 0 reaches the search, which uses it as 1.
  ASSERT_EQ(post(with_project({{"query", "foo"}, {"limit", 0}})).status, 200);
  EXPECT_NE(hub->jobs().back().args["cmd"].get<std::string>().find("--max-count 5 "), std::string::npos)
      << hub->jobs().back().args.dump();

  // Text that looks like an option is searched for, never read as one (as a pattern: a leading
  // "-" negates a word in the query language).
  const json flag = json::parse(post(with_project({{"query", "regex:--pre=x"}})).body);
  EXPECT_EQ(flag["engine"], "rg") << flag.dump();
  ASSERT_EQ(flag["results"].size(), 1u) << flag.dump();
  EXPECT_EQ(flag["results"][0]["line"], 3);
}

TEST_F(CodeSearchApi, FailuresAndRefusals) {
  const auto saved = post(with_project({{"query", "foo"}, {"saved", " x "}}));
  EXPECT_EQ(saved.status, 200);
  EXPECT_EQ(saved.body, R"({"ok":false,"error":"сохранённый поиск не найден: x"})");

  const auto no_query = post(json{{"project", root.string()}, {"saved", "x"}});
  EXPECT_EQ(no_query.status, 422);
  EXPECT_TRUE(no_query.body.starts_with("Failed to deserialize the JSON body into the target type")) << no_query.body;
  EXPECT_EQ(post(json{{"query", "foo"}}).status, 422);
  EXPECT_EQ(post(with_project({{"query", "foo"}, {"limit", -1}})).status, 422);
  const auto plain = request("POST", "/api/code/search", with_project({{"query", "foo"}}).dump(), "text/plain");
  EXPECT_EQ(plain.status, 415);
  EXPECT_EQ(plain.body, "Expected request with `Content-Type: application/json`");
  EXPECT_EQ(request("POST", "/api/code/search", "{", "application/json").status, 400);
}

// Writing passes of the index (builds and updates) while the scope lasts.
class WriterPasses {
 public:
  WriterPasses() {
    index::set_update_step_hook_for_tests([this](std::string_view step) {
      if (step == "locked") ++count_;
    });
  }
  ~WriterPasses() { index::set_update_step_hook_for_tests({}); }
  int take() { return count_.exchange(0); }

 private:
  std::atomic<int> count_{0};
};

// Files and folders dated an hour back, so that the index's folder record holds their times
// and no file shares the index's own second.
void date_back(const fs::path& root) {
  const auto then = fs::file_time_type::clock::now() - std::chrono::hours(1);
  std::vector<fs::path> all;
  for (const auto& e : fs::recursive_directory_iterator(root)) all.push_back(e.path());
  for (const auto& p : all) fs::last_write_time(p, then);
  fs::last_write_time(root, then);
}

TEST_F(CodeSearchApi, SymbolLookupAnswersFromTheIndexAndTakesInKnownChanges) {
  qyx::testing::write_text(root / "src/a.py", "class Alpha:\n    pass\n\ndef alpha_run():\n    return 1\n");
  qyx::testing::write_text(root / "lib/b.py", "class Beta:\n    pass\n");
  date_back(root);
  WriterPasses passes;
  auto names = [&](const std::string& query) {
    const auto reply = post(with_project({{"query", query}}));
    const json j = json::parse(reply.body, nullptr, false);
    std::vector<std::string> out;
    if (!j.is_object() || !j.contains("results")) {
      ADD_FAILURE() << reply.status << " " << reply.body;
      return out;
    }
    for (const json& r : j["results"]) out.push_back(r["text"].get<std::string>());
    return out;
  };

  // The first lookup builds the index; its answer, and the same again from the index as it is,
  // with no writing pass.
  const std::string expected =
      R"({"count":2,"engine":"index","ok":true,"query":"symbol:alpha","results":[)"
      R"({"file":"src/a.py","kind":"class","line":1,"score":10,"text":"Alpha"},)"
      R"({"file":"src/a.py","kind":"fn","line":4,"score":10,"text":"alpha_run"}],"truncated":false})";
  EXPECT_EQ(post(with_project({{"query", "symbol:alpha"}})).body, expected);
  EXPECT_EQ(passes.take(), 1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(post(with_project({{"query", "symbol:alpha"}})).body, expected);
  const json typed = json::parse(post(with_project({{"query", "type:symbol beta"}})).body);
  EXPECT_EQ(typed["results"].size(), 1u) << typed.dump();
  EXPECT_EQ(passes.take(), 0);

  // A file added to a folder, one the dirty marker names, one edited in place that the answer
  // takes symbols from, and one removed: each is in the next answer.
  qyx::testing::write_text(root / "lib/c.py", "class Alpine:\n    pass\n");
  EXPECT_EQ(names("symbol:alp"), (std::vector<std::string>{"Alpine", "Alpha", "alpha_run"}));
  qyx::testing::write_text(root / "lib/b.py", "class Beta:\n    pass\n\nclass AlpBeta:\n    pass\n");
  qyx::testing::write_text(index::dirty_marker_path(root), R"([{"path":"lib/b.py","ts":"x"}])");
  EXPECT_EQ(names("symbol:alp"), (std::vector<std::string>{"AlpBeta", "Alpine", "Alpha", "alpha_run"}));
  EXPECT_FALSE(fs::exists(index::dirty_marker_path(root)));
  // Written until its time is past the index's last write: within one tick of the file-system
  // clock no time tells the two apart.
  const fs::path manifest = index::index_shards_manifest_path(root);
  ASSERT_TRUE(qyx::testing::poll_until([&] {
    qyx::testing::write_text(root / "src/a.py", "class Alpha:\n    pass\n\nclass AlphaTwo:\n    pass\n");
    return fs::last_write_time(root / "src/a.py") > fs::last_write_time(manifest);
  }));
  EXPECT_EQ(names("symbol:alpha"), (std::vector<std::string>{"Alpha", "AlphaTwo"}));
  fs::remove(root / "lib/c.py");
  EXPECT_EQ(names("symbol:alp"), (std::vector<std::string>{"AlpBeta", "Alpha", "AlphaTwo"}));
}

}  // namespace
