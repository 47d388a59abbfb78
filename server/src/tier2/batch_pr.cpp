/*
 * Pushes a branch from the client's machine and then opens a GitHub pull request or a GitLab merge
 * request over HTTP from this process. The entry point fills a Publish from the call's arguments,
 * asking git for what is missing, and hands it to one provider. Both providers keep one order:
 * parse the remote, return the plan on a dry run, check the token and where it would go, ask for
 * approval, push, and only then call the API. Failures come back as JSON with "ok" false, while a
 * stop during the HTTP work is thrown as BatchStopped.
 */
#include "tier2/batch_pr.hpp"

#include <chrono>
#include <cstdlib>

#include "common/core/strings.hpp"
#include "common/net/http_client.hpp"
#include "common/net/ip_ranges.hpp"
#include "common/net/url.hpp"
#include "common/rt/pause.hpp"
#include "tier2/batch_run.hpp"
#include "tier2/batch_spec.hpp"
#include "tools/file_git_tools.hpp"
#include "tools/tool_args.hpp"

namespace qyx::tier2 {
namespace {

using nlohmann::json;
using tools::shell_quote;

constexpr std::string_view kGithubHost = "github.com";
constexpr const char* kGithubApi = "https://api.github.com";
constexpr int kMergePolls = 12;
// Twelve polls with this wait after each come to 12 x 700 ms = 8.4 s at most, besides the time of
// the requests themselves.
constexpr auto kMergePollWait = std::chrono::milliseconds(700);

// Strips the suffix as often as it occurs, so "app.git.git" gives "app". The result is a view into
// the argument and must not outlive it.
std::string_view strip_git_suffix(std::string_view url) {
  url = core::trim(url);
  while (url.ends_with(".git")) url.remove_suffix(4);
  return url;
}

std::string_view trim_slashes(std::string_view s) {
  while (s.starts_with('/')) s.remove_prefix(1);
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

// The first variable when it is set (even empty), else the second; trimmed.
std::string token_from(const char* first, const char* second) {
  const char* v = std::getenv(first);
  if (!v) v = std::getenv(second);
  return v ? std::string(core::trim(v)) : std::string();
}

// A blank variable counts as unset, so a caller's default stays in force; a set value comes back
// untrimmed.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || core::trim(v).empty()) return std::nullopt;
  return std::string(v);
}

// Strict on purpose of the type: a missing key, the string "true" or the number 1 all count as
// false.
bool json_true(const json& args, const char* key) {
  const json* v = json_get(args, key);
  return v && v->is_boolean() && v->get<bool>();
}

// The branch, remote and texts every request needs.
struct Publish {
  // What one call publishes, settled before a provider is chosen. "draft" is read by the GitHub
  // path alone and "merge" by the GitLab path alone.
  std::string repo, remote, branch, base, url, title, body;
  bool draft = false, dry_run = false, push = true, merge = false;
};

json refused_http(const char* stage) {
  return json{{"error", "batch_pr: API только по https"}, {"ok", false}, {"stage", stage}};
}

// The push from the client; nothing when it is done (or off), else the result that ends the call.
std::optional<json> push_branch(const T2Call& call, const Publish& p, const json& plan) {
  if (!p.push) return std::nullopt;
  json answer = shell_job(call, p.repo,
                          "git -C " + shell_quote(p.repo) + " push " + shell_quote(p.remote) + " " +
                              shell_quote(p.branch),
                          180000);
  // Only a boolean true in "ok" counts as pushed; an answer without it ends the call at stage
  // "push", before any request is made for a branch the host may not have.
  const json* ok = json_get(answer, "ok");
  if (ok && ok->is_boolean() && ok->get<bool>()) return std::nullopt;
  return json{{"ok", false}, {"plan", plan}, {"result", std::move(answer)}, {"stage", "push"}};
}

// Text for the plan, unquoted for reading; the command that runs is built with quoting in
// push_branch.
std::string push_display(const Publish& p) { return "git -C " + p.repo + " push " + p.remote + " " + p.branch; }

json github(const T2Call& call, const Publish& p) {
  auto coords = parse_github_remote(p.url);
  if (!coords) return json{{"error", "batch_pr: remote не GitHub"}, {"ok", false}, {"remote", p.url}};
  const json plan{{"base", p.base},       {"body", p.body},       {"branch", p.branch},
                  {"draft", p.draft},     {"dry_run", p.dry_run}, {"name", coords->name},
                  {"ok", true},           {"owner", coords->owner}, {"push", push_display(p)},
                  {"push_branch", p.push}, {"remote", p.remote},  {"repo", p.repo},
                  {"title", p.title}};
  // A dry run ends here, before the token is looked up, so a plan can be had without one and
  // nothing is pushed or sent.
  if (p.dry_run) return plan;
  const std::string token = token_from("GITHUB_TOKEN", "GH_TOKEN");
  if (token.empty()) return json{{"hint", "GITHUB_TOKEN или GH_TOKEN"}, {"needs_token", true}, {"ok", false}, {"plan", plan}};
  std::string api = env_text("GITHUB_API_URL").value_or(kGithubApi);
  while (api.ends_with('/')) api.pop_back();
  // token_may_go_to would also refuse an address that does not parse; testing it first lets the
  // reply carry the parser's own reason.
  if (auto parsed = net::parse_url(api); !parsed)
    return json{{"error", "batch_pr: GITHUB_API_URL: " + parsed.error()}, {"ok", false}, {"stage", "github_base"}};
  // Checked before the approval and the push, so a refused address leaves the remote repository
  // untouched.
  if (!token_may_go_to(api)) return refused_http("github_http");
  if (p.push)
    if (auto refused = batch_approval(call, "batch_pr: git push")) return std::move(*refused);
  if (auto failed = push_branch(call, p, plan)) return std::move(*failed);

  // Redirects are not followed: the token goes to the named host alone.
  net::ClientOptions options;
  options.follow_redirects = false;
  options.user_agent = "qyx-batch";
  const net::HttpClient http(options);
  net::HttpRequest req;
  req.method = "POST";
  req.url = api + "/repos/" + coords->owner + "/" + coords->name + "/pulls";
  req.headers.set("Authorization", "Bearer " + token);
  req.headers.set("Accept", "application/vnd.github+json");
  req.headers.set("Content-Type", "application/json");
  req.body = json{{"base", p.base}, {"body", p.body}, {"draft", p.draft}, {"head", p.branch}, {"title", p.title}}.dump();
  req.stop = call.stop;
  // From here on the branch may already be pushed, so each failure carries the plan along to show
  // what was attempted.
  auto fail = [&](std::string text) {
    return json{{"error", std::move(text)}, {"ok", false}, {"plan", plan}, {"stage", "github"}};
  };
  auto r = http.send(req);
  if (!r) {
    // A request cut short by the stop also comes back as an error; it is thrown as a stop so that
    // it is not reported as GitHub's failure.
    if (call.stop.stop_requested()) throw BatchStopped{};
    return fail("GitHub: " + r.error().text);
  }
  if (!r->success())
    return fail("GitHub " + std::to_string(r->status) + ": " + std::string(core::utf8_prefix(r->body, 2000)));
  // Parsing without exceptions yields a discarded value on bad input, which is not an object and
  // so fails the next test.
  json pr = json::parse(r->body, nullptr, false);
  if (!pr.is_object()) return fail("GitHub: ответ не JSON");
  const json* url = json_get(pr, "html_url");
  return json{{"number", pr.value("number", json())},
              {"ok", true},
              {"plan", plan},
              {"url", url ? *url : json()},
              {"version", "5.3"}};
}

// Zero stands for "no usable number": a missing, negative, fractional or textual value gives it,
// and the merge code treats an id of 0 as absent.
std::uint64_t non_negative(const json& obj, const char* key) {
  const json* v = json_get(obj, key);
  return v && v->is_number_unsigned() ? v->get<std::uint64_t>() : 0;
}

std::string text_or(const json& obj, const char* key, std::string fallback) {
  const json* v = json_get(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::move(fallback);
}

// Accepts either status field, since a GitLab server may send the newer detailed one or just the
// older one. A body that is not a JSON object counts as not ready.
bool mergeable(const net::HttpResponse& r) {
  json j = json::parse(r.body, nullptr, false);
  if (!j.is_object()) return false;
  return text_or(j, "detailed_merge_status", "") == "mergeable" || text_or(j, "merge_status", "") == "can_be_merged";
}

json gitlab(const T2Call& call, const Publish& p) {
  const std::string token = token_from("GITLAB_TOKEN", "GITLAB_PRIVATE_TOKEN");
  auto coords = parse_gitlab_remote(p.url);
  if (!coords) return json{{"error", "batch_pr: не удалось разобрать GitLab remote"}, {"ok", false}, {"remote", p.url}};
  // The variable replaces only the API base derived from the remote; the project path still comes
  // from the remote.
  if (auto api = env_text("GITLAB_API_URL")) coords->api = *api;
  const json plan{{"api", coords->api},     {"base", p.base},     {"branch", p.branch},
                  {"dry_run", p.dry_run},   {"merge", p.merge},   {"ok", true},
                  {"project", coords->project}, {"provider", "gitlab"}, {"push", push_display(p)},
                  {"remote", p.remote},     {"repo", p.repo},     {"title", p.title}};
  if (p.dry_run) return plan;
  if (token.empty())
    return json{{"hint", "GITLAB_TOKEN или GITLAB_PRIVATE_TOKEN"}, {"needs_token", true}, {"ok", false}, {"plan", plan}};
  if (!token_may_go_to(coords->api)) return refused_http("gitlab_http");
  // One approval covers both steps, and its text names the merge when there is one. A merge asks
  // even with the push turned off, because it changes the target branch.
  if (p.push || p.merge)
    if (auto refused = batch_approval(call, p.merge ? "batch_pr: git push + merge" : "batch_pr: git push"))
      return std::move(*refused);
  if (auto failed = push_branch(call, p, plan)) return std::move(*failed);

  net::ClientOptions options;
  options.follow_redirects = false;
  options.user_agent = "qyx-batch";
  const net::HttpClient http(options);
  // Sends one request with the token and the call's stop. A failure caused by the stop is thrown;
  // any other is returned for the caller to judge, which lets the polling go on after a failed
  // GET.
  auto request = [&](std::string method, std::string url, std::string body) {
    net::HttpRequest req;
    req.method = std::move(method);
    req.url = std::move(url);
    req.headers.set("PRIVATE-TOKEN", token);
    // Writing requests get the JSON headers even with an empty body; a plain GET goes out with the
    // token alone.
    if (!body.empty() || req.method != "GET") {
      req.headers.set("Content-Type", "application/json");
      req.headers.set("Accept", "application/json");
    }
    req.body = std::move(body);
    req.stop = call.stop;
    auto r = http.send(req);
    if (!r && call.stop.stop_requested()) throw BatchStopped{};
    return r;
  };

  const std::string encoded = encode_gitlab_project(coords->project);
  const json create{{"description", p.body},
                    {"remove_source_branch", false},
                    {"source_branch", p.branch},
                    {"target_branch", p.base},
                    {"title", p.title}};
  auto created = request("POST", coords->api + "/projects/" + encoded + "/merge_requests", create.dump());
  if (!created) return json{{"error", created.error().text}, {"ok", false}, {"stage", "gitlab_http"}};
  if (!created->success())
    return json{{"body", created->body}, {"ok", false}, {"stage", "gitlab_mr"}, {"status", created->status}};
  json mr = json::parse(created->body, nullptr, false);
  if (mr.is_discarded())
    return json{{"error", "GitLab: ответ не JSON"}, {"ok", false}, {"stage", "gitlab_json"}};
  const std::uint64_t iid = non_negative(mr, "iid");
  const std::uint64_t project_id = non_negative(mr, "project_id");
  std::string state = text_or(mr, "state", "opened");
  std::string merge_commit;
  // Without an iid there is no address to merge at, so the step is left out and the reply keeps
  // the state from the creation.
  if (p.merge && iid != 0) {
    // The numeric project id is preferred in the address; the encoded path serves when the answer
    // held none.
    const std::string key = project_id != 0 ? std::to_string(project_id) : encoded;
    const std::string mr_url = coords->api + "/projects/" + key + "/merge_requests/" + std::to_string(iid);
    // GitLab works out mergeability after the creation, so an immediate merge could be turned
    // down. When the polls run out the merge is still tried, and GitLab's own answer decides.
    for (int poll = 0; poll < kMergePolls; ++poll) {
      auto r = request("GET", mr_url, {});
      if (r && mergeable(*r)) break;
      if (!rt::pause_for(kMergePollWait, call.stop)) throw BatchStopped{};
    }
    // The head commit as of the creation. GitLab refuses the merge if the branch has moved on
    // since, so commits pushed in between are not merged unseen.
    const std::string sha = text_or(mr, "sha", "");
    const std::string merge_url = mr_url + "/merge";
    auto merged = request("PUT", merge_url, json{{"sha", sha}}.dump());
    if (!merged) return json{{"error", merged.error().text}, {"ok", false}, {"stage", "gitlab_merge_http"}};
    if (!merged->success())
      return json{{"body", merged->body}, {"merge_url", merge_url}, {"mr", mr},     {"ok", false},
                  {"sha", sha},           {"stage", "gitlab_merge"}, {"status", merged->status}};
    // The merge has succeeded by its status already, so an unreadable body is replaced by an empty
    // object and the state falls back to "merged".
    json done = json::parse(merged->body, nullptr, false);
    if (!done.is_object()) done = json::object();
    state = text_or(done, "state", "merged");
    merge_commit = text_or(done, "merge_commit_sha", "");
  }
  const json* web = json_get(mr, "web_url");
  return json{{"iid", iid},   {"merge_commit", merge_commit}, {"ok", true},
              {"plan", plan}, {"provider", "gitlab"},         {"state", state},
              {"url", web ? *web : json()}, {"version", "5.3-gitlab"}};
}

}  // namespace

std::optional<GithubRepo> parse_github_remote(std::string_view url) {
  url = strip_git_suffix(url);
  const auto at = url.find(kGithubHost);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(at + kGithubHost.size());
  while (!rest.empty() && (rest.front() == ':' || rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view name = rest.substr(slash + 1);
  // Anything after the repository's name is dropped: "app/tree/main" gives "app".
  name = name.substr(0, name.find('/'));
  GithubRepo r{std::string(core::trim(rest.substr(0, slash))), std::string(core::trim(name))};
  if (r.owner.empty() || r.name.empty()) return std::nullopt;
  return r;
}

// Handles a URL with a scheme and the short ssh form "host:group/app". Unlike on GitHub the
// project may be nested, so the whole path is kept: "group/sub/app" stays one project.
std::optional<GitlabProject> parse_gitlab_remote(std::string_view url) {
  url = strip_git_suffix(url);
  if (const auto sep = url.find("://"); sep != std::string_view::npos) {
    const std::string_view scheme = url.substr(0, sep);
    const std::string_view rest = url.substr(sep + 3);
    const auto slash = rest.find('/');
    // Refuses a remote with no path, an empty host or nothing after the first slash.
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == rest.size()) return std::nullopt;
    return GitlabProject{std::string(scheme) + "://" + std::string(rest.substr(0, slash)) + "/api/v4",
                         std::string(trim_slashes(rest.substr(slash + 1)))};
  }
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon + 1 == url.size()) return std::nullopt;
  std::string_view host = url.substr(0, colon);
  // Drops the user name before the host, so "git@host" becomes "host"; this form names no web
  // scheme, and https is taken.
  if (const auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  return GitlabProject{"https://" + std::string(host) + "/api/v4", std::string(trim_slashes(url.substr(colon + 1)))};
}

// GitLab expects the project path as a single address segment: "group/my app" becomes
// "group%2Fmy%20app". Only slashes and spaces are changed; other characters pass as they are.
std::string encode_gitlab_project(std::string_view project) {
  std::string out;
  for (char c : project) {
    if (c == '/') out += "%2F";
    else if (c == ' ') out += "%20";
    else out += c;
  }
  return out;
}

// Allows https to any host, and plain http only to this machine, where the token does not cross a
// network. An address that does not parse is refused.
bool token_may_go_to(std::string_view api_base) {
  auto url = net::parse_url(api_base);
  if (!url) return false;
  if (url->scheme == "https") return true;
  if (url->scheme != "http") return false;
  std::string_view host = url->host;
  // An IPv6 host may come in brackets, which are taken off before it is parsed: "[::1]" becomes
  // "::1", a loopback address.
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  if (host == "localhost") return true;
  auto ip = net::parse_ip(host);
  return ip && net::is_loopback(*ip);
}

json batch_pr(const T2Call& call) {
  const json& a = call.args;
  Publish p;
  p.repo = batch_repo(call);
  p.remote = tools::arg_str(a, "remote");
  if (p.remote.empty()) p.remote = "origin";
  p.branch = tools::arg_str(a, "branch");
  if (p.branch.empty()) p.branch = core::trim(stdout_text(git_line(call, p.repo, "git rev-parse --abbrev-ref HEAD", 30000)));
  p.base = tools::arg_str(a, "base");
  if (p.base.empty()) p.base = "main";
  // With a detached head git answers "HEAD", which names no branch to push; an empty answer means
  // that git gave none.
  if (p.branch.empty() || p.branch == "HEAD")
    return json{{"error", "batch_pr: не удалось определить branch"}, {"ok", false}};
  p.url = core::trim(stdout_text(git_line(call, p.repo, "git remote get-url " + shell_quote(p.remote), 30000)));
  std::string provider = tools::arg_str(a, "provider");
  // The guess needs "gitlab" somewhere in the remote's address, so a GitLab server under another
  // name needs the argument.
  if (provider.empty()) provider = core::ascii_lower(p.url).find("gitlab") != std::string::npos ? "gitlab" : "github";
  const std::string name = tools::arg_str(a, "name");
  p.title = tools::arg_str(a, "title");
  if (p.title.empty()) p.title = "batch: " + (name.empty() ? p.branch : name);
  p.body = tools::arg_str(a, "body");
  p.draft = json_true(a, "draft");
  p.dry_run = json_true(a, "dry_run");
  const json* push = json_get(a, "push");
  // The push is on by default, and only an explicit boolean false turns it off, the reverse of the
  // other switches.
  p.push = !(push && push->is_boolean() && !push->get<bool>());
  p.merge = json_true(a, "merge");
  // Every provider value other than "gitlab" goes to GitHub, where a remote on another host is
  // refused.
  return provider == "gitlab" ? gitlab(call, p) : github(call, p);
}

}  // namespace qyx::tier2
