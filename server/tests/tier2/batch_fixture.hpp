// The batch tools over the scripted hub: local_exec runs under /bin/sh, local_fs reads, writes
// and globs on disk, and real git repositories in a temporary folder that is also TMPDIR.
#pragma once
#include <fnmatch.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "server/tests/tools/tool_exec_fixture.hpp"
#include "tier2/t2_dispatch.hpp"
#include "tools/outward_services.hpp"

namespace qyx::testing {

namespace fs = std::filesystem;

// The client's local_fs on disk: read, write (replacing), glob (paths relative to the folder).
inline std::expected<nlohmann::json, std::string> disk_fs(const nlohmann::json& args) {
  const std::string action = args.value("action", "");
  const fs::path path = args.value("path", "");
  if (action == "read") {
    std::ifstream in(path, std::ios::binary);
    // Failures come back as a JSON value with an error field, the way a tool reports them, and not
    // as the unexpected side of the result.
    if (!in) return nlohmann::json{{"error", "cannot read"}};
    std::stringstream ss;
    ss << in.rdbuf();
    return nlohmann::json{{"text", ss.str()}};
  }
  if (action == "write") {
    std::error_code ec;
    // The error code is not looked at here: if the folder could not be made, the open fails and
    // the stream check after the write reports it.
    fs::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << args.value("content", "");
    if (!out) return nlohmann::json{{"error", "cannot write"}};
    return nlohmann::json{{"ok", true}};
  }
  if (action == "glob") {
    std::vector<std::string> found;
    std::error_code ec;
    // A folder that cannot be opened sets ec, which ends the loop at once and gives an empty list,
    // not an error.
    for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::recursive_directory_iterator(); ++it) {
      if (!it->is_regular_file() || it->path().string().find("/.git/") != std::string::npos) continue;
      const std::string rel = fs::relative(it->path(), path).generic_string();
      const std::string pattern = args.value("pattern", "");
      if (pattern == "**/*" || fnmatch(pattern.c_str(), rel.c_str(), 0) == 0) found.push_back(rel);
    }
    // Directory order is unspecified; sorting gives the tests a stable list.
    std::sort(found.begin(), found.end());
    nlohmann::json entries = nlohmann::json::array();
    for (auto& f : found) entries.push_back({{"path", f}});
    return nlohmann::json{{"entries", entries}};
  }
  return nlohmann::json{{"error", "unknown action"}};
}

// Joins the scripted hub to a temporary folder that serves as project path and TMPDIR. Members are
// built in order, so dir has to stay above tmp, which takes its path from it.
struct Batch : ToolExec {
  TempDir dir;
  tools::OutwardServices services;
  ScopedEnv tmp{"TMPDIR", (dir / "tmp").c_str()};
  ScopedEnvs env;

  Batch() {
    // Tokens and API addresses set on the developer's machine must not reach the tools under test.
    for (const char* v : {"GITHUB_TOKEN", "GH_TOKEN", "GITHUB_API_URL", "GITLAB_TOKEN", "GITLAB_PRIVATE_TOKEN", "GITLAB_API_URL"})
      env.unset(v);
    fs::create_directories(dir / "tmp");
    hub->run_commands(true);
    hub->respond("local_fs", disk_fs);
    ctx.project_path = dir.path().string();
  }

  // Unwraps the three layers of a dispatch: the name belongs to these tools, there is an outcome,
  // and it is a value. If one is missing the test is marked failed and null is returned, so the
  // caller goes on without dereferencing nothing.
  nlohmann::json value(std::string_view name, const nlohmann::json& args) {
    auto r = tier2::dispatch_t2_tool(name, args, ctx, services, {});
    EXPECT_TRUE(r.mine && r.outcome && *r.outcome) << name;
    return r.mine && r.outcome && *r.outcome ? **r.outcome : nlohmann::json();
  }

  // Runs a line directly, not through the hub, so it does not appear in commands(). The output
  // goes to the parent of cwd, which keeps it out of the repository's own status and commits. The
  // parentheses make the redirection cover the whole line, and 0 means success.
  static int sh(const fs::path& cwd, const std::string& line, std::string* out = nullptr) {
    const fs::path capture = cwd.parent_path() / ".sh_out";
    const int rc = std::system(("cd '" + cwd.string() + "' && (" + line + ") >'" + capture.string() + "' 2>&1").c_str());
    if (out) *out = read_text(capture);
    return rc;
  }
  // A repository with one commit of f.txt ("x\n") on branch main.
  fs::path make_repo(const std::string& name = "repo") {
    const fs::path repo = dir / name;
    write_text(repo / "f.txt", "x\n");
    // The identity is passed with -c, so the commit works on a machine with no git configuration.
    EXPECT_EQ(sh(repo, "git init -q -b main && git add -A && git -c user.name=t -c user.email=t@t commit -q -m init"), 0);
    return repo;
  }
  // The local_exec commands the hub got, in order.
  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    for (const auto& j : hub->jobs())
      if (j.kind == "local_exec") out.push_back(j.args.value("cmd", ""));
    return out;
  }
};

// Strings are written as JSON, which YAML reads as double-quoted scalars, so colons and quotes in
// a step survive: echo "a: b" becomes - run: "echo \"a: b\"".
inline std::string spec_yaml(const std::string& name, const std::vector<std::string>& steps) {
  std::string y = "name: " + nlohmann::json(name).dump() + "\ndescription: d\nsteps:\n";
  for (const auto& s : steps) y += "  - run: " + nlohmann::json(s).dump() + "\n";
  y += "changesetTemplate:\n  title: t\n  body: b\n  branch: br\n  commit: c\n";
  return y;
}

}  // namespace qyx::testing
