// The poller-count setting: the file, the variable that overrides it, and the two routes over
// real HTTP on loopback.
#include "app/client_settings.hpp"
#include "app/server_access.hpp"

#include <gtest/gtest.h>

#include "common/net/http_client.hpp"
#include "common/net/http_server.hpp"
#include "common/platform/host.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace qyx::client::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qyx::testing::http_request;
using qyx::testing::read_text;
using qyx::testing::write_text;

// Checks how the poller count and the server token are chosen between a settings file, an
// environment variable and, for the token, a JSON object, and how a change over HTTP is stored.
// The fixture serves a fresh router on loopback, points the data folder into a temporary one and
// unsets the poller variable. Tests then write the file or set the variable and compare the reply,
// the file's exact text and the functions' results. The poller target, the server access and the
// client id sit outside the fixture, so they outlive a single test.
struct ClientSettings : ::testing::Test {
  void SetUp() override {
    env.set("QYX_CLIENT_DATA_DIR", data.string());
    env.unset("QYX_POLLERS");
    auto router = std::make_shared<net::Router>();
    mount_local_settings_routes(*router, 47800);  // requests name this port in Host
    this->router = router;
    // Port 0 lets the system pick a free port. Requests go to that port while their Host header
    // names 47800, the port the routes were mounted for.
    auto s = net::Server::bind(router, "127.0.0.1", 0);
    ASSERT_TRUE(s) << s.error();
    server = std::move(*s);
    server->start();
  }
  qyx::testing::HttpReply get() {
    return http_request(server->port(), "GET", "/api/local/settings", "", {"Host: localhost:47800"});
  }
  qyx::testing::HttpReply post(const std::string& body, const std::string& type = "application/json") {
    return http_request(server->port(), "POST", "/api/local/settings", body,
                        {"Content-Type: " + type, "Host: localhost:47800"});
  }
  json get_json() { return json::parse(get().body); }
  fs::path file() const { return data / "client_settings.json"; }

  // Declaration order matters: data is built from tmp, and since members are destroyed in reverse,
  // the server goes before the folder it writes to.
  qyx::testing::TempDir tmp;
  fs::path data = tmp / "client";
  qyx::testing::ScopedEnvs env;
  std::shared_ptr<net::Router> router;
  std::unique_ptr<net::Server> server;
  const std::uint64_t cpu = platform::processor_count();
};

TEST_F(ClientSettings, GetAnswersTheFiveKeysInOrder) {
  auto r = get();
  ASSERT_EQ(r.status, 200);
  // The body is compared as one string, so key order and the lack of spaces count. With 8
  // processors it is {"auto":true,"cpu":8,"effective":8,"max":128,"pollers":0}: a stored 0 means
  // automatic, which resolves to the processor count.
  EXPECT_EQ(r.body, R"J({"auto":true,"cpu":)J" + std::to_string(cpu) + R"J(,"effective":)J" + std::to_string(cpu) +
                        R"J(,"max":128,"pollers":0})J");
  // Reading the setting must not create the file.
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(ClientSettings, PostWritesTheExactFileAndTheTarget) {
  // 129 is one past the limit and leaves no file behind; 128, the limit itself, is accepted below.
  auto over = post(R"J({"pollers":129})J");
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body, "pollers: максимум 128");
  EXPECT_FALSE(fs::exists(file()));

  auto ok = post(R"J({"pollers":128,"other":"ignored"})J");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(json::parse(ok.body)["effective"], 128);
  // The unknown key in the body was accepted but is not stored.
  EXPECT_EQ(read_text(file()), "{\n  \"pollers\": 128\n}");
  EXPECT_EQ(poller_target.load(), 128u);
  // The folder must be open to its owner alone (mode 0700); the mask drops the special bits before
  // comparing.
  EXPECT_EQ((fs::status(data).permissions() & fs::perms::all), fs::perms::owner_all);

  // Zero is stored as 0, not as the resolved count, so the choice stays automatic; the target gets
  // the real number.
  auto zero = post(R"J({"pollers":0})J");
  ASSERT_EQ(zero.status, 200);
  const json z = json::parse(zero.body);
  EXPECT_EQ(z["auto"], true);
  EXPECT_EQ(z["effective"], z["cpu"]);
  EXPECT_EQ(read_text(file()), "{\n  \"pollers\": 0\n}");
  EXPECT_EQ(poller_target.load(), cpu);
}

TEST_F(ClientSettings, TheVariableOverridesTheFile) {
  write_text(file(), R"J({"pollers": 8})J");
  env.set("QYX_POLLERS", "3");
  json g = get_json();
  EXPECT_EQ(g["pollers"], 3);
  EXPECT_EQ(g["auto"], false);
  EXPECT_EQ(g["effective"], 3);
  json p = json::parse(post(R"J({"pollers":5})J").body);
  // A post still updates the file while the variable is set, but the effective count stays at the
  // variable's 3.
  EXPECT_EQ(read_text(file()), "{\n  \"pollers\": 5\n}");
  EXPECT_EQ(p["effective"], 3);

  // A plain number, with or without a plus sign, is taken; the other texts fall back to the 5
  // posted above. 500 is reported unchanged as pollers, yet its effective count is min(500, 128) =
  // 128.
  const std::pair<const char*, std::uint64_t> cases[] = {{"500", 500}, {"+7", 7}, {"x", 5}, {" 3", 5}, {"", 5}, {"-1", 5}};
  for (const auto& [value, pollers] : cases) {
    env.set("QYX_POLLERS", value);
    g = get_json();
    EXPECT_EQ(g["pollers"], pollers) << value;
    EXPECT_EQ(g["effective"], std::min<std::uint64_t>(pollers, 128)) << value;
  }
  env.set("QYX_POLLERS", "0");
  EXPECT_EQ(effective_pollers(), cpu);  // one per processor, uncapped
}

TEST_F(ClientSettings, AnUnusableFileCountsAsZero) {
  // A repeated key spoils the file even when both values agree, and so does text after the closing
  // brace.
  for (const char* text : {R"J({"pollers":-1})J", R"J({"pollers":2.5})J", R"J({"pollers":"4"})J", R"J({"pollers":null})J",
                           R"J({"pollers":3,"pollers":3})J", R"J({"pollers":3} x)J", "{", ""}) {
    write_text(file(), text);
    EXPECT_EQ(read_settings_pollers(), 0u) << text;
    EXPECT_EQ(effective_pollers(), cpu) << text;
  }
  // Outer whitespace and unknown keys do no harm.
  write_text(file(), "  {\"other\":1,\"pollers\":6}\n");
  EXPECT_EQ(read_settings_pollers(), 6u);
  fs::remove(file());
  EXPECT_EQ(read_settings_pollers(), 0u);
}

TEST_F(ClientSettings, BadBodiesAreRefusedByTheJsonExtractor) {
  // The status tells the failures apart: 400 for text that is not JSON, 415 for the wrong content
  // type, 422 for valid JSON whose field is missing or of the wrong kind.
  EXPECT_EQ(post("{").status, 400);
  EXPECT_EQ(post(R"J({"pollers":3})J", "text/plain").status, 415);
  for (const char* body : {R"J({"pollers":-1})J", R"J({"pollers":"3"})J", R"J({})J"}) EXPECT_EQ(post(body).status, 422) << body;
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(ClientSettings, AnUnwritableFolderAnswers500AndKeepsTheTarget) {
  // A plain file stands where a parent folder is needed, so creating the folder fails even for
  // root, whom permission bits would not stop.
  write_text(tmp / "plain", "not a folder");
  env.set("QYX_CLIENT_DATA_DIR", (tmp / "plain" / "client").string());
  // 7 differs from the posted 2, so finding it afterwards shows that a failed write does not move
  // the target.
  poller_target.store(7);
  auto r = post(R"J({"pollers":2})J");
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("Not a directory"), std::string::npos) << r.body;
  EXPECT_EQ(poller_target.load(), 7u);
}

TEST_F(ClientSettings, OnlyALoopbackPeerMayChangeTheSetting) {
  // The router is called directly because a request through the loopback server could not carry a
  // foreign peer address.
  auto req = net::make_request("POST", "/api/local/settings", R"J({"pollers":2})J");
  req.headers.set("Content-Type", "application/json");
  req.peer = net::PeerAddr{"192.168.1.20", 5000};
  auto refused = router->handle(req);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "local settings: loopback only");
  EXPECT_FALSE(fs::exists(file()));

  auto read = net::make_request("GET", "/api/local/settings");
  read.peer = net::PeerAddr{"192.168.1.20", 5000};
  EXPECT_EQ(router->handle(read).status, 200);

  for (const char* local : {"127.0.0.9", "::1"}) {
    req.peer = net::PeerAddr{local, 5000};
    EXPECT_EQ(router->handle(req).status, 200) << local;
  }
}

// The token the user put beside the pollers for a server on another machine: the client's
// third source of it, kept when the page changes the pollers; the variable and ports.json
// come first.
TEST_F(ClientSettings, TheServerTokenBesideThePollersIsReadInItsTurnAndKept) {
  env.unset("QYX_SERVER_TOKEN");
  write_text(file(), R"J({"pollers": 2, "server_token": " from-settings "})J");
  EXPECT_EQ(resolve_server_token(json::object()), "from-settings");
  EXPECT_EQ(resolve_server_token(json{{"server_token", "from-ports"}}), "from-ports");
  // A blank token counts as absent, so the search moves on to the next source; the same holds for
  // the variable set to a space below.
  EXPECT_EQ(resolve_server_token(json{{"server_token", "  "}}), "from-settings");
  env.set("QYX_SERVER_TOKEN", "from-env");
  EXPECT_EQ(resolve_server_token(json{{"server_token", "from-ports"}}), "from-env");
  env.set("QYX_SERVER_TOKEN", " ");
  EXPECT_EQ(resolve_server_token(json::array()), "from-settings");

  ASSERT_EQ(post(R"J({"pollers":5})J").status, 200);
  // The rewrite keeps the token, in its trimmed form.
  EXPECT_EQ(read_text(file()), "{\n  \"pollers\": 5,\n  \"server_token\": \"from-settings\"\n}");
  write_text(file(), R"J({"pollers": 2})J");
  ASSERT_EQ(post(R"J({"pollers":3})J").status, 200);
  // With no token in the file, none is added, not even an empty one.
  EXPECT_EQ(read_text(file()), "{\n  \"pollers\": 3\n}");
}

// The token goes only to a server off this machine, and a refusal is told once until the
// server lets the client in again.
TEST(ServerAccess, TheTokenGoesOffThisMachineOnlyAndARefusalIsToldOnce) {
  qyx::testing::TempDir tmp;
  qyx::testing::ScopedEnvs env;
  env.set("QYX_DOCUMENTS_DIR", tmp.path().string());
  set_server_access("http://127.0.0.1:47801", "tok-local-123456");
  EXPECT_EQ(server_access_token(), "");
  set_server_access("http://10.9.9.1:47801", "tok-remote-123456");
  EXPECT_EQ(server_access_token(), "tok-remote-123456");
  net::HttpRequest req;
  add_server_headers(req);
  EXPECT_EQ(req.headers.get("X-QYX-Token").value_or(""), "tok-remote-123456");
  EXPECT_FALSE(req.headers.get("X-QYX-Client"));
  // The client's id goes with every request to the server once set; it is the same for the
  // same port and folders, and another UI port gives another.
  const std::string id = make_client_id(47800);
  // 15 characters: the 7 of "client-" and 8 more.
  EXPECT_TRUE(id.starts_with("client-") && id.size() == 15) << id;
  EXPECT_EQ(make_client_id(47800), id);
  EXPECT_NE(make_client_id(47810), id);
  set_client_id(id);
  net::HttpRequest named;
  add_server_headers(named);
  EXPECT_EQ(named.headers.get("X-QYX-Client").value_or(""), id);
  set_client_id({});

  ::testing::internal::CaptureStderr();
  // The return value is true for each 401; only the log line is held back on the repeat.
  EXPECT_TRUE(note_server_answer(401));
  EXPECT_TRUE(note_server_answer(401));
  EXPECT_TRUE(server_refused());
  EXPECT_FALSE(note_server_answer(0));  // no answer at all says nothing either way
  EXPECT_TRUE(server_refused());
  EXPECT_FALSE(note_server_answer(204));
  EXPECT_FALSE(server_refused());
  EXPECT_TRUE(note_server_answer(401));
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string line = "WARN сервер требует токен доступа: токен клиента не принят";
  // Three 401 answers must give exactly two lines: the first logs, the second is silent, and the
  // 204 re-arms the warning for the third. The searches find a first and a second line, then no
  // third.
  ASSERT_NE(err.find(line), std::string::npos) << err;
  EXPECT_NE(err.find(line, err.find(line) + 1), std::string::npos) << err;
  EXPECT_EQ(err.find(line, err.find(line, err.find(line) + 1) + 1), std::string::npos) << err;
  EXPECT_EQ(err.find("tok-remote"), std::string::npos);
  // Clears the shared access state so that later tests in this process start without a token.
  set_server_access("http://127.0.0.1:47801", "");
}

}  // namespace
}  // namespace qyx::client::app
