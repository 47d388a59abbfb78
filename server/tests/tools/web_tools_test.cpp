// http_request, web_fetch and web_search through the executor against pages served on
// loopback by the fake endpoint, with the real pdftotext and pdftoppm.
#include <filesystem>

#include "common/core/base64.hpp"
#include "common/net/address_guard.hpp"
#include "common/platform/host.hpp"
#include "common/platform/instances.hpp"
#include "search/web_search.hpp"
#include "tests/fixtures/pdf_maker.hpp"
#include "server/tests/tools/tool_exec_fixture.hpp"
#include "tests/fixtures/fake_llm.hpp"
#include "tools/web_tools.hpp"

namespace qyx::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ScopedEnv;
using testing::TempDir;
using testing::ToolExec;

// Drives the web tools through the executor against pages a fake server hands out by path, and
// checks the answers together with the requests the server recorded. WebTools starts that server,
// scripts the pages and points the page reader at it too, so direct and reader fetches can be told
// apart by path. Search and provider fetch are replaced by installed callbacks that note what they
// were asked. ModelRequestGuard adds a second server registered as one of this program's own
// ports, and its tests expect refusals to come before any connection.
constexpr const char* kBlockedHead =
    "HTTP 403 BLOCKED (Cloudflare/anti-bot). Источник не читается; используй другой URL или сниппет поиска.\n";

// Holds escaped tags, quotes, a non-breaking space and blank lines. Markup has to be stripped
// before entities are decoded, or the escaped <b> would vanish with the real tags; the expected
// text keeps it and has no empty lines.
const std::string kPage =
    "<html><head><title>T</title></head>\n<body>\n  <h1>Tom &amp; Jerry</h1>\n\n"
    "<p>&lt;b&gt; &quot;x&quot; &#39;y&#39;&nbsp;z</p>\n   \n</body></html>";

json route(std::string path, json reply) {
  reply["path"] = std::move(path);
  return reply;
}

struct WebTools : ToolExec {
  testing::FakeLlm fake;
  ScopedEnv reader_url{"QYX_WEB_READER_URL", nullptr};
  ScopedEnv reader{"QYX_WEB_READER", nullptr};
  std::string base;

  // The reader's address depends on the port the fake got, so the variable is set here and not in
  // the member's initialiser. Reader routes contain the full page URL, because the reader is asked
  // with that URL appended to its own. PDF and windows-1251 bodies are given in base64 since their
  // bytes are not valid UTF-8 for a JSON script.
  WebTools() {
    base = fake.base_url();
    ::setenv("QYX_WEB_READER_URL", (base + "/reader/").c_str(), 1);
    // The 2000 filler letters make the page longer than the 500 characters a blocked answer
    // quotes, so the cut can be seen.
    const std::string blocked_page = "<html><body><p>Access denied</p>" + std::string(2000, 'd') + "</body></html>";
    json routes = json::array({
        route("/page", {{"body", kPage}, {"content_type", "text/html; charset=utf-8"}}),
        route("/plain", {{"body", std::string(30000, 'x')}, {"content_type", "text/plain"}}),
        route("/missing", {{"status", 404}, {"body", "<p>gone</p>"}, {"content_type", "text/html"}}),
        route("/forbidden", {{"status", 403}, {"body", blocked_page}, {"content_type", "text/html"}}),
        route("/moment", {{"body", "<title>Just a moment...</title>"}, {"content_type", "text/html"}}),
        route("/cf", {{"body", "checking your browser - CloudFlare"}, {"content_type", "text/plain"}}),
        route("/reader/" + base + "/forbidden", {{"body", "READER TEXT of the page"}}),
        route("/reader/" + base + "/moment", {{"status", 500}, {"body", "reader down"}}),
        route("/doc.pdf", {{"body_base64", core::base64_encode(testing::make_pdf(3, "pdf words"))},
                           {"content_type", "application/pdf"}}),
        route("/scan", {{"body_base64", core::base64_encode(testing::make_pdf(1, "", false))},
                        {"content_type", "application/octet-stream"}}),
        route("/echo", {{"body", "{\"echo\":true}"}, {"content_type", "application/json"}}),
        route("/cp1251", {{"body_base64", core::base64_encode("\xcf\xf0\xe8\xe2\xe5\xf2")},
                          {"content_type", "text/plain; charset=windows-1251"}}),
    });
    EXPECT_TRUE(fake.ok()) << fake.error();
    EXPECT_TRUE(fake.set_script({{"routes", routes}}));
  }
  // The callbacks are installed for the whole process and capture locals of the test body by
  // reference. They have to be taken out before another test could call them.
  ~WebTools() override {
    search::install_web_search(nullptr);
    search::install_deepseek_fetch(nullptr);
  }

  std::string fetch_text(const json& args) {
    auto r = call("web_fetch", args);
    EXPECT_TRUE(r) << args << ": " << (r ? "" : r.error());
    return r ? r->value("text", std::string()) : std::string();
  }
  // The last request the fake got to `path`.
  json last_request(const std::string& path) {
    // Stays null when nothing asked for the path; otherwise later requests overwrite earlier ones.
    json last;
    for (const json& r : fake.requests())
      if (r["path"] == path) last = r;
    return last;
  }
};

TEST_F(WebTools, HttpRequestReadsPagesAsText) {
  // The blanks around the URL are trimmed. In the answer bytes is the size of the page itself, not
  // of the shorter text made from it.
  auto r = call("http_request", {{"url", " " + base + "/page "}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (json{{"body", "T\nTom & Jerry\n<b> \"x\" 'y' z\n"},
                      {"bytes", kPage.size()},
                      {"content_type", "text/html; charset=utf-8"},
                      {"status", 200}}));
  EXPECT_EQ(last_request("/page")["headers"]["user-agent"], kOwnUserAgent);

  r = call("http_request", {{"url", base + "/plain"}});
  ASSERT_TRUE(r);
  // The body is cut at 20000 characters, while bytes still gives the full 30000.
  EXPECT_EQ((*r)["body"].get<std::string>().size(), 20000u);
  EXPECT_EQ((*r)["bytes"], 30000);

  r = call("http_request", {{"url", base + "/missing"}});
  ASSERT_TRUE(r);
  // An error status is still a successful call: the model gets the status and the page's text.
  EXPECT_EQ((*r)["status"], 404);
  EXPECT_EQ((*r)["body"], "gone\n");

  r = call("http_request", {{"url", base + "/cp1251"}});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["body"], "Привет");
  // The page is 6 bytes in windows-1251, but the size is taken after conversion to UTF-8, where
  // the six letters take 12.
  EXPECT_EQ((*r)["bytes"], std::string("Привет").size());
}

TEST_F(WebTools, HttpRequestSendsWhatTheModelWrote) {
  // A JSON body stays the text the model wrote; a lower-case method is sent upper-cased; header
  // values that are not texts are left out.
  const std::string body = R"({"b": [1, 2], "a": "x"})";
  auto r = call("http_request", {{"url", base + "/echo"},
                                 {"method", "post"},
                                 {"body", body},
                                 {"headers", {{"Content-Type", "application/json"}, {"X-Num", 5}, {"X-Text", "t"}}}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["body"], "{\"echo\":true}");
  const json req = last_request("/echo");
  EXPECT_EQ(req["method"], "POST");
  EXPECT_EQ(req["body"], body);
  EXPECT_EQ(req["headers"]["content-type"], "application/json");
  EXPECT_EQ(req["headers"]["x-text"], "t");
  EXPECT_FALSE(req["headers"].contains("x-num"));

  // A URL without a scheme is refused and not completed with one. An empty method is an error too,
  // unlike an absent one.
  struct Case {
    json args;
    std::string error;
  } cases[] = {
      {{{"url", "ftp://x"}}, "нужен http(s) URL"},
      {{{"url", "example.com"}}, "нужен http(s) URL"},
      {{{"url", base + "/page"}, {"method", "a b"}}, "метод: a b"},
      {{{"url", base + "/page"}, {"method", ""}}, "метод: "},
  };
  for (const auto& c : cases) {
    auto e = call("http_request", c.args);
    ASSERT_FALSE(e) << c.args;
    EXPECT_EQ(e.error(), c.error);
  }
  // A header that cannot be sent fails the request with the client's own text.
  auto bad = call("http_request", {{"url", base + "/page"}, {"headers", {{"X-Bad", "a\r\nInjected: 1"}}}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid header field X-Bad");
  // Covers the two bad methods above as well as the bad header: all of them aimed at this page and
  // none was sent.
  EXPECT_EQ(fake.hits("GET", "/page"), 0);
}

TEST_F(WebTools, WebFetchPagesStatusesAndLimits) {
  // Unlike http_request, this tool puts the status on the first line of the text and sends browser
  // headers.
  EXPECT_EQ(fetch_text({{"url", base + "/page"}}), "HTTP 200\nT\nTom & Jerry\n<b> \"x\" 'y' z\n");
  const json req = last_request("/page");
  EXPECT_EQ(req["headers"]["user-agent"], kBrowserUserAgent);
  EXPECT_EQ(req["headers"]["accept-language"], kBrowserAcceptLanguage);

  EXPECT_EQ(fetch_text({{"url", base + "/missing"}}), "HTTP 404\ngone\n");
  // max_chars has a lower bound of 500, so 10 still gives 500 letters. The status line is not
  // counted in the limit, and without the argument the limit is 20000.
  EXPECT_EQ(fetch_text({{"url", base + "/plain"}, {"max_chars", 10}}), "HTTP 200\n" + std::string(500, 'x'));
  EXPECT_EQ(fetch_text({{"url", base + "/plain"}, {"max_chars", 1000000}}), "HTTP 200\n" + std::string(30000, 'x'));
  EXPECT_EQ(fetch_text({{"url", base + "/plain"}}), "HTTP 200\n" + std::string(20000, 'x'));

  auto bare = call("web_fetch", {{"url", "example.com"}});
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error(), "web_fetch: нужен http(s) URL");
}

TEST_F(WebTools, BlockedPagesGoThroughTheReaderOrSayBlocked) {
  // The 403 page is fetched first and recognised as blocked, then the reader is asked. The heading
  // keeps the status of the direct fetch.
  EXPECT_EQ(fetch_text({{"url", base + "/forbidden"}}), "HTTP 403 → reader\nREADER TEXT of the page");
  EXPECT_EQ(last_request("/reader/" + base + "/forbidden")["headers"]["user-agent"], kOwnUserAgent);

  // The reader failing, or switched off: the BLOCKED text with the start of the page.
  const std::string moment = fetch_text({{"url", base + "/moment"}});
  EXPECT_EQ(moment, std::string("HTTP 200 BLOCKED (Cloudflare/anti-bot). Источник не читается; используй другой URL или "
                                "сниппет поиска.\nJust a moment...\n"));
  ScopedEnv off("QYX_WEB_READER", "0");
  // The first fetch in this test already used the reader, so the count is taken now and must not
  // grow once the reader is off.
  const int reader_hits = fake.hits("GET", "/reader/" + base + "/forbidden");
  const std::string blocked = fetch_text({{"url", base + "/forbidden"}});
  EXPECT_TRUE(blocked.starts_with(kBlockedHead)) << blocked;
  // "Access denied " is 14 characters, and 486 filler letters bring the quote to 500.
  EXPECT_EQ(blocked.substr(std::string(kBlockedHead).size()), "Access denied " + std::string(486, 'd'));
  EXPECT_EQ(fake.hits("GET", "/reader/" + base + "/forbidden"), reader_hits);
  // Plain text is searched for the same signs, and here the name is in mixed letter case.
  EXPECT_TRUE(fetch_text({{"url", base + "/cf"}}).starts_with("HTTP 200 BLOCKED"));
}

TEST_F(WebTools, ProviderFetchReplacesBlockedAndFailedFetches) {
  std::vector<std::string> asked;
  // Every call is noted, which lets the end of the test show when the fallback was used: for the
  // blocked page and the two refused URLs, but not for the page that loaded.
  search::install_deepseek_fetch([&](std::string_view url) -> search::FetchResult {
    asked.emplace_back(url);
    if (url == "example.com") return std::unexpected(std::string("deepseek fetch HTTP 500"));
    return "DEEPSEEK FETCH\nprovider text";
  });
  // With the reader off, the blocked page can only be rescued by the provider callback.
  ScopedEnv off("QYX_WEB_READER", "0");
  EXPECT_EQ(fetch_text({{"url", base + "/forbidden"}}), "DEEPSEEK FETCH\nprovider text");
  EXPECT_EQ(fetch_text({{"url", base + "/page"}}).substr(0, 9), "HTTP 200\n");
  EXPECT_EQ(fetch_text({{"url", "mailto:x"}}), "DEEPSEEK FETCH\nprovider text");
  // Both failing: the direct fetch's text, not the fallback's.
  auto r = call("web_fetch", {{"url", " example.com "}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "web_fetch: нужен http(s) URL");
  // The last URL is handed over without the blanks around it.
  EXPECT_EQ(asked, (std::vector<std::string>{base + "/forbidden", "mailto:x", "example.com"}));
}

TEST_F(WebTools, PdfTextAndPageImages) {
  auto r = call("web_fetch", {{"url", base + "/doc.pdf"}});
  ASSERT_TRUE(r) << r.error();
  const std::string text = (*r)["text"];
  // Built again with the same arguments as the served file, to get the byte count for the heading.
  const std::string pdf = testing::make_pdf(3, "pdf words");
  EXPECT_TRUE(text.starts_with("HTTP 200 · PDF text (" + std::to_string(pdf.size()) + " bytes)\n")) << text;
  EXPECT_NE(text.find("Page 3 pdf words"), std::string::npos) << text;
  ASSERT_TRUE(r->contains("image_uris"));
  // One image for each of the three pages.
  ASSERT_EQ((*r)["image_uris"].size(), 3u);
  for (const json& uri : (*r)["image_uris"]) {
    const std::string s = uri;
    ASSERT_TRUE(s.starts_with("data:image/png;base64,"));
    // The prefix "data:image/png;base64," is 22 characters long; what follows is the image, which
    // must open with the PNG signature.
    auto png = core::base64_decode(s.substr(22));
    ASSERT_TRUE(png);
    EXPECT_TRUE(png->starts_with("\x89PNG"));
  }

  // Without pdftoppm the answer carries the text only.
  TempDir bin;
  // The folder holds nothing but pdftotext, so while PATH names it alone the page renderer cannot
  // be found. The inner block keeps that PATH to the one call.
  fs::create_symlink("/usr/bin/pdftotext", bin / "pdftotext");
  {
    ScopedEnv path("PATH", bin.path().c_str());
    r = call("web_fetch", {{"url", base + "/doc.pdf"}});
  }
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["text"], text);
  EXPECT_FALSE(r->contains("image_uris"));

  // A PDF recognised by its first bytes, without text: the extraction's failure is the tool's.
  r = call("web_fetch", {{"url", base + "/scan"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "PDF: текст не извлечён (возможно, скан/изображения). Нужен OCR/vision по страницам.");
}

TEST_F(WebTools, WebSearchPassesQueryCountAndFailures) {
  std::vector<std::pair<std::string, std::size_t>> asked;
  // The callback stands in for the search and records the query and count as they arrive. A blank
  // query has to be refused before it gets here.
  search::install_web_search([&](std::string_view q, std::size_t n) -> search::WebSearchResult {
    asked.emplace_back(std::string(q), n);
    if (q == "fail") return std::unexpected(std::string("searx: down; deepseek fallback: no key"));
    return std::vector<json>{{{"title", "T"}, {"url", "http://127.0.0.1/x"}}};
  });
  auto r = call("web_search", {{"query", "  "}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "web_search: нужен query");
  EXPECT_TRUE(asked.empty());

  // The query is trimmed and a count written as text is read as a number. Later calls without a
  // count arrive with 8.
  r = call("web_search", {{"query", " cats "}, {"count", "5"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (json{{"results", {{{"title", "T"}, {"url", "http://127.0.0.1/x"}}}}}));
  // The answer is not looked at; this call is there for the default count noted in asked.
  r = call("web_search", {{"query", "dogs"}});
  r = call("web_search", {{"query", "fail"}});
  ASSERT_FALSE(r);
  // The search's own error text reaches the model unchanged, with no tool name in front.
  EXPECT_EQ(r.error(), "searx: down; deepseek fallback: no key");
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::size_t>>{{"cats", 5}, {"dogs", 8}, {"fail", 8}}));
}


// The server's own API on loopback answers without a token: the model's requests never reach it
// (nor the client's UI port, nor a metadata service), by any spelling or through a redirect,
// while a developer's own service on another loopback port stays reachable.
struct ModelRequestGuard : WebTools {
  testing::FakeLlm own;  // stands for this server's own listener
  // Members are initialised in the order they are declared, so this has to stand after own, whose
  // port it reads.
  std::string own_port = std::to_string(own.port());
  ScopedEnv allow{"QYX_MODEL_HTTP_ALLOW", nullptr};
  ModelRequestGuard() {
    EXPECT_TRUE(own.ok()) << own.error();
    net::add_own_port(own.port());
    json routes = json::array({
        route("/to-own", {{"status", 302}, {"headers", {{"Location", "http://127.0.0.1:" + own_port + "/api/chats"}}}}),
        route("/to-metadata", {{"status", 302}, {"headers", {{"Location", "http://169.254.169.254/latest/meta-data/"}}}}),
        route("/page", {{"body", kPage}, {"content_type", "text/html; charset=utf-8"}}),
    });
    EXPECT_TRUE(fake.set_script({{"routes", routes}}));
  }
  // The list of own ports outlives the fixture. Left in, the number would be refused in a later
  // test whose server happened to get the same port.
  ~ModelRequestGuard() override { net::remove_own_port(own.port()); }
};

TEST_F(ModelRequestGuard, OwnPortsLinkLocalAndMetadataAreRefusedOthersGo) {
  const std::string own_refusal = "порт Vandrel", metadata = "метаданных облака";
  // The hexadecimal, decimal (127 * 2^24 + 1), shortened, IPv6 and IPv4-mapped forms all name
  // loopback, so the check has to work on the resolved address and not on the text. The last two
  // rows start at an allowed port and are refused only at the redirect, so each hop needs the
  // check.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"http://127.0.0.1:" + own_port + "/api/chats", own_refusal},
      {"http://localhost:" + own_port + "/api/chats", own_refusal},
      {"http://0x7f000001:" + own_port + "/", own_refusal},
      {"http://2130706433:" + own_port + "/", own_refusal},
      {"http://127.1:" + own_port + "/", own_refusal},
      {"http://[::1]:" + own_port + "/", own_refusal},
      {"http://[::ffff:127.0.0.1]:" + own_port + "/", own_refusal},
      {"http://0.0.0.0:" + own_port + "/", own_refusal},
      {"http://169.254.169.254/latest/meta-data/", metadata},
      {"http://[fe80::1]/", metadata},
      {"http://metadata.google.internal/computeMetadata/v1/", metadata},
      {base + "/to-own", own_refusal},
      {base + "/to-metadata", metadata},
  };
  // The machine's other IPv4 addresses lead to the same port, so each becomes a case. How many
  // there are depends on the host.
  for (const std::string& a : platform::interface_addresses())
    if (auto ip = net::parse_ip(a); ip && !ip->v6 && !net::is_loopback(*ip))
      cases.push_back({"http://" + a + ":" + own_port + "/", own_refusal});
  for (const auto& [url, why] : cases)
    for (const char* tool : {"http_request", "web_fetch"}) {
      auto r = call(tool, {{"url", url}});
      ASSERT_FALSE(r) << tool << " " << url << ": " << *r;
      EXPECT_TRUE(r.error().starts_with("адрес запрещён: ")) << tool << " " << url << ": " << r.error();
      EXPECT_NE(r.error().find(why), std::string::npos) << tool << " " << url << ": " << r.error();
    }
  // The refusals came before any connection: not one request arrived, by redirect either.
  EXPECT_TRUE(own.requests().empty()) << own.requests().dump();

  // Another loopback port is the developer's own service; the allow list opens an own port.
  auto other = call("http_request", {{"url", base + "/page"}});
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ((*other)["status"], 200);
  ::setenv("QYX_MODEL_HTTP_ALLOW", (" 10.9.9.9, 127.0.0.1:" + own_port).c_str(), 1);
  // The allow list is split at commas and blanks around entries are ignored. Its entry names host
  // and port together, and this call is the only one the own server sees.
  auto allowed = call("http_request", {{"url", "http://127.0.0.1:" + own_port + "/x"}});
  ASSERT_TRUE(allowed) << allowed.error();
  EXPECT_EQ(own.requests().size(), 1u);
}

// Another Vandrel on this machine (a second profile, a test instance, the default port) drives
// chats as this one does: the model reaches none of them, whether its port is known from the
// running instances' notes or only from its answer to /api/ping; the allow list opens one.
TEST_F(ModelRequestGuard, OtherVandrelInstancesOfThisMachineAreRefused) {
  testing::FakeLlm pinged;  // a server of another data folder, noted nowhere
  // This server is in no note and can be recognised only by what it answers to the ping, so the
  // guard must ask before it refuses.
  ASSERT_TRUE(pinged.set_script({{"routes", json::array({route(
      "/api/ping", {{"body", R"({"api_port":47801,"engine":"qyx-cpp","status":"ok"})"},
                    {"content_type", "application/json"}})})}}));
  testing::FakeLlm noted;  // a client's UI port, as its note gives it
  TempDir dir;
  // The notes go to a folder of the test's own, apart from those of instances really running on
  // the machine.
  ScopedEnv instances("QYX_INSTANCES_DIR", (dir.path() / "instances").c_str());
  // The noted server has no script and could not identify itself by a ping, so its refusal has to
  // come from the note.
  ASSERT_TRUE(platform::announce_instance("client", static_cast<std::uint16_t>(noted.port())));
  const std::string p = std::to_string(pinged.port()), n = std::to_string(noted.port());
  for (const std::string url : {"http://127.0.0.1:" + p + "/api/chats", "http://localhost:" + n + "/api/local/info"})
    for (const char* tool : {"http_request", "web_fetch"}) {
      auto r = call(tool, {{"url", url}});
      ASSERT_FALSE(r) << tool << " " << url << ": " << *r;
      EXPECT_TRUE(r.error().starts_with("адрес запрещён: ")) << r.error();
      EXPECT_NE(r.error().find("порт Vandrel"), std::string::npos) << r.error();
    }
  // A port known from a note is refused without being contacted at all, not even with a ping.
  EXPECT_TRUE(noted.requests().empty()) << noted.requests().dump();
  // The guard's own ping is the only request let through; the paths the model asked for never
  // arrive.
  for (const auto& q : pinged.requests()) EXPECT_EQ(q.value("path", ""), "/api/ping") << q.dump();

  // A loopback service that is no Vandrel answers as before.
  auto page = call("http_request", {{"url", base + "/page"}});
  ASSERT_TRUE(page) << page.error();
  ::setenv("QYX_MODEL_HTTP_ALLOW", ("127.0.0.1:" + p).c_str(), 1);
  // Once allowed, the port takes the model's request even though its ping answer still names the
  // engine.
  auto allowed = call("http_request", {{"url", "http://127.0.0.1:" + p + "/api/ping"}});
  ASSERT_TRUE(allowed) << allowed.error();
  EXPECT_EQ((*allowed)["status"], 200);
  // Withdrawn while the variable still points to the test's folder, where the note was announced.
  platform::withdraw_instance("client");
}

}  // namespace
}  // namespace qyx::tools
