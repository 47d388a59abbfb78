// Stand-in until the job dispatcher is built: commands run, every other job is unknown.
#include "bridge/local_jobs.hpp"

#include <string>

#include "bridge/process_runner.hpp"

namespace qyx::client::bridge {

nlohmann::json dispatch_local_job(std::string_view name, const nlohmann::json& args) {
  if (name == "local_exec" && args.is_object()) {
    RunRequest req;
    if (auto it = args.find("kind"); it != args.end() && it->is_string()) req.kind = it->get<std::string>();
    if (auto it = args.find("cmd"); it != args.end() && it->is_string()) req.command = it->get<std::string>();
    if (auto it = args.find("cwd"); it != args.end() && it->is_string()) req.cwd = it->get<std::string>();
    return run_process(req);
  }
  return {{"error", "unknown local tool " + std::string(name)}};
}

}  // namespace qyx::client::bridge
