// Initialising real project folders: the harness files, the .gitignore line, the git jobs the
// desktop client gets (scripted, or run by real git), the GitLab project on a scripted loopback
// endpoint, the marker, and the chat route that calls it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "common/core/time.hpp"
#include "common/net/http_server.hpp"
#include "project_init/initialize_project.hpp"
#include "project_init/project_init.hpp"
#include "tools/file_git_tools.hpp"
#include "server/tests/api/chats_api_fixture.hpp"
#include "tests/fixtures/command_output.hpp"
#include "tests/fixtures/scripted_hub.hpp"
#include "tests/fixtures/temp_dir.hpp"

using namespace qyx;
using nlohmann::json;
using qyx::testing::command_output;
using qyx::testing::read_text;
using qyx::testing::ScriptedHub;
using qyx::testing::TempDir;
using qyx::testing::write_text;
namespace fs = std::filesystem;

namespace {

// Runs the whole initialisation on real folders and compares the JSON report with the files, the
// jobs sent to the client and the marker left behind. The tests of the route go through a chat
// bound to the folder; the later ones call the function directly, often with an empty .git so that
// the git steps drop out. A scripted hub records each job and can answer it or run it, and a small
// HTTP server plays GitLab. A run writes the harness files, then .gitignore, then does the git and
// GitLab steps, so a failure shows in how far it came.
const json kHarness = {"AGENTS.md",         "docs/HARNESS.md", "docs/ARCHITECTURE.md", "docs/TASKS.md",
                       "docs/DECISIONS.md", "docs/TESTING.md", "README.md"};

// Builds the arguments one job is expected to carry; whole objects are compared, so an extra key
// fails the check too.
json exec_job(const std::string& cmd, const std::string& cwd, int ms) {
  return json{{"cmd", cmd}, {"cwd", cwd}, {"kind", "cmd"}, {"timeout_ms", ms}};
}

// The first ten characters of an RFC 3339 time are its date.
std::string today() { return core::now_rfc3339().substr(0, 10); }

// Error output is merged in, so a failing git command shows its message in the comparison. The
// quotes keep a folder name with spaces in one piece.
std::string git_in(const fs::path& dir, const std::string& args) {
  return command_output("git -C '" + dir.string() + "' " + args + " 2>&1");
}

// A GitLab server on loopback: records each project request and answers with the status and
// body it was given; `stall` keeps the answer back until the endpoint goes away.
class ScriptedGitlab {
 public:
  ScriptedGitlab() {
    auto router = std::make_shared<net::Router>();
    router->post("/api/v4/projects", [this](net::Request& req) {
      std::unique_lock lk(mu_);
      token_ = std::string(req.header("PRIVATE-TOKEN").value_or(""));
      // Parsing without exceptions: a body that is not JSON is stored as a discarded value and
      // does not throw inside the handler.
      body_ = json::parse(req.body, nullptr, false);
      ++requests_;
      // Waiting releases mu_, so the test can still call reply() or requests() while an answer is
      // held back.
      cv_.wait(lk, [&] { return !stall_ || closing_; });
      net::Response r = net::Response::text(status_, reply_);
      r.content_type = "application/json";
      return r;
    });
    // Port 0 lets the system choose a free port; url() reads back the one it chose.
    auto s = net::Server::bind(router, "127.0.0.1", 0);
    if (s) {
      server_ = std::move(*s);
      server_->start();
    }
  }
  // A held-back handler is released first and the server stopped afterwards, so stop() never faces
  // a handler that is still waiting on `stall`.
  ~ScriptedGitlab() {
    {
      std::lock_guard lk(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    if (server_) server_->stop();
  }
  // The answer stays in force for later requests until the next call. It does not wake a request
  // that already waits, as the notification comes from the destructor alone.
  void reply(int status, std::string body, bool stall = false) {
    std::lock_guard lk(mu_);
    status_ = status;
    reply_ = std::move(body);
    stall_ = stall;
  }
  // The address ends in a slash, and the request must still arrive at /api/v4/projects.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_->port()) + "/"; }
  // Reads under the lock, because the handler writes these fields on a server thread.
  std::string token() {
    std::lock_guard lk(mu_);
    return token_;
  }
  json body() {
    std::lock_guard lk(mu_);
    return body_;
  }
  int requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int status_ = 201;
  std::string reply_ = "{}";
  bool stall_ = false, closing_ = false;
  std::string token_;
  json body_;
  int requests_ = 0;
  // Declared last and so destroyed first, while the mutex and the fields its handler uses still
  // exist.
  std::unique_ptr<net::Server> server_;
};

class ProjectInitApi : public qyx::testing::ChatsApi {
 protected:
  void SetUp() override {
    // Clears the variables of the surrounding environment, so a run finds a GitLab address or
    // token only where a test sets one.
    for (const char* v : {"QYX_GITLAB_URL", "QYX_GITLAB_TOKEN", "GITLAB_TOKEN"}) home.env.unset(v);
    state.hub = hub;
    ChatsApi::SetUp();
  }
  // A chat bound to `folder`, and the confirmed initialisation of it through the route.
  qyx::testing::HttpReply init(const fs::path& folder, const std::string& body = R"({"confirm":true})") {
    // Every call makes a new chat, so a second run on the same folder comes from another chat and
    // what it finds can only come from the folder.
    const std::string id = new_chat([&](store::Chat& c) { c.project_path = folder.string(); });
    return request("POST", "/api/chats/" + id + "/project/init", body);
  }
  json init_ok(const fs::path& folder, const std::string& body = R"({"confirm":true})") {
    auto r = init(folder, body);
    // EXPECT and not ASSERT, since ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
  }
  std::shared_ptr<ScriptedHub> hub = std::make_shared<ScriptedHub>();
};

TEST_F(ProjectInitApi, AConfirmedRunWritesTheHarnessAndAsksTheClientForGit) {
  const fs::path root = home / "My App";
  fs::create_directories(root);
  // Taken before the run, because the run itself changes the folder's status; the report must
  // carry this earlier plan.
  const json plan = project_init::project_init_status(root.string());
  // GitLab is asked for but no token is set, so the report gives the reason and the run still
  // succeeds.
  const json j = init_ok(root, R"({"confirm":true,"gitlab":true})");

  json created = kHarness;
  // .gitignore comes after the harness files in the list, in the order they are written.
  created.push_back(".gitignore");
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["created"], created);
  EXPECT_EQ(j["skipped_existing"], json::array());
  EXPECT_EQ(j["plan"], plan);
  EXPECT_EQ(j["marker"], ".qyx/agent-init.json");
  EXPECT_EQ(j["git"], json({{"branch", "main"}, {"commit", true}, {"initialized", true}}));
  EXPECT_EQ(j["gitlab"], json({{"reason", "нет QYX_GITLAB_TOKEN/GITLAB_TOKEN"}, {"skipped", true}}));

  EXPECT_EQ(read_text(root / "docs/DECISIONS.md"),
            "# DECISIONS — My App\n\n## ADR-0001: AI harness\n- Дата: " + today() +
                "\n- Решение: AGENTS.md + docs/HARNESS.md, AOCI/chunks, git checkpoint/rollback.\n"
                "- Причина: единый контракт и экономия контекста.\n");
  struct Case {
    const char* file;
    // `first` is the heading with the project name filled in; `filled` is a line that shows a
    // value taken from the folder, the date or the git state.
    std::string first, filled;
  } cases[] = {
      {"AGENTS.md", "# AGENTS.md — My App", "- git: git инициализирован\n"},
      {"AGENTS.md", "# AGENTS.md — My App", "- путь: " + root.string() + "\n"},
      {"docs/HARNESS.md", "# HARNESS — My App", "- git status;\n"},
      {"docs/ARCHITECTURE.md", "# ARCHITECTURE — My App", "- top-level: пусто\n"},
      {"docs/TASKS.md", "# TASKS — My App", "Дата инициализации: " + today() + ".\n"},
      {"docs/TESTING.md", "# TESTING — My App", "~~~\n"},
  };
  for (const auto& c : cases) {
    const std::string text = read_text(root / c.file);
    EXPECT_EQ(text.substr(0, text.find('\n')), c.first) << c.file;
    EXPECT_NE(text.find(c.filled), std::string::npos) << c.file << ": " << text;
    EXPECT_TRUE(text.ends_with("\n")) << c.file;
    // A leftover pair of braces would be a template placeholder that nothing filled.
    EXPECT_EQ(text.find("{{"), std::string::npos) << c.file;
  }
  EXPECT_EQ(read_text(root / "README.md"),
            "# My App\n\nПроект инициализирован Vandrel.\n\n- стек: уточнить по коду\n- правила: AGENTS.md\n"
            "- harness: docs/HARNESS.md\n");
  EXPECT_EQ(read_text(root / ".gitignore"), ".qyx/\n");

  const std::string r = root.string();
  // The order matters: the repository must exist before its user can be set, and the commit comes
  // last. The commit also names the user itself and allows an empty change.
  const std::vector<json> want = {
      exec_job("git init -b main", r, 30000),
      exec_job("git config user.name qyx && git config user.email qyx@localhost", r, 30000),
      exec_job(std::string(tools::kStageWorkTree) + " && git -c user.name=qyx -c user.email=qyx@localhost commit -m "
               "\"chore: initialize AI agent harness\" --allow-empty",
               r, 120000),
  };
  const auto jobs = hub->jobs();
  // ASSERT here, because the loop below indexes `want` by the position in `jobs`.
  ASSERT_EQ(jobs.size(), want.size());
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    EXPECT_EQ(jobs[i].kind, "local_exec");
    EXPECT_EQ(jobs[i].args, want[i]) << i;
  }

  const std::string marker_text = read_text(root / ".qyx/agent-init.json");
  const json marker = json::parse(marker_text);
  // Dumping the parsed marker again must give the same text, which fixes the sorted keys, the
  // two-space indent and the final newline.
  EXPECT_EQ(marker_text, marker.dump(2) + "\n");
  EXPECT_EQ(marker["version"], 1);
  EXPECT_EQ(marker["files"], created);
  EXPECT_EQ(marker["git"], j["git"]);
  EXPECT_EQ(marker["gitlab"], j["gitlab"]);
  EXPECT_TRUE(core::parse_rfc3339(marker["created_at"].get<std::string>()));
  // Together with the checks above, this leaves no room for a further key.
  EXPECT_EQ(marker.size(), 5u);
}

TEST_F(ProjectInitApi, RealGitMakesOneCommitAndASecondRunSkipsEverything) {
  // From here the hub runs each command, so the checks below look at a repository made by git.
  hub->run_commands(true);
  const fs::path root = home / "proj";
  write_text(root / "README.md", "mine\n");
  // No final newline on purpose: the added line must start on its own line, giving a, then .qyx/.
  write_text(root / ".gitignore", "a");
  const json j = init_ok(root);
  EXPECT_EQ(j["skipped_existing"], json({"README.md"}));
  EXPECT_EQ(read_text(root / "README.md"), "mine\n");
  EXPECT_EQ(read_text(root / ".gitignore"), "a\n.qyx/\n");
  EXPECT_EQ(j["git"], json({{"branch", "main"}, {"commit", true}, {"initialized", true}}));
  EXPECT_EQ(git_in(root, "rev-parse --abbrev-ref HEAD"), "main");
  EXPECT_EQ(git_in(root, "log --format='%an|%ae|%s'"), "qyx|qyx@localhost|chore: initialize AI agent harness");
  // Empty output means that the harness files are in the commit and that the marker below .qyx/ is
  // ignored.
  EXPECT_EQ(git_in(root, "status --porcelain"), "");
  EXPECT_EQ(hub->count("local_exec"), 3u);

  json marker = json::parse(read_text(root / ".qyx/agent-init.json"));
  // Replaces the time by a known text, so the second run's rewrite of the marker can be seen.
  marker["created_at"] = "old";
  write_text(root / ".qyx/agent-init.json", marker.dump(2));
  // The folder now has a .git, so git and GitLab are both skipped, even though GitLab is asked
  // for.
  const json again = init_ok(root, R"({"confirm":true,"gitlab":true})");
  const json existed = {{"reason", "git уже существовал"}, {"skipped", true}};
  EXPECT_EQ(again["created"], json::array());
  EXPECT_EQ(again["skipped_existing"], kHarness);
  EXPECT_EQ(again["git"], existed);
  EXPECT_EQ(again["gitlab"], existed);
  // Still the three jobs of the first run; the second sent none.
  EXPECT_EQ(hub->count("local_exec"), 3u);
  marker = json::parse(read_text(root / ".qyx/agent-init.json"));
  EXPECT_NE(marker["created_at"], "old");
  // The marker describes the latest run, which created nothing, and not the sum of both.
  EXPECT_EQ(marker["files"], json::array());
  EXPECT_EQ(read_text(root / ".gitignore"), "a\n.qyx/\n");
}

TEST_F(ProjectInitApi, WithoutAClientTheFilesStillComeAndGitReportsTheFailure) {
  // Jobs find no client, yet the hub still records the attempts.
  hub->set_no_client(true);
  const fs::path root = home / "p";
  fs::create_directories(root);
  const json j = init_ok(root);
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["git"], json({{"branch", "main"}, {"commit", false}, {"initialized", false}}));
  const auto jobs = hub->jobs();
  // One more than in a normal run: the plain "git init" follows the failed first one, and the
  // later steps are tried as well.
  ASSERT_EQ(jobs.size(), 4u);
  EXPECT_EQ(jobs[1].args, exec_job("git init", root.string(), 30000));
  EXPECT_TRUE(fs::exists(root / "AGENTS.md"));
  // The marker is written in spite of the failure and holds the same git result as the answer.
  EXPECT_EQ(json::parse(read_text(root / ".qyx/agent-init.json"))["git"], j["git"]);
}

TEST_F(ProjectInitApi, AFailingFirstInitFallsBackToPlainInit) {
  // Only the init with a branch option fails, as with a git that does not know -b; every other
  // command succeeds.
  hub->respond("local_exec", [](const json& args) -> std::expected<json, std::string> {
    return json{{"ok", args["cmd"] != "git init -b main"}};
  });
  const fs::path root = home / "p";
  fs::create_directories(root);
  // The fallback counts as a full success, so the report equals that of a normal run.
  EXPECT_EQ(init_ok(root)["git"], json({{"branch", "main"}, {"commit", true}, {"initialized", true}}));
  const auto jobs = hub->jobs();
  ASSERT_EQ(jobs.size(), 4u);
  EXPECT_EQ(jobs[1].args["cmd"], "git init");
}

TEST_F(ProjectInitApi, TheRouteRefusesUnknownChatsAndReportsAFailedWrite) {
  EXPECT_EQ(request("POST", "/api/chats/ffffffff/project/init", R"({"confirm":true})").status, 404);
  EXPECT_TRUE(hub->jobs().empty());

  // "docs" is a file, so the second harness file cannot be written.
  const fs::path blocked = home / "blocked";
  // AGENTS.md comes first in the list and is written; docs/HARNESS.md then fails, since no folder
  // can be made where a file stands.
  write_text(blocked / "docs", "x");
  auto b = init(blocked);
  EXPECT_EQ(b.status, 500);
  EXPECT_EQ(b.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_NE(b.body.find("docs/HARNESS.md"), std::string::npos) << b.body;
  // What was written before the failure stays, and nothing after it is reached: no .gitignore, no
  // marker, no git job.
  EXPECT_TRUE(fs::exists(blocked / "AGENTS.md"));
  EXPECT_FALSE(fs::exists(blocked / ".qyx"));
  EXPECT_FALSE(fs::exists(blocked / ".gitignore"));
  EXPECT_TRUE(hub->jobs().empty());

  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  const fs::path root = home / "ro";
  fs::create_directories(root);
  // Read and execute let the folder be inspected, so the run gets as far as its first write and
  // fails there.
  fs::permissions(root, fs::perms::owner_read | fs::perms::owner_exec);
  auto r = init(root);
  // Given back before the checks, so the temporary folder can be removed whatever they find.
  fs::permissions(root, fs::perms::owner_all);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_NE(r.body.find("AGENTS.md"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("Permission denied"), std::string::npos) << r.body;
  EXPECT_FALSE(fs::exists(root / ".qyx"));
  EXPECT_TRUE(hub->jobs().empty());
}

TEST_F(ProjectInitApi, GitlabGetsAPrivateProjectAndTheRepositoryIsPushed) {
  ScriptedGitlab gitlab;
  home.env.set("QYX_GITLAB_URL", gitlab.url());
  home.env.set("QYX_GITLAB_TOKEN", " t0k ");
  gitlab.reply(201, R"({"web_url":"http://h/x","http_url_to_repo":"http://h/x.git"})");
  const fs::path root = home / "My App";
  fs::create_directories(root);
  const json j = init_ok(root, R"({"confirm":true,"gitlab":true})");
  EXPECT_EQ(gitlab.token(), "t0k");
  // The name is sent as it is, while the path is derived from it: "My App" becomes "my-app".
  EXPECT_EQ(gitlab.body(), json({{"name", "My App"}, {"path", "my-app"}, {"visibility", "private"}}));
  EXPECT_EQ(j["gitlab"], json({{"ok", true}, {"push", true}, {"remote", "http://h/x.git"}, {"url", "http://h/x"}}));
  const auto jobs = hub->jobs();
  // The three git jobs come first, then the remote and the push, which need the commit to exist.
  ASSERT_EQ(jobs.size(), 5u);
  // The stored remote is the plain address; the token goes only into the address of the push.
  EXPECT_EQ(jobs[3].args, exec_job("git remote add origin 'http://h/x.git'", root.string(), 30000));
  EXPECT_EQ(jobs[4].args, exec_job("git push -u 'http://oauth2: t0k @h/x.git' 'main'", root.string(), 180000));
  EXPECT_EQ(read_text(root / ".qyx/agent-init.json").find("t0k"), std::string::npos);
}

TEST_F(ProjectInitApi, AHostileRemoteRunsNothingAndTheTokenStaysOutOfReportsAndLogs) {
  hub->run_commands(true);
  ScriptedGitlab gitlab;
  home.env.set("QYX_GITLAB_URL", gitlab.url());
  home.env.set("QYX_GITLAB_TOKEN", "t0k-secret");
  // Holds command substitutions, both kinds of quotes and a space. If a shell took any part of it
  // as code, a file named PWN would appear.
  const std::string hostile = "http://127.0.0.1:1/$(touch PWN).git'$(touch PWN)'\"";
  // The reply repeats the token in an extra field, so copying the whole answer into the report
  // would show it.
  gitlab.reply(201, json({{"http_url_to_repo", hostile}, {"echo", "t0k-secret"}}).dump());
  const fs::path root = home / "proj";
  fs::create_directories(root);
  const auto r = init(root, R"({"confirm":true,"gitlab":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  const json j = json::parse(r.body);
  // The address is reported unchanged, and the push to it fails without failing the request.
  EXPECT_EQ(j["gitlab"]["remote"], hostile);
  EXPECT_EQ(j["gitlab"]["push"], false);
  // git returns the very text it was given, so quoting for the shell neither lost nor changed a
  // character.
  EXPECT_EQ(git_in(root, "remote get-url origin"), hostile);
  // Searches the whole test home; the check after it covers the working folder of the test
  // process, where a relative path would land.
  for (const auto& e : fs::recursive_directory_iterator(home.root()))
    EXPECT_NE(e.path().filename(), "PWN") << e.path();
  EXPECT_FALSE(fs::exists("PWN"));
  EXPECT_EQ(r.body.find("t0k-secret"), std::string::npos) << r.body;
  EXPECT_EQ(read_text(root / ".qyx/agent-init.json").find("t0k-secret"), std::string::npos);
  const fs::path log = base::server_logs_dir() / "server.log";
  // The log is made only when something is written to it, so it may be absent.
  if (fs::exists(log)) {
    EXPECT_EQ(read_text(log).find("t0k-secret"), std::string::npos);
  }
}

// Direct calls, with .git present where only the files matter.
struct Folder {
  TempDir t;
  // Uses `t`, which must therefore be declared above it. The name has a space and a mark that the
  // GitLab path has to drop.
  fs::path root = t / "My Project!";
  explicit Folder(bool git) {
    fs::create_directories(root);
    // An empty .git folder is enough to count as an existing repository, so no git command runs
    // and a test can do without a hub.
    if (git) fs::create_directories(root / ".git");
  }
};

json run(const fs::path& root, bool gitlab, const hub::HubDispatchPtr& hub = nullptr,
         std::optional<std::string> name = std::nullopt, project_init::GitlabLimits limits = {}) {
  // Always a confirmed request; the name, when absent, is left to the function to take from the
  // folder.
  project_init::InitRequest req{root.string(), std::move(name), true, gitlab, limits};
  auto r = project_init::initialize_project(req, hub);
  EXPECT_TRUE(r) << r.error();
  // A failed run is reported above and then gives null, so the caller's checks fail without
  // reading a missing value.
  return r ? *r : json();
}

TEST(ProjectInit, TheGitignoreLineIsAddedOnlyWhenMissing) {
  // `listed` says whether .gitignore is named among the created files, which holds just when the
  // line was added. Spaces around the entry and CRLF line ends still count as present. An entry
  // .qyx without the slash does not, so .qyx/ is added below it.
  struct Case {
    std::optional<std::string> before;
    std::string after;
    bool listed;
  } cases[] = {
      {"a\n  .qyx/  \n", "a\n  .qyx/  \n", false},
      {"a\r\n.qyx/\r\n", "a\r\n.qyx/\r\n", false},
      {"a\n.qyx\n", "a\n.qyx\n.qyx/\n", true},
      {"a", "a\n.qyx/\n", true},
      {std::nullopt, ".qyx/\n", true},
  };
  for (const auto& c : cases) {
    Folder f(true);
    if (c.before) write_text(f.root / ".gitignore", *c.before);
    const json j = run(f.root, false);
    EXPECT_EQ(read_text(f.root / ".gitignore"), c.after) << c.after;
    const json& created = j["created"];
    EXPECT_EQ(std::find(created.begin(), created.end(), ".gitignore") != created.end(), c.listed) << c.after;
  }
}

TEST(ProjectInit, UnconfirmedAndInvalidFoldersWriteNothing) {
  Folder f(false);
  // GitLab is asked for but `confirm` is false, so the answer is a plan and the folder stays
  // empty.
  auto plan = project_init::initialize_project({f.root.string(), std::nullopt, false, true, {}}, nullptr);
  ASSERT_TRUE(plan);
  EXPECT_EQ((*plan)["needs_confirm"], true);
  EXPECT_EQ(std::distance(fs::directory_iterator(f.root), fs::directory_iterator()), 0);
  // A blank path is an ordinary answer with ok false, not the error branch of the result.
  auto bad = project_init::initialize_project({"   ", std::nullopt, true, true, {}}, nullptr);
  ASSERT_TRUE(bad);
  EXPECT_EQ(*bad, json({{"error", "project path не найден"}, {"ok", false}}));
}

TEST(ProjectInit, GitlabAnswersShapeTheReport) {
  ScriptedGitlab gitlab;
  qyx::testing::ScopedEnv url("QYX_GITLAB_URL", gitlab.url().c_str());
  qyx::testing::ScopedEnv token("QYX_GITLAB_TOKEN", "t0k");
  auto hub = std::make_shared<ScriptedHub>();
  // A body that is not JSON is reported as an empty object, and the token is replaced wherever the
  // answer repeats it. With status 200 the step succeeds even for a body without the expected
  // fields, leaving the remote empty and the address null.
  struct Case {
    int status;
    std::string body;
    json want;
  } cases[] = {
      {401, R"({"message":"x"})", {{"body", {{"message", "x"}}}, {"skipped", true}, {"status", 401}}},
      {500, "<html>", {{"body", json::object()}, {"skipped", true}, {"status", 500}}},
      {403, R"({"message":"bad t0k"})", {{"body", {{"message", "bad [REDACTED]"}}}, {"skipped", true}, {"status", 403}}},
      {200, "[]", {{"ok", true}, {"push", true}, {"remote", ""}, {"url", nullptr}}},
  };
  for (const auto& c : cases) {
    // Each case needs a folder without .git, since an existing repository would skip GitLab
    // altogether.
    Folder f(false);
    gitlab.reply(c.status, c.body);
    EXPECT_EQ(run(f.root, true, hub)["gitlab"], c.want) << c.body;
  }
  // Follows from the last case: an empty remote gets no token and is passed as an empty quoted
  // word.
  EXPECT_EQ(hub->jobs().back().args["cmd"], "git push -u '' 'main'");

  Folder named(false);
  // No character of "!!!" can be used in a path, so the fixed "project" is sent, while the name
  // goes out unchanged.
  run(named.root, true, hub, "!!!");
  EXPECT_EQ(gitlab.body(), json({{"name", "!!!"}, {"path", "project"}, {"visibility", "private"}}));
  Folder other(false);
  run(other.root, true, hub, "Ünï_Код 2");
  // Letters outside ASCII are kept and made lower case, the underscore stays, and the space
  // becomes a hyphen.
  EXPECT_EQ(gitlab.body()["path"], "ünï_код-2");

  const int before = gitlab.requests();
  Folder off(false);
  // GitLab is not asked for here; the unchanged request count shows that nothing was sent,
  // although address and token are set.
  EXPECT_EQ(run(off.root, false, hub)["gitlab"]["skipped"], true);
  EXPECT_EQ(gitlab.requests(), before);

  Folder stalled(false);
  gitlab.reply(201, "{}", true);
  // The server holds its answer back, so the run can return only because a limit ends the wait;
  // both limits are kept short for the test.
  const json slow = run(stalled.root, true, hub, std::nullopt, {std::chrono::milliseconds(2000), std::chrono::milliseconds(300)});
  EXPECT_EQ(slow["gitlab"]["skipped"], true);
  EXPECT_TRUE(slow["gitlab"]["error"].is_string()) << slow;

  // Overrides the address set at the top of the test with a local port where no server was
  // started.
  qyx::testing::ScopedEnv refused("QYX_GITLAB_URL", ("http://127.0.0.1:" + std::to_string(qyx::testing::free_port())).c_str());
  Folder closed(false);
  const json r = run(closed.root, true, hub)["gitlab"];
  EXPECT_EQ(r["skipped"], true);
  EXPECT_TRUE(r["error"].is_string()) << r;
  // Only `skipped` and `error`: with no answer there is no status or body to report.
  EXPECT_EQ(r.size(), 2u);
}

TEST(ProjectInit, PushUrlsCarryTheTokenOnlyForHttp) {
  struct Case {
    std::string remote, want;
  } cases[] = {
      {"http://h/x.git", "http://oauth2:T@h/x.git"},
      {"https://h/x.git", "https://oauth2:T@h/x.git"},
      {"git@h:x.git", "git@h:x.git"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(project_init::push_url_with_token(c.remote, "T"), c.want) << c.remote;
  EXPECT_EQ(project_init::gitlab_project_path("My Project!"), "my-project");
  // Hyphens are cut from both ends, but a double one inside the name is kept.
  EXPECT_EQ(project_init::gitlab_project_path("--a--b--"), "a--b");
}

}  // namespace
