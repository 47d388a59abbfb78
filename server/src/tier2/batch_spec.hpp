// Batch specs and their run log: the spec check, where the batch tools find the spec text, the
// log `.qyx/batch_runs.json` of a repository, the tools batch_spec_validate and batch_runs,
// and the client jobs every batch tool runs through.
#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "tier2/t2_frame.hpp"

namespace qyx::tier2 {

// Thrown by the batch helpers when the call's stop token ended a wait for the client; the arm's
// entry turns it into a stopped reply.
struct BatchStopped {};

// The BatchValidation object of a YAML mapping; otherwise "YAML: …" or
// "spec должен быть YAML mapping" (an empty text too).
std::expected<nlohmann::json, std::string> batch_spec_check(std::string_view text);

// Absolute on either side: a drive with a root (C:\x, C:/x), a network share, or a leading "/".
bool is_absolute_path(std::string_view path);
// `relative` under `folder` (its trailing "/" and "\" dropped), or itself when absolute or when
// the folder is empty.
std::string path_under(std::string_view folder, std::string_view relative);

// The inline `spec` as written when it is not blank; else the file at `path` (default
// ".qyx/batch.yaml", relative ones under the project) read through the client; "" when it
// cannot be read.
std::string resolve_spec_text(const T2Call& call);

// `.qyx/batch_runs.json` of a repository folder.
std::string run_log_path(std::string_view repo);
// The run log as the client has it: a JSON array, empty for a missing or damaged file.
nlohmann::json read_run_log(const T2Call& call, std::string_view repo);

// `repo` argument, else the chat's project folder.
std::string batch_repo(const T2Call& call);

// A client job of the call; a refusal or a hub failure becomes {"error": text, "ok": false}.
nlohmann::json batch_job(const T2Call& call, std::string_view job, const nlohmann::json& args);
// A command line for the client's shell ("cmd" local_exec: steps, commit, push) in `cwd`.
nlohmann::json shell_job(const T2Call& call, std::string_view cwd, std::string_view line, std::uint64_t timeout_ms);
// A git line ("bash" local_exec) in `cwd`; as batch_job for failures.
nlohmann::json git_line(const T2Call& call, std::string_view cwd, std::string_view line, std::uint64_t timeout_ms);
// The answer's `stdout` when it is text, else "".
std::string stdout_text(const nlohmann::json& answer);
// `ok` is true and `code`, when an integer, is 0.
bool job_succeeded(const nlohmann::json& answer);

nlohmann::json batch_spec_validate(const T2Call& call);
nlohmann::json batch_runs(const T2Call& call);

}  // namespace qyx::tier2
