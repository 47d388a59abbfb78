// The server's tool executor: runs one tool call of a turn by name, in a fixed order — argument
// parsing and normalisation, the refusals that hold for every call, the turn-control tools,
// plugin tools, the pack and tier-2 dispatchers, the executor's own tools, and last the
// desktop client, which gets every name no one else claimed.
#pragma once
#include <memory>

#include "agent/tool_executor.hpp"
#include "hub/job_registry.hpp"
#include "tools/outward_services.hpp"

namespace qyx::tools {

inline constexpr const char* kGuiStartRefusal =
    "GUI/start-команда не выполняется в run_command: используй job_start(local_exec,...) или отдельный процесс";

class Executor final : public agent::ToolExecutor {
 public:
  // `jobs`: the registry of background jobs; the process registry when null.
  explicit Executor(std::shared_ptr<hub::JobRegistry> jobs = nullptr, OutwardServices services = {});

  std::optional<agent::ToolResult> dispatch_tool_call(std::string_view name, std::string_view arguments,
                                                      const agent::ToolExecContext& ctx, std::stop_token stop) override;

 private:
  std::optional<agent::ToolResult> run(std::string_view name, std::string_view arguments,
                                       const agent::ToolExecContext& ctx, std::stop_token stop);
  std::shared_ptr<hub::JobRegistry> jobs_;
  OutwardServices services_;
};

agent::ToolExecutorPtr make_tool_executor();

// True for a `cmd` that starts a GUI program ("start x", "a && start x" ...), which would never
// end as a command.
bool is_gui_start_command(std::string_view cmd);

}  // namespace qyx::tools
