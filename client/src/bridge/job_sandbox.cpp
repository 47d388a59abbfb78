// The client's own check of a job's paths against the project the server confined it to: the
// server's check is lexical, so a link inside the project that points out of it is caught here.
#include "bridge/fs_sandbox.hpp"
#include "bridge/local_job_services.hpp"

namespace qyx::client::bridge {

std::optional<nlohmann::json> sandbox_refusal(const nlohmann::json& args, std::string_view path) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find("sandbox_root");
  if (it == args.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  if (auto refusal = sandbox_refusal(path, it->get_ref<const std::string&>())) return nlohmann::json{{"error", *refusal}};
  return std::nullopt;
}

}  // namespace qyx::client::bridge
