// Preparing a project folder for the agent once the user has confirmed: the harness files
// (AGENTS.md, five docs, README.md; only missing ones), the ".qyx/" line in .gitignore, a git
// repository with a first commit made on the desktop client, an optional private GitLab project
// with a push, the marker .qyx/agent-init.json, and a step report.
//
// The files are written on the server's disk; every git command is a "local_exec" job for the
// desktop client, so the folder must have the same path on both machines.
#pragma once
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "hub/hub_dispatch.hpp"

namespace qyx::project_init {

inline constexpr const char* kMarkerPath = ".qyx/agent-init.json";
inline constexpr const char* kCommitAddress = "qyx@localhost";

// Limits of the GitLab project request (the HTTP client's redirect and TLS defaults apply).
struct GitlabLimits {
  std::chrono::milliseconds connect{30000};
  std::chrono::milliseconds total{60000};
};

struct InitRequest {
  std::string folder;               // the project folder, trimmed before use
  std::optional<std::string> name;  // the GitLab project's name; the folder's name when absent
  bool confirm = false;
  bool gitlab = false;
  GitlabLimits limits;
};

// The step report ({"ok": false, "error"} for a folder that does not exist, the plan while
// `confirm` is false, else the done report), or the error text of a harness, .gitignore or
// marker write that failed (the files written before it stay). git and GitLab outcomes are
// only reported, never a failure. Blocks while the client runs the commands.
std::expected<nlohmann::json, std::string> initialize_project(const InitRequest& req, const hub::HubDispatchPtr& hub);

// The client's answer to one "cmd" job in `cwd`, or {"ok": false, "error"} with the hub's
// failure text (a missing hub reads as no client connected).
nlohmann::json run_init_command(const hub::HubDispatchPtr& hub, const std::string& cwd, const std::string& cmd,
                                std::int64_t timeout_ms);

// The template with {{PROJECT}}, {{PATH}}, {{DATE}}, {{STACK}}, {{TOP}} and {{GITNOTE}}
// replaced in that order, so a value holding a later placeholder is replaced again.
std::string init_template_vars(std::string_view tpl, std::string_view root, const nlohmann::json& plan,
                               std::string_view date);

// The GitLab path of a project name: lower case, letters, digits and "_" kept, everything else
// "-", "-" trimmed at both ends; "project" when nothing is left.
std::string gitlab_project_path(std::string_view name);

// The URL git pushes to: the token as oauth2 user-info of an http(s) URL, any other URL as is.
std::string push_url_with_token(const std::string& remote, const std::string& token);

}  // namespace qyx::project_init
