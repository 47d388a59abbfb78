// Web search (SearXNG, then the DeepSeek search service) and the DeepSeek fetch against a
// scripted HTTP peer on loopback that plays both services.
#include <gtest/gtest.h>

#include "llm/profile_store.hpp"
#include "search/web_backends.hpp"
#include "tests/fixtures/fake_llm.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace qyx::search {
namespace {

using nlohmann::json;
using testing::FakeLlm;
using testing::TempHome;

// Builds n results numbered from zero: hits(2) gives t0/u0 and t1/u1. A large content_chars lets a
// test go past the snippet cap.
json hits(int n, std::size_t content_chars = 10) {
  json out = json::array();
  for (int i = 0; i < n; ++i)
    out.push_back({{"title", "t" + std::to_string(i)}, {"url", "u" + std::to_string(i)},
                   {"content", std::string(content_chars, 'c')}});
  return out;
}

// Both services share one peer and are told apart by path. The other variables are unset so that
// keys or URLs from the machine running the tests cannot change the outcome.
struct Web : ::testing::Test {
  Web() {
    home.env.set("QYX_SEARX_URL", peer.base_url());
    home.env.set("QYX_DEEPSEEK_BASE_URL", peer.base_url());
    for (const char* v : {"QYX_DEEPSEEK_SEARCH_URL", "QYX_DEEPSEEK_FETCH_URL", "QYX_DEEPSEEK_API_KEY", "DEEPSEEK_API_KEY"})
      home.env.unset(v);
  }
  // SearXNG's and DeepSeek's answers for the next requests.
  void play(json searx, json deepseek = json{{"json", {{"results", json::array()}}}}, json fetch = json::object()) {
    // The arguments are copies holding just the reply; method and path are added here, so a test
    // case need not repeat them.
    searx["method"] = "GET";
    searx["path"] = "/search";
    deepseek["method"] = "POST";
    deepseek["path"] = "/v1/tools/search";
    fetch["method"] = "POST";
    fetch["path"] = "/v1/tools/fetch";
    // A failed ASSERT leaves play() but not the test that called it.
    ASSERT_TRUE(peer.set_script(json{{"routes", {searx, deepseek, fetch}}}));
    // Hit counts start again from zero, so counts checked after play() cover just the calls made
    // since.
    ASSERT_TRUE(peer.reset());
  }
  json last(const std::string& path) const {
    // Stays null when no request had this path; otherwise a later match overwrites an earlier one.
    json found;
    for (const auto& r : peer.requests())
      if (r["path"] == path) found = r;
    return found;
  }
  TempHome home;
  FakeLlm peer;
};

TEST_F(Web, SearxFirstWithItsCapsAndUrl) {
  // The extra slashes must be dropped, or the request would miss the scripted path /search.
  home.env.set("QYX_SEARX_URL", peer.base_url() + "///");
  play(json{{"json", {{"results", hits(30, 500)}}}});
  auto r = searx_then_deepseek_search("hello world", 5);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 5u);
  // The 500 characters of content arrive as a snippet of 300, and "source" names the service that
  // answered.
  EXPECT_EQ((*r)[0], (json{{"snippet", std::string(300, 'c')}, {"source", "searxng"}, {"title", "t0"}, {"url", "u0"}}));
  EXPECT_EQ(last("/search")["query"], "q=hello+world&format=json");
  // One hit in total: when SearXNG has results, DeepSeek is not asked.
  EXPECT_EQ(peer.total_hits(), 1);
  // The limit is held between 1 and 20. The peer offers 30 results, so the 20 below comes from the
  // cap and not from a short reply.
  EXPECT_EQ(searx_then_deepseek_search("x", 0)->size(), 1u);
  EXPECT_EQ(searx_then_deepseek_search("x", 100)->size(), 20u);
  // Fields that are not text become empty.
  play(json{{"json", {{"results", {{{"title", 5}}}}}}});
  EXPECT_EQ((*searx_then_deepseek_search("x", 3))[0], (json{{"snippet", ""}, {"source", "searxng"}, {"title", ""}, {"url", ""}}));
  // Nothing found and no key: an empty list, no error, nothing asked of DeepSeek.
  play(json{{"json", {{"results", json::array()}}}});
  // A missing key is an error only when SearXNG itself failed; compare the last row of
  // FailureTexts.
  auto none = searx_then_deepseek_search("x", 3);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(peer.hits("POST", "/v1/tools/search"), 0);
}

TEST_F(Web, DeepseekFallback) {
  // The blanks around the key must not reach the Authorization header, which is checked below as
  // "Bearer key1".
  home.env.set("QYX_DEEPSEEK_API_KEY", "  key1  ");
  const std::string summary(500, 's');
  play(json{{"json", {{"results", json::array()}}}},
       json{{"json", {{"results", {{{"title", "a"}, {"url", "ua"}, {"snippet", ""}, {"summary", "sum"}, {"rerank_score", 0.5}},
                                   {{"title", "b"}, {"url", "ub"}, {"summary", summary}}}}}}});
  const std::string query(200, 'q');
  // A limit of 0 is sent as count 1, yet both scripted results come back: the reply is not cut to
  // the count.
  auto r = searx_then_deepseek_search(query, 0);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 2u);
  // A snippet that is present but empty stays empty, even though there is a summary.
  EXPECT_EQ((*r)[0], (json{{"rerank_score", 0.5}, {"snippet", ""}, {"source", "deepseek"}, {"summary", "sum"},
                           {"title", "a"}, {"url", "ua"}}));
  // Without a snippet field, the first 400 characters of the 500-character summary stand in for
  // it, while the summary itself stays whole.
  EXPECT_EQ((*r)[1]["snippet"], std::string(400, 's'));
  EXPECT_EQ((*r)[1]["summary"], summary);
  EXPECT_EQ((*r)[1]["rerank_score"], nullptr);
  // SearXNG gets all 200 characters of the query; DeepSeek gets the first 128.
  EXPECT_EQ(last("/search")["query"], "q=" + query + "&format=json");
  const json sent = last("/v1/tools/search");
  EXPECT_EQ(sent["json"], (json{{"count", 1}, {"need_content", true}, {"query", std::string(128, 'q')}}));
  EXPECT_EQ(sent["headers"]["authorization"], "Bearer key1");
  (void)searx_then_deepseek_search("x", 100);
  // DeepSeek's count is capped at 50, not at SearXNG's 20.
  EXPECT_EQ(last("/v1/tools/search")["json"]["count"], 50);

  // The key from the first DeepSeek profile with a key that is not blank.
  home.env.unset("QYX_DEEPSEEK_API_KEY");
  // A blank variable counts as no key, so the lookup goes on to the saved profiles.
  home.env.set("DEEPSEEK_API_KEY", "   ");
  llm::ProfilesFile profiles;
  // The first profile has a key but another host, the second the right host but a blank key, so
  // the third one wins. The host matches whatever its letter case.
  profiles.profiles.push_back(llm::Profile{.apiBase = "https://other.example/v1", .apiKey = "no"});
  profiles.profiles.push_back(llm::Profile{.apiBase = "https://API.DeepSeek.com", .apiKey = "  "});
  profiles.profiles.push_back(llm::Profile{.apiBase = "https://API.DeepSeek.com", .apiKey = "k"});
  ASSERT_TRUE(llm::save_llm_profiles(profiles));
  EXPECT_EQ(deepseek_api_key(), "k");
  (void)searx_then_deepseek_search("x", 3);
  EXPECT_EQ(last("/v1/tools/search")["headers"]["authorization"], "Bearer k");
}

TEST_F(Web, FailureTexts) {
  struct Case {
    json searx;
    json deepseek;
    const char* key;  // nullptr: none
    // Compared as a prefix, because the JSON errors go on with the parser's own text.
    std::string error;
  };
  // An empty DeepSeek list after a SearXNG failure is reported as an error, and the SearXNG
  // failure always comes first in the text.
  const Case cases[] = {
      {json{{"status", 502}, {"body", "bad"}}, json{{"json", {{"results", json::array()}}}}, "k",
       "searx HTTP 502 Bad Gateway; deepseek fallback: deepseek search: пустой результат"},
      {json{{"status", 599}, {"body", "odd"}}, json{{"status", 500}, {"body", "x"}}, "k",
       "searx HTTP 599 <unknown status code>; deepseek fallback: deepseek search HTTP 500 Internal Server Error"},
      {json{{"body", "not json"}}, json{{"body", "not json either"}}, "k", "searx json: "},
      {json{{"status", 502}, {"body", "bad"}}, json{{"json", {{"results", 5}}}}, nullptr,
       "searx HTTP 502 Bad Gateway; deepseek fallback: DeepSeek search: API key не настроен"},
  };
  for (const auto& c : cases) {
    play(c.searx, c.deepseek);
    // The environment carries over from one case to the next, so a case without a key has to unset
    // it.
    if (c.key) home.env.set("QYX_DEEPSEEK_API_KEY", c.key);
    else home.env.unset("QYX_DEEPSEEK_API_KEY");
    auto r = searx_then_deepseek_search("x", 3);
    ASSERT_FALSE(r) << c.error;
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
  }
  // The JSON failures carry the parser's text for both steps.
  play(json{{"body", "not json"}}, json{{"body", "nope"}});
  home.env.set("QYX_DEEPSEEK_API_KEY", "k");
  auto both = searx_then_deepseek_search("x", 3);
  ASSERT_FALSE(both);
  EXPECT_NE(both.error().find("; deepseek fallback: deepseek search json: "), std::string::npos) << both.error();

  // SearXNG unreachable.
  home.env.set("QYX_SEARX_URL", "http://127.0.0.1:" + std::to_string(testing::free_port()));
  home.env.unset("QYX_DEEPSEEK_API_KEY");
  auto down = searx_then_deepseek_search("x", 3);
  ASSERT_FALSE(down);
  // The middle of the message depends on the HTTP client, so just its start and end are checked.
  EXPECT_TRUE(down.error().starts_with("searx http: ")) << down.error();
  EXPECT_TRUE(down.error().ends_with("; deepseek fallback: DeepSeek search: API key не настроен")) << down.error();

  // A key but no DeepSeek address: nothing is sent anywhere with it.
  home.env.set("QYX_DEEPSEEK_API_KEY", "k");
  home.env.unset("QYX_DEEPSEEK_BASE_URL");
  // SearXNG still points at the unused port, so any hit counted after this reset would be a
  // DeepSeek request.
  ASSERT_TRUE(peer.reset());
  auto unset = searx_then_deepseek_search("x", 3);
  ASSERT_FALSE(unset);
  EXPECT_TRUE(unset.error().ends_with("; deepseek fallback: deepseek search http: DeepSeek base URL не настроен"));
  EXPECT_EQ(peer.total_hits(), 0);
  // The complete search URL alone is enough.
  home.env.set("QYX_SEARX_URL", peer.base_url());
  // The base URL is still unset here, so the request can reach the peer through this variable
  // alone.
  home.env.set("QYX_DEEPSEEK_SEARCH_URL", peer.base_url() + "/v1/tools/search");
  play(json{{"json", {{"results", json::array()}}}}, json{{"json", {{"results", {{{"title", "z"}}}}}}});
  EXPECT_EQ(searx_then_deepseek_search("x", 3)->size(), 1u);
}

TEST_F(Web, Fetch) {
  home.env.set("QYX_DEEPSEEK_API_KEY", "fk");
  struct Case {
    json reply;
    std::string result;  // "!" + error for a failure
  };
  const Case cases[] = {
      {json{{"json", {{"content", "x"}}}}, "DEEPSEEK FETCH\nx"},
      {json{{"json", {{"content", ""}}}}, "!deepseek fetch: пустой контент"},
      {json{{"json", {{"content", 5}}}}, "!deepseek fetch: пустой контент"},
      {json{{"json", json::object()}}, "!deepseek fetch: пустой контент"},
      {json{{"status", 404}, {"body", "no"}}, "!deepseek fetch HTTP 404 Not Found"},
  };
  for (const auto& c : cases) {
    // The two search routes get empty replies, since a fetch does not use them. Empty, non-text
    // and missing content must give the same error.
    play(json::object(), json::object(), c.reply);
    auto r = deepseek_fetch_page("https://example.com/a?b=1");
    if (c.result.starts_with("!")) {
      ASSERT_FALSE(r) << c.result;
      EXPECT_EQ(r.error(), c.result.substr(1));
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, c.result);
    }
  }
  // play() resets before each fetch, so this is the request of the last case; the 404 reply does
  // not keep it from being recorded.
  const json sent = last("/v1/tools/fetch");
  EXPECT_EQ(sent["json"], (json{{"url", "https://example.com/a?b=1"}}));
  EXPECT_EQ(sent["headers"]["authorization"], "Bearer fk");

  // One reset covers both refusals below: without a key or without an address, the fetch fails
  // before anything is sent.
  ASSERT_TRUE(peer.reset());
  home.env.unset("QYX_DEEPSEEK_API_KEY");
  EXPECT_EQ(deepseek_fetch_page("https://example.com").error(), "DeepSeek fetch: API key не настроен");
  home.env.set("QYX_DEEPSEEK_API_KEY", "fk");
  home.env.unset("QYX_DEEPSEEK_BASE_URL");
  EXPECT_EQ(deepseek_fetch_page("https://example.com").error(), "deepseek fetch http: DeepSeek base URL не настроен");
  EXPECT_EQ(peer.total_hits(), 0);

  // Installed as the server's services.
  home.env.set("QYX_DEEPSEEK_BASE_URL", peer.base_url() + "/");
  // The base URL now ends in a slash, and the fetch must still reach /v1/tools/fetch.
  play(json{{"json", {{"results", hits(2)}}}}, json::object(), json{{"json", {{"content", "page"}}}});
  install_web_backends();
  // web_search and deepseek_fetch are the server's entry points; after the install they must give
  // the same results as the direct calls above.
  EXPECT_EQ(web_search("q", 8)->size(), 2u);
  EXPECT_EQ(deepseek_fetch("https://example.com").value_or(""), "DEEPSEEK FETCH\npage");
  // The installed services outlive this test, but the peer does not, so they are removed before
  // the fixture goes away.
  install_web_search(nullptr);
  install_deepseek_fetch(nullptr);
}

}  // namespace
}  // namespace qyx::search
