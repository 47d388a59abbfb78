/*
 * Runs one command as a child process and turns its end into a JSON object. run_process settles
 * the form from kind and command, builds the argument list, spawns the child with capped pipes and
 * waits up to the time limit. A cancel is looked at first, then a time-out, and only then are the
 * exit code and the decoded output reported. The child is registered for cancelling just for the
 * length of the wait. The Python command is looked up once per process and shared by later runs.
 */
#include "bridge/process_runner.hpp"

#include <signal.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <system_error>

#include "bridge/console_decode.hpp"
#include "common/core/env.hpp"
#include "common/core/strings.hpp"
#include "common/platform/paths.hpp"
#include "common/proc/process.hpp"
#include "mcp/child_registry.hpp"

namespace qyx::client::bridge {

namespace fs = std::filesystem;

namespace {

// Written in lower case because the command is lowered before the search. They match as plain
// substrings, so a marker inside a quoted argument counts too.
constexpr std::array<std::string_view, 22> kPowerShellMarkers = {
    "select-object", "where-object",   "foreach-object", "get-childitem",     "get-process",  "get-ciminstance",
    "get-content",   "get-date",       "set-content",    "get-command",       "get-item",     "invoke-webrequest",
    "start-process", "stop-process",   "format-list",    "measure-object",    "sort-object",  "write-host",
    "erroraction",   "$env:",          "$_.",            "$psversiontable"};
// One of these outweighs any marker: "Get-Date && echo hi" holds "get-date", yet it goes to the
// shell.
constexpr std::array<std::string_view, 4> kBlockers = {"&&", "||", "cmd /c", "cmd.exe /c"};

constexpr std::uint64_t kDefaultLimitMs = 120'000;
constexpr std::uint64_t kMaxLimitMs = 86'400'000;

// What the kind runs as.
enum class Form { Shell, PowerShell, Bash, Python };

// Only "cmd" is compared without regard to case. "PS1" or an unknown kind falls to the last line
// and runs in the shell, with no PowerShell detection.
Form form_of(std::string_view kind, std::string_view command) {
  if (kind.empty() || core::iequals(kind, "cmd")) return looks_like_powershell(command) ? Form::PowerShell : Form::Shell;
  if (kind == "ps1" || kind == "powershell") return Form::PowerShell;
  if (kind == "bash") return Form::Bash;
  if (kind == "python") return Form::Python;
  return Form::Shell;
}

nlohmann::json failure(std::string error) { return {{"error", std::move(error)}, {"ok", false}}; }

}  // namespace

bool looks_like_powershell(std::string_view command) {
  const std::string lower = core::ascii_lower(command);
  for (auto b : kBlockers)
    if (core::contains(lower, b)) return false;
  for (auto m : kPowerShellMarkers)
    if (core::contains(lower, m)) return true;
  return false;
}

std::string prepare_python_code(std::string_view command) {
  // Each prefix is dropped at most once, in this order. " python  -c print(1) " is trimmed, loses
  // "python ", is trimmed again to "-c print(1)" and ends as "print(1)".
  std::string_view code = core::trim(command);
  if (code.starts_with("python ")) code = core::trim(code.substr(7));
  if (code.starts_with("-c ")) code = code.substr(3);
  return std::string(code);
}

std::vector<std::string> command_line(std::string_view kind, std::string_view command, bool pwsh_on_path,
                                      const PythonCommand& python) {
  const std::string text(command);
  // Works the form out again from the same kind and command as run_process does, so both reach the
  // same branch. A caller has to pass a filled python only for the Python form.
  switch (form_of(kind, command)) {
    case Form::PowerShell:
      if (pwsh_on_path) return {"pwsh", "-NoProfile", "-Command", text};
      return {"bash", "-c", text};
    case Form::Bash: return {"bash", "-c", text};
    case Form::Python: {
      std::vector<std::string> argv{python.program};
      argv.insert(argv.end(), python.leading_args.begin(), python.leading_args.end());
      argv.push_back("-c");
      argv.push_back(prepare_python_code(command));
      return argv;
    }
    case Form::Shell: break;
  }
  return {"/bin/sh", "-c", text};
}

PythonCommand detect_python() {
  if (auto v = core::env_get("QYX_PYTHON")) {
    auto trimmed = core::trim_unicode(*v);
    if (!trimmed.empty()) return {std::string(trimmed), {}};
  }
  return {"python3", {}};
}

const PythonCommand& python_command() {
  static const PythonCommand cmd = detect_python();  // concurrent first callers wait for it
  return cmd;
}

std::chrono::milliseconds run_time_limit(std::optional<std::uint64_t> timeout_ms) {
  // The cap is applied before the value becomes a signed count of milliseconds, so a huge number
  // cannot turn negative. 500 stays 500 ms, and 90,000,000 becomes 86,400,000.
  return std::chrono::milliseconds(timeout_ms ? std::min(*timeout_ms, kMaxLimitMs) : kDefaultLimitMs);
}

std::optional<fs::path> run_folder(const std::optional<std::string>& cwd) {
  if (!cwd) return std::nullopt;
  auto trimmed = core::trim_unicode(*cwd);
  if (trimmed.empty()) return std::nullopt;
  fs::path p{std::string(trimmed)};
  std::error_code ec;
  // With the error code passed in, a path that cannot be examined counts as no folder and does not
  // throw. The run then goes on without a folder of its own.
  if (!fs::is_directory(p, ec)) return std::nullopt;
  return p;
}

nlohmann::json run_process(const RunRequest& req) {
  const Form form = form_of(req.kind, req.command);
  // PATH is searched for pwsh only when the form needs it. In the same way python_command() is
  // called for the Python form alone; other forms get the empty no_python, whose program is not
  // read.
  const bool pwsh = form == Form::PowerShell && platform::find_on_path("pwsh").has_value();
  static const PythonCommand no_python;
  proc::SpawnOptions opts;
  opts.argv = command_line(req.kind, req.command, pwsh, form == Form::Python ? python_command() : no_python);
  opts.cwd = run_folder(req.cwd);
  // A window program has no input to give: a child that reads it sees its end at once.
  opts.in = proc::Io::Null;
  // One cap for both pipes; standard error is cut to its own cap below.
  opts.output_cap = kStdoutCap;
  // Taken before the child starts: a cancel from here on reaches it, even one that comes
  // before it is registered.
  const mcp::CancelMark mark = mcp::cancel_mark();
  auto spawned = proc::Child::spawn(opts);
  if (!spawned) return failure("spawn: " + spawned.error());
  std::unique_ptr<proc::Child> child = std::move(*spawned);
  const auto pid = static_cast<std::uint32_t>(child->pid());
  mcp::register_child_pid(pid, child.get(), mark);
  const auto code = child->wait_for(run_time_limit(req.timeout_ms));
  // The registry was given a raw pointer to the child, so the entry has to go before the paths
  // below destroy it.
  mcp::unregister_child_pid(pid);
  // Asked before the exit code is looked at, so a cancelled run answers "cancelled" even when the
  // child had already ended or run out of time.
  if (mcp::current_job_cancelled()) {
    child->kill_tree(SIGKILL);
    auto r = failure("cancelled (дерево процессов убито)");
    r["cancelled"] = true;
    return r;
  }

  if (!code) {
    if (req.kill_on_timeout) {
      child->kill_tree(SIGKILL);
      return failure("timeout (дерево процессов убито)");
    }
    child->release();
    auto r = failure("timeout (процесс оставлен работать)");
    r["left_running"] = true;
    return r;
  }
  // Copies, since the child is destroyed before the decoding starts.
  std::string out = child->out();
  std::string err = child->err();
  const std::uint64_t out_bytes = out.size() + child->out_dropped();
  const std::uint64_t out_lines_dropped = child->out_dropped_lines();
  // Taken before err is cut, so it counts what the command wrote. With 50,000 bytes on standard
  // error, err_bytes stays 50,000 while err shrinks to the first 20,000 and err_truncated is set.
  const std::uint64_t err_bytes = err.size() + child->err_dropped();
  const bool out_truncated = out_bytes > out.size();
  const bool err_truncated = err_bytes > kStderrCap;
  if (err.size() > kStderrCap) err.resize(kStderrCap);
  // What the command left running in the background (a server started with "&") runs on, as
  // it would after a shell ends.
  child->release();
  child.reset();

  // Each stream is decoded by itself, because the two may differ in encoding. The caps and byte
  // counts apply to the raw bytes, so the decoded text can have another length.
  const DecodedOutput dout = decode_console_output(out);
  const DecodedOutput derr = decode_console_output(err);
  nlohmann::json r;
  r["code"] = static_cast<std::int32_t>(*code);
  r["encoding_hint"] = "stdout: " + dout.note + "; stderr: " + derr.note + "; decoded automatically by client";
  // A non-zero exit code is still a full result: ok is false, but there is no "error" key as there
  // is in the answers of failure().
  r["ok"] = *code == 0;
  r["stderr"] = derr.text;
  r["stderr_encoding"] = derr.encoding;
  r["stderr_truncated"] = err_truncated;
  r["stdout"] = dout.text;
  r["stdout_encoding"] = dout.encoding;
  r["stdout_truncated"] = out_truncated;
  // A cut output is never mistaken for the whole: the sizes the command really wrote.
  if (out_truncated || err_truncated) {
    r["truncated"] = true;
    r["stdout_bytes"] = out_bytes;
    r["stderr_bytes"] = err_bytes;
  }
  // The lines the command wrote, so that a cut output tells how much of it is here.
  if (out_truncated) r["stdout_lines"] = static_cast<std::uint64_t>(std::count(out.begin(), out.end(), '\n')) + out_lines_dropped;
  return r;
}

}  // namespace qyx::client::bridge
