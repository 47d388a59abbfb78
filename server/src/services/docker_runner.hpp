// Running one `docker` command (found on PATH) to its end under a time limit: past the limit
// its whole process group is killed and reaped, so no command is left running behind a caller
// that gave up on it. Shared by the restart of a service and the self-heal loop.
#pragma once
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace qyx::services {

struct DockerOutcome {
  int code = 0;  // 0 is success to every caller
  std::string out, err;  // as bytes
};

// Runs "docker" with `args` in `cwd` (or this process's folder), standard input closed, both
// outputs captured. The failure is the start error's text, or "docker <args joined by blanks>
// timeout" when the limit (or a raised stop token: "... stopped") came first.
std::expected<DockerOutcome, std::string> restart_service_process(const std::vector<std::string>& args,
                                                                  std::chrono::milliseconds limit,
                                                                  const std::optional<std::filesystem::path>& cwd = {},
                                                                  std::stop_token stop = {});

// Whether "docker --version" runs and exits 0 within `limit` (past it the group is killed).
bool docker_version_ok(std::chrono::milliseconds limit);

}  // namespace qyx::services
