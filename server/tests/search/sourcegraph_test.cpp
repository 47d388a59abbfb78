// The Sourcegraph and zoekt settings, the GraphQL transport, the zoekt client and the model's
// Sourcegraph tools, against the scripted endpoint on loopback standing in for both services.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "common/core/json_read.hpp"
#include "search/sourcegraph.hpp"
#include "search/sourcegraph_tools.hpp"
#include "search/zoekt.hpp"
#include "tests/fixtures/fake_llm.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace qyx::search {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using testing::FakeLlm;
using testing::TempHome;

// The error text of a result, "" for a success.
template <class T>
std::string err(const std::expected<T, std::string>& r) {
  return r ? std::string() : r.error();
}

// Exercises the Sourcegraph and zoekt clients against one scripted FakeLlm server that plays both.
// The static helpers build answers in either service's shape and wrap them in a route; the others
// write the settings file or point the environment at the server. A test then calls a search
// function and checks its result and the request the server recorded. The token decides the way:
// without one a search goes to zoekt, with one to GraphQL. Environment and script persist between
// calls, so the order of steps within a test matters.
class SgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Values left in the surrounding shell would change the outcome, since QYX_SG_URL, for one,
    // outranks the SRC_ENDPOINT that most tests set.
    for (const char* v : {"SRC_ENDPOINT", "SRC_ACCESS_TOKEN", "QYX_SG_URL", "QYX_SG_TOKEN", "QYX_ZOEKT_URL", "QYX_DATA_DIR"})
      home.env.unset(v);
    fs::create_directories(home.data_dir());
  }
  void file(const std::string& text) { testing::write_text(home.data_dir() / "sourcegraph.json", text); }
  // The scripted endpoint as Sourcegraph (with a token) and as zoekt.
  void sourcegraph_at(const FakeLlm& f, const std::string& token = "T") {
    // With the extra slash, each request also shows that endpoint and API path are joined by a
    // single one.
    home.env.set("SRC_ENDPOINT", f.base_url() + "/");
    home.env.set("SRC_ACCESS_TOKEN", token);
  }
  void zoekt_at(const FakeLlm& f) { home.env.set("QYX_ZOEKT_URL", f.base_url()); }
  static json graphql(json answer) {
    return {{"routes", json::array({{{"method", "POST"}, {"path", "/.api/graphql"}, {"json", std::move(answer)}}})}};
  }
  static json zoekt(json answer) {
    return {{"routes", json::array({{{"method", "GET"}, {"path", "/search"}, {"json", std::move(answer)}}})}};
  }
  // A search answer of FileMatch items, each {repo, path, [lineNumber, preview]...}.
  static json file_match(const std::string& repo, const std::string& path, json lines) {
    // Line numbers inside lines count from 0, as Sourcegraph sends them; the results checked below
    // count from 1.
    return {{"__typename", "FileMatch"}, {"repository", {{"name", repo}}}, {"file", {{"path", path}}}, {"lineMatches", lines}};
  }
  // count is given apart from the items, so a test can tell the reported total from the number of
  // rows.
  static json search_answer(json items, json count = 0) {
    return {{"data", {{"search", {{"results", {{"resultCount", count}, {"limitHit", false}, {"results", items}}}}}}}};
  }
  // zoekt's FileMatches with `matches[i]` matches each.
  static json zoekt_files(const std::vector<int>& matches) {
    json fms = json::array();
    for (std::size_t i = 0; i < matches.size(); ++i) {
      json ms = json::array();
      // zoekt's line numbers already start at 1 and reach the results unchanged, unlike those of
      // Sourcegraph.
      for (int k = 0; k < matches[i]; ++k)
        ms.push_back({{"LineNum", k + 1}, {"Fragments", json::array({{{"Pre", "a "}, {"Match", "Foo"}, {"Post", " b"}}})}});
      fms.push_back({{"Repo", "r" + std::to_string(i)}, {"FileName", "f" + std::to_string(i)}, {"Matches", ms}});
    }
    return {{"result", {{"FileMatches", fms}}}};
  }

  TempHome home;
};

TEST_F(SgTest, SettingsFromEnvironmentAndFile) {
  // One setup and three readings of it: the endpoint and token the client uses, the combined
  // settings, and the file alone. nullopt means not configured, which differs from a pair with an
  // empty half.
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::optional<std::string> file;
    std::string endpoint, token;
    std::optional<std::pair<std::string, std::string>> settings;  // sourcegraph_settings
    std::optional<std::pair<std::string, std::string>> from_file;  // read_sourcegraph_json
  };
  using P = std::pair<std::string, std::string>;
  const std::vector<Case> cases = {
      {"nothing", {}, std::nullopt, "http://localhost:7080", "", std::nullopt, std::nullopt},
      {"file token wins", {{"SRC_ACCESS_TOKEN", "e"}}, R"({"url":"http://f/","token":"t"})", "http://f/", "t",
       P{"http://f", "t"}, P{"http://f", "t"}},
      {"blank url", {{"SRC_ENDPOINT", "http://e"}}, R"({"url":"   ","token":"t"})", "http://e", "t", P{"   ", "t"},
       P{"   ", "t"}},
      {"url without token", {}, R"({"url":"http://f"})", "http://f", "", std::nullopt, std::nullopt},
      {"numeric token", {{"SRC_ACCESS_TOKEN", "e"}}, R"({"url":"http://f","token":5})", "http://f", "e", std::nullopt,
       std::nullopt},
      {"array", {{"SRC_ACCESS_TOKEN", "e"}}, R"([{"url":"http://f","token":"t"}])", "http://localhost:7080", "e",
       std::nullopt, std::nullopt},
      {"invalid json", {}, R"({"url":)", "http://localhost:7080", "", std::nullopt, std::nullopt},
      {"env url over file", {{"QYX_SG_URL", "http://h//"}}, R"({"url":"http://f","token":"t"})", "http://h//", "t",
       P{"http://h", "t"}, P{"http://f", "t"}},
      {"env token only", {{"QYX_SG_TOKEN", "k"}}, std::nullopt, "http://localhost:7080", "k", P{"", "k"}, std::nullopt},
      {"env over the older names", {{"QYX_SG_URL", "http://q"}, {"SRC_ENDPOINT", "http://s"}, {"SRC_ACCESS_TOKEN", "e"}},
       std::nullopt, "http://q", "e", P{"http://q", ""}, std::nullopt},
      {"env url of spaces", {{"QYX_SG_URL", "   "}}, std::nullopt, "http://localhost:7080", "", std::nullopt,
       std::nullopt},
      {"both env", {{"QYX_SG_URL", "http://a/"}, {"QYX_SG_TOKEN", " k "}}, R"({"url":"http://f","token":"t"})",
       "http://a/", " k ", P{"http://a", " k "}, P{"http://f", "t"}},
      {"empty endpoint", {{"SRC_ENDPOINT", ""}}, std::nullopt, "", "", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // Made anew for each row, so the variables of one case do not reach the next.
    testing::ScopedEnvs env;
    for (const auto& [k, v] : c.env) env.set(k, v);
    std::error_code ec;
    // The settings file is not undone at the end of a row as the variables are, so it is removed
    // by hand before the next one.
    fs::remove(home.data_dir() / "sourcegraph.json", ec);
    if (c.file) file(*c.file);
    const auto cfg = load_sourcegraph_config();
    EXPECT_EQ(cfg.endpoint, c.endpoint) << c.name;
    EXPECT_EQ(cfg.token, c.token) << c.name;
    auto as_pair = [](const std::optional<SourcegraphSettings>& s) {
      return s ? std::optional<P>(P{s->url, s->token}) : std::nullopt;
    };
    EXPECT_EQ(as_pair(sourcegraph_settings()), c.settings) << c.name;
    EXPECT_EQ(as_pair(read_sourcegraph_json()), c.from_file) << c.name;
  }
  EXPECT_EQ(zoekt_base_url(), "http://127.0.0.1:6070");
  // A blank value counts as unset, while a trailing slash is returned as given and left for the
  // request code to handle.
  home.env.set("QYX_ZOEKT_URL", " ");
  EXPECT_EQ(zoekt_base_url(), "http://127.0.0.1:6070");
  home.env.set("QYX_ZOEKT_URL", "http://z:1/");
  EXPECT_EQ(zoekt_base_url(), "http://z:1/");
}

TEST_F(SgTest, GraphqlTransport) {
  FakeLlm f(graphql({{"errors", json::array({{{"message", "bad"}}})}}));
  ASSERT_TRUE(f.ok()) << f.error();
  // Two trailing slashes must still give the single-slash path that the request is checked for
  // further down.
  home.env.set("SRC_ENDPOINT", f.base_url() + "//");

  auto r = sourcegraph_graphql_post("query { x }", {{"a", 1}});
  EXPECT_EQ(err(r), kSourcegraphNoToken);
  home.env.set("SRC_ACCESS_TOKEN", "   ");
  EXPECT_EQ(err(sourcegraph_graphql_post("q", json::object())), kSourcegraphNoToken);
  // A line break or another control character cannot go into an HTTP header, so such a token fails
  // before sending. The hit count of 0 below covers these and the missing and blank tokens.
  for (const char* bad : {" a\nb", "a\x7f"}) {
    home.env.set("SRC_ACCESS_TOKEN", bad);
    EXPECT_FALSE(sourcegraph_graphql_post("q", json::object())) << bad;
  }
  EXPECT_EQ(f.total_hits(), 0);

  // The token goes out untrimmed; GraphQL errors are no failure of the transport.
  home.env.set("SRC_ACCESS_TOKEN", " t1 ");
  r = sourcegraph_graphql_post("query { x }", {{"a", 1}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["errors"][0]["message"], "bad");
  const json req = f.requests().back();
  EXPECT_EQ(req["method"], "POST");
  EXPECT_EQ(req["path"], "/.api/graphql");
  EXPECT_EQ(req["headers"]["authorization"], "token  t1 ");
  EXPECT_EQ(req["json"], (json{{"query", "query { x }"}, {"variables", {{"a", 1}}}}));

  std::string body;
  // The letter takes two bytes in UTF-8. The error keeps 200 of the 1000 as whole characters, so
  // the limit counts characters, not bytes, and cuts none in half.
  for (int i = 0; i < 1000; ++i) body += "я";
  ASSERT_TRUE(f.set_script({{"routes", json::array({{{"path", "/.api/graphql"}, {"status", 500}, {"body", body}}})}}));
  r = sourcegraph_graphql_post("q", json::object());
  std::string want = "HTTP 500: ";
  for (int i = 0; i < 200; ++i) want += "я";
  EXPECT_EQ(err(r), want);

  ASSERT_TRUE(f.set_script({{"routes", json::array({{{"path", "/.api/graphql"}, {"body", "not json"}}})}}));
  r = sourcegraph_graphql_post("q", json::object());
  ASSERT_FALSE(r);
  // The text is that of the JSON parser, which names the position, so just a piece of it is
  // compared.
  EXPECT_NE(r.error().find("line 1"), std::string::npos) << r.error();
}

TEST_F(SgTest, ZoektRequestsAndRows) {
  FakeLlm f(zoekt(zoekt_files({20})));
  ASSERT_TRUE(f.ok()) << f.error();
  home.env.set("QYX_ZOEKT_URL", f.base_url() + "/");
  // The query is trimmed, its inner blank becomes a plus, and a limit of 0 is raised to 1.
  auto r = zoekt_search("  a b ", 0);
  ASSERT_TRUE(r) << r.error();
  json req = f.requests().back();
  EXPECT_EQ(req["path"], "/search");
  EXPECT_EQ(req["query"], "q=a+b&num=1&format=json");
  EXPECT_EQ((*r)["query"], "a b");
  EXPECT_EQ((*r)["source"], "zoekt-no-token");
  // The file has 20 matches and 8 are kept; a line's text is its Pre, Match and Post joined.
  ASSERT_EQ((*r)["results"][0]["matches"].size(), 8u);
  EXPECT_EQ((*r)["results"][0]["matches"][7], (json{{"line", 8}, {"text", "a Foo b"}}));
  // A plus in the query has to be escaped, since a bare one stands for a blank. The limit of 500
  // comes down to 100.
  ASSERT_TRUE(zoekt_search("x+я", 500));
  EXPECT_EQ(f.requests().back()["query"], "q=x%2B%D1%8F&num=100&format=json");
  EXPECT_EQ(err(zoekt_search(" \t", 5)), "query пуст");

  // Files without a match still make rows. Of the 150 here 100 are kept, and count gives the rows
  // returned, not the files received.
  std::vector<int> many(150, 0);
  ASSERT_TRUE(f.set_script(zoekt(zoekt_files(many))));
  r = zoekt_search("x", 100);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["count"], 100);
  EXPECT_EQ((*r)["results"].size(), 100u);

  // Odd shapes give empty fields, never a failure.
  json odd = {{"result",
               {{"FileMatches",
                 json::array({"not an object",
                              {{"Repo", 1},
                               {"FileName", "p"},
                               {"Matches", json::array({{{"LineNum", 1.5}, {"Fragments", "raw line"}},
                                                        {{"LineNum", "3"}, {"Fragments", 7}},
                                                        {{"LineNum", 2},
                                                         {"Fragments", json::array({{{"Pre", "x"}, {"Match", "Y"}, {"Post", "-"}},
                                                                                    {{"Pre", "z"}, {"Match", "W"}, {"Post", "!"}}})}}})}}})}}}};
  ASSERT_TRUE(f.set_script(zoekt(odd)));
  r = zoekt_search("x", 10);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["results"][0], (json{{"repo", ""}, {"path", ""}, {"matches", json::array()}}));
  EXPECT_EQ((*r)["results"][1]["repo"], "");
  // Unusable line numbers become 0, and a plain string serves as the text. With two fragments the
  // Post of the first is left out: x, Y, z, W and the final ! make xYzW!, without the hyphen.
  EXPECT_EQ((*r)["results"][1]["matches"],
            (json::array({{{"line", 0}, {"text", "raw line"}}, {{"line", 0}, {"text", ""}}, {{"line", 2}, {"text", "xYzW!"}}})));
  // A null result is an empty success, so zoekt finding nothing does not look like a failure.
  ASSERT_TRUE(f.set_script(zoekt({{"result", nullptr}})));
  r = zoekt_search("x", 10);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["count"], 0);
  EXPECT_EQ((*r)["results"], json::array());

  struct Fail {
    json reply;
    std::string error;
  };
  // 599 has no standard reason phrase, which gives the placeholder text. The last case is a 200
  // whose body is broken JSON.
  for (const Fail& c : {Fail{{{"status", 404}, {"body", "no"}}, "zoekt HTTP 404 Not Found"},
                        Fail{{{"status", 599}, {"body", "?"}}, "zoekt HTTP 599 <unknown status code>"},
                        Fail{{{"body", "{"}}, "zoekt json: "}}) {
    json route = c.reply;
    route["path"] = "/search";
    ASSERT_TRUE(f.set_script({{"routes", json::array({route})}}));
    r = zoekt_search("x", 1);
    ASSERT_FALSE(r);
    // Compared by its beginning, since after "zoekt json: " comes the parser's own message.
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
  }
  // Nothing listens on a free port, so the connection itself fails and the error has the prefix
  // for transport, not for a status.
  home.env.set("QYX_ZOEKT_URL", "http://127.0.0.1:" + std::to_string(testing::free_port()));
  r = zoekt_search("x", 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("zoekt http: ")) << r.error();
  EXPECT_EQ(url_encode_query("aZ09-._~ +/"), "aZ09-._~+%2B%2F");
}

TEST_F(SgTest, SymbolNameSearch) {
  // One file with two line matches, the second without a line number, followed by an item that is
  // not a file match.
  FakeLlm f(graphql(search_answer(json::array({file_match("r", "a.py", json::array({{{"lineNumber", 0}}, json::object()})),
                                               {{"__typename", "Repository"}, {"name", "r"}}}))));
  ASSERT_TRUE(f.ok()) << f.error();
  sourcegraph_at(f);
  EXPECT_EQ(err(sourcegraph_symbol_search("r", "  ")), "пустое имя символа");
  EXPECT_EQ(f.total_hits(), 0);
  auto r = sourcegraph_symbol_search("r", "Foo");
  ASSERT_TRUE(r) << r.error();
  // The repository is anchored at both ends, so r does not also match names that merely contain
  // it.
  EXPECT_EQ(f.requests().back()["json"]["variables"]["q"], "repo:^r$ Foo");
  EXPECT_EQ(*r, (json{{"ok", true},
                      {"source", "search-fallback"},
                      {"symbol", "Foo"},
                      {"references", json::array({{{"repo", "r"}, {"path", "a.py"}, {"line", 1}},
                                                  {{"repo", "r"}, {"path", "a.py"}, {"line", 1}}})}}));
  ASSERT_TRUE(sourcegraph_symbol_search("", "Foo"));
  EXPECT_EQ(f.requests().back()["json"]["variables"]["q"], "repo:^$ Foo");

  // With the token gone the same call turns to zoekt, where repository and symbol are simply two
  // words of the query.
  home.env.unset("SRC_ACCESS_TOKEN");
  zoekt_at(f);
  ASSERT_TRUE(f.set_script(zoekt(zoekt_files({2, 0, 5}))));
  r = sourcegraph_symbol_search("r", "Foo");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(f.requests().back()["query"], "q=r+Foo&num=100&format=json");
  EXPECT_EQ((*r)["source"], "zoekt-no-scip");
  // Each match is a reference: 2 + 0 + 5 = 7. The file without matches adds none, so index 2 is
  // already the first match of r2.
  ASSERT_EQ((*r)["references"].size(), 7u);
  EXPECT_EQ((*r)["references"][2], (json{{"repo", "r2"}, {"path", "f2"}, {"line", 1}}));
  // The symbol goes as given after one blank; only the free search trims its query.
  ASSERT_TRUE(sourcegraph_symbol_search("r", " operator== "));
  EXPECT_EQ(f.requests().back()["query"], "q=r++operator%3D%3D+&num=100&format=json");
}

TEST_F(SgTest, SearchAndCompanySearch) {
  FakeLlm f(zoekt(zoekt_files({1})));
  ASSERT_TRUE(f.ok()) << f.error();
  zoekt_at(f);
  EXPECT_EQ(err(sourcegraph_search({{"query", "  "}})), "query пуст");
  // A blank language and a row limit are no search criteria, so the call is refused before any
  // request.
  EXPECT_EQ(err(search_company({{"language", " "}, {"max_results", 3}})),
            "укажи query (текст) или symbol (символ)");
  EXPECT_EQ(f.total_hits(), 0);
  // Without a token: zoekt's answer as it is.
  auto r = sourcegraph_search({{"query", " foo "}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["source"], "zoekt-no-token");
  EXPECT_EQ(f.requests().back()["query"], "q=foo&num=100&format=json");
  // The symbol wins over the free query, which does not appear in the request at all. A limit of 0
  // is raised to 1.
  r = search_company({{"query", "q"}, {"symbol", " S "}, {"repo", "x"}, {"max_results", 0}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["source"], "zoekt-no-token");
  EXPECT_EQ(f.requests().back()["query"], "q=type%3Asymbol+S+repo%3Ax&num=1&format=json");

  // With a token: 120 rows of 10 matches, two repositories in turn.
  std::string long_preview(130, 'p');
  json items = json::array();
  // Even rows go to b and odd ones to a, so each has 60 and the answer begins with b. Any sorting
  // by repository will therefore show.
  for (int i = 0; i < 120; ++i) {
    json lines = json::array();
    for (int k = 0; k < 10; ++k) lines.push_back({{"lineNumber", k}, {"preview", long_preview}});
    items.push_back(file_match(i % 2 ? "a" : "b", "p" + std::to_string(i), lines));
  }
  // This item is no file match and must appear neither in the rows nor in the counts.
  items.push_back({{"__typename", "Commit"}});
  ASSERT_TRUE(f.set_script(graphql(search_answer(items, 120))));
  sourcegraph_at(f);
  r = sourcegraph_search({{"query", " foo "}});
  ASSERT_TRUE(r) << r.error();
  // Sourcegraph gets the query with its blanks, whereas the zoekt request above had them trimmed.
  EXPECT_EQ(f.requests().back()["json"]["variables"]["q"], " foo ");
  EXPECT_EQ((*r)["query"], " foo ");
  // The total is the one the service reports, while the rows are cut to 100 and the matches of a
  // row to 8.
  EXPECT_EQ((*r)["count"], 120);
  EXPECT_EQ((*r)["limit_hit"], false);
  ASSERT_EQ((*r)["results"].size(), 100u);
  EXPECT_EQ((*r)["results"][0]["path"], "p0");
  EXPECT_EQ((*r)["results"][1]["repo"], "a");
  ASSERT_EQ((*r)["results"][0]["matches"].size(), 8u);
  EXPECT_EQ((*r)["results"][0]["matches"][3], (json{{"line", 4}, {"text", std::string(120, 'p')}}));

  r = search_company({{"language", " Go "}, {"max_results", 0}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(f.requests().back()["json"]["variables"]["q"], "lang:Go");
  EXPECT_EQ((*r)["sg_query"], "lang:Go");
  EXPECT_EQ((*r)["count"], 120);
  // The counts by repository are taken from all 120 rows, before the limit leaves a single one.
  EXPECT_EQ((*r)["per_repo"], (json{{"a", 60}, {"b", 60}}));
  ASSERT_EQ((*r)["results"].size(), 1u);
  EXPECT_EQ((*r)["results"][0]["repo"], "a");
  EXPECT_EQ((*r)["results"][0]["path"], "p1");  // the first "a" of the answer: the sort is stable
  // This search keeps 6 matches a row, fewer than the 8 of sourcegraph_search.
  EXPECT_EQ((*r)["results"][0]["matches"].size(), 6u);
  r = search_company({{"symbol", "S"}, {"max_results", 70}});
  ASSERT_TRUE(r);
  ASSERT_EQ((*r)["results"].size(), 70u);
  // Rows are sorted by repository: the 60 of a fill indexes 0 to 59, and b begins at 60 with its
  // earliest row.
  EXPECT_EQ((*r)["results"][59]["repo"], "a");
  EXPECT_EQ((*r)["results"][60]["repo"], "b");
  EXPECT_EQ((*r)["results"][60]["path"], "p0");

  // It is the presence of errors that fails the call, even when its value is null.
  ASSERT_TRUE(f.set_script(graphql({{"errors", nullptr}})));
  EXPECT_EQ(err(sourcegraph_search({{"query", "x"}})), "sourcegraph: null");
  EXPECT_EQ(err(search_company({{"query", "x"}})), "sourcegraph: null");
}

// Search answers are read without making one document of them: odd shapes read as the parsed
// document would (a repeated key keeps the later member), and a broken answer fails with the
// parser's own text.
TEST_F(SgTest, SearchAnswersReadAsTheirDocument) {
  FakeLlm f(graphql(json::object()));
  ASSERT_TRUE(f.ok()) << f.error();
  sourcegraph_at(f);
  const std::string fm_a = R"({"__typename":"FileMatch","repository":{"name":"a"},"file":{"path":"pa"}})";
  // The company search and the plain search read the same answer, but differ on odd repository
  // names: the former yields text, the latter passes the raw value on. Hence two lists of
  // repositories.
  struct Case {
    std::string answer;
    json count, per_repo, repos, paths;  // search_company's; repos of sourcegraph_search are raw
    json raw_repos;
  };
  // The first answer repeats keys, so b and 5 replace a and 3; in the second a later null data
  // wipes out the earlier one. The third mixes in items that are skipped, among them one whose
  // repeated __typename ends as Repository, and a path whose text contains }] without closing
  // anything. The name 7 and the string in place of a repository read as empty or stay raw. In the
  // fourth, 1.5 is no whole count and gives 0.
  const std::vector<Case> cases = {
      {R"({"data":{"search":{"results":{"results":[{"__typename":"FileMatch","repository":{"name":"a"},)"
       R"("repository":{"name":"b"},"file":{"path":"p"}}],"resultCount":3,"resultCount":5}}}})",
       5, {{"b", 1}}, {"b"}, {"p"}, {"b"}},
      {R"({"data":{"search":{"results":{"resultCount":2,"results":[)" + fm_a + R"(]}}},"data":{"search":null}})",
       0, json::object(), json::array(), json::array(), json::array()},
      {R"( { "data" : { "search" : { "results" : { "results" : [ 1, "x", null, [ ], {"__typename":"Commit"},)"
       R"( {"__typename":"FileMatch","repository":{"name":7},"file":{"path":"q"}},)"
       R"( {"__typename":"FileMatch","__typename":"Repository"},)"
       R"( {"__typename":"FileMatch","repository":"r","file":{"path":"s \"\u00e9\" }]"}} ] } } } } )",
       0, {{"", 2}}, {"", ""}, {"q", "s \"é\" }]"}, {7, nullptr}},
      {R"({"data":{"search":{"results":{"results":[)" + fm_a + R"(],"limitHit":true,"resultCount":1.5}}}})",
       0, {{"a", 1}}, {"a"}, {"pa"}, {"a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    ASSERT_TRUE(f.set_script({{"routes", json::array({{{"method", "POST"}, {"path", "/.api/graphql"}, {"body", c.answer}}})}}));
    auto r = search_company({{"query", "x"}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["count"], c.count);
    EXPECT_EQ((*r)["per_repo"], c.per_repo);
    json repos = json::array(), paths = json::array();
    for (const json& row : (*r)["results"]) repos.push_back(row["repo"]), paths.push_back(row["path"]);
    EXPECT_EQ(repos, c.repos);
    EXPECT_EQ(paths, c.paths);
    auto s = sourcegraph_search({{"query", "x"}});
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ((*s)["count"], c.count);
    repos = json::array();
    for (const json& row : (*s)["results"]) repos.push_back(row["repo"]);
    EXPECT_EQ(repos, c.raw_repos);
  }
  // Cut off early, text after the end, a trailing comma, and an invalid escape.
  for (const std::string broken : {R"({"data":)", R"({"data":{}} x)", R"({"data":{"search":[1,]}})", "\"\\x\""}) {
    SCOPED_TRACE(broken);
    ASSERT_TRUE(f.set_script({{"routes", json::array({{{"method", "POST"}, {"path", "/.api/graphql"}, {"body", broken}}})}}));
    // The expected text is taken from the parser itself, so the test holds whatever its wording
    // is.
    const std::string parser = core::parse_json(broken).error().text;
    EXPECT_EQ(err(search_company({{"query", "x"}})), parser);
    EXPECT_EQ(err(sourcegraph_search({{"query", "x"}})), parser);
  }
  ASSERT_TRUE(f.set_script({{"routes", json::array({{{"method", "POST"}, {"path", "/.api/graphql"},
                                                     {"body", R"({"data":{"search":null},"errors":[{"message":"m"}]})"}}})}}));
  // The errors are reported even though data is present, and in compact JSON.
  EXPECT_EQ(err(search_company({{"query", "x"}})), R"(sourcegraph: [{"message":"m"}])");
}

TEST_F(SgTest, References) {
  json node = {{"resource", {{"repository", {{"name", "r2"}}}, {"path", "b.rs"}}},
               {"range", {{"start", {{"line", 4}, {"character", 2}}}}}};
  json precise = {{"data", {{"repository", {{"commit", {{"blob", {{"lsif", {{"references", {{"nodes", {node, json::object()}}}}}}}}}}}}}}};
  FakeLlm f(graphql(precise));
  ASSERT_TRUE(f.ok()) << f.error();
  zoekt_at(f);
  // Without a token: the name search, and its empty-name complaint.
  EXPECT_EQ(err(sourcegraph_refs({{"repo", "r"}, {"path", "src/foo.rs"}})), "пустое имя символа");
  ASSERT_TRUE(f.set_script(zoekt(zoekt_files({2}))));
  auto r = sourcegraph_refs({{"repo", "r"}, {"path", "p"}, {"symbol", "Foo"}, {"line", 0}});
  ASSERT_TRUE(r) << r.error();
  // The label repeats the line as given, even 0, and a missing column counts as 1.
  EXPECT_EQ((*r)["symbol"], "r:p:0:1");
  EXPECT_EQ((*r)["source"], "zoekt-no-scip");
  EXPECT_EQ((*r)["references"].size(), 2u);
  // A match by name may belong to another symbol, so the answer says that these are no exact
  // references.
  EXPECT_EQ((*r)["warning"], "SCIP недоступен без токена; это поиск по имени, не точные ссылки");

  sourcegraph_at(f);
  ASSERT_TRUE(f.set_script(graphql(precise)));
  r = sourcegraph_refs({{"repo", "r"}, {"path", "p"}, {"line", 1}, {"col", 1}, {"symbol", "x"}});
  ASSERT_TRUE(r) << r.error();
  // Line and column drop by one for the service, and a missing commit becomes HEAD. With a precise
  // answer at hand the symbol argument goes unused.
  EXPECT_EQ(f.requests().back()["json"]["variables"],
            (json{{"repo", "r"}, {"path", "p"}, {"line", 0}, {"character", 0}, {"commit", "HEAD"}}));
  EXPECT_EQ(*r, (json{{"ok", true},
                      {"symbol", "r:p:1:1"},
                      {"count", 2},
                      {"references", json::array({{{"repo", "r2"}, {"path", "b.rs"}, {"line", 5}, {"col", 3}},
                                                  {{"repo", nullptr}, {"path", nullptr}, {"line", 1}, {"col", 1}}})}}));
  ASSERT_TRUE(sourcegraph_refs({{"repo", "r"}, {"path", "p"}, {"line", 0}, {"col", 7}, {"commit", "  "}}));
  EXPECT_EQ(f.requests().back()["json"]["variables"]["line"], 0);
  EXPECT_EQ(f.requests().back()["json"]["variables"]["character"], 6);
  EXPECT_EQ(f.requests().back()["json"]["variables"]["commit"], "  ");

  // No precise index: the name search by the symbol, else by the file's stem.
  ASSERT_TRUE(f.set_script({{"routes", json::array({{{"path", "/.api/graphql"},
                                                      {"replies", json::array({{{"json", {{"data", {{"repository", nullptr}}}}}},
                                                                               {{"json", search_answer(json::array())}}})}}})}}));
  struct Stem {
    const char* path;
    const char* symbol;
    const char* q;
  };
  // The stem drops the last extension only, so a.tar.gz gives a.tar, and .env keeps its leading
  // dot. A backslash separates folders as well. A symbol that is not blank goes before the stem
  // and is trimmed here.
  for (const Stem& c : {Stem{"src/foo.rs", "", "repo:^r$ foo"}, Stem{"a\\.env", " ", "repo:^r$ .env"},
                        Stem{"x/a.tar.gz", "", "repo:^r$ a.tar"}, Stem{"p", " Sym ", "repo:^r$ Sym"}}) {
    // Each row makes two requests and needs the replies from the first one again.
    ASSERT_TRUE(f.reset());
    r = sourcegraph_refs({{"repo", "r"}, {"path", c.path}, {"symbol", c.symbol}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["source"], "search-fallback");
    EXPECT_EQ(f.requests().back()["json"]["variables"]["q"], c.q) << c.path;
  }
  // An error answer ends the call, without the fallback to a name search that a missing index
  // gets.
  ASSERT_TRUE(f.set_script(graphql({{"errors", json::array({"e"})}})));
  EXPECT_EQ(err(sourcegraph_refs({{"repo", "r"}})), R"(sourcegraph: ["e"])");
}

TEST_F(SgTest, StatusProbes) {
  // The two probes ask different paths, so one server can be down as Sourcegraph and up as zoekt.
  FakeLlm f(json{{"routes", json::array({{{"path", "/healthz"}, {"status", 503}, {"body", "down"}},
                                     {{"path", "/"}, {"status", 200}, {"body", "zoekt"}}})}});
  ASSERT_TRUE(f.ok()) << f.error();
  home.env.set("SRC_ENDPOINT", f.base_url());
  zoekt_at(f);
  json s = sourcegraph_status();
  // A 503 is an answer, so it is not tried again; the waiting below belongs to failed connections.
  EXPECT_EQ(f.hits("GET", "/healthz"), 1);
  EXPECT_EQ(s["ok"], false);
  EXPECT_EQ(s["status"], 503);
  // status and error exclude each other here: a service that replied has a status, one that could
  // not be reached an error.
  EXPECT_FALSE(s.contains("error"));
  EXPECT_EQ(s["token"], false);
  EXPECT_EQ(s["zoekt_ok"], true);
  EXPECT_EQ(s["zoekt_url"], f.base_url());
  EXPECT_EQ(s["search_mode"], "zoekt-fallback");
  EXPECT_EQ(s["note"], "Токена нет: кросс-репо поиск через локальный zoekt 6070; SCIP-ссылки приблизительные");

  // A refusing endpoint: three attempts, 3 s of waiting in all; the token alone sets the mode.
  const std::string closed = "http://127.0.0.1:" + std::to_string(testing::free_port());
  // Both services now point at a port where nothing listens, so neither probe can succeed.
  home.env.set("SRC_ENDPOINT", closed);
  home.env.set("SRC_ACCESS_TOKEN", "t");
  home.env.set("QYX_ZOEKT_URL", closed);
  auto t0 = std::chrono::steady_clock::now();
  s = sourcegraph_status();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 3000ms);
  EXPECT_EQ(s["ok"], false);
  EXPECT_FALSE(s["error"].get<std::string>().empty());
  EXPECT_FALSE(s.contains("status"));
  EXPECT_EQ(s["zoekt_ok"], false);
  EXPECT_EQ(s["search_mode"], "sourcegraph-graphql");
  EXPECT_EQ(s["note"], "Sourcegraph GraphQL + SCIP");

  // With no token and zoekt still unreachable, no way of searching is left, which is what the last
  // mode reports.
  home.env.unset("SRC_ACCESS_TOKEN");
  std::stop_source stop;
  // Raised before the call, the stop skips the pauses between attempts, yet a full status still
  // comes back.
  stop.request_stop();
  t0 = std::chrono::steady_clock::now();
  s = sourcegraph_status(stop.get_token());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2000ms);  // no wait of the three was taken
  EXPECT_EQ(s["search_mode"], "unavailable");
  EXPECT_EQ(s["note"], "Нет ни токена, ни zoekt");
}

}  // namespace
}  // namespace qyx::search
