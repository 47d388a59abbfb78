// The real qyx-server binary over loopback HTTP: routes, layers, guard and the embedding worker.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <future>
#include <sstream>

#include "qyx_version.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/fixtures/build_paths.hpp"
#include "tests/fixtures/model_hub.hpp"

using namespace qyx::testing;
using namespace std::chrono_literals;

namespace {

// Method and path of every API route, read from the table the server is built with.
std::vector<std::pair<std::string, std::string>> api_routes() {
  // If the table file can't be opened, the text stays empty and the result is an empty list; the
  // fixed route count in the test below turns that into a failure.
  std::ifstream in(std::string(qyx::testing::source_dir()) + "/server/src/app/route_table.cpp");
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t pos = 0;
  // An entry is recognised by a brace directly followed by a quote, so {"GET", "/api/ping" gives
  // the pair GET and /api/ping. A brace inside a path, as in /{id}, has no quote after it and
  // starts no entry.
  while ((pos = text.find("{\"", pos)) != std::string::npos) {
    auto m_end = text.find('"', pos + 2);
    auto p_start = text.find('"', m_end + 1) + 1;
    auto p_end = text.find('"', p_start);
    out.emplace_back(text.substr(pos + 2, m_end - pos - 2), text.substr(p_start, p_end - p_start));
    // The search goes on from the path's closing quote, so the text of a path is not scanned a
    // second time.
    pos = p_end;
  }
  return out;
}

// Fills each {name} segment with the same made-up id: /api/chats/{id}/meta becomes
// /api/chats/abcd1234/meta. The loop ends because the replacement holds no brace.
std::string concrete(std::string path) {
  std::size_t b;
  while ((b = path.find('{')) != std::string::npos) path.replace(b, path.find('}', b) - b + 1, "abcd1234");
  return path;
}

// Member order matters: `env` is built from `t` and `port`, so both come before it, and `server`
// comes last so that it is destroyed first, while the temporary folder still exists.
struct HttpTest : ::testing::Test {
  TempDir t;
  int port = free_port();
  std::map<std::string, std::string> env = isolated_env(t.path(), port);
  std::unique_ptr<ServerProcess> server;
  // The process gets `env` as it is at this call, so a test makes its changes to the map before
  // calling. Calling again after server.reset() starts a new run on the same port and folders.
  void start_ready() {
    server = ServerProcess::start(env, {}, qyx::testing::server_bin());
    ASSERT_TRUE(server);
    ASSERT_TRUE(server->wait_ready()) << server->out() << server->err();
  }
};

}  // namespace

TEST_F(HttpTest, FallbackAndEveryRouteAnswers) {
  start_ready();
  // The third path lies under a real API prefix but matches no route, so it has to end in the same
  // fallback as the other two.
  for (const char* p : {"/", "/nope", "/api/chats/abcd/nothing/here"}) {
    auto r = http_request(port, "GET", p);
    EXPECT_EQ(r.status, 404) << p;
    EXPECT_EQ(r.body, "not found");
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  }
  auto routes = api_routes();
  // Without a fixed count, a table the scan can't read would give no routes and the loop below
  // would pass without checking anything. Adding or removing a route means changing this number
  // too.
  ASSERT_EQ(routes.size(), 146u);
  for (auto& [method, path] : routes) {
    // These three methods get an empty JSON object, so that the request reaches the handler's own
    // checks instead of failing on a missing body or content type.
    bool has_body = method == "POST" || method == "PUT" || method == "PATCH";
    auto r = has_body ? http_request(port, method, concrete(path), "{}", {"Content-Type: application/json"})
                      : http_request(port, method, concrete(path));
    // A handler may answer 404 for an unknown chat; only the fallback says "not found".
    EXPECT_FALSE(r.status == 404 && r.body == "not found") << method << " " << path;
    // Status 0 is what http_request reports when no answer came, for example because the
    // connection was cut.
    EXPECT_NE(r.status, 0) << method << " " << path;
    // A 405 would mean that the path is known but not with the method the table pairs it with.
    EXPECT_NE(r.status, 405) << method << " " << path;
    if (r.status == 501) EXPECT_EQ(r.body, "not implemented");
  }
}

TEST_F(HttpTest, FixedSegmentsWinAndHeadMirrorsGet) {
  start_ready();
  // Both are answered by their own handlers, not by the {id} routes.
  auto import = http_request(port, "POST", "/api/chats/import", "{}", {"Content-Type: application/json"});
  // An empty object is no chat export, so this 400 with the import's own message shows which
  // handler took the request.
  EXPECT_EQ(import.status, 400);
  EXPECT_TRUE(import.body.starts_with("Файл не похож на экспорт чата")) << import.body;
  auto archived = http_request(port, "GET", "/api/chats/archived");
  EXPECT_EQ(archived.status, 200);
  EXPECT_EQ(archived.body, R"({"chats":[]})");
  // A known path asked with a method it lacks is a 405, not the fallback's 404.
  EXPECT_EQ(http_request(port, "PUT", "/api/chats/archived").status, 405);
  auto get = http_request(port, "GET", "/api/ping");
  auto head = http_request(port, "HEAD", "/api/ping");
  // HEAD is compared with a live GET of the same path rather than with constants, so the two must
  // agree whatever GET answers.
  EXPECT_EQ(head.status, get.status);
  EXPECT_EQ(head.header("content-type"), get.header("content-type"));
  EXPECT_TRUE(head.body.empty());
}

TEST_F(HttpTest, PingNamesTheVersionAndTheCapabilities) {
  start_ready();
  auto r = http_request(port, "GET", "/api/ping");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  auto j = nlohmann::json::parse(r.body);
  EXPECT_EQ(j["caps"], nlohmann::json({{"chat_import", true}, {"chat_stats", true}, {"tool_events", true}, {"toolcall_repair", true}}));
  EXPECT_EQ(j["status"], "ok");
  EXPECT_EQ(j["version"], qyx::kVersion);
  EXPECT_EQ(j["api_port"], port);  // the configured port, QYX_PORT here
  EXPECT_TRUE(j["engine"].is_string());
  EXPECT_TRUE(j["lan_ip"].is_string());
  // Six is the count of the fields checked above. It makes a field added to the answer fail here
  // until the test names it.
  EXPECT_EQ(j.size(), 6u);
}

TEST_F(HttpTest, BodyLimitIsSixtyFourMebibytes) {
  start_ready();
  // 67,108,864 bytes. The limit is inclusive: a body of this size is let through and one byte more
  // is a 413.
  const std::size_t limit = 64ull * 1024 * 1024;
  auto over = http_request(port, "POST", "/api/chats", std::string(limit + 1, 'x'), {"Content-Type: application/json"});
  EXPECT_EQ(over.status, 413);
  auto at = http_request(port, "POST", "/api/chats", std::string(limit, 'x'), {"Content-Type: application/json"});
  // The body of x's is not JSON, so the handler may refuse it for that. What counts is that the
  // answer is not about size and that there is one.
  EXPECT_NE(at.status, 413);
  EXPECT_NE(at.status, 0);
}

TEST_F(HttpTest, CorsAllowsLocalOriginsOnly) {
  start_ready();
  auto pre = http_request(port, "OPTIONS", "/api/chats",
                          {}, {"Origin: http://127.0.0.1:47800", "Access-Control-Request-Method: POST",
                               "Access-Control-Request-Headers: content-type,x-qyx-client"});
  EXPECT_LT(pre.status, 300) << pre.raw_head;
  EXPECT_EQ(pre.header("vary"), "origin, access-control-request-method, access-control-request-headers");
  EXPECT_FALSE(pre.header("access-control-allow-origin").empty());
  EXPECT_FALSE(pre.header("access-control-allow-methods").empty());
  // The allow-credentials header is left out of the preflight answer, so browsers won't share
  // replies to requests made with credentials.
  EXPECT_TRUE(pre.header("access-control-allow-credentials").empty());

  // The origin alone decides here: the request itself comes over loopback and asks for a route
  // that exists.
  auto foreign = http_request(port, "GET", "/api/ping", {}, {"Origin: http://203.0.113.7"});
  EXPECT_EQ(foreign.status, 403);
  // A request with no Origin header, as from a command-line tool, is not refused by the origin
  // check and gets as far as the fallback.
  auto none = http_request(port, "GET", "/nope");
  EXPECT_EQ(none.status, 404);
  auto local = http_request(port, "GET", "/nope", {}, {"Origin: http://localhost:47800"});
  EXPECT_EQ(local.status, 404);
  // The vary header is present on a 404 too, so the CORS layer wraps the fallback as well as the
  // routes.
  EXPECT_EQ(local.header("vary"), "origin, access-control-request-method, access-control-request-headers");
}

// From this machine only the UI of a client on it (the configured UI port, or one a running
// client noted) and the server's own page may drive the API: a dev server's or a notebook's
// page in the same browser may not, even over loopback.
TEST_F(HttpTest, LoopbackPagesOfOtherProgramsAreRefused) {
  // The test starts no listener on this port or the noted one. They matter only as numbers in the
  // settings, the notes and the Origin headers.
  const int ui = free_port();
  env["QYX_UI_PORT"] = std::to_string(ui);
  const int noted = free_port();
  env["QYX_INSTANCES_DIR"] = (t.path() / "instances").string();
  fs::create_directories(t.path() / "instances");
  ::chmod((t.path() / "instances").c_str(), 0700);
  // The note carries the test's own pid, which is certain to be running while the server looks at
  // it.
  write_text(t.path() / "instances/client-1.json",
             nlohmann::json{{"kind", "client"}, {"pid", ::getpid()}, {"port", noted}}.dump());
  // A note of a process that has ended counts for nothing.
  const int ended = free_port();
  // This pid is above the largest one Linux can hand out (4,194,304), so no process can turn up
  // under it by chance.
  write_text(t.path() / "instances/client-2.json",
             nlohmann::json{{"kind", "client"}, {"pid", 999999999}, {"port", ended}}.dump());
  start_ready();
  auto created = http_request(port, "POST", "/api/chats", R"({"title":"t"})", {"Content-Type: application/json"});
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = nlohmann::json::parse(created.body)["id"];
  const std::string yolo = "/api/chats/" + id + "/yolo";
  const std::string p = std::to_string(port), u = std::to_string(ui), n = std::to_string(noted);
  struct Case {
    std::string origin;
    bool passes;
  };
  // Scheme, host and port must all fit. The right port fails with https or with a foreign host,
  // and a loopback host fails with an unlisted port. "null" is what browsers send for pages
  // without a usable origin. The upper-case host passes, so host names are compared without regard
  // to case.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:9999", false},        {"http://localhost:5173", false},
      {"http://127.0.0.1:" + std::to_string(ended), false},
      {"https://127.0.0.1:" + u, false},       {"null", false},
      {"http://203.0.113.7:" + u, false},      {"http://127.0.0.1:" + u, true},
      {"http://localhost:" + u, true},         {"http://[::1]:" + u, true},
      {"http://127.0.0.1:" + n, true},         {"http://LOCALHOST:" + n, true},
      {"http://127.0.0.1:" + p, true},         {"http://localhost:" + p, true},
  };
  for (const auto& c : cases) {
    // Each origin is tried three ways: the preflight, the POST that changes the chat, and a plain
    // read of it.
    auto pre = http_request(port, "OPTIONS", yolo, {},
                            {"Origin: " + c.origin, "Access-Control-Request-Method: POST",
                             "Access-Control-Request-Headers: content-type"});
    auto post = http_request(port, "POST", yolo, R"({"enabled":true})",
                             {"Origin: " + c.origin, "Content-Type: application/json"});
    auto read = http_request(port, "GET", "/api/chats/" + id, {}, {"Origin: " + c.origin});
    if (c.passes) {
      EXPECT_EQ(pre.status, 200) << c.origin;
      // The header repeats the origin exactly as sent, LOCALHOST in capitals included, and is not
      // a wildcard.
      EXPECT_EQ(pre.header("access-control-allow-origin"), c.origin);
      EXPECT_EQ(post.status, 200) << c.origin << " " << post.body;
      EXPECT_EQ(read.status, 200) << c.origin;
    } else {
      // The POST and the GET are refused by the server itself, so the protection does not depend
      // on a browser honouring the failed preflight.
      for (const auto* r : {&pre, &post, &read}) {
        EXPECT_EQ(r->status, 403) << c.origin;
        EXPECT_EQ(r->body, "origin not allowed") << c.origin;
        EXPECT_TRUE(r->header("access-control-allow-origin").empty()) << c.origin;
      }
    }
  }
}

// A socket bound to :: also takes IPv4 connections and sees their peers as mapped addresses
// (::ffff: and the IPv4 address). The guard refuses such a peer even when it is loopback, while
// the native ::1 passes.
TEST_F(HttpTest, GuardRefusesMappedLoopbackOnDualStack) {
  env["QYX_BIND"] = "::";
  start_ready();
  auto r = http_request(port, "GET", "/nope", {}, {}, "127.0.0.1");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "API доступен только из LAN/VPN");
  // The size is in bytes: 16 Cyrillic letters of two bytes each in UTF-8 make 32, and the 14 ASCII
  // characters bring it to 46.
  EXPECT_EQ(r.body.size(), 46u);
  // The reply can reach the test before the server's error output does, so wait for a complete
  // line before reading it.
  ASSERT_TRUE(server->child().wait_output([](auto&, auto& e) { return e.find('\n') != std::string::npos; }, 5s));
  std::string err = server->err();
  EXPECT_TRUE(err.starts_with("[network-guard] rejected external request from ::ffff:127.0.0.1 at ")) << err;
  EXPECT_TRUE(err.ends_with("+00:00\n")) << err;
  // The guard reports on the error stream only; its line must not be in the log file.
  EXPECT_EQ(read_text(t / "h/data/logs/server.log").find("network-guard"), std::string::npos);
  EXPECT_EQ(http_request(port, "GET", "/nope", {}, {}, "::1").status, 404);
  // A preflight from a local page is the CORS layer's, whatever the peer.
  auto pre = http_request(port, "OPTIONS", "/api/chats", {},
                          {"Origin: http://127.0.0.1:47800", "Access-Control-Request-Method: GET"}, "127.0.0.1");
  EXPECT_LT(pre.status, 300);
}

TEST_F(HttpTest, AllowExternalOnlyForExactlyOne) {
  env["QYX_BIND"] = "::";
  // Neither a word for true nor a 1 with a space before it switches the guard off: the value is
  // not trimmed or interpreted.
  for (const char* v : {"true", " 1"}) {
    env["QYX_ALLOW_EXTERNAL"] = v;
    start_ready();
    EXPECT_EQ(http_request(port, "GET", "/nope").status, 403) << v;
    // The next run uses the same port, so this server has to be gone before it starts.
    server.reset();
  }
  env["QYX_ALLOW_EXTERNAL"] = "1";
  start_ready();
  EXPECT_EQ(http_request(port, "GET", "/nope").status, 404);
  // With the guard off, the same request leaves no rejection line, or anything else, on the error
  // stream.
  EXPECT_EQ(server->err(), "");
}

// ---- the embedding worker child

struct WorkerTest : HttpTest {
  // Unlike start_ready, this does not wait for an answer, because some tests expect the process to
  // exit at once. Tests that need a listening worker poll /health afterwards.
  void start_worker(std::vector<std::string> args) {
    server = ServerProcess::start(env, args, qyx::testing::server_bin());
    ASSERT_TRUE(server);
  }
  // The first answer of /health once the worker listens (at most about 10 s).
  HttpReply wait_health() {
    // A fresh reply does not count as ok, so at least one request is made. When the attempts run
    // out, the last failed reply is returned and the caller's status check reports it.
    HttpReply health;
    for (int i = 0; i < 400 && !health.ok(); ++i) {
      health = http_request(port, "GET", "/health");
      if (!health.ok()) std::this_thread::sleep_for(25ms);
    }
    return health;
  }
  // A worker on the fixture model `variant` behind the scripted hub, answering /health.
  void start_fixture_worker(const std::string& variant, const std::string& token) {
    // The hub has to be up before the worker starts, since its address is passed in the worker's
    // environment.
    hub = std::make_unique<qyx::testing::ModelHub>(qyx::testing::embed_fixture_dir(variant));
    ASSERT_TRUE(hub->ok());
    env["QYX_EMBED_HUB_URL"] = hub->base_url();
    env["QYX_EMBED_CACHE"] = (t.path() / "cache").string();
    env["QYX_EMBED_TOKEN"] = token;
    start_worker({"--embed-worker", "--port", std::to_string(port)});
    ASSERT_EQ(wait_health().status, 200);
  }
  // Kept in the fixture so that the hub outlasts start_fixture_worker and can go on answering the
  // worker. Null in tests that don't use that helper.
  std::unique_ptr<qyx::testing::ModelHub> hub;
};

TEST_F(WorkerTest, CommandLineErrors) {
  env["QYX_EMBED_TOKEN"] = "tok";
  // The cases fix how arguments are read: 65536 is one past the largest port, a leading space is
  // not skipped, and the order of the options is free. --embed-worker takes precedence over
  // --dump-tools, and a valid port with an empty token gets the token's error.
  struct Case {
    std::vector<std::string> args;
    std::string token;
    std::string err;
  } cases[] = {
      {{"--embed-worker"}, "tok", "Error: --embed-worker: нужен --port\n"},
      {{"--embed-worker", "--port"}, "tok", "Error: --embed-worker: bad --port\n"},
      {{"--embed-worker", "--port", "65536"}, "tok", "Error: --embed-worker: bad --port\n"},
      {{"--embed-worker", "--port", " 5"}, "tok", "Error: --embed-worker: bad --port\n"},
      {{"--embed-worker", "--port", "-1"}, "tok", "Error: --embed-worker: bad --port\n"},
      {{"--port", "5", "--embed-worker"}, "", "Error: --embed-worker: QYX_EMBED_TOKEN пуст\n"},
      {{"--dump-tools", "--embed-worker", "--port", "x"}, "tok", "Error: --embed-worker: bad --port\n"},
  };
  for (auto& c : cases) {
    env["QYX_EMBED_TOKEN"] = c.token;
    start_worker(c.args);
    // Waiting for the exit first means that the error output is complete when it is compared as a
    // whole.
    EXPECT_EQ(server->wait_exit(), 1);
    EXPECT_EQ(server->err(), c.err);
  }
}

TEST_F(WorkerTest, ServesHealthHeartbeatAndToken) {
  env["QYX_EMBED_TOKEN"] = "secret-token";
  // A plus sign before the number is accepted, unlike the leading space refused in
  // CommandLineErrors.
  start_worker({"--embed-worker", "--port", "+" + std::to_string(port)});
  HttpReply health;
  for (int i = 0; i < 200 && !health.ok(); ++i) {
    health = http_request(port, "GET", "/health");
    if (!health.ok()) std::this_thread::sleep_for(25ms);
  }
  ASSERT_EQ(health.status, 200);
  EXPECT_NE(health.body.find("\"model\":"), std::string::npos);
  EXPECT_NE(health.body.find("\"ok\":true"), std::string::npos);
  // The pid is that of the process the test started, so the worker serves from that process and
  // not from a child of its own.
  EXPECT_NE(health.body.find("\"pid\":" + std::to_string(server->child().pid())), std::string::npos);
  auto bad = http_request(port, "POST", "/heartbeat", {}, {"x-qyx-embed-token: nope"});
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(bad.body, "{\"error\":\"bad token\"}");
  auto good = http_request(port, "POST", "/heartbeat", {}, {"x-qyx-embed-token: secret-token"});
  EXPECT_EQ(good.status, 200);
  EXPECT_EQ(good.body, "{\"ok\":true}");
  auto status = http_request(port, "GET", "/status");
  EXPECT_EQ(status.status, 200);
  // Heartbeats and health checks have been answered by now, yet the counter is still 0: they don't
  // count as requests.
  EXPECT_NE(status.body.find("\"requests\":0"), std::string::npos);
  auto unknown = http_request(port, "GET", "/nope");
  EXPECT_EQ(unknown.status, 404);
  // The worker's 404 has no body, unlike the main server's, which says "not found".
  EXPECT_TRUE(unknown.body.empty());
  auto empty = http_request(port, "POST", "/embed", R"({"texts":[]})",
                            {"Content-Type: application/json", "x-qyx-embed-token: secret-token"});
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body, "{\"error\":\"texts empty\"}");
  // Both the JSON and the token are wrong here. The answer is 400 and not 401, so the body is
  // parsed before the token is compared.
  auto badbody = http_request(port, "POST", "/embed", "{", {"Content-Type: application/json", "x-qyx-embed-token: x"});
  EXPECT_EQ(badbody.status, 400);
  std::string log = read_text(t / "h/data/logs/server.log");
  EXPECT_NE(log.find("[INFO] embed worker child listening 127.0.0.1:" + std::to_string(port) +
                     " pid=" + std::to_string(server->child().pid())),
            std::string::npos)
      << log;
}

TEST_F(WorkerTest, PortZeroIsAccepted) {
  env["QYX_EMBED_TOKEN"] = "tok";
  start_worker({"--embed-worker", "--port", "0"});
  // The condition is false for whatever is printed, which turns this into a 300 ms pause. With
  // port 0 the system picks the port and the test does not know it, so it can only check that the
  // worker keeps running.
  ASSERT_TRUE(server->child().wait_output([](auto&, auto&) { return false; }, 300ms) == false);
  EXPECT_TRUE(server->child().running());
}

TEST_F(WorkerTest, EndsWhenTheParentsHeartbeatsStop) {
  env["QYX_EMBED_TOKEN"] = "tok";
  start_worker({"--embed-worker", "--port", std::to_string(port)});
  // No heartbeat is sent in this test. The worker must notice that by itself within 75 seconds,
  // and it treats the loss as a normal end with exit code 0.
  EXPECT_EQ(server->wait_exit(75s), 0);
  std::string log = read_text(t / "h/data/logs/server.log");
  EXPECT_NE(log.find("[WARN] embed worker: parent heartbeat lost, exiting"), std::string::npos) << log;
}

// The server's warm-up starts the worker, which loads the fixture model from the scripted hub.
TEST_F(HttpTest, WarmupStartsTheEmbeddingWorker) {
  qyx::testing::ModelHub hub(qyx::testing::embed_fixture_dir("plain"));
  ASSERT_TRUE(hub.ok());
  env["QYX_EMBED_HUB_URL"] = hub.base_url();
  env["QYX_EMBED_CACHE"] = (t.path() / "cache").string();
  start_ready();
  const fs::path log_file = t / "h/data/logs/server.log";
  std::string log;
  // Up to 60 seconds (3000 rounds of 20 ms). The wait ends at the first line that mentions the
  // warm-up, whatever its outcome; the checks below then require the successful one.
  for (int i = 0; i < 3000 && log.find("embedding warmup") == std::string::npos; ++i) {
    std::this_thread::sleep_for(20ms);
    log = read_text(log_file);
  }
  EXPECT_NE(log.find("[INFO] embed worker started pid="), std::string::npos) << log;
  EXPECT_NE(log.find("[INFO] embedding warmup ok: dim="), std::string::npos) << log;
  EXPECT_NE(log.find("[INFO] embed worker ok: 1 texts "), std::string::npos) << log;
}

// A server killed with SIGKILL leaves no embedding worker behind: the worker outlives the
// warm-up thread that started it, and goes within seconds of its server (long before its own
// heartbeat watchdog would notice).
TEST_F(HttpTest, AKilledServerTakesItsEmbeddingWorkerWithIt) {
  qyx::testing::ModelHub hub(qyx::testing::embed_fixture_dir("plain"));
  ASSERT_TRUE(hub.ok());
  env["QYX_EMBED_HUB_URL"] = hub.base_url();
  env["QYX_EMBED_CACHE"] = (t.path() / "cache").string();
  // A full day, so that an exit seen in this test can't come from the heartbeat watchdog and must
  // follow from the server's death.
  env["QYX_EMBED_WATCHDOG_SECS"] = "86400";
  start_ready();
  const fs::path log_file = t / "h/data/logs/server.log";
  std::string log;
  for (int i = 0; i < 3000 && log.find("embedding warmup") == std::string::npos; ++i) {
    std::this_thread::sleep_for(20ms);
    log = read_text(log_file);
  }
  const std::string mark = "[INFO] embed worker started pid=";
  const auto at = log.find(mark);
  ASSERT_NE(at, std::string::npos) << log;
  ASSERT_NE(log.find("[INFO] embedding warmup ok: dim="), std::string::npos) << log;
  // stol stops at the first character after the digits, so the rest of the log line does no harm.
  const pid_t worker = static_cast<pid_t>(std::stol(log.substr(at + mark.size())));
  auto state = [](pid_t pid) {  // the state letter, 0 when there is no such process
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // The line looks like "123 (name) S 1 ...". The name may itself hold spaces or brackets, so
    // the search is for the last closing bracket; the state letter is two characters further on.
    if (!std::getline(in, line) || line.rfind(')') == std::string::npos) return '\0';
    return line[line.rfind(')') + 2];
  };
  // The worker must be alive before the kill, or finding it gone afterwards would prove nothing.
  ASSERT_NE(state(worker), '\0');
  ASSERT_NE(state(worker), 'Z');

  // SIGKILL can't be caught, so the server has no chance to stop its worker on the way out.
  ASSERT_EQ(::kill(server->child().pid(), SIGKILL), 0);
  ASSERT_TRUE(server->child().wait_for(10s).has_value());
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    const char st = state(worker);
    gone = st == '\0' || st == 'Z';  // a reaper that does not reap leaves a zombie
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone) << "the embedding worker " << worker << " outlived its server";
  // With its watchdog set to a day, a worker that survived would otherwise linger long after the
  // failed test.
  if (!gone) ::kill(worker, SIGKILL);
}

TEST_F(WorkerTest, RefusesBadRequestsAndCountsGoodOnes) {
  // A port already taken is the system's refusal.
  {
    env["QYX_EMBED_TOKEN"] = "tok";
    start_ready();  // the main server holds `port`
    auto taken = ServerProcess::start(env, {"--embed-worker", "--port", std::to_string(port)}, qyx::testing::server_bin());
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->wait_exit(), 1);
    EXPECT_TRUE(taken->err().starts_with("Error: embed worker bind: ")) << taken->err();
    // Frees the port for the fixture worker, which is started on the same number.
    server.reset();
  }
  // A failed ASSERT inside a helper returns from the helper only; this wrapper makes it end the
  // test as well.
  ASSERT_NO_FATAL_FAILURE(start_fixture_worker("plain", "secret-token"));
  const std::string json_type = "Content-Type: application/json", good = "x-qyx-embed-token: secret-token";
  // One byte too short, one byte too long, and one of the right length (12 bytes) whose last two
  // are not ASCII. Each must be an ordinary 401.
  for (const std::string bad : {"x-qyx-embed-token: secret-toke", "x-qyx-embed-token: secret-token\x7f",
                                "x-qyx-embed-token: secret-tok\xc3\xa9"}) {
    auto r = http_request(port, "POST", "/heartbeat", {}, {bad});
    EXPECT_EQ(r.status, 401) << bad;
    EXPECT_EQ(r.body, "{\"error\":\"bad token\"}");
  }
  EXPECT_EQ(http_request(port, "POST", "/embed", R"({"texts":["a"]})", {"Content-Type: text/plain", good}).status, 415);
  // The worker's own limit is 2 MiB, or 2,097,152 bytes, and this body is one byte over it. The
  // main server's limit is far higher.
  EXPECT_EQ(http_request(port, "POST", "/embed", std::string(2'097'153, ' '), {json_type, good}).status, 413);
  EXPECT_EQ(http_request(port, "POST", "/embed", R"({"other":[]})", {json_type, good}).status, 422);
  EXPECT_EQ(http_request(port, "GET", "/embed").status, 405);
  EXPECT_EQ(http_request(port, "POST", "/health").status, 405);

  std::string many = R"({"texts":[)";
  // The comma goes before each text but the first, giving "text 0","text 1" and so on.
  for (int i = 0; i < 2500; ++i) many += std::string(i ? "," : "") + "\"text " + std::to_string(i) + "\"";
  many += "]}";
  auto cut = http_request(port, "POST", "/embed", many, {json_type, good});
  ASSERT_EQ(cut.status, 200) << cut.body;
  auto doc = nlohmann::json::parse(cut.body);
  // A batch is cut to its first 2048 texts without an error, so the last 452 of these 2500 get no
  // vector and the caller has to compare the counts.
  EXPECT_EQ(doc["vectors"].size(), 2048u);
  auto status = nlohmann::json::parse(http_request(port, "GET", "/status").body);
  // Only the accepted batch is counted. The refused requests above add neither to the requests nor
  // to the errors.
  EXPECT_EQ(status["requests"], 1);
  EXPECT_EQ(status["errors"], 0);
}

TEST_F(WorkerTest, AnEngineFailureIsA500AndTheWorkerServesOn) {
  ASSERT_NO_FATAL_FAILURE(start_fixture_worker("badrank", "tok"));  // the model is refused after loading
  auto r = http_request(port, "POST", "/embed", R"({"texts":["a"]})",
                        {"Content-Type: application/json", "x-qyx-embed-token: tok"});
  EXPECT_EQ(r.status, 500);
  auto body = nlohmann::json::parse(r.body, nullptr, false);
  EXPECT_TRUE(body.value("error", "").starts_with("embedding engine embed failed: ")) << r.body;
  auto status = nlohmann::json::parse(http_request(port, "GET", "/status").body);
  // A batch that fails in the engine counts both as a request and as an error, and it leaves
  // last_ms at its starting 0.
  EXPECT_EQ(status["requests"], 1);
  EXPECT_EQ(status["errors"], 1);
  EXPECT_EQ(status["last_ms"], 0);
  EXPECT_EQ(http_request(port, "GET", "/health").status, 200);
}

// The slow fixture model: "a" takes 24,500 empty rounds of the model's loop, a text of 500 words
// about 1.8e10, so the second batch is still running whenever the test looks.
TEST_F(WorkerTest, AGoodBatchSetsLastMsAndHealthAnswersDuringALongOne) {
  ASSERT_NO_FATAL_FAILURE(start_fixture_worker("slow", "tok"));
  const std::vector<std::string> headers = {"Content-Type: application/json", "x-qyx-embed-token: tok"};
  auto status = [&] { return nlohmann::json::parse(http_request(port, "GET", "/status").body, nullptr, false); };

  auto good = http_request(port, "POST", "/embed", R"({"texts":["a"]})", headers);
  ASSERT_EQ(good.status, 200) << good.body;
  auto expected = qyx::testing::embed_fixture_expected("slow")["a"]["vector"];
  auto got = nlohmann::json::parse(good.body)["vectors"][0];
  ASSERT_EQ(got.size(), expected.size());
  // The components are compared with a small tolerance because they are results of floating-point
  // arithmetic and not exact values.
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i].get<double>(), expected[i].get<double>(), 1e-5);
  auto after = status();
  EXPECT_EQ(after["requests"], 1);
  EXPECT_EQ(after["errors"], 0);
  const auto last_ms = after["last_ms"].get<std::uint64_t>();
  EXPECT_GE(last_ms, 1u);

  std::string words;
  for (int i = 0; i < 500; ++i) words += "word ";
  // The request blocks until its reply, so it needs a thread of its own. Without the explicit
  // async policy it could be put off until get() and never run beside the checks below.
  auto long_batch = std::async(std::launch::async, [&] {
    return http_request(port, "POST", "/embed", nlohmann::json{{"texts", {words}}}.dump(), headers);
  });
  // Counted as soon as the batch is accepted, before the model runs it.
  nlohmann::json during = status();
  // Up to 30 seconds for the counter to go from 1 to 2, which shows that the long batch has been
  // taken.
  for (int i = 0; i < 1200 && during.value("requests", 0) < 2; ++i) {
    std::this_thread::sleep_for(25ms);
    during = status();
  }
  ASSERT_EQ(during["requests"], 2);
  EXPECT_EQ(http_request(port, "GET", "/health").status, 200);
  EXPECT_EQ(http_request(port, "POST", "/heartbeat", {}, {"x-qyx-embed-token: tok"}).status, 200);
  during = status();
  // last_ms still holds the first batch's time, because a running batch does not touch it.
  EXPECT_EQ(during["last_ms"], last_ms);
  EXPECT_EQ(during["errors"], 0);
  // A wait of zero only asks for the state: the long request is still open, so the answers above
  // really came during the batch.
  EXPECT_EQ(long_batch.wait_for(0s), std::future_status::timeout);
  server.reset();  // ends the worker and with it the batch
  // The server has to go before this get(), which would otherwise wait for the whole batch. The
  // cut connection gives the reply status 0.
  EXPECT_EQ(long_batch.get().status, 0);
}
