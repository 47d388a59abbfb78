// POST /api/code/search through the server's own router on loopback, with a scripted desktop
// client that runs the search's ripgrep line under /bin/sh.
#include <gtest/gtest.h>

#include "api/code_search_routes.hpp"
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

}  // namespace
