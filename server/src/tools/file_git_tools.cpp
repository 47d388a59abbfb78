/*
 * Turns the file and git tool calls of the model into jobs for the desktop client. A call is first
 * offered to git_command, which builds a whole shell line that goes out as one local_exec job.
 * When it gives nothing, the name is looked up in the table of file actions, and a hit goes out as
 * a local_fs job carrying the model's own arguments plus the action word. Both ways pass through
 * prepare_client_job_args with the project path and then send_client_job, whose empty result
 * becomes a stopped reply.
 */
#include "tools/file_git_tools.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "common/core/strings.hpp"
#include "tools/client_jobs.hpp"
#include "tools/tool_args.hpp"

namespace qyx::tools {
namespace {

using nlohmann::json;

constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kFileActions = {{
    {"glob", "glob"},
    {"grep", "grep"},
    {"read_file", "read"},
    {"write_file", "write"},
    {"edit_file", "edit"},
    {"patch_file", "edit_range"},
}};

// A double quote becomes an apostrophe and a line feed a space; the first `max_chars` characters.
std::string safe_text(std::string_view text, std::size_t max_chars) {
  std::string s(core::utf8_prefix(text, max_chars));
  // Each replacement swaps one ASCII byte for another, so the length stays the same and multi-byte
  // UTF-8 characters are not touched.
  for (char& c : s) {
    if (c == '"') c = '\'';
    if (c == '\n') c = ' ';
  }
  return s;
}

std::string trimmed(const json& args, const char* key) { return std::string(core::trim(arg_text(args, key).value_or(""))); }

bool valid_ref(std::string_view ref) {
  // The empty test is needed because all_of is true for an empty range. HEAD~2 and origin/main
  // pass; HEAD@{1} does not, since @ and braces are not in the set.
  return !ref.empty() && std::all_of(ref.begin(), ref.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_-./^~").find(c) != std::string_view::npos;
  });
}

std::string commit_command(const std::string& message, std::string_view last) {
  // The identity is given with -c, so the commit works without a configured git user and leaves
  // the configuration unchanged. With --allow-empty an unchanged tree still commits, so the &&
  // chain goes on to `last`.
  return std::string(kStageWorkTree) + " && git -c user.name=qyx -c user.email=qyx@localhost commit -m " + shell_quote(message) +
         " --allow-empty && " + std::string(last);
}

ArmReply done(std::optional<agent::ToolResult> r) { return r ? ArmReply::done(std::move(*r)) : ArmReply::stopped(); }

}  // namespace

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one written
    // and a new one opened: it's becomes 'it'\''s'.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

std::optional<std::string> git_command(std::string_view name, const json& args) {
  if (name == "git_log") {
    std::uint64_t limit = arg_u64(args, "limit").value_or(15);
    // A limit of 0 becomes 1 and 500 becomes 50; without one it is 15.
    limit = std::clamp<std::uint64_t>(limit, 1, 50);
    return "git log --oneline -" + std::to_string(limit);
  }
  if (name == "git_diff") {
    const std::string path = safe_text(trimmed(args, "path"), SIZE_MAX);
    // After -- git reads the text as a path, even if it begins with a dash or is also a branch
    // name.
    return path.empty() ? std::string("git diff") : "git diff -- " + shell_quote(path);
  }
  if (name == "git_status") return std::string("git status --short");
  if (name == "git_commit") {
    const std::string message = trimmed(args, "message");
    if (message.empty()) return std::nullopt;
    return commit_command(safe_text(message, 200), "git log --oneline -1");
  }
  if (name == "git_rollback") {
    const std::string ref = trimmed(args, "ref");
    if (!valid_ref(ref)) return std::nullopt;
    std::string cmd = "git reset --hard " + shell_quote(ref);
    // Cleaning is on by default, and only a JSON false turns it off; the text "false" or the
    // number 0 leaves it on.
    const bool clean = !(args.is_object() && args.contains("clean") && args.at("clean").is_boolean() &&
                         !args.at("clean").get<bool>());
    if (clean) cmd += " && git clean -fd -e .qyx";
    return cmd;
  }
  if (name == "git_checkpoint") {
    const auto given = arg_text(args, "message");
    // Without a message the commit reads "checkpoint: checkpoint". The 12 characters of the prefix
    // and at most 180 of text keep the whole under git_commit's 200.
    const std::string message = given ? std::string(core::trim(*given)) : std::string("checkpoint");
    return commit_command("checkpoint: " + safe_text(message, 180), "git rev-parse --short HEAD");
  }
  return std::nullopt;
}

ArmReply run_file_git_tool(std::string_view name, const json& args, const agent::ToolExecContext& ctx,
                           std::stop_token stop) {
  if (auto cmd = git_command(name, args)) {
    json job = prepare_client_job_args("local_exec", json{{"cmd", std::move(*cmd)}, {"kind", "cmd"}}, ctx.project_path);
    return done(send_client_job("local_exec", job, ctx, stop, name));
  }
  auto it = std::find_if(kFileActions.begin(), kFileActions.end(), [&](const auto& p) { return p.first == name; });
  if (it == kFileActions.end()) return ArmReply::not_mine();

  json job = args.is_object() ? args : json::object();
  // Set after the copy, so an "action" sent by the model is overwritten by the tool's own word.
  job["action"] = std::string(it->second);
  const auto path = arg_text(job, "path");
  if (!path || path->empty() || (name == "read_file" && core::trim(*path).empty())) {
    // Reading needs a file; the others work on the project folder when given none.
    if (name == "read_file") return ArmReply::done(std::unexpected(std::string("read_file: нужен path")));
    job["path"] = ".";
  }
  return done(send_client_job("local_fs", prepare_client_job_args("local_fs", std::move(job), ctx.project_path), ctx, stop));
}

}  // namespace qyx::tools
