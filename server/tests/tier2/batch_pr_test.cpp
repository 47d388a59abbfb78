// batch_pr against GitHub and GitLab played by the scripted endpoint, and a real push to a
// local bare repository.
#include <gtest/gtest.h>

#include <future>

#include "server/tests/tier2/batch_fixture.hpp"
#include "tests/fixtures/fake_llm.hpp"
#include "tier2/batch_pr.hpp"
#include "tools/approvals.hpp"

namespace qyx::tier2 {
namespace {

using nlohmann::json;
using qyx::testing::Batch;
using qyx::testing::FakeLlm;
namespace fs = std::filesystem;

// A distinctive value, so that searching a dumped result for it shows whether the token leaked.
constexpr const char* kToken = "tok-SECRET-123";

TEST(BatchPrRemotes, GithubAndGitlabCoordinates) {
  // Three spellings of one repository: a .git suffix, the scp-like form, and a browser address
  // with spaces around it and extra path parts. Each must come down to o and r.
  for (const char* url : {"https://github.com/o/r.git", "git@github.com:o/r.git", " https://github.com/o/r/tree/x "}) {
    auto c = parse_github_remote(url);
    ASSERT_TRUE(c) << url;
    EXPECT_EQ(c->owner, "o");
    EXPECT_EQ(c->name, "r");
  }
  // Refused in turn: no name, an empty name, another host, an empty string.
  for (const char* url : {"https://github.com/o", "https://github.com/o/", "https://gitlab.com/o/r", ""})
    EXPECT_FALSE(parse_github_remote(url)) << url;

  struct Case {
    const char* url;
    const char* api;
    const char* project;
  };
  for (const Case& c : {Case{"https://H/group/sub/proj.git", "https://H/api/v4", "group/sub/proj"},
                        Case{"git@H:team/app.git", "https://H/api/v4", "team/app"},
                        Case{"http://u@h:8080/a/b/", "http://u@h:8080/api/v4", "a/b"}}) {
    auto g = parse_gitlab_remote(c.url);
    ASSERT_TRUE(g) << c.url;
    EXPECT_EQ(g->api, c.api);
    EXPECT_EQ(g->project, c.project);
  }
  // Each lacks a part that is needed: the path, the host, a non-empty path, the scheme, the path
  // after the colon, or everything.
  for (const char* url : {"https://H", "https:///x", "https://H/", "noscheme", "git@H:", ""})
    EXPECT_FALSE(parse_gitlab_remote(url)) << url;
  // The slashes are escaped too, because the API takes the whole project path as a single URL
  // segment.
  EXPECT_EQ(encode_gitlab_project("group/sub/my proj"), "group%2Fsub%2Fmy%20proj");

  for (const char* ok : {"https://gitlab.example/api/v4", "http://127.0.0.1:9/api", "http://localhost/x", "http://[::1]:8/"})
    EXPECT_TRUE(token_may_go_to(ok)) << ok;
  for (const char* no : {"http://gitlab.example/api/v4", "http://10.0.0.1/", "ftp://127.0.0.1/", "nonsense"})
    EXPECT_FALSE(token_may_go_to(no)) << no;
}

// Adds a repository with one commit on main. It is made in a member initializer, which runs after
// the Batch constructor has set up the hub and the folders.
struct BatchPr : Batch {
  fs::path repo = make_repo();
  void origin(const std::string& url) { ASSERT_EQ(sh(repo, "git remote add origin '" + url + "'"), 0); }
  json pr(json args) {
    args["repo"] = repo.string();
    return value("batch_pr", args);
  }
};

TEST_F(BatchPr, GithubPlanTokenAndRemoteChecks) {
  origin("https://github.com/o/r.git");
  const std::string push = "git -C " + repo.string() + " push origin main";
  json plan = pr({{"dry_run", true}});
  // The whole object is compared, so a field added to the plan has to be added here. With no
  // arguments the branch is the current one, the base is main, and the title is built from the
  // branch.
  EXPECT_EQ(plan, (json{{"base", "main"},   {"body", ""},       {"branch", "main"},  {"draft", false},
                        {"dry_run", true},  {"name", "r"},      {"ok", true},        {"owner", "o"},
                        {"push", push},     {"push_branch", true}, {"remote", "origin"}, {"repo", repo.string()},
                        {"title", "batch: main"}}));
  // A missing token is not reported as an error: the answer carries the plan and names the
  // variables to set.
  json needs = pr(json::object());
  EXPECT_EQ(needs["needs_token"], true);
  EXPECT_EQ(needs["hint"], "GITHUB_TOKEN или GH_TOKEN");
  EXPECT_EQ(needs["plan"]["dry_run"], false);
  // GITHUB_TOKEN is set but empty, and it still hides the good GH_TOKEN: the answer is again that
  // a token is needed.
  env.set("GITHUB_TOKEN", "");
  env.set("GH_TOKEN", kToken);
  EXPECT_EQ(pr(json::object())["needs_token"], true);

  const std::size_t before = hub->jobs().size();
  // HEAD is not a branch name that could be pushed. It is turned down before any command is sent
  // to the hub, which the unchanged job count shows.
  EXPECT_EQ(pr({{"branch", "HEAD"}}), (json{{"error", "batch_pr: не удалось определить branch"}, {"ok", false}}));
  EXPECT_EQ(hub->jobs().size(), before);

  // An owner without a repository name is not enough for GitHub coordinates.
  ASSERT_EQ(sh(repo, "git remote set-url origin https://github.com/o"), 0);
  EXPECT_EQ(pr(json::object()),
            (json{{"error", "batch_pr: remote не GitHub"}, {"ok", false}, {"remote", "https://github.com/o"}}));
  // A capitalised provider is not GitLab.
  EXPECT_EQ(pr({{"provider", "GitLab"}})["error"], "batch_pr: remote не GitHub");
}

TEST_F(BatchPr, GithubPullRequestThroughTheApi) {
  origin("https://github.com/o/r.git");
  // The replies are used up in order: the first request gets 201, the second 422.
  FakeLlm api(json{{"routes",
                {{{"method", "POST"},
                  {"path", "/repos/o/r/pulls"},
                  {"replies",
                   {{{"status", 201}, {"json", {{"number", 17}, {"html_url", "https://github.com/o/r/pull/17"}}}},
                    {{"status", 422}, {"json", {{"message", "Validation Failed"}}}}}}}}}});
  ASSERT_TRUE(api.ok()) << api.error();
  // The space and the newline must be stripped, since the header below is compared with the bare
  // token.
  env.set("GITHUB_TOKEN", std::string(" ") + kToken + "\n");
  env.set("GITHUB_API_URL", api.base_url());
  // With push off, the branch batch/x need not exist in the repository; it only travels as the
  // head of the request. The name argument replaces the branch in the title.
  json r = pr({{"push", false}, {"branch", "batch/x"}, {"body", "B"}, {"draft", true}, {"name", "N"}});
  EXPECT_EQ(r["ok"], true) << r;
  EXPECT_EQ(r["number"], 17);
  EXPECT_EQ(r["url"], "https://github.com/o/r/pull/17");
  EXPECT_EQ(r["version"], "5.3");
  EXPECT_EQ(r["plan"]["title"], "batch: N");
  const json req = api.requests()[0];
  EXPECT_EQ(req["json"], (json{{"base", "main"}, {"body", "B"}, {"draft", true}, {"head", "batch/x"}, {"title", "batch: N"}}));
  EXPECT_EQ(req["headers"]["authorization"], std::string("Bearer ") + kToken);
  // This takes the second scripted reply. The HTTP status has to appear in the error text so the
  // user can tell why it failed.
  json failed = pr({{"push", false}});
  EXPECT_EQ(failed["stage"], "github");
  EXPECT_EQ(failed["ok"], false);
  EXPECT_NE(failed["error"].get<std::string>().find("422"), std::string::npos);
  // Neither the success nor the failure may repeat the token, as results are handed back to the
  // caller.
  for (const json& j : {r, failed}) EXPECT_EQ(j.dump().find(kToken), std::string::npos);

  // Plain http to another host never carries the token.
  env.set("GITHUB_API_URL", "http://api.example.invalid");
  // The complaint is about https and not about a failed connection, so the address is judged
  // before it is contacted.
  EXPECT_EQ(pr({{"push", false}}), (json{{"error", "batch_pr: API только по https"}, {"ok", false}, {"stage", "github_http"}}));
}

TEST_F(BatchPr, GitlabMergeRequestPollsUntilMergeable) {
  origin("git@gitlab.example:team/app.git");
  // The creation reply carries project_id 42, and the later routes are scripted under 42 and not
  // under team%2Fapp, so the tool must switch to the id it was given. The polls answer checking,
  // then a page that is not JSON, then mergeable; the bad page must count as not ready yet and not
  // end the wait.
  FakeLlm api(json{{"routes",
                {{{"method", "POST"},
                  {"path", "/api/v4/projects/team%2Fapp/merge_requests"},
                  {"status", 201},
                  {"json", {{"iid", 5}, {"project_id", 42}, {"sha", "abc"}, {"web_url", "https://gl/mr/5"}}}},
                 {{"method", "GET"},
                  {"path", "/api/v4/projects/42/merge_requests/5"},
                  {"replies", {{{"json", {{"detailed_merge_status", "checking"}}}}, {{"body", "<html>"}},
                               {{"json", {{"detailed_merge_status", "mergeable"}}}}}}},
                 {{"method", "PUT"},
                  {"path", "/api/v4/projects/42/merge_requests/5/merge"},
                  {"json", {{"state", "merged"}, {"merge_commit_sha", "m1"}}}}}}});
  ASSERT_TRUE(api.ok()) << api.error();
  env.set("GITLAB_API_URL", api.base_url() + "/api/v4");
  // A dry run needs no token, and the provider is worked out from the remote, as none is passed.
  json plan = pr({{"dry_run", true}, {"push", false}, {"merge", true}});
  EXPECT_EQ(plan["provider"], "gitlab");
  EXPECT_EQ(plan["project"], "team/app");
  EXPECT_EQ(plan["api"], api.base_url() + "/api/v4");
  EXPECT_EQ(pr({{"push", false}})["hint"], "GITLAB_TOKEN или GITLAB_PRIVATE_TOKEN");

  env.set("GITLAB_TOKEN", std::string("  ") + kToken + " ");
  json r = pr({{"push", false}, {"merge", true}, {"title", "T"}, {"body", "D"}});
  // The plan is compared with itself, which leaves it out of this check while pinning all the
  // other fields.
  EXPECT_EQ(r, (json{{"iid", 5},
                     {"merge_commit", "m1"},
                     {"ok", true},
                     {"plan", r["plan"]},
                     {"provider", "gitlab"},
                     {"state", "merged"},
                     {"url", "https://gl/mr/5"},
                     {"version", "5.3-gitlab"}}));
  const json reqs = api.requests();
  // One POST, three GETs and one PUT. The dry run and the call without a token therefore sent
  // nothing.
  ASSERT_EQ(reqs.size(), 5u) << reqs;
  // The raw text is compared, so key order and compact spacing are part of the check.
  EXPECT_EQ(reqs[0]["body"], R"({"description":"D","remove_source_branch":false,"source_branch":"main","target_branch":"main","title":"T"})");
  for (const auto& q : reqs) EXPECT_EQ(q["headers"]["private-token"], kToken);
  EXPECT_EQ(api.hits("GET", "/api/v4/projects/42/merge_requests/5"), 3);
  const json& put = reqs[4];
  // The sha from the creation reply goes along with the merge, so GitLab refuses if the source
  // branch has moved since.
  EXPECT_EQ(put["body"], R"({"sha":"abc"})");
  EXPECT_EQ(put["headers"]["user-agent"], "qyx-batch");
  EXPECT_EQ(put["headers"]["accept"], "application/json");
  EXPECT_EQ(put["headers"]["content-type"], "application/json");
  EXPECT_EQ(r.dump().find(kToken), std::string::npos);
}

TEST_F(BatchPr, GitlabFailuresAndTheMergeThatNeverBecameMergeable) {
  origin("https://gitlab.example/team/app.git");
  // The POST replies are a refusal, a success that is not JSON, and a merge request without
  // project_id. For the last one the later calls must fall back to the encoded project path. Its
  // status never says mergeable.
  FakeLlm api(json{{"routes",
                {{{"method", "POST"},
                  {"path", "/api/v4/projects/team%2Fapp/merge_requests"},
                  {"replies",
                   {{{"status", 400}, {"body", "bad branch"}}, {{"status", 201}, {"body", "not json"}},
                    {{"status", 201}, {"json", {{"iid", 3}, {"sha", "s"}}}}}}},
                 {{"method", "GET"}, {"path", "/api/v4/projects/team%2Fapp/merge_requests/3"}, {"json", {{"merge_status", "x"}}}},
                 {{"method", "PUT"}, {"path", "/api/v4/projects/team%2Fapp/merge_requests/3/merge"}, {"status", 405},
                  {"body", "no"}}}}});
  ASSERT_TRUE(api.ok()) << api.error();
  // This test sets only the second of the two token variables, so it also shows that this one is
  // accepted.
  env.set("GITLAB_PRIVATE_TOKEN", kToken);
  // Without GITLAB_API_URL the remote's host would get the token over plain http.
  ASSERT_EQ(sh(repo, "git remote set-url origin http://gitlab.example/team/app.git"), 0);
  // Refused before any request, as is the unparsable remote after it, so the scripted 400 is still
  // waiting for the first real call.
  EXPECT_EQ(pr({{"push", false}}), (json{{"error", "batch_pr: API только по https"}, {"ok", false}, {"stage", "gitlab_http"}}));
  ASSERT_EQ(sh(repo, "git remote set-url origin 'gitlab:'"), 0);
  EXPECT_EQ(pr({{"push", false}}),
            (json{{"error", "batch_pr: не удалось разобрать GitLab remote"}, {"ok", false}, {"remote", "gitlab:"}}));
  ASSERT_EQ(sh(repo, "git remote set-url origin https://gitlab.example/team/app.git"), 0);

  env.set("GITLAB_API_URL", api.base_url() + "/api/v4");
  EXPECT_EQ(pr({{"push", false}}), (json{{"body", "bad branch"}, {"ok", false}, {"stage", "gitlab_mr"}, {"status", 400}}));
  // A 201 whose body cannot be parsed has a stage of its own, apart from a refusal by the server.
  EXPECT_EQ(pr({{"push", false}})["stage"], "gitlab_json");
  json r = pr({{"push", false}, {"merge", true}});
  EXPECT_EQ(r["stage"], "gitlab_merge");
  EXPECT_EQ(r["status"], 405);
  EXPECT_EQ(r["mr"]["iid"], 3);
  // Polling stops after 12 tries, and the merge is then attempted once anyway, so the server's own
  // 405 is what gets reported. The merge request stays in the answer because it already exists by
  // then.
  EXPECT_EQ(api.hits("GET", "/api/v4/projects/team%2Fapp/merge_requests/3"), 12);
  EXPECT_EQ(api.hits("PUT", "/api/v4/projects/team%2Fapp/merge_requests/3/merge"), 1);
}

TEST_F(BatchPr, PushesABranchWhoseNameNeedsQuotingToABareRepository) {
  const fs::path bare = dir / "bare.git";
  ASSERT_EQ(sh(dir.path(), "git init -q --bare '" + bare.string() + "'"), 0);
  origin("https://gitlab.example/team/app.git");
  // The fetch URL stays a GitLab one; pushes go to the bare repository.
  ASSERT_EQ(sh(repo, "git config url.'" + bare.string() + "'.pushInsteadOf https://gitlab.example/team/app.git"), 0);
  // The quote, semicolon, dollar and ampersand would each end or change an unquoted shell command.
  const std::string branch = "batch/it's;$x&y";
  // Inside double quotes only the dollar needs a backslash; the C++ literal doubles it so that the
  // shell sees one.
  ASSERT_EQ(sh(repo, "git branch \"" + std::string("batch/it's;\\$x&y") + "\""), 0);
  FakeLlm api(json{{"routes", {{{"method", "POST"}, {"status", 201}, {"json", {{"iid", 9}}}}}}});
  ASSERT_TRUE(api.ok()) << api.error();
  env.set("GITLAB_TOKEN", kToken);
  env.set("GITLAB_API_URL", api.base_url() + "/api/v4");
  // Push is left at its default, which is on.
  json r = pr({{"branch", branch}});
  EXPECT_EQ(r["ok"], true) << r;
  EXPECT_EQ(r["iid"], 9);
  EXPECT_EQ(r["merge_commit"], "");
  std::string out;
  // Asks the bare repository itself, so the check does not rest on what the tool says about its
  // push.
  sh(bare, "git branch --list", &out);
  EXPECT_NE(out.find(branch), std::string::npos) << out;
  EXPECT_EQ(hub->jobs().back().args["kind"], "cmd");
  // Three minutes, in milliseconds.
  EXPECT_EQ(hub->jobs().back().args["timeout_ms"], 180000);
}

TEST_F(BatchPr, WithApprovalsAPushWaitsForTheUser) {
  // Scoped to this test, so the other tests run without approvals.
  qyx::testing::ScopedEnv on("QYX_APPROVALS", "1");
  origin("https://gitlab.example/team/app.git");
  FakeLlm api(json{{"routes", {{{"method", "POST"}, {"status", 201}, {"json", {{"iid", 9}}}}}}});
  ASSERT_TRUE(api.ok()) << api.error();
  env.set("GITLAB_TOKEN", kToken);
  env.set("GITLAB_API_URL", api.base_url() + "/api/v4");
  // Neither a plan nor a request without push or merge asks.
  EXPECT_EQ(pr({{"dry_run", true}})["ok"], true);
  // This request does reach the endpoint; it is the single POST counted at the end.
  EXPECT_EQ(pr({{"push", false}})["ok"], true);
  // The call blocks until someone decides, so it runs on another thread while this one plays the
  // user.
  auto refused = std::async(std::launch::async, [&] { return pr({{"merge", true}}); });
  auto ev = take_event(events_rx, std::chrono::seconds(20));
  ASSERT_TRUE(ev);
  json data = json::parse(ev->data);
  EXPECT_EQ(data["reason"], "batch_pr: git push + merge");
  // The event's token ties the decision to the waiting call; false refuses it.
  EXPECT_TRUE(tools::decide_approval(data["token"], false));
  // Waiting for the result here also means the other thread has finished before the command list
  // is read.
  EXPECT_EQ(refused.get(), (json{{"error", "отклонено пользователем: batch_pr: git push + merge"}, {"ok", false}}));
  for (const auto& c : commands()) EXPECT_EQ(c.find(" push "), std::string::npos) << c;
  // Still one, so the refusal stopped the merge request as well as the push.
  EXPECT_EQ(api.hits("POST", "/api/v4/projects/team%2Fapp/merge_requests"), 1);
}

}  // namespace
}  // namespace qyx::tier2
