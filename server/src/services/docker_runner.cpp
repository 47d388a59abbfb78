/*
 * Builds a docker command line, runs it through the shared limited runner and sorts the endings: a
 * command that exited gives an outcome even when its code is not 0, and only one that failed to
 * start or was cut short gives an error.
 */
#include "services/docker_runner.hpp"

#include "common/proc/run_limited.hpp"

namespace qyx::services {

std::expected<DockerOutcome, std::string> restart_service_process(const std::vector<std::string>& args,
                                                                  std::chrono::milliseconds limit,
                                                                  const std::optional<std::filesystem::path>& cwd,
                                                                  std::stop_token stop) {
  proc::SpawnOptions opts;
  opts.argv.push_back("docker");
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.cwd = cwd;
  opts.in = proc::Io::Null;
  opts.output_cap = 1024 * 1024;
  auto r = proc::run_limited(opts, limit, stop);
  if (!r) return std::unexpected(r.error());
  // No exit code means the run was ended early; timed_out tells the limit from a raised stop.
  if (!r->code) {
    std::string text = "docker";
    for (const auto& a : args) text += " " + a;
    return std::unexpected(text + (r->timed_out ? " timeout" : " stopped"));
  }
  return DockerOutcome{*r->code, std::move(r->out), std::move(r->err)};
}

bool docker_version_ok(std::chrono::milliseconds limit) {
  auto r = restart_service_process({"--version"}, limit);
  return r && r->code == 0;
}

}  // namespace qyx::services
