/*
 * Runs the action that brings one service back and turns its outcome into a success or failure
 * text. restart_service picks the action by id: the embedding worker and the git daemon are
 * started directly, while the container services first pass ensure_docker and then run a docker
 * command through docker_action. A stop token is handed to the docker commands and the pauses
 * between engine checks.
 */
#include "services/service_restart.hpp"

#include <filesystem>
#include <vector>

#include "common/core/strings.hpp"
#include "common/proc/process.hpp"
#include "common/rt/pause.hpp"
#include "embed/embed_client.hpp"
#include "services/docker_runner.hpp"

namespace qyx::services {

namespace fs = std::filesystem;

namespace {

// A command that gives no result counts the same as a non-zero exit: the engine does not answer.
bool docker_answers(const RestartTiming& t, std::stop_token stop) {
  auto r = restart_service_process({"info", "--format", "{{.ServerVersion}}"}, t.info_limit, std::nullopt, stop);
  return r && r->code == 0;
}

// The outcome of a docker command as the restart reports it: the first `keep` characters of
// its standard error on a non-zero exit.
std::expected<std::string, std::string> docker_action(const std::vector<std::string>& args,
                                                      std::chrono::milliseconds limit,
                                                      const std::optional<fs::path>& cwd, std::size_t keep,
                                                      std::string success, std::stop_token stop) {
  auto r = restart_service_process(args, limit, cwd, stop);
  if (!r) return std::unexpected(r.error());
  // Invalid bytes are replaced before the cut, so the prefix works on valid UTF-8. The copy into a
  // string is made while the converted text still lives.
  if (r->code != 0) return std::unexpected(std::string(core::utf8_prefix(core::utf8_lossy(r->err), keep)));
  return success;
}

std::expected<std::string, std::string> start_git_daemon(const ServicesSettings& s) {
  std::error_code ec;
  // With the error code overload a path that cannot be examined gives false instead of throwing,
  // so it is reported as missing too.
  if (!fs::is_directory(s.repos_root, ec)) return std::unexpected("repos root missing: " + s.repos_root.string());
  proc::SpawnOptions opts;
  opts.argv = {git_program(),
               "daemon",
               "--base-path=" + s.repos_root.string(),
               "--export-all",
               "--reuseaddr",
               "--port=" + std::to_string(s.git_daemon_port),
               "--listen=" + s.git_daemon_listen};
  opts.in = proc::Io::Null;
  opts.out = proc::Io::Null;
  opts.err = proc::Io::Null;
  // The daemon gets its own session, so signals from the server's terminal do not reach it.
  opts.new_session = true;
  auto pid = proc::spawn_detached(opts);
  if (!pid) return std::unexpected(pid.error());
  // Success means only that the process was spawned; whether it could bind the port is not checked
  // here.
  return "start git daemon :" + std::to_string(s.git_daemon_port);
}

}  // namespace

std::expected<void, std::string> ensure_docker(const RestartTiming& t, std::stop_token stop) {
  if (docker_answers(t, stop)) return {};
  (void)restart_service_process({"desktop", "start"}, t.desktop_limit, std::nullopt, stop);
  // With the default timing the pauses add up to 30 x 2 s = 60 s, and each check may add up to its
  // own 5 s limit. A stop during a pause leaves the loop and gives the same error as running out
  // of checks.
  for (int i = 0; i < t.checks; ++i) {
    if (!rt::pause_for(t.check_pause, stop)) break;
    if (docker_answers(t, stop)) return {};
  }
  return std::unexpected(std::string("Docker Desktop не поднялся"));
}

std::expected<std::string, std::string> restart_service(const std::string& id, const ServicesSettings& s,
                                                        const RestartTiming& t, std::stop_token stop) {
  if (id == "embed") {
    if (embed::restart_embed_worker()) return std::string("restart embed-worker");
    return std::unexpected(std::string("embed-worker не поднялся"));
  }
  if (id == "git-daemon") return start_git_daemon(s);
  if (auto up = ensure_docker(t, stop); !up) return std::unexpected(up.error());
  if (id == "sourcegraph") {
    std::string compose = s.sg_compose + "/docker-compose.yaml";
    std::string override_file = s.sg_compose + "/docker-compose.override.yaml";
    std::error_code ec;
    if (!fs::is_regular_file(compose, ec))
      return std::unexpected("нет compose: " + compose);
    std::optional<fs::path> cwd;
    // With no folder set the path above becomes "/docker-compose.yaml", and the command gets no
    // working folder of its own.
    if (!s.sg_compose.empty()) cwd = fs::path(s.sg_compose);
    return docker_action({"compose", "-f", compose, "-f", override_file, "up", "-d"}, t.compose_limit, cwd, 300,
                         "docker compose up sourcegraph", stop);
  }
  // For these two the service id is also the container name, so it goes to docker unchanged.
  if (id == "zoekt" || id == "searxng")
    return docker_action({"start", id}, t.start_limit, std::nullopt, 200, "docker start " + id, stop);
  return std::unexpected("unknown service " + id);
}

}  // namespace qyx::services
