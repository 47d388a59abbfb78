// The local_fs job's actions (read, list, stat, glob, grep, read_b64, mkdir, delete, write,
// edit, edit_range) and the project summary and check behind local_project_info and
// local_check_project.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qyx::client::bridge {

// The action switch of the local_fs job: one JSON object per call, failures under "error".
nlohmann::json local_fs(const nlohmann::json& args);

// With a `sandbox_root` text among the job's arguments: "sandbox: путь вне проекта: <path>" for
// the first `path` or `cwd` argument whose real path (or that of its nearest existing ancestor)
// lies outside the real path of the root. Nothing without that argument. local_fs applies it
// itself; the dispatcher applies it to the other jobs that name paths.
std::optional<std::string> job_sandbox_refusal(const nlohmann::json& args);

// The project summary of a folder; never fails, what cannot be read is left out.
nlohmann::json summarize_project(const std::string& root);
// The project check of a folder (cargo, pyright or the failure form).
nlohmann::json check_project(const std::string& root);
// After `content` was written to `file`: nothing when it passes or no check applies, else the
// report.
std::optional<std::string> auto_check_file(const std::filesystem::path& file, std::string_view content);

}  // namespace qyx::client::bridge
