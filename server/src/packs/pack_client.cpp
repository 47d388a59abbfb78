/*
 * Thin wrappers that add the call's context, stop token and tool name to a client job, so a
 * handler passes just the job's own arguments, and helpers that turn the optional answer into a
 * tool result or pick out its entries.
 */
#include "packs/pack_client.hpp"

#include "tools/client_jobs.hpp"

namespace qyx::packs {

PackResult as_result(std::optional<nlohmann::json> v) {
  if (!v) return std::nullopt;
  return agent::ToolResult(std::move(*v));
}

std::optional<nlohmann::json> run_line(const PackCall& call, std::string_view line, std::uint64_t timeout_ms) {
  return tools::run_command_on_client(call.ctx, call.project(), line, timeout_ms, call.stop, call.name);
}

std::optional<nlohmann::json> local_fs(const PackCall& call, const nlohmann::json& args) {
  return tools::client_local_fs(call.ctx, args, call.stop, call.name);
}

std::optional<std::string> read_text(const PackCall& call, std::string_view path) {
  return tools::client_read_text(call.ctx, path, call.stop, call.name);
}

const nlohmann::json& entries_of(const nlohmann::json& answer) {
  // Static because a reference is returned. A found array belongs to `answer`, which must outlive
  // its use.
  static const nlohmann::json none = nlohmann::json::array();
  if (!answer.is_object()) return none;
  auto it = answer.find("entries");
  return it != answer.end() && it->is_array() ? *it : none;
}

}  // namespace qyx::packs
