// The repository indexing against real git repositories and a python3 indexing script: the
// baseline, a changed repository indexed with "--hook", failures and limits, and the state file.
#include <signal.h>

#include "server/tests/services/services_fixture.hpp"
#include "services/sg_index.hpp"

using namespace qyx;
using namespace qyx::testing;

namespace {

// The script records each run (argv and the two variables) as a JSON line in runs.jsonl beside
// it, writes its pid to pid.txt, then acts as mode.txt says: "ok", "fail", "hang", "err400:<code>".
constexpr const char* kScript = R"(import json, os, sys, time
here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "runs.jsonl"), "a") as f:
    f.write(json.dumps({"argv": sys.argv, "enc": os.environ.get("PYTHONIOENCODING"), "utf8": os.environ.get("PYTHONUTF8")}) + "\n")
with open(os.path.join(here, "pid.txt"), "w") as f:
    f.write(str(os.getpid()))
mode = open(os.path.join(here, "mode.txt")).read().strip() if os.path.exists(os.path.join(here, "mode.txt")) else "ok"
if mode == "fail":
    print("out text")
    sys.stderr.write("err text\n")
    sys.exit(1)
if mode == "hang":
    time.sleep(600)
if mode.startswith("err400:"):
    sys.stderr.write("x" * 400)
    sys.exit(int(mode[7:]))
if mode.startswith("wait:"):
    while not os.path.exists(mode[5:]):
        time.sleep(0.02)
)";

// Five directories under one root, of which three count: a, b and c have a commit, "plain" is no
// repository and "empty" has no commit. The expected counts of 3 in the tests rest on this.
struct SgIndex : ServicesTest {
  void SetUp() override {
    ServicesTest::SetUp();
    root = home / "repos";
    for (const char* r : {"a", "b", "c"}) make_repo(root / r);
    fs::create_directories(root / "plain");
    make_repo(root / "empty", false);
    // Loaded after the base SetUp has cleared the variables, so these are the defaults. The script
    // path is set here but the file is not written, which is what the missing script test relies
    // on.
    settings = services::load_services_settings();
    settings.repos_root = root;
    settings.sg_index_script = (home / "tool" / "index.py").string();
  }
  // Writes script and mode together. Tests later rewrite mode.txt alone, since the script reads it
  // afresh at each run.
  void with_script(const std::string& mode = "ok") {
    write_text(home / "tool" / "index.py", kScript);
    write_text(home / "tool" / "mode.txt", mode);
  }
  std::vector<json> runs() {
    std::vector<json> out;
    auto text = core::read_file(home / "tool" / "runs.jsonl").value_or("");
    // Stops at the last newline, so a record that the script is still writing is not parsed.
    for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
      out.push_back(json::parse(text.substr(at, nl - at)));
    return out;
  }
  fs::path state_file() const { return home.data_dir() / "sg_index_state.json"; }
  // A missing file gives JSON null and broken text a discarded value, so neither passes an
  // is_object check.
  json state() const { return json::parse(core::read_file(state_file()).value_or("null"), nullptr, false); }
  fs::path root;
  services::ServicesSettings settings;
};

TEST_F(SgIndex, FirstStepRecordsABaselineOfCommittedRepositories) {
  with_script();
  services::update_sg_index_state(settings);
  auto st = state();
  ASSERT_TRUE(st.is_object()) << core::read_file(state_file()).value_or("(none)");
  EXPECT_EQ(st.size(), 3u) << st.dump();
  EXPECT_EQ(st["b"], git(root / "b", "rev-parse HEAD"));
  // The JSON library keeps object keys sorted, so the whole document can be compared as one
  // string.
  EXPECT_EQ(services::indexer_status().dump(),
            R"({"changed":[],"error":"","last":"initial scan","repos":3,"state":"idle"})");
  // The baseline only notes the present commits, and the script is not started for them.
  EXPECT_TRUE(runs().empty());
}

TEST_F(SgIndex, ChangedRepositoryIsIndexedWithHookAndFailuresAreRetried) {
  with_script();
  services::update_sg_index_state(settings);
  add_commit(root / "b", "two\n");
  // HEAD of b now differs from the recorded commit while a and c still match, so exactly one run
  // is expected.
  services::update_sg_index_state(settings);
  auto r = runs();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["argv"], json::array({settings.sg_index_script, "--hook", "b"}));
  EXPECT_EQ(r[0]["enc"], "utf-8");
  EXPECT_EQ(r[0]["utf8"], "1");
  auto st = services::indexer_status();
  EXPECT_EQ(st["last"], "indexed b");
  EXPECT_EQ(st["state"], "idle");
  EXPECT_EQ(st["changed"], json::array());
  // After a successful run the state holds the new commit, so the next pass has nothing to do for
  // b.
  EXPECT_EQ(state()["b"], git(root / "b", "rev-parse HEAD"));

  add_commit(root / "b", "three\n");
  write_text(home / "tool" / "mode.txt", "fail");
  services::update_sg_index_state(settings);
  st = services::indexer_status();
  EXPECT_EQ(st["state"], "error");
  // The script prints "out text" and "err text", each with its own newline. The message holds the
  // output with its newline, one more newline, then the error text with its end trimmed.
  EXPECT_EQ(st["error"], "index b: out text\n\nerr text");
  write_text(home / "tool" / "mode.txt", "ok");
  // There is no new commit before this call. The run happens again only because the failed commit
  // was not recorded as indexed.
  services::update_sg_index_state(settings);
  // One run for "two", one failed run for "three" and its retry.
  EXPECT_EQ(runs().size(), 3u);
  EXPECT_EQ(services::indexer_status()["last"], "indexed b");
}

TEST_F(SgIndex, MissingScriptIsReportedWithItsPath) {
  // The baseline needs no script, so this first pass goes through and only the later change brings
  // the error up.
  services::update_sg_index_state(settings);
  add_commit(root / "a", "two\n");
  services::update_sg_index_state(settings);
  auto st = services::indexer_status();
  EXPECT_EQ(st["state"], "error");
  EXPECT_EQ(st["error"], "index script not found: " + settings.sg_index_script);
  // The repository stays listed as changed, since it has not been indexed.
  EXPECT_EQ(st["changed"], json::array({"a"}));
}

TEST_F(SgIndex, UnusableStateFileGivesAFreshBaseline) {
  with_script();
  // Each of these contents is refused as a whole, for example the one with a number in place of a
  // commit and the one with text after the object. The result is a new baseline of three and not
  // an indexing of everything.
  for (const char* bad : {R"({"a":1})", R"({"a":"x"} trailing)", "[]", "", R"({})"}) {
    write_text(state_file(), bad);
    services::update_sg_index_state(settings);
    EXPECT_EQ(state().size(), 3u) << bad;
    EXPECT_EQ(services::indexer_status()["last"], "initial scan") << bad;
  }
  EXPECT_TRUE(runs().empty());
}

TEST_F(SgIndex, IndexAllOnStartReadsAnUnsignedSwitch) {
  with_script();
  // 256 is one more than an unsigned byte holds and is expected to count as off, as "false" does.
  for (auto [v, want] : std::vector<std::pair<const char*, bool>>{{"0", false}, {"false", false}, {"256", false}, {"1", true}}) {
    // Without the state file the next update is a first step again, and without the old runs the
    // count starts from zero for each value.
    fs::remove(state_file());
    fs::remove(home / "tool" / "runs.jsonl");
    home.env.set("QYX_SG_INDEX_ALL_ON_START", v);
    services::reset_services_status();
    services::update_sg_index_state(settings);
    if (want) {
      EXPECT_EQ(services::indexer_status()["last"], "initial scan");
      // The job runs in the background, so the test waits for both its end and its record before
      // it reads the final status.
      ASSERT_TRUE(eventually([&] { return !services::index_all_running() && runs().size() == 1; })) << v;
      EXPECT_EQ(runs()[0]["argv"], json::array({settings.sg_index_script, "--all"}));
      EXPECT_EQ(services::indexer_status()["last"], "index-all done");
    } else {
      EXPECT_EQ(services::indexer_status()["state"], "idle") << v;
      EXPECT_FALSE(services::index_all_running());
      EXPECT_TRUE(runs().empty()) << v;
    }
  }
}

TEST_F(SgIndex, HookThatNeverEndsIsStoppedAtItsLimit) {
  with_script();
  services::update_sg_index_state(settings);
  add_commit(root / "b", "two\n");
  // The mode changes only after the baseline, so the hook for b is the run that hangs.
  write_text(home / "tool" / "mode.txt", "hang");
  services::IndexTiming t;
  // One second is far below the 600 the script sleeps, so only the limit can end the run this
  // early.
  t.hook = 1s;
  services::update_sg_index_state(settings, t);
  auto st = services::indexer_status();
  EXPECT_EQ(st["state"], "error");
  EXPECT_EQ(st["error"], "index b: timeout after 1 s");
  // The script writes its pid before it looks at the mode, so a hung run has left one. The
  // fallback of 0 must be caught by the next check, because kill with pid 0 addresses the test's
  // own process group.
  int pid = std::stoi(core::read_file(home / "tool" / "pid.txt").value_or("0"));
  ASSERT_GT(pid, 0);
  // Signal 0 sends nothing and only asks whether the process exists. A killed child that nobody
  // has waited for would still be found, so this also shows that it was reaped.
  EXPECT_NE(::kill(pid, 0), 0) << "the hook still runs";
}

TEST_F(SgIndex, IndexAllJobsDoNotOverlap) {
  // In this mode the script loops until the named file exists, so the first job stays alive for as
  // long as the test needs it.
  with_script("wait:" + (home / "release").string());
  EXPECT_EQ(services::run_index_script(settings), json({{"ok", true}, {"state", "indexing-all"}}));
  ASSERT_TRUE(eventually([&] { return runs().size() == 1; }));
  // The second request gets the same answer as the first but starts nothing, which the count of
  // one run below confirms.
  EXPECT_EQ(services::run_index_script(settings), json({{"ok", true}, {"state", "indexing-all"}}));
  // Creating the file lets the waiting script end.
  write_text(home / "release", "");
  ASSERT_TRUE(eventually([&] { return !services::index_all_running(); }));
  EXPECT_EQ(runs().size(), 1u);
  EXPECT_EQ(services::indexer_status()["last"], "index-all done");
  // The script writes 400 characters to its error output and exits with the number after the
  // colon, here 2.
  write_text(home / "tool" / "mode.txt", "err400:2");
  services::run_index_script(settings);
  ASSERT_TRUE(eventually([&] { return !services::index_all_running() && runs().size() == 2; }));
  // The text is cut to 300 of the 400 characters, and the prefix is not counted in that.
  EXPECT_EQ(services::indexer_status()["error"], "index-all: " + std::string(300, 'x'));
  EXPECT_EQ(services::indexer_status()["state"], "error");
}

}  // namespace
