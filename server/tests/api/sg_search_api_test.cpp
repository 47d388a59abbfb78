// GET /api/sg/search through the server's own router on loopback, with the scripted endpoint
// standing in for Sourcegraph and for zoekt.
#include <gtest/gtest.h>

#include "server/tests/api/chats_api_fixture.hpp"

using namespace qyx;
using nlohmann::json;
using qyx::testing::ChatsApi;

namespace {

// The document sent to Sourcegraph is compared with this text in full, so any change to the query
// on the server side, even in spacing, has to be repeated here.
constexpr const char* kDocument =
    "query($q: String!) { search(query: $q, version: V3) { results { results { __typename ... on FileMatch { file "
    "{ path url } repository { name } lineMatches { preview lineNumber } } } } } }";

class SgSearchApi : public ChatsApi {
 protected:
  // The variables are cleared before the base SetUp, so whatever it starts already sees them
  // unset. A real endpoint or token in the shell would otherwise receive the test's queries.
  void SetUp() override {
    for (const char* v : {"SRC_ENDPOINT", "SRC_ACCESS_TOKEN", "QYX_SG_URL", "QYX_SG_TOKEN", "QYX_ZOEKT_URL"})
      home.env.unset(v);
    ChatsApi::SetUp();
  }
  // A failed ASSERT leaves just this helper and not the test that called it; the failure is still
  // recorded.
  void script(json routes) { ASSERT_TRUE(fake.set_script({{"routes", std::move(routes)}})); }
  // The caller gives only the reply, and the method and path are filled in here. The URL is set
  // with a trailing slash on purpose: the request must still arrive at "/.api/graphql" without a
  // doubled one.
  void sourcegraph_answers(json reply) {
    reply["method"] = "POST";
    reply["path"] = "/.api/graphql";
    script(json::array({reply}));
    home.env.set("QYX_SG_URL", fake.base_url() + "/");
    home.env.set("QYX_SG_TOKEN", "T");
  }
  std::string body(const std::string& path) {
    auto r = request("GET", path);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    return r.body;
  }
};

}  // namespace

TEST_F(SgSearchApi, ZoektWhenSourcegraphIsNotConfigured) {
  json fms = json::array({{{"Repo", "r"}, {"FileName", "a.py"},
                           {"Matches", json::array({{{"LineNum", 3}, {"Fragments", json::array({{{"Pre", "x "}, {"Match", "foo"}, {"Post", ""}}})}}})}},
                          {{"Repo", "s"}, {"FileName", "b.py"}, {"Matches", json::array()}}});
  script(json::array({{{"method", "GET"}, {"path", "/search"}, {"json", {{"result", {{"FileMatches", fms}}}}}}}));
  home.env.set("QYX_ZOEKT_URL", fake.base_url());
  // The preview joins the fragment's Pre, Match and Post: "x " + "foo" + "" gives "x foo". A file
  // without matches keeps its row, with null for line and preview.
  EXPECT_EQ(body("/api/sg/search?q=foo&count=500"),
            R"({"configured":false,"fallback":true,"source":"zoekt","results":[)"
            R"({"repo":"r","path":"a.py","url":"","line":3,"preview":"x foo"},)"
            R"({"repo":"s","path":"b.py","url":"","line":null,"preview":null}]})");
  // A count of 500 is cut to 100 for zoekt; without a count the next request asks for 10.
  EXPECT_EQ(fake.requests().back()["query"], "q=foo&num=100&format=json");
  ASSERT_TRUE(body("/api/sg/search?q=foo").starts_with(R"({"configured":false,"fallback":true)"));
  EXPECT_EQ(fake.requests().back()["query"], "q=foo&num=10&format=json");
  // The plus and %20 both decode to spaces, so the query is blank. It is refused with an error
  // text inside a 200 answer.
  EXPECT_EQ(body("/api/sg/search?q=+%20"), R"({"configured":false,"results":[],"error":"query пуст"})");

  // The settings file is read on every request.
  qyx::testing::write_text(home.data_dir() / "sourcegraph.json",
                      json{{"url", "http://127.0.0.1:" + std::to_string(qyx::testing::free_port())}, {"token", "t"}}.dump());
  // The file now names a port where nothing listens. QYX_ZOEKT_URL is still set, yet the answer is
  // the connection error: once Sourcegraph is configured, its failure does not fall back to zoekt.
  const std::string failed = body("/api/sg/search?q=foo");
  EXPECT_TRUE(failed.starts_with(R"({"configured":true,"results":[],"error":"sg http: )")) << failed;
}

TEST_F(SgSearchApi, SourcegraphRequestAndHits) {
  // The four items cover a full match, a type that is not a file match, a match with no lines, and
  // a match whose line number is text.
  json items = json::array(
      {{{"__typename", "FileMatch"},
        {"repository", {{"name", "r"}}},
        {"file", {{"path", "a.go"}, {"url", "/r/-/blob/a.go"}}},
        {"lineMatches", json::array({{{"lineNumber", 0}, {"preview", "  func A()  "}}, {{"lineNumber", 9}, {"preview", "x"}}})}},
       {{"__typename", "Repository"}, {"name", "r"}},
       {{"__typename", "FileMatch"}, {"lineMatches", json::array()}},
       {{"__typename", "FileMatch"}, {"file", {{"path", "c"}}}, {"lineMatches", json::array({{{"lineNumber", "2"}}})}}});
  sourcegraph_answers({{"json", {{"data", {{"search", {{"results", {{"results", items}}}}}}}}}});
  EXPECT_EQ(body("/api/sg/search?q=+foo+"),
            R"({"configured":true,"fallback":false,"source":"sourcegraph","results":[)"
            R"x({"repo":"r","path":"a.go","url":"/r/-/blob/a.go","line":1,"preview":"func A()"},)x"
            R"({"repo":"","path":"","url":"","line":0,"preview":""},)"
            R"({"repo":"","path":"c","url":"","line":0,"preview":""}]})");
  const json req = fake.requests().back();
  EXPECT_EQ(req["path"], "/.api/graphql");
  EXPECT_EQ(req["headers"]["authorization"], "token T");
  // The spaces around foo are gone and the default count is added to the query text itself.
  EXPECT_EQ(req["json"], (json{{"query", kDocument}, {"variables", {{"q", "foo count:10"}}}}));
  // For Sourcegraph the count is held between 1 and 50, half of what zoekt is allowed: 0 becomes 1
  // and 500 becomes 50. "+7" is read as 7.
  for (auto [count, text] : {std::pair{"0", "foo count:1"}, std::pair{"500", "foo count:50"}, std::pair{"%2B7", "foo count:7"}}) {
    body(std::string("/api/sg/search?q=foo&count=") + count);
    EXPECT_EQ(fake.requests().back()["json"]["variables"]["q"], text) << count;
  }
}

TEST_F(SgSearchApi, FailuresAndRefusedQueries) {
  struct Case {
    json reply;
    std::string answer_start;
  };
  // An upstream failure is still a 200 with empty results; the prefix of the error tells a GraphQL
  // error, an HTTP status and an unreadable body apart. The last case checks the prefix alone
  // because the parser's own text follows it.
  for (const Case& c : {Case{{{"json", {{"errors", json::array({{{"message", "m"}}})}}}},
                             R"({"configured":true,"results":[],"error":"sg graphql: [{\"message\":\"m\"}]"})"},
                        Case{{{"status", 401}, {"body", "no"}}, R"({"configured":true,"results":[],"error":"sg HTTP 401 Unauthorized"})"},
                        Case{{{"body", "<html>"}}, R"({"configured":true,"results":[],"error":"sg json: )"}}) {
    sourcegraph_answers(c.reply);
    const std::string answer = body("/api/sg/search?q=foo");
    EXPECT_TRUE(answer.starts_with(c.answer_start)) << answer;
  }
  home.env.set("QYX_SG_URL", "http://127.0.0.1:" + std::to_string(qyx::testing::free_port()));
  EXPECT_TRUE(body("/api/sg/search?q=foo").starts_with(R"({"configured":true,"results":[],"error":"sg http: )"));
  // A token that would break the request head is refused before anything is sent.
  sourcegraph_answers({{"json", json::object()}});
  home.env.set("QYX_SG_TOKEN", "a\rb");
  // The counter is cleared after the script is set, so the zero below speaks for the next search
  // alone.
  ASSERT_TRUE(fake.reset());
  EXPECT_TRUE(body("/api/sg/search?q=foo").starts_with(R"({"configured":true,"results":[],"error":"sg http: )"));
  EXPECT_EQ(fake.total_hits(), 0);

  // A missing q, a repeated q, a negative count and a count that is not a number are refused while
  // the query string is read. Unlike the clamped values above, these get a 400.
  for (const char* q : {"/api/sg/search", "/api/sg/search?q=a&q=b", "/api/sg/search?q=a&count=-1",
                        "/api/sg/search?q=a&count=x"}) {
    auto r = request("GET", q);
    EXPECT_EQ(r.status, 400) << q;
    EXPECT_TRUE(r.body.starts_with("Failed to deserialize query string")) << q << ": " << r.body;
  }
}
