// The spec workflow routes over a temporary project folder: what each answers and what lands
// on disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "api/spec_routes.hpp"
#include "tests/fixtures/scripted_hub.hpp"
#include "tests/fixtures/query_encode.hpp"
#include "tests/fixtures/temp_dir.hpp"

using namespace qyx;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

std::string enc(std::string_view s) { return qyx::testing::query_encode(s); }

// Binary mode keeps line ends as they are on disk. A missing file reads as "", so a comparison
// with expected text fails instead of throwing.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

}  // namespace

// The handlers are called directly, with no server or router between. The path in the requests is
// therefore a placeholder, and what counts is the query or the body.
class SpecRoutes : public ::testing::Test {
 protected:
  qyx::testing::TempHome t;
  api::AppState state;
  fs::path project;

  void SetUp() override {
    // The folder has to exist first: the routes refuse a project path that does not.
    project = t / "proj";
    fs::create_directories(project);
  }
  net::Response get(net::Response (*h)(const api::AppState&, net::Request&), const std::string& query) {
    auto req = net::make_request("GET", "/api/spec/x?" + query);
    return h(state, req);
  }
  net::Response post(net::Response (*h)(const api::AppState&, net::Request&), const json& body) {
    auto req = net::make_request("POST", "/api/spec/x", body.dump());
    req.headers.set("Content-Type", "application/json");
    return h(state, req);
  }
  // The path is encoded because it goes into a query string, where a character such as & or +
  // would change its meaning.
  std::string p() const { return "project=" + enc(project.string()); }
};

TEST_F(SpecRoutes, CreateReadWriteAndStatusOnDisk) {
  // The slug is made from the title: "Login page" becomes "login-page", which is also the folder's
  // name on disk.
  auto made = post(api::handle_create_spec, {{"project", project.string()}, {"kind", "feature"}, {"title", "Login page"}});
  ASSERT_EQ(made.status, 200) << made.body;
  const json m = json::parse(made.body);
  EXPECT_EQ(m["slug"], "login-page");
  EXPECT_EQ(m["file"], "spec.md");
  EXPECT_TRUE(fs::is_regular_file(project / ".qyx/spec/login-page/spec.md"));

  // The slug is sent with capitals and the file still lands in the lower-case folder, so a write
  // cannot create a second folder that differs by case.
  auto w = post(api::handle_write_spec, {{"project", project.string()}, {"slug", "Login-Page"}, {"file", "tasks.md"}, {"content", "- [x] a\n- [ ] b\n"}});
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(slurp(project / ".qyx/spec/login-page/tasks.md"), "- [x] a\n- [ ] b\n");

  auto r = get(api::handle_read_spec, p() + "&slug=LOGIN-page&file=%20tasks.md%20");
  ASSERT_EQ(r.status, 200) << r.body;
  // The slug and the file name are normalised for the lookup but echoed exactly as sent, with
  // their capitals and spaces.
  EXPECT_EQ(json::parse(r.body), (json{{"content", "- [x] a\n- [ ] b\n"}, {"file", " tasks.md "}, {"ok", true}, {"slug", "LOGIN-page"}}));
  auto dflt = json::parse(get(api::handle_read_spec, p() + "&slug=login-page").body);
  EXPECT_EQ(dflt["file"], "spec.md");

  const json st = json::parse(get(api::handle_get_spec_status, p()).body);
  EXPECT_EQ(st["ok"], true);
  EXPECT_EQ(st["constitution"], false);
  ASSERT_EQ(st["items"].size(), 1u);
  EXPECT_EQ(st["items"][0]["slug"], "login-page");
  // tasks.md holds two checkboxes with one ticked, hence 1 of 2.
  EXPECT_EQ(st["items"][0]["tasks"], (json{{"done", 1}, {"total", 2}}));
}

TEST_F(SpecRoutes, RefusalsAndTheirTexts) {
  struct Case {
    const char* what;
    net::Response got;
    int status;
    std::string text;
  };
  const std::string missing = (t / "nope").string();
  // The requests run while this array is being built, so all the answers exist before the loop
  // compares the first. An absent slug is a 400 while an empty one is a 404, and file names are
  // matched with their case although slugs are not.
  Case cases[] = {
      {"read without slug", get(api::handle_read_spec, p() + "&file=spec.md"), 400, "slug required"},
      {"read with an empty slug", get(api::handle_read_spec, p() + "&slug="), 404, "bad spec slug"},
      {"read of a case-changed file", get(api::handle_read_spec, p() + "&slug=a&file=Spec.md"), 404, "unknown spec file: Spec.md"},
      {"query without project", get(api::handle_get_spec_status, "slug=a"), 400, "Failed to deserialize query string: missing field `project`"},
      {"create of another kind", post(api::handle_create_spec, {{"project", project.string()}, {"kind", "epic"}, {"title", "x"}}), 400, "kind: feature|bug|idea"},
      {"write into a missing project", post(api::handle_write_spec, {{"project", missing}, {"slug", "a"}, {"file", "spec.md"}, {"content", "x"}}), 400, "project path не существует"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.status, c.status) << c.what << ": " << c.got.body;
    EXPECT_EQ(c.got.body, c.text) << c.what;
  }
  // The title is missing, which the body extraction refuses with 422 before the handler's own
  // checks.
  EXPECT_EQ(post(api::handle_create_spec, {{"project", project.string()}, {"kind", "bug"}}).status, 422);
  // The status route reports a missing project as JSON with ok false, where the write route above
  // answers the same problem with a plain-text 400.
  EXPECT_EQ(json::parse(get(api::handle_get_spec_status, "project=" + enc(missing)).body),
            (json{{"error", "project path не существует"}, {"ok", false}}));
}

TEST_F(SpecRoutes, ConstitutionNullUntilSavedThenItsText) {
  // Before the first save the content is null and not "", so a client can tell "never written"
  // from "saved empty".
  EXPECT_EQ(json::parse(get(api::handle_get_spec_constitution, p()).body), (json{{"content", nullptr}, {"ok", true}}));
  auto s = post(api::handle_save_spec_constitution, {{"project", project.string()}, {"content", "# Constitution\n\n## Core principles\n"}});
  ASSERT_EQ(s.status, 200) << s.body;
  EXPECT_EQ(slurp(project / ".qyx/spec/constitution.md"), "# Constitution\n\n## Core principles\n");
  EXPECT_EQ(json::parse(get(api::handle_get_spec_constitution, p()).body)["content"], "# Constitution\n\n## Core principles\n");
}

// The fixture prepares a spec whose files are complete, so a test's verdict turns on the commands
// alone.
class SpecConverge : public SpecRoutes {
 protected:
  std::shared_ptr<qyx::testing::ScriptedHub> hub = std::make_shared<qyx::testing::ScriptedHub>();
  fs::path spec;

  void SetUp() override {
    // The base SetUp comes first because the spec path is built from `project`, which is set
    // there.
    SpecRoutes::SetUp();
    spec = project / ".qyx/spec/ready";
    state.hub = hub;
    fs::create_directories(spec);
    // One ticked criterion here and one ticked task in tasks.md give 1 of 1 for both counts. Each
    // stream is a temporary that closes at the end of its statement, so the files are on disk
    // before a handler reads them.
    std::ofstream(spec / "spec.md") << "# Ready\n- [x] AC1\n";
    std::ofstream(spec / "plan.md") << "# Plan\n";
    std::ofstream(spec / "tasks.md") << "- [x] T1\n";
  }
  net::Response converge(const json& commands, const std::string& slug = "ready") {
    return post(api::handle_converge_spec, {{"project", project.string()}, {"slug", slug}, {"commands", commands}});
  }
};

TEST_F(SpecConverge, RunsEightCommandsOneAfterAnotherThenJudges) {
  // Each job must arrive only after the previous one was answered.
  std::atomic<int> in_flight{0}, most{0};
  hub->respond("local_exec", [&](const json&) -> std::expected<json, std::string> {
    // `most` keeps the highest number of jobs being answered at one moment. Two overlapping jobs
    // would raise it to 2; the check after the run wants 1.
    most = std::max(most.load(), ++in_flight);
    --in_flight;
    return json{{"code", 0}};
  });
  json commands = json::array();
  // Ten commands are sent and eight are run, "step 0" to "step 7"; the surplus is dropped without
  // an error.
  for (int i = 0; i < 10; ++i) commands.push_back("step " + std::to_string(i));
  auto r = converge(commands);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body), (json{{"acceptance", {{"done", 1}, {"total", 1}}},
                                       {"commands_ok", true},
                                       {"ok", true},
                                       {"path", (spec / "converge.md").string()},
                                       {"slug", "ready"},
                                       {"tasks", {{"done", 1}, {"total", 1}}},
                                       {"verdict", "converged"}}));
  const auto jobs = hub->jobs();
  ASSERT_EQ(jobs.size(), 8u);
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    EXPECT_EQ(jobs[i].kind, "local_exec");
    // The commands are run in the project folder, and the index in the text proves that they
    // arrive in the order given.
    EXPECT_EQ(jobs[i].args, (json{{"cmd", "step " + std::to_string(i)}, {"cwd", project.string()}, {"kind", "cmd"}}));
    EXPECT_EQ(jobs[i].limit_secs, 900u);
  }
  EXPECT_EQ(most.load(), 1);
  EXPECT_NE(slurp(spec / "converge.md").find("- Commands: 8\n"), std::string::npos);
  // The reply had no "ok" field, so the report says ok=false, yet the code of 0 is enough for
  // commands_ok to be true.
  EXPECT_NE(slurp(spec / "converge.md").find("- step 7: code=0 ok=false\n"), std::string::npos);
}

TEST_F(SpecConverge, ClientAnswersAndTheirVerdicts) {
  // A command passes when its code is 0 or its "ok" is the boolean true. The text "true" does not
  // count, and a reply without a usable code is recorded as -1.
  struct Case {
    const char* what;
    json answer;  // null: no client
    std::string line, verdict;
  } cases[] = {
      {"code 0", json{{"code", 0}}, "- c: code=0 ok=false\n", "converged"},
      {"ok with code 1", json{{"ok", true}, {"code", 1}}, "- c: code=1 ok=true\n", "converged"},
      {"ok as text", json{{"ok", "true"}}, "- c: code=-1 ok=false\n", "partial"},
      {"not an object", json::array({1}), "- c: code=-1 ok=false\n", "partial"},
  };
  for (const auto& c : cases) {
    hub->answer("local_exec", c.answer);
    auto r = converge({"c"});
    ASSERT_EQ(r.status, 200) << c.what << ": " << r.body;
    EXPECT_EQ(json::parse(r.body)["verdict"], c.verdict) << c.what;
    EXPECT_NE(slurp(spec / "converge.md").find(c.line), std::string::npos) << c.what << "\n" << slurp(spec / "converge.md");
  }
  // With no client connected the request still succeeds: each command is written down as failed
  // and the verdict is "partial".
  hub->set_no_client(true);
  auto r = converge({"make test", "make lint"});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["verdict"], "partial");
  EXPECT_EQ(json::parse(r.body)["commands_ok"], false);
  EXPECT_NE(slurp(spec / "converge.md").find("- make test: code=-1 ok=false\n- make lint: code=-1 ok=false\n"),
            std::string::npos);

  // No commands: the files alone decide; capitals are answered lower-cased.
  hub->set_no_client(false);
  // The "commands" key is left out altogether, which must not count as a failed command.
  auto plain = post(api::handle_converge_spec, {{"project", project.string()}, {"slug", "READY"}});
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(json::parse(plain.body)["slug"], "ready");
  EXPECT_EQ(json::parse(plain.body)["verdict"], "converged");
}

TEST_F(SpecConverge, RefusalsRunNothingAndCreateNothing) {
  // This project exists but has no .qyx folder, so a refusal that had already created folders
  // would show up below.
  const fs::path bare = t / "bare";
  fs::create_directories(bare);
  // The bodies all carry a command that must not run. In the last case the first command is valid
  // by itself, so the whole list has to be checked before anything is sent.
  struct Case {
    const char* what;
    json body;
    int status;
    std::string text;  // "" for the extraction layer's own text
  } cases[] = {
      {"bad slug", {{"project", bare.string()}, {"slug", "a/b"}, {"commands", {"touch ran"}}}, 400, "bad spec slug"},
      {"no spec folder", {{"project", bare.string()}, {"slug", "ready"}, {"commands", {"touch ran"}}}, 400, "spec not found"},
      {"missing project", {{"project", (t / "gone").string()}, {"slug", "ready"}, {"commands", {"touch ran"}}}, 400,
       "project path не существует"},
      {"no slug", {{"project", project.string()}, {"commands", {"touch ran"}}}, 422, ""},
      {"a number among the commands", {{"project", project.string()}, {"slug", "ready"}, {"commands", {"touch ran", 3}}}, 422, ""},
  };
  for (const auto& c : cases) {
    auto r = post(api::handle_converge_spec, c.body);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    // The wording of the 422 answers belongs to the body extraction, so for those the status alone
    // is compared.
    if (!c.text.empty()) EXPECT_EQ(r.body, c.text) << c.what;
  }
  // Checked after all the cases: no job reached the hub, and no folder or report was left behind,
  // not even in the project whose spec is ready.
  EXPECT_EQ(hub->jobs().size(), 0u);
  EXPECT_FALSE(fs::exists(bare / ".qyx"));
  EXPECT_FALSE(fs::exists(t / "gone"));
  EXPECT_FALSE(fs::exists(spec / "converge.md"));
}
