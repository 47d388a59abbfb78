// Publishing a batch branch: the push from the desktop client, then a GitHub pull request or a
// GitLab merge request (optionally merged) from the server, or the plan alone.
#pragma once
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "tier2/t2_frame.hpp"

namespace qyx::tier2 {

struct GithubRepo {
  std::string owner, name;
};
// Owner and name after "github.com" in an https or scp remote; nothing when either is missing.
std::optional<GithubRepo> parse_github_remote(std::string_view url);

struct GitlabProject {
  std::string api;      // scheme://host/api/v4 ("https" for the scp form)
  std::string project;  // group/sub/proj
};
std::optional<GitlabProject> parse_gitlab_remote(std::string_view url);
// "/" as "%2F", then " " as "%20".
std::string encode_gitlab_project(std::string_view project);

// Whether a token may travel to this API base: https, or plain http to a loopback host.
bool token_may_go_to(std::string_view api_base);

// The tool's result; BatchStopped when the call's stop token ended a wait.
nlohmann::json batch_pr(const T2Call& call);

}  // namespace qyx::tier2
