// The background job tools through the executor on the scripted hub: the arguments a job
// starts with, waiting for its output, the token budget, killing, and run_python.
#include <atomic>
#include <thread>

#include "hub/job_ops.hpp"
#include "server/tests/tools/tool_exec_fixture.hpp"
#include "tools/job_tools.hpp"

namespace qyx::tools {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ToolExec;

bool is_job_id(const json& v) {
  // The type is checked first because converting a JSON value that is not a string would throw.
  if (!v.is_string()) return false;
  const std::string s = v;
  return s.size() == 36 && s.starts_with("job-") &&
         s.find_first_not_of("0123456789abcdef", 4) == std::string::npos;
}

struct JobTools : ToolExec {
  // The job's arguments as the hub got them.
  json started_args(const json& start) {
    // With both kinds held the client never answers, so the jobs stay open while their arguments
    // are read.
    hub->hold("local_exec");
    hub->hold("local_fs");
    // run_python and run_command also reach the hub as local_exec, so only local_fs is counted
    // under its own name.
    const std::string kind = start.value("tool", std::string("local_exec")) == "local_fs" ? "local_fs" : "local_exec";
    // job_start returns before its thread has sent the job. Waiting for one job more than before
    // keeps last_job() from returning that of an earlier call.
    const std::size_t before = hub->count(kind);
    auto r = call("job_start", start);
    // The ASSERT macros work only in functions that return void, so a failure is recorded here and
    // the helper leaves by hand on the next line.
    EXPECT_TRUE(r) << (r ? "" : r.error());
    if (!r) return {};
    EXPECT_TRUE(hub->wait_count(kind, before + 1, 10s));
    return last_job().args;
  }
  void TearDown() override {
    // The kill comes before the release, so a job still held ends as killed and not through a late
    // answer.
    for (const auto& j : jobs->list()) hub::kill_job(j.id, *jobs);
    hub->release("local_exec");
    hub->release("local_fs");
  }
};

TEST_F(JobTools, StartAnswersAtOnceWithTheLimitWithinItsRange) {
  hub->hold("local_exec");
  struct Case {
    json timeout;
    std::uint64_t answered;
  } cases[] = {{1000, 30000}, {100000000, 86400000}, {nullptr, 86400000}, {45500, 45500}};
  // The limit is answered in milliseconds and held between 30 s and one day: 1000 becomes 30000,
  // and 45500 stays as it is. A null row leaves timeout_ms out, which gives the full day.
  for (const auto& c : cases) {
    json args{{"args", {{"cmd", "ls"}}}};
    if (!c.timeout.is_null()) args["timeout_ms"] = c.timeout;
    auto r = call("job_start", args);
    ASSERT_TRUE(r);
    // The id cannot be known beforehand, so only its shape is checked; it is then removed to
    // compare the rest of the answer as a whole.
    EXPECT_TRUE(is_job_id((*r)["job_id"])) << *r;
    (*r).erase("job_id");
    EXPECT_EQ(*r, (json{{"ok", true}, {"status", "running"}, {"timeout_ms", c.answered}, {"tool", "local_exec"}}));
  }
  ASSERT_TRUE(hub->wait_count("local_exec", 4, 10s));
  // The jobs are sent from their own threads and may arrive in another order than the rows. Each
  // limit is therefore checked against the timeout in the same job, where 45500 ms gives 45 s.
  for (const auto& j : hub->jobs()) EXPECT_EQ(j.limit_secs, hub::job_limit_secs(j.args["timeout_ms"].get<std::uint64_t>()));
}

TEST_F(JobTools, JobArgumentsAsStarted) {
  ctx.project_path = "/p";
  // A Python job becomes a local_exec job with the code as its cmd, and the project folder is
  // filled in as cwd. In the next case the empty cwd was given by the caller, so it is sent as it
  // is.
  EXPECT_EQ(started_args({{"tool", "run_python"}, {"args", {{"code", "print(1)"}}}, {"timeout_ms", 60000}}),
            (json{{"cmd", "print(1)"}, {"cwd", "/p"}, {"kill_childs", true}, {"kind", "python"}, {"timeout_ms", 60000}}));
  EXPECT_EQ(started_args({{"tool", "run_command"}, {"args", {{"cmd", "make"}, {"cwd", ""}, {"env", {{"A", "1"}}}}}}),
            (json{{"cmd", "make"}, {"cwd", ""}, {"env", {{"A", "1"}}}, {"kill_childs", true}, {"kind", "cmd"},
                  {"timeout_ms", 86400000}}));
  // The boolean false leaves kill_childs on, while the number 0 turns it off.
  EXPECT_EQ(started_args({{"args", {{"cmd", "x"}}}, {"kill_childs", false}})["kill_childs"], true);
  EXPECT_EQ(started_args({{"args", {{"cmd", "x"}}}, {"kill_childs", 0}})["kill_childs"], false);
  // A timeout_ms inside args goes before the outer one and is not raised to the lower bound.
  EXPECT_EQ(started_args({{"args", {{"cmd", "x"}, {"timeout_ms", 5}}}})["timeout_ms"], 5);
  // A file job gets neither a timeout nor kill_childs among its arguments.
  EXPECT_EQ(started_args({{"tool", "local_fs"}, {"args", {{"action", "read"}, {"path", "/p/a"}}}}),
            (json{{"action", "read"}, {"path", "/p/a"}}));

  for (const json& bad : {json(5), json("text"), json::array()}) {
    auto r = call("job_start", {{"tool", "local_exec"}, {"args", bad}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "job_start: args должен быть объектом");
  }
}

TEST_F(JobTools, OutputWaitsForTheEndAndAnswersUnknownIdsAtOnce) {
  EXPECT_EQ(call("job_output", {{"id", " "}}).error(), "job_output: нужен id");
  // An unknown id is answered without the wait: the ceiling is far below the 60 s asked for.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(call("job_output", {{"id", "job-x"}, {"wait_ms", 60000}}).value(),
            (json{{"error", "job not found"}, {"id", "job-x"}, {"ok", false}}));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);

  // The hold keeps the job running although its answer is set on the next line; the answer arrives
  // only with the release.
  hub->hold("local_exec");
  hub->answer("local_exec", json{{"stdout", "fertig"}});
  auto started = call("job_start", {{"args", {{"cmd", "sleep 2"}}}});
  ASSERT_TRUE(started);
  const std::string id = (*started)["job_id"];
  // Without wait_ms the call does not wait, so it shows the job as unfinished with no output.
  auto now = call("job_output", {{"id", id}});
  ASSERT_TRUE(now);
  EXPECT_EQ((*now)["done"], false);
  EXPECT_EQ((*now)["output"], "");
  // While the job runs, the call waits out its wait_ms and then answers what there is.
  const auto t1 = std::chrono::steady_clock::now();
  auto short_wait = call("job_output", {{"id", id}, {"wait_ms", 300}});
  ASSERT_TRUE(short_wait);
  // Only the lower bound is checked, since a busy machine may make the wait longer.
  EXPECT_GE(std::chrono::steady_clock::now() - t1, 300ms);
  EXPECT_EQ((*short_wait)["done"], false);

  // The job ends while the call waits: it answers soon after, far within the 20 s asked for.
  std::atomic<bool> calling{false};
  std::chrono::steady_clock::time_point released;
  // The thread spins until the main thread is about to call, so that the release falls into the
  // wait or close to it.
  std::thread finisher([&] {
    while (!calling) std::this_thread::yield();
    released = std::chrono::steady_clock::now();
    hub->release("local_exec");
  });
  calling = true;
  auto waited = call("job_output", {{"id", id}, {"wait_ms", 20000}});
  // The time is taken before the join so that joining is not counted. released is a plain
  // variable, and the join makes it sound to read it on this thread.
  const auto answered = std::chrono::steady_clock::now();
  finisher.join();
  ASSERT_TRUE(waited);
  EXPECT_LT(answered - released, 10s);
  EXPECT_EQ((*waited)["done"], true);
  EXPECT_EQ((*waited)["status"], "done");
  EXPECT_EQ((*waited)["output"], R"({"stdout":"fertig"})");
  EXPECT_EQ((*waited)["truncated"], false);
  std::vector<std::string> keys;
  for (auto it = waited->begin(); it != waited->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"done", "elapsed_ms", "error", "id", "limit_tokens", "ok", "output",
                                            "output_chars", "output_tokens", "status", "tool", "truncated"}));
}

TEST_F(JobTools, OutputWithinTheTokenBudget) {
  EXPECT_EQ(job_output_budget(8192), 4096u);
  EXPECT_EQ(job_output_budget(200000), 60000u);
  // The budget follows the context size of the model in the call's context: 8192 gives the 4096
  // tokens expected below.
  ctx.llm.context_size = 8192;
  std::string big;
  for (int i = 0; i < 3000; ++i) big += "слово" + std::to_string(i) + " ";
  hub->answer("local_exec", json(big));
  auto started = call("job_start", {{"args", {{"cmd", "x"}}}});
  ASSERT_TRUE(started);
  auto out = call("job_output", {{"id", (*started)["job_id"]}, {"wait_ms", 20000}});
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)["truncated"], true);
  EXPECT_EQ((*out)["limit_tokens"], 4096);
  EXPECT_LE((*out)["output_tokens"].get<std::size_t>(), 4096u);
  // The size is that of the whole output as JSON, in bytes and before the cut, so the caller can
  // see that much more exists than was returned.
  EXPECT_EQ((*out)["output_chars"], json(big).dump().size());
}

TEST_F(JobTools, KillAndList) {
  hub->hold("local_exec");
  auto started = call("job_start", {{"args", {{"cmd", "x"}}}});
  ASSERT_TRUE(started);
  const std::string id = (*started)["job_id"];
  // The kill must hit a job the client already holds, or the late answer below would have nothing
  // to answer.
  ASSERT_TRUE(hub->wait_count("local_exec", 1, 10s));
  EXPECT_EQ(call("job_kill", {{"id", id}}).value(), (json{{"id", id}, {"ok", true}, {"status", "killed"}}));
  hub->release("local_exec");  // a late answer leaves it killed
  // A fixed pause is needed because the test shows that nothing happens: the released answer gets
  // time to overwrite the status if it could.
  std::this_thread::sleep_for(100ms);
  auto out = call("job_output", {{"id", id}});
  EXPECT_EQ((*out)["status"], "killed");
  EXPECT_EQ((*out)["done"], true);
  EXPECT_EQ(call("job_kill", {{"id", id}}).value(), (json{{"id", id}, {"ok", true}, {"status", "killed"}}));
  EXPECT_EQ(call("job_kill", {{"id", "nope"}}).value(), (json{{"error", "job not found"}, {"id", "nope"}, {"ok", false}}));

  auto list = call("job_list", json::object());
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)["ok"], true);
  // The kill of the unknown id above left no record of its own.
  ASSERT_EQ((*list)["jobs"].size(), 1u);
  EXPECT_EQ((*list)["jobs"][0]["id"], id);
}

// Unlike job_start, this call sends its job and returns the client's own answer, with no job id in
// between.
TEST_F(JobTools, RunPythonWaitsForTheClient) {
  EXPECT_EQ(call("run_python", {{"code", "  \n"}}).error(), "run_python: пустой code");
  EXPECT_EQ(call("run_python", json::object()).error(), "run_python: пустой code");
  EXPECT_EQ(hub->jobs().size(), 0u);
  hub->answer("local_exec", json{{"stdout", "2\n"}});
  EXPECT_EQ(call("run_python", {{"code", " print(1+1)"}}).value(), (json{{"stdout", "2\n"}}));
  // Code is refused when it is all blanks, but otherwise sent untouched with its leading blank,
  // since indentation has a meaning in Python. The timeout is 60000 ms by default, and kill_childs
  // is not added here.
  EXPECT_EQ(last_job().args, (json{{"cmd", " print(1+1)"}, {"cwd", "/p"}, {"kind", "python"}, {"timeout_ms", 60000}}));
  EXPECT_EQ(last_job().limit_secs, 900u);
  hub->fail("local_exec", "клиент не ответил");
  EXPECT_EQ(call("run_python", {{"code", "x"}, {"timeout_ms", 500000}}).error(), "клиент не ответил");
  // The 500000 ms asked for are cut to the same ceiling that commands have.
  EXPECT_EQ(last_job().args["timeout_ms"], 120000);
}

}  // namespace
}  // namespace qyx::tools
