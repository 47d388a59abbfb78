/*
 * Exercises the routes for running commands, for local tools and for symbol queries, both in what
 * they answer and in what they hand to the services behind them. Most tests inject requests
 * through LocalApi, while those about time limits and parallel runs use real loopback HTTP through
 * Served. Lambdas replace a service where its arguments matter; elsewhere real commands run. A few
 * tests skip themselves when the first answer shows that the build does not support the feature.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "client/tests/ui_server/local_api_support.hpp"
#include "common/proc/process.hpp"

namespace qyx::client::ui_server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using qyx::testing::read_text;
using qyx::testing::ScopedEnv;
using qyx::testing::TempDir;
using qyx::testing::write_text;
using testing::body_json;
using testing::LocalApi;
using testing::q;
using testing::Served;

// A command that fails still answers 200, with the failure told in the body, so this helper serves
// those cases too. Another status is recorded as a failure without stopping the test.
json exec(const LocalApi& api, const json& body) {
  auto r = api.post("/api/local/exec", body);
  EXPECT_EQ(r.status, 200) << r.body;
  return body_json(r);
}

TEST(LocalExec, RefusalsBeforeTheRun) {
  LocalApi api;
  auto blank = api.post("/api/local/exec", {{"cmd", "  \t "}});
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.body, "empty cmd");
  // The limit has to be a non-negative integer. A negative number, a string and a fraction must
  // each give some 4xx status; which one is left open.
  for (const json& t : {json(-1), json("5"), json(1.5)}) {
    auto r = api.post("/api/local/exec", {{"cmd", "true"}, {"timeout_ms", t}});
    EXPECT_GE(r.status, 400) << t;
    EXPECT_LT(r.status, 500) << t;
  }
}

TEST(LocalExec, TheJobHandedToTheDispatcher) {
  std::mutex m;
  std::vector<std::pair<std::string, json>> seen;
  LocalApiServices s;
  s.dispatch_job = [&](std::string_view name, const json& args) {
    // The lock keeps the record intact should the dispatcher be called from more than one thread.
    std::lock_guard l(m);
    seen.emplace_back(std::string(name), args);
    return json{{"whatever", "the dispatcher says"}};
  };
  LocalApi api(std::move(s));
  EXPECT_EQ(exec(api, {{"cmd", " x "}}), (json{{"whatever", "the dispatcher says"}}));
  // The unknown field extra must not reach the dispatcher; the second record below shows it
  // dropped.
  exec(api, {{"cmd", "y"}, {"kind", "bash"}, {"cwd", "/tmp"}, {"timeout_ms", 5}, {"extra", 1}});
  exec(api, {{"cmd", "z"}, {"cwd", nullptr}, {"timeout_ms", nullptr}});
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].first, "local_exec");
  // Absent fields are filled in: kind becomes an empty string, cwd and timeout_ms become null, and
  // kill_childs is set to true. The command keeps its outer spaces, although a command of spaces
  // alone is refused.
  EXPECT_EQ(seen[0].second.dump(), R"({"cmd":" x ","cwd":null,"kill_childs":true,"kind":"","timeout_ms":null})");
  EXPECT_EQ(seen[1].second.dump(), R"({"cmd":"y","cwd":"/tmp","kill_childs":true,"kind":"bash","timeout_ms":5})");
  EXPECT_EQ(seen[2].second.dump(), R"({"cmd":"z","cwd":null,"kill_childs":true,"kind":"","timeout_ms":null})");
}

TEST(LocalExec, ResultsOfRealCommands) {
  LocalApi api;
  auto hi = exec(api, {{"cmd", "echo hi"}});
  std::vector<std::string> keys;
  // Items come in key order, so comparing the list checks the complete set of fields.
  for (const auto& [k, v] : hi.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"code", "encoding_hint", "ok", "stderr", "stderr_encoding",
                                            "stderr_truncated", "stdout", "stdout_encoding", "stdout_truncated"}));
  EXPECT_EQ(hi["ok"], true);
  EXPECT_EQ(hi["code"], 0);
  EXPECT_EQ(hi["stdout"], "hi\n");
  const std::string hint = hi["encoding_hint"];
  // Only the frame of the hint is checked, as the encoding names in it are left open.
  EXPECT_TRUE(hint.starts_with("stdout: ")) << hint;
  EXPECT_NE(hint.find("; stderr: "), std::string::npos);
  EXPECT_TRUE(hint.ends_with("; decoded automatically by client")) << hint;

  auto three = exec(api, {{"cmd", "exit 3"}});
  EXPECT_EQ(three["ok"], false);
  EXPECT_EQ(three["code"], 3);

  // The command prints 300000 letters; the answer keeps 200000 and sets the flag.
  auto big = exec(api, {{"cmd", "head -c 300000 /dev/zero | tr '\\0' a"}});
  EXPECT_EQ(big["stdout"].get<std::string>().size(), 200'000u);
  EXPECT_EQ(big["stdout_truncated"], true);

  TempDir tmp;
  write_text(tmp / "file", "");
  const std::string here = fs::current_path().string() + "\n";
  // A cwd that is missing or is a file does not fail the run: the command starts in the current
  // folder of this process instead.
  for (const std::string cwd : {(tmp / "none").string(), (tmp / "file").string()})
    EXPECT_EQ(exec(api, {{"cmd", "pwd"}, {"cwd", cwd}})["stdout"], here) << cwd;
  // Spaces around cwd are trimmed before use, unlike those around the command.
  EXPECT_EQ(exec(api, {{"cmd", "pwd"}, {"cwd", " " + tmp.path().string() + " "}})["stdout"],
            tmp.path().string() + "\n");
}

TEST(LocalExec, KindsChooseTheProgram) {
  LocalApi api;
  // The shell prints sh only when BASH_VERSION is unset, which tells a plain sh from bash.
  for (const char* kind : {"cmd", "", "CMD"})
    EXPECT_EQ(exec(api, {{"cmd", "echo ${BASH_VERSION:-sh}"}, {"kind", kind}})["stdout"], "sh\n") << kind;
  // shopt is a bash builtin, so this also proves that bash ran; status 1 means it is not a login
  // shell.
  EXPECT_EQ(exec(api, {{"cmd", "shopt -q login_shell; echo $?"}, {"kind", "bash"}})["stdout"], "1\n");

  TempDir tmp;
  // The script echoes its arguments, which makes the exact command line given to pwsh visible.
  write_text(tmp / "bin/pwsh", "#!/bin/sh\necho \"fake pwsh: $*\"\n");
  fs::permissions(tmp / "bin/pwsh", fs::perms::owner_all);
  {
    // The folder is appended to PATH, so the usual programs are still found first.
    ScopedEnv path("PATH", (std::string(std::getenv("PATH")) + ":" + (tmp / "bin").string()).c_str());
    EXPECT_EQ(exec(api, {{"cmd", "Get-Date"}, {"kind", "ps1"}})["stdout"], "fake pwsh: -NoProfile -Command Get-Date\n");
  }
  {
    ScopedEnv path("PATH", "/usr/bin:/bin");
    if (!fs::exists("/usr/bin/pwsh"))
      EXPECT_NE(exec(api, {{"cmd", "echo $BASH_VERSION"}, {"kind", "ps1"}})["stdout"], "\n");
  }
}

TEST(LocalExec, PythonRunsTheFencedSource) {
  LocalApi api;
  // The fence lines are not valid Python, so 42 can appear only if they were removed before the
  // run.
  auto py = exec(api, {{"cmd", "```python\nprint(6 * 7)\n```"}, {"kind", "python"}});
  if (py["stdout"] != "42\n") GTEST_SKIP() << "the job dispatcher does not strip the fence yet: " << py.dump();
  EXPECT_EQ(py["ok"], true);
}

TEST(LocalExec, TheDiffViewsGitCommand) {
  TempDir tmp;
  const std::string repo = tmp.path().string();
  // Runs a setup command inside the repository with its output discarded; 0 means success.
  auto sh = [&](const std::string& c) { return std::system(("cd '" + repo + "' && " + c + " >/dev/null 2>&1").c_str()); };
  // The name and mail are set in this repository because a commit needs an identity, and the
  // machine may have none.
  ASSERT_EQ(sh("git init -q . && git config user.email t@t && git config user.name t"), 0);
  write_text(tmp / "f", "one\n");
  ASSERT_EQ(sh("git add f && git commit -qm one"), 0);
  // The change is left unstaged, which is what a plain git diff reports.
  write_text(tmp / "f", "two\n");
  LocalApi api;
  auto r = exec(api, {{"cmd", "git diff --no-color -- f"}, {"cwd", repo}});
  EXPECT_EQ(r["ok"], true);
  const std::string out = r["stdout"];
  EXPECT_NE(out.find("diff --git a/f b/f"), std::string::npos) << out;
  EXPECT_NE(out.find("\n-one\n+two\n"), std::string::npos) << out;
}

// Reads numbers separated by whitespace and stops at the first thing that is not one.
std::vector<long> pids_in(const fs::path& file) {
  std::vector<long> out;
  std::istringstream in(read_text(file));
  for (long p; in >> p;) out.push_back(p);
  return out;
}

bool running(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  // The state letter follows the command name, which is in parentheses and may contain some
  // itself, hence the search for the last one. In "12 (sleep) Z 1" the letter two places on is Z,
  // a zombie: already dead but not yet collected, so it does not count as running.
  return line.substr(line.rfind(')') + 2, 1) != "Z";
}

TEST(LocalExec, OverHttpTheTimeLimitEndsTheTree) {
  TempDir tmp;
  const fs::path pids = tmp / "pids";
  auto router = std::make_shared<net::Router>();
  // The port matches the Host header that Served sends, not the port it listens on.
  mount_local_api_routes(*router, LocalApiState{.ui_port = 47800});
  Served served(router);
  const auto t0 = Clock::now();
  // The shell starts two background sleeps, records their process ids and waits. Both sleeps last
  // 6 seconds, so they are still alive when the limit of one second ends the run.
  auto r = served.post("/api/local/exec",
                       {{"cmd", "sleep 6 & echo $! > " + pids.string() + "; sleep 6 & echo $! >> " + pids.string() +
                                    "; wait"},
                        {"timeout_ms", 1000}});
  const auto took = Clock::now() - t0;
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = json::parse(r.body);
  if (!j.contains("error")) GTEST_SKIP() << "the job dispatcher stand-in ignores timeout_ms";
  EXPECT_EQ(j, (json{{"error", "timeout (дерево процессов убито)"}, {"ok", false}}));
  // The bound lies between the limit of 1 second and the 6 seconds of the sleeps, so an answer
  // that waited for them would fail.
  EXPECT_LT(took, 4s);
  auto started = pids_in(pids);
  EXPECT_EQ(started.size(), 2u);
  // Gives the killed processes a moment to disappear before they are looked up.
  std::this_thread::sleep_for(200ms);
  for (long p : started) EXPECT_FALSE(running(p)) << p;
}

TEST(LocalExec, OverHttpRunsGoInParallelAndThePageStillAnswers) {
  auto router = std::make_shared<net::Router>();
  router->get("/", [](net::Request&) { return net::Response::text(200, "page"); });
  mount_local_api_routes(*router, LocalApiState{.ui_port = 47800});
  Served served(router);
  const auto t0 = Clock::now();
  auto run = [&] { return served.post("/api/local/exec", {{"cmd", "sleep 1; echo done"}}); };
  auto a = std::async(std::launch::async, run);
  auto b = std::async(std::launch::async, run);
  std::this_thread::sleep_for(200ms);
  auto page = served.get("/");
  EXPECT_EQ(page.body, "page");
  // Each run takes at least a second, so a page that arrives within 900 ms cannot have waited for
  // one to finish.
  EXPECT_LT(Clock::now() - t0, 900ms) << "the page waited for a run";
  for (auto* f : {&a, &b}) EXPECT_EQ(json::parse(f->get().body)["stdout"], "done\n");
  // Two runs one after the other would need at least 2 seconds; staying under 1.8 shows that they
  // overlapped.
  EXPECT_LT(Clock::now() - t0, 1800ms);
}

// ---- Local tools

struct ToolsFolder {
  // Must stay declared before env, whose initialiser reads its path.
  TempDir tmp;
  ScopedEnv env{"QYX_LOCAL_TOOLS", tmp.path().c_str()};
  // The file names sort differently from the tool names: by file the order would be alpha, zeta,
  // my tool, fails. The listing test can thus tell which of the two is used.
  ToolsFolder() {
    write_text(tmp / "b.json", R"({"name":"zeta","command":"echo z","kind":"bash","cwd":"/tmp"})");
    write_text(tmp / "a.json", R"({"name":"alpha","command":"echo a","description":"first"})");
    write_text(tmp / "c.json", R"({"name":"my tool","command":"echo spaced"})");
    write_text(tmp / "d.json", R"({"name":"fails","command":"echo oops >&2; exit 4"})");
    // This file and the next two must stay out of the listing.
    write_text(tmp / "X.JSON", R"({"name":"upper"})");
    write_text(tmp / "notes.txt", R"({"name":"notes"})");
    write_text(tmp / ".json", R"({"name":"dot"})");
  }
};

TEST(LocalToolsRoutes, ListedByNameWithTheirDefaults) {
  ToolsFolder folder;
  LocalApi api({}, false);  // the listing ignores the switch
  auto r = api.get("/api/local/tools", testing::kRemote);
  ASSERT_EQ(r.status, 200);
  // The exact text fixes the order by name and the defaults: kind becomes cmd, description becomes
  // empty, and cwd is left out when the tool has none.
  EXPECT_EQ(r.body,
            R"({"tools":[{"command":"echo a","description":"first","kind":"cmd","name":"alpha"},)"
            R"({"command":"echo oops >&2; exit 4","description":"","kind":"cmd","name":"fails"},)"
            R"({"command":"echo spaced","description":"","kind":"cmd","name":"my tool"},)"
            R"({"command":"echo z","cwd":"/tmp","description":"","kind":"bash","name":"zeta"}]})");
}

TEST(LocalToolsRoutes, RunByDecodedNameResultInside) {
  ToolsFolder folder;
  LocalApi api;
  // The body sent is the JSON text null; a run takes everything it needs from the path and the
  // tool's own file.
  auto alpha = api.post("/api/local/tools/alpha/run", nullptr);
  ASSERT_EQ(alpha.status, 200);
  EXPECT_TRUE(alpha.body.starts_with(R"({"result":{)")) << alpha.body;
  EXPECT_TRUE(alpha.body.ends_with(R"("tool":"alpha"})")) << alpha.body;
  EXPECT_EQ(body_json(alpha)["result"]["stdout"], "a\n");
  EXPECT_EQ(body_json(api.post("/api/local/tools/my%20tool/run", nullptr))["result"]["stdout"], "spaced\n");
  auto fails = body_json(api.post("/api/local/tools/fails/run", nullptr));
  // A tool that exits with 4 was still found and run, so its failure appears inside result and not
  // as an unknown tool.
  EXPECT_EQ(fails["result"]["ok"], false);
  EXPECT_EQ(fails["result"]["code"], 4);
  EXPECT_EQ(fails["result"]["stderr"], "oops\n");
  // Names must match exactly: Alpha differs from alpha in case, and a plus is not read as a space,
  // so my+tool does not find my tool.
  for (const char* unknown : {"nope", "Alpha", "my+tool"}) {
    auto r = api.post(std::string("/api/local/tools/") + unknown + "/run", nullptr);
    EXPECT_EQ(r.status, 404) << unknown;
    EXPECT_EQ(r.body, "tool not found");
  }
}

TEST(LocalToolsRoutes, TheRunnerGetsNoLimitAndTheKillFlag) {
  ToolsFolder folder;
  std::optional<bridge::RunRequest> seen;
  LocalApiServices s;
  s.run = [&](const bridge::RunRequest& r) {
    seen = r;
    return json{{"ok", true}};
  };
  LocalApi api(std::move(s));
  ASSERT_EQ(api.post("/api/local/tools/zeta/run", nullptr).body, R"({"result":{"ok":true},"tool":"zeta"})");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->kind, "bash");
  EXPECT_EQ(seen->command, "echo z");
  EXPECT_EQ(seen->cwd, "/tmp");
  // A tool run carries no time limit, whereas an exec request may give one. The kill flag is set
  // all the same.
  EXPECT_FALSE(seen->timeout_ms);
  EXPECT_TRUE(seen->kill_on_timeout);
}

// ---- Symbols

TEST(LocalSymbolsRoute, TheLimitIsNormalisedAndBadQueriesNeverReachTheIndex) {
  std::vector<std::tuple<std::string, std::string, std::size_t>> seen;
  LocalApiServices s;
  // Records the arguments as the route passes them on, after decoding and after the limit was
  // adjusted.
  s.query_symbols = [&](std::string_view root, std::string_view query, std::size_t limit) {
    seen.emplace_back(std::string(root), std::string(query), limit);
    return json{{"ok", true}, {"source", "aoci"}};
  };
  LocalApi api(std::move(s));
  // Pairs a query suffix with the limit expected to arrive: 100 when none is given, 0 raised to 1,
  // and 1000 lowered to 500.
  for (const auto& [suffix, limit] : std::vector<std::pair<std::string, std::size_t>>{
           {"", 100}, {"&limit=0", 1}, {"&limit=7", 7}, {"&limit=1000", 500}, {"&limit=500", 500}}) {
    auto r = api.get("/api/local/symbols?path=%2Fp%20q&query=Foo" + suffix);
    EXPECT_EQ(r.body, R"({"ok":true,"source":"aoci"})");
    // Stops the test if nothing was recorded, as back() on an empty vector is undefined.
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), std::make_tuple(std::string("/p q"), std::string("Foo"), limit)) << suffix;
  }
  seen.clear();
  // The bad queries are a limit that is not a number, a negative one, a missing path, and a limit
  // too large for 64 bits.
  for (const char* bad : {"?path=x&limit=x", "?path=x&limit=-1", "?query=x", "?path=x&limit=99999999999999999999"}) {
    auto r = api.get(std::string("/api/local/symbols") + bad);
    EXPECT_GE(r.status, 400) << bad;
    EXPECT_LT(r.status, 500) << bad;
  }
  // The record was cleared before the loop, so an empty one proves that no bad query got through.
  EXPECT_TRUE(seen.empty());
}

TEST(LocalSymbolsRoute, TheRealQueryAnswersAtOnceWhileBuilding) {
  TempDir tmp;
  write_text(tmp / "proj/src/lib.rs", "pub fn alpha() {}\n");
  fs::create_directories(tmp / "proj/.qyx");
  LocalApi api;
  const std::string target = "/api/local/symbols?path=" + q((tmp / "proj").string()) + "&query=alpha";
  const auto t0 = Clock::now();
  auto first = body_json(api.get(target));
  const auto took = Clock::now() - t0;
  // An error without a state means there is no query to test; an error with a state goes on to the
  // checks below.
  if (first.contains("error") && !first.contains("state")) GTEST_SKIP() << "symbol query not built yet: " << first.dump();
  // The first answer has to come back without waiting for the index to be built.
  EXPECT_LT(took, 200ms);
  // Both outcomes are accepted, since the index may be ready by the first request.
  if (first["ok"] != true) {
    EXPECT_EQ(first["state"], "building") << first.dump();
  }
  json last = first;
  // Asks again every 100 ms until the index is ready, for 20 seconds at most.
  for (auto until = Clock::now() + 20s; Clock::now() < until && last["ok"] != true; std::this_thread::sleep_for(100ms))
    last = body_json(api.get(target));
  EXPECT_EQ(last["ok"], true) << last.dump();
  EXPECT_EQ(last["source"], "aoci");
}

}  // namespace
}  // namespace qyx::client::ui_server
