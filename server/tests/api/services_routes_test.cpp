// The services, status and log routes through the server's own router on loopback, with the
// fake docker first on PATH and real files in the temporary data folder.
#include <dirent.h>
#include <signal.h>

#include "embed/embed_client.hpp"
#include "server/tests/api/chats_api_fixture.hpp"
#include "server/tests/services/services_fixture.hpp"
#include "common/rt/stop_group.hpp"
#include "services/selfheal.hpp"
#include "services/service_restart.hpp"
#include "services/supervisor.hpp"

using namespace qyx;
using namespace qyx::testing;

namespace {

// The routes under test read environment variables and status records shared by the whole process,
// so the fixture puts both into a known state before a test body runs.
struct ServiceRoutes : ChatsApi {
  void SetUp() override {
    ChatsApi::SetUp();
    // Values from the shell that runs the tests would otherwise choose the compose folder, the
    // index script or the embedding backend, and the expected defaults would not hold.
    for (const char* v : {"QYX_SERVICES", "QYX_SG_COMPOSE", "QYX_SG_INDEX_SCRIPT", "QYX_REPOS_DIR", "QYX_EMBED_WORKER",
                          "QYX_EMBED_CHILD", "QYX_EMBEDDINGS_URL", "QYX_EMBED_URL"})
      home.env.unset(v);
    home.env.set("QYX_SELF_HEAL", "0");
    // These records outlive a test in the same process. StatusViews compares the whole services
    // answer with its empty form, so leftovers from an earlier test would fail it.
    services::reset_services_status();
    services::reset_selfheal_status();
    docker = std::make_unique<FakeDocker>(home);
  }
  void TearDown() override {
    ChatsApi::TearDown();
    services::reset_services_status();
  }
  // The routes used here answer 200 even when the action failed and say so in "ok", so the status
  // check holds for refusals as well. A body that is not JSON parses to a discarded value instead
  // of throwing, and the caller's comparison then fails.
  json post_json(const std::string& path, const std::string& body) {
    auto r = request("POST", path, body);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    return json::parse(r.body, nullptr, false);
  }
  fs::path logs() const { return base::server_logs_dir(); }
  std::unique_ptr<FakeDocker> docker;
};

TEST_F(ServiceRoutes, LogsTailCountsAndLineEnds) {
  std::string text;
  // The file is written with CRLF ends so that the check for '\r' below proves they are turned
  // into plain newlines.
  for (int i = 1; i <= 2500; ++i) text += "line " + std::to_string(i) + "\r\n";
  write_text(logs() / "server.log", text);
  struct Case {
    std::string query;
    std::size_t lines;
  };
  // A tail of 0 is raised to 1 and 5000 is cut to 2000, which is fewer than the 2500 lines
  // written. A negative or unreadable value gives the default of 200.
  for (const Case& c : {Case{"", 200}, Case{"?tail=0", 1}, Case{"?tail=5000", 2000}, Case{"?tail=-3", 200},
                        Case{"?tail=abc", 200}, Case{"?tail=7", 7}}) {
    auto r = request("GET", "/api/logs" + c.query, "", "");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    // The answer has no newline after its last line, so 200 lines hold 199 newlines and the count
    // needs one added.
    EXPECT_EQ(std::count(r.body.begin(), r.body.end(), '\n') + 1, static_cast<long>(c.lines)) << c.query;
    EXPECT_TRUE(r.body.ends_with("line 2500")) << c.query;
    EXPECT_EQ(r.body.find('\r'), std::string::npos);
  }
  // A log that does not exist is an empty 200, not an error.
  fs::remove(logs() / "server.log");
  auto r = request("GET", "/api/logs", "", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
}

TEST_F(ServiceRoutes, ClientErrorsAreStoredStampedMaskedAndCut) {
  EXPECT_EQ(post_json("/api/client_errors", R"({"ua":"x","message":"m"})"), json({{"ok", true}}));
  post_json("/api/client_errors", R"({"ts":"old","message":"t"})");
  post_json("/api/client_errors", "[1,2]");
  post_json("/api/client_errors", R"({"message":"api_key=sk-1234567890"})");
  post_json("/api/client_errors", json({{"message", std::string(1 << 20, 'm')}}).dump());
  // This sixth post has the wrong content type and must leave no line in the file; the count of
  // five below depends on it.
  auto refused = request("POST", "/api/client_errors", "{}", "text/plain");
  EXPECT_EQ(refused.status, 415);
  EXPECT_EQ(refused.body, "Expected request with `Content-Type: application/json`");
  auto text = core::read_file(logs() / "ui_errors.jsonl").value_or("");
  std::vector<std::string> lines;
  // The loop takes just the text that ends in a newline, so finding five lines also proves that
  // the fifth record was closed with one.
  for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(text.substr(at, nl - at));
  ASSERT_EQ(lines.size(), 5u) << text.substr(0, 500);
  // Keys are written in alphabetical order, so the added "ts" lands between "message" and "ua".
  // The stamp itself changes from run to run, which is why the two ends are checked and not the
  // whole line.
  EXPECT_TRUE(lines[0].starts_with(R"({"message":"m","ts":")")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(R"(+00:00","ua":"x"})")) << lines[0];
  // A "ts" sent by the client is overwritten with the server's stamp.
  EXPECT_NE(json::parse(lines[1])["ts"], "old");
  // An array has no place for a stamp and is stored as it came.
  EXPECT_EQ(lines[2], "[1,2]");
  EXPECT_NE(lines[3].find("api_key=[REDACTED]"), std::string::npos) << lines[3];
  EXPECT_EQ(lines[3].find("sk-1234567890"), std::string::npos);
  // The 1 MiB message is cut to 64 KiB, 65536 characters, and the line still parses as JSON, so
  // the cut is made on the value and not on the finished line.
  EXPECT_EQ(json::parse(lines[4])["message"].get<std::string>().size(), 64u * 1024);
}

TEST_F(ServiceRoutes, ClientErrorsFileAboveItsLimitIsRotatedBeforeTheNextLine) {
  const fs::path sink = logs() / "ui_errors.jsonl";
  fs::create_directories(logs());
  write_text(sink, "{\"old\":1}\n");
  // Growing the file pads it with zero bytes to 10485761, one byte past 10 MiB.
  fs::resize_file(sink, 10ull * 1024 * 1024 + 1);  // sparse: no disk taken
  post_json("/api/client_errors", R"({"message":"new"})");
  // The old file keeps its zero padding after the move, so only its start is compared. The fresh
  // file must begin with the new record, which shows that rotation comes before the append.
  EXPECT_TRUE(core::read_file(sink.string() + ".1").value_or("").starts_with("{\"old\":1}"));
  EXPECT_TRUE(core::read_file(sink).value_or("").starts_with("{\"message\":\"new\""));
}

TEST_F(ServiceRoutes, StatusViews) {
  EXPECT_EQ(get_json("/api/services/status").dump(),
            R"({"indexer":{"changed":[],"error":"","last":"","repos":0,"state":"idle"},"services":[],"updated_at":""})");
  EXPECT_EQ(get_json("/api/semantic/status"),
            json({{"configured", true}, {"mode", "hash"}, {"model", "hash-512"},
                  {"note", "эмбеддинги недоступны — hashed lexical fallback"}, {"url", ""}}));
  rt::StopGroup group;
  // SetUp put QYX_SELF_HEAL at 0, so the start answers false and the status route reports the
  // feature as disabled.
  EXPECT_FALSE(services::start_selfheal_thread(group));
  EXPECT_EQ(get_json("/api/selfheal/status")["enabled"], false);

  // The variable is changed between two requests to the same running server and the second answer
  // differs, so the embedding mode must be worked out per request and not kept from startup.
  home.env.set("QYX_EMBED_WORKER", "0");
  auto inproc = get_json("/api/embedding/status");
  EXPECT_EQ(inproc["model"], "paraphrase-multilingual-MiniLM-L12-v2");
  EXPECT_TRUE(inproc["engine"].get<std::string>().ends_with("/onnx-in-process"));
  EXPECT_EQ(inproc["expected_bytes"], 470000000);
  EXPECT_EQ(inproc["ready"], false);
  EXPECT_FALSE(inproc.contains("worker"));
  home.env.unset("QYX_EMBED_WORKER");
  auto worker = get_json("/api/embedding/status");
  // Asking for the status does not start the worker: with none running it is reported as enabled
  // but dead.
  EXPECT_EQ(worker["worker"], json({{"enabled", true}, {"engine", "vandrel-embed/onnx-child"}, {"ready", false},
                                    {"state", "dead"}}));
  EXPECT_EQ(worker["message"], "Embedding worker");
}

TEST_F(ServiceRoutes, RestartAnswersPerService) {
  EXPECT_EQ(post_json("/api/services/restart", "{}"), json({{"error", "name required"}, {"ok", false}}));
  EXPECT_EQ(post_json("/api/services/restart", R"({"all":true})"), json({{"error", "name required"}, {"ok", false}}));
  // The name is checked before Docker is touched, so both refusals leave the command log empty.
  EXPECT_EQ(docker->commands(), std::vector<std::string>{});
  auto r = post_json("/api/services/restart", R"({"name":"nope"})");
  EXPECT_EQ(r["error"], "unknown service nope");
  EXPECT_EQ(r["ok"], false);
  // An unknown name is refused after the Docker check, which accounts for this single command.
  EXPECT_EQ(docker->commands(), std::vector<std::string>{"info --format {{.ServerVersion}}"});

  const fs::path d = home / "sg";
  fs::create_directories(d);
  home.env.set("QYX_SG_COMPOSE", d.string());
  r = post_json("/api/services/restart", R"({"name":"sourcegraph"})");
  // QYX_SG_COMPOSE names a folder, and the error gives the full path of the file looked for in it.
  EXPECT_EQ(r["error"], "нет compose: " + d.string() + "/docker-compose.yaml");
  write_text(d / "docker-compose.yaml", "services: {}\n");
  // The log gathers commands across requests. Removing it makes calls() show just the next
  // restart: the Docker check at index 0 and the compose command at index 1.
  fs::remove(docker->log);
  r = post_json("/api/services/restart", R"({"name":"sourcegraph"})");
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["action"], "docker compose up sourcegraph");
  EXPECT_EQ(r["service"], "sourcegraph");
  EXPECT_TRUE(r["status"].contains("indexer"));
  auto calls = docker->calls();
  ASSERT_EQ(calls.size(), 2u);
  // The override file is passed although the test never creates it, so the command line does not
  // depend on that file being there. The compose folder is also the working directory.
  EXPECT_EQ(calls[1]["argv"], json::array({"compose", "-f", d.string() + "/docker-compose.yaml", "-f",
                                           d.string() + "/docker-compose.override.yaml", "up", "-d"}));
  EXPECT_EQ(calls[1]["cwd"], d.string());

  // The worker's own restart: no docker command, 200 with ok false when it does not come up.
  embed::embed_worker_state().program = "/bin/false";
  // The log is cleared here and read after both worker restarts, so the empty list at the end
  // covers the two routes together.
  fs::remove(docker->log);
  r = post_json("/api/services/restart", R"({"name":"embed"})");
  EXPECT_EQ(r["error"], "embed-worker не поднялся");
  auto er = post_json("/api/embedding/restart", "");
  EXPECT_EQ(er["ok"], false);
  EXPECT_TRUE(er["status"].is_object());
  // The worker state is shared by the process; left at /bin/false it would break a later test that
  // starts the worker.
  embed::embed_worker_state().program.clear();
  EXPECT_EQ(docker->commands(), std::vector<std::string>{});
}

TEST_F(ServiceRoutes, DockerThatNeverComesUpFailsAfterItsChecks) {
  // The fake docker now fails every "info" with exit code 1, which reads as a Docker that is not
  // running.
  docker->answer({{"info", {{"code", 1}}}});
  services::RestartTiming t;
  // The short pause keeps three failed checks at around 30 ms of waiting.
  t.check_pause = 10ms;
  t.checks = 3;
  auto r = services::ensure_docker(t);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Docker Desktop не поднялся");
  // One check fails, the start is requested once, then the three checks of t.checks follow: five
  // commands in all before the error is returned.
  EXPECT_EQ(docker->commands(),
            (std::vector<std::string>{"info --format {{.ServerVersion}}", "desktop start", "info --format {{.ServerVersion}}",
                                      "info --format {{.ServerVersion}}", "info --format {{.ServerVersion}}"}));
  // The worker and the git daemon do not wait for Docker.
  fs::remove(docker->log);
  auto s = services::load_services_settings();
  s.repos_root = home / "no-repos";
  // The missing folder is reported as the error, and the empty command list shows that no Docker
  // check was made on the way.
  EXPECT_EQ(services::restart_service("git-daemon", s, t), std::unexpected("repos root missing: " + s.repos_root.string()));
  EXPECT_EQ(docker->commands(), std::vector<std::string>{});
}

// Ends the git daemons serving `root` (found by their command line), which this test started.
void end_daemons_of(const fs::path& root) {
  // The mark is searched with a space after it, so a root of /tmp/a/repos does not match a daemon
  // serving /tmp/a/repos2.
  const std::string mark = "--base-path=" + root.string();
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    // Folders in /proc whose names are all digits are processes; the rest is skipped, which also
    // keeps std::stoi below from throwing on a name.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process can end between the listing and this read, in which case the command line is empty
    // and nothing matches.
    std::string cmd = core::read_file(e.path() / "cmdline").value_or("");
    // The kernel separates arguments with NUL and ends the last one with it too. Turned into
    // spaces, they make the search work even when the mark is the final argument.
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    if (cmd.find(mark + " ") != std::string::npos) ::kill(std::stoi(name), SIGKILL);
  }
}

TEST_F(ServiceRoutes, GitDaemonServesTheRootOnLoopback) {
  const fs::path root = home / "repos";
  make_repo(root / "r1");
  auto s = services::load_services_settings();
  s.repos_root = root;
  // A port picked at run time keeps the test clear of a daemon already running on the machine.
  s.git_daemon_port = static_cast<std::uint16_t>(free_port());
  auto r = services::restart_service("git-daemon", s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "start git daemon :" + std::to_string(s.git_daemon_port));
  const std::string url = "git://127.0.0.1:" + std::to_string(s.git_daemon_port) + "/r1";
  std::string listed;
  // restart_service can return before the daemon accepts connections, so the listing is retried
  // until it has output. Errors of the early attempts are dropped, and `listed` keeps the last
  // output for the next check.
  EXPECT_TRUE(eventually([&] { return !(listed = command_output("git ls-remote " + url + " 2>/dev/null")).empty(); }));
  EXPECT_NE(listed.find(git(root / "r1", "rev-parse HEAD")), std::string::npos) << listed;
  EXPECT_TRUE(services::probe_tcp(s.git_daemon_port, 2s).up);
  // restart_service hands back a text and no process id, so the daemon is found by its root
  // folder. It has to be ended here, before the temporary folder goes away.
  end_daemons_of(root);
  EXPECT_EQ(docker->commands(), std::vector<std::string>{});
}

TEST_F(ServiceRoutes, IndexRouteNeedsAllAndTheScript) {
  // A missing "all" and an explicit false get the same refusal, so a full index run has to be
  // asked for by name.
  EXPECT_EQ(post_json("/api/services/index", "{}"), json({{"error", "all=true required"}, {"ok", false}}));
  EXPECT_EQ(post_json("/api/services/index", R"({"all":false})"), json({{"error", "all=true required"}, {"ok", false}}));
  home.env.set("QYX_SG_INDEX_SCRIPT", (home / "none.py").string());
  // The status is saved first to show that a refused run leaves no trace in it, neither a state
  // nor an error.
  const json before = services::indexer_status();
  EXPECT_EQ(post_json("/api/services/index", R"({"all":true})"), json({{"error", "index script not found"}, {"ok", false}}));
  EXPECT_EQ(services::indexer_status(), before);
  write_text(home / "ok.py", "import sys\n");
  home.env.set("QYX_SG_INDEX_SCRIPT", (home / "ok.py").string());
  // The route answers as soon as the run is started; its end is seen by polling the indexer
  // status, which returns to idle.
  EXPECT_EQ(post_json("/api/services/index", R"({"all":true})"), json({{"ok", true}, {"state", "indexing-all"}}));
  EXPECT_TRUE(eventually([] { return services::indexer_status()["last"] == "index-all done"; }));
  EXPECT_EQ(services::indexer_status()["state"], "idle");
  // The number 1 is not accepted for true: the body is refused with 422 before the route's own
  // check of "all".
  EXPECT_EQ(request("POST", "/api/services/index", R"({"all":1})").status, 422);
}

}  // namespace
