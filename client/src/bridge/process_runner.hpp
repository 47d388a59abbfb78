// Running one command of a job on the user's machine: the kind chooses the program (shell,
// PowerShell, bash, Python), the child's output is captured within caps and decoded per stream,
// the time limit ends the process tree (or leaves it running), and the answer is one JSON object.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qyx::client::bridge {

struct RunRequest {
  std::string kind;     // "cmd" (any case) or "": PowerShell detection; "ps1", "powershell", "bash", "python"
  std::string command;  // the command text, PowerShell text or Python code
  std::optional<std::string> cwd;
  std::optional<std::uint64_t> timeout_ms;  // absent: 120,000; at most 86,400,000
  bool kill_on_timeout = true;
};

// The run result: the nine keys (code, encoding_hint, ok, stderr, stderr_encoding,
// stderr_truncated, stdout, stdout_encoding, stdout_truncated) when the process ended, else
// {ok: false, error} ("spawn: ...", the time-out texts, with left_running when left to run).
// Blocks its thread while the child runs; never throws.
nlohmann::json run_process(const RunRequest& req);

inline constexpr std::size_t kStdoutCap = 200'000;
inline constexpr std::size_t kStderrCap = 20'000;

// The program and leading arguments that run Python code.
struct PythonCommand {
  std::string program;
  std::vector<std::string> leading_args;
  bool operator==(const PythonCommand&) const = default;
};
// QYX_PYTHON trimmed when not blank (no leading arguments), else python3.
PythonCommand detect_python();
// detect_python() of the first call, kept for the life of the process.
const PythonCommand& python_command();

// Whether a "cmd" text reads as PowerShell: one of its markers and none of the blockers.
bool looks_like_powershell(std::string_view command);
// The Python code of a python-kind command: trimmed, a leading "python " and "-c " dropped.
std::string prepare_python_code(std::string_view command);
// The command line for a kind: shell form /bin/sh -c text; PowerShell form pwsh -NoProfile
// -Command text with pwsh on PATH, else bash -c text; bash -c text; the Python command -c code.
std::vector<std::string> command_line(std::string_view kind, std::string_view command, bool pwsh_on_path,
                                      const PythonCommand& python);
// The limit of a run: 120 s when absent, else at most 24 h.
std::chrono::milliseconds run_time_limit(std::optional<std::uint64_t> timeout_ms);
// The trimmed cwd when it names an existing folder; nothing (the client's folder) otherwise.
std::optional<std::filesystem::path> run_folder(const std::optional<std::string>& cwd);

}  // namespace qyx::client::bridge
