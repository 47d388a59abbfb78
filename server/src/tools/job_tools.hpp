// The background job tools: `job_start`, `job_output`, `job_kill`, `job_list`, and
// `run_python`, which runs a snippet on the desktop client and waits for it.
#pragma once
#include <nlohmann/json.hpp>

#include <memory>
#include <stop_token>
#include <string_view>

#include "agent/tool_executor.hpp"
#include "hub/job_registry.hpp"
#include "tools/tool_arm.hpp"

namespace qyx::tools {

// Limits of a background job, in ms.
inline constexpr std::uint64_t kJobMinMs = 30'000;
inline constexpr std::uint64_t kJobMaxMs = 86'400'000;

// `job_output`'s token budget: 30 % of the context, at least 4096.
std::size_t job_output_budget(std::uint64_t context_size);

ArmReply run_job_tool(std::string_view name, const nlohmann::json& args, const agent::ToolExecContext& ctx,
                      std::stop_token stop, const std::shared_ptr<hub::JobRegistry>& jobs);

}  // namespace qyx::tools
