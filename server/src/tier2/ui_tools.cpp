/*
 * Answers two interface checks. For a screenshot it has the client run a headless browser, then
 * judges the result by the size of the file this process finds at the path, so a file it cannot
 * see counts as size 0. For a comparison it fingerprints each side on its own and returns both,
 * leaving it to the caller to compare the hashes.
 */
#include "tier2/ui_tools.hpp"

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "common/core/hash.hpp"
#include "common/core/ids.hpp"
#include "common/core/os_error.hpp"
#include "common/platform/project_files.hpp"
#include "common/platform/temp_files.hpp"
#include "tier2/url_check.hpp"
#include "tools/client_jobs.hpp"
#include "tools/headless_browser.hpp"
#include "tools/sandbox.hpp"
#include "tools/tool_args.hpp"

namespace qyx::tier2 {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

tools::ArmReply ui_shot(const T2Call& call) {
  std::string url = tools::arg_str(call.args, "url");
  if (url.empty()) url = kClientUiUrl;
  const std::string& project = call.ctx.project_path;
  std::string path = tools::arg_str(call.args, "path");
  // A fresh random name per call keeps two shots without a `path` from overwriting each other.
  if (path.empty()) path = (platform::temp_dir() / ("ui_" + core::uuid_v4_hex() + ".png")).string();
  // The browser runs in the project folder: a relative path means a file there, on both sides.
  else if (!fs::path(path).is_absolute() && !project.empty()) path = (fs::path(project) / path).string();
  auto answer = tools::run_command_on_client(call.ctx, project, tools::headless_browser_line(path, url), 120000,
                                             call.stop, call.name);
  if (!answer) return tools::ArmReply::stopped();
  std::error_code ec;
  const std::uintmax_t n = fs::file_size(path, ec);
  // A missing file raises no exception: this overload reports it through `ec`, and the size
  // becomes 0, which makes `ok` false whatever exit code the browser gave.
  const std::uintmax_t size = ec ? 0 : n;
  const json* code = json_get(*answer, "code");
  return tools::ArmReply::done(json{{"code", code ? *code : json()}, {"ok", size > 0}, {"path", path}, {"size", size}});
}

}  // namespace

json file_fingerprint(const std::string& path) {
  std::error_code ec;
  // A directory is turned away before the open, because on Linux opening one for reading can
  // succeed and only the read then fails.
  if (fs::is_directory(path, ec)) return json{{"error", core::os_error_text(EISDIR)}, {"path", path}};
  std::ifstream in(path, std::ios::binary);
  if (!in) return json{{"error", core::os_error_text(errno)}, {"path", path}};
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return json{{"error", core::os_error_text(EIO)}, {"path", path}};
  core::SipHash13 h(0, 0);
  std::uint64_t len = bytes.size();
  char le[8];
  // The length goes in low byte first on any host: 300 is 0x012c and gives 2c, 01 and six zero
  // bytes.
  for (char& b : le) {
    b = static_cast<char>(len & 0xff);
    len >>= 8;
  }
  h.update(std::string_view(le, 8));
  h.update(bytes);
  return json{{"hash", h.finish()}, {"path", path}, {"size", bytes.size()}};
}

namespace {

// A side of ui_diff under the sandbox the file tools obey: a path outside the project, or one
// that leaves it through a link, is refused unread (even a hash tells whether a file exists and
// when it changed).
json sandboxed_fingerprint(const T2Call& call, const std::string& path) {
  const std::string& project = call.ctx.project_path;
  auto refused = [&] { return json{{"error", "sandbox: путь вне проекта: " + path}, {"path", path}}; };
  if (!tools::path_inside_project(path, project)) return refused();
  if (!tools::env_flag_is_one("QYX_SANDBOX") || project.empty()) return file_fingerprint(path);
  const fs::path whole = fs::path(path).is_absolute() ? fs::path(path) : fs::path(project) / path;
  auto real = platform::project_file_path(project, whole);
  if (!real) return refused();
  json out = file_fingerprint(real->string());
  // The read used the resolved path; the answer, fingerprint or error alike, names the path the
  // caller gave.
  out["path"] = path;
  return out;
}

}  // namespace

std::optional<tools::ArmReply> ui_tools(const T2Call& call) {
  if (call.name == "ui_shot") return ui_shot(call);
  if (call.name == "ui_diff")
    return tools::ArmReply::done(json{{"a", sandboxed_fingerprint(call, tools::arg_str(call.args, "a"))},
                                      {"b", sandboxed_fingerprint(call, tools::arg_str(call.args, "b"))}});
  return std::nullopt;
}

}  // namespace qyx::tier2
