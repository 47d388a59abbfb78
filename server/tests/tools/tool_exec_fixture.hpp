// The executor over the scripted hub, with a project folder, a job registry of its own and
// the turn's event channel, for the executor's tests.
#pragma once
#include <gtest/gtest.h>

#include "agent/tool_executor.hpp"
#include "hub/job_registry.hpp"
#include "llm/turn_event.hpp"
#include "tests/fixtures/scripted_hub.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tools/tool_executor.hpp"

namespace qyx::testing {

struct ToolExec : ::testing::Test {
  std::shared_ptr<ScriptedHub> hub = std::make_shared<ScriptedHub>();
  std::shared_ptr<hub::JobRegistry> jobs = std::make_shared<hub::JobRegistry>();
  tools::Executor exec{jobs};
  agent::ToolExecContext ctx;
  llm::EventReceiver events_rx;
  ScopedEnv approvals{"QYX_APPROVALS", nullptr};
  ScopedEnv sandbox{"QYX_SANDBOX", nullptr};
  ScopedEnv yolo{"QYX_YOLO", nullptr};
  ScopedEnv cap{"QYX_LOCAL_EXEC_MAX_TIMEOUT", nullptr};

  ToolExec() {
    ctx.hub = hub;
    ctx.project_path = "/p";
    auto [tx, rx] = llm::make_event_channel(llm::kTurnEventCapacity);
    ctx.events = std::move(tx);
    events_rx = std::move(rx);
  }

  agent::ToolResult call(std::string_view name, const nlohmann::json& args, std::stop_token stop = {}) {
    return call_text(name, args.dump(), stop);
  }
  agent::ToolResult call_text(std::string_view name, std::string_view args, std::stop_token stop = {}) {
    auto r = exec.dispatch_tool_call(name, args, ctx, stop);
    if (!r) return std::unexpected(std::string("<stopped>"));
    return std::move(*r);
  }
  // The next event of `rx` within `wait`.
  static std::optional<llm::TurnEvent> take_event(llm::EventReceiver& rx, std::chrono::milliseconds wait) {
    llm::TurnEvent ev;
    if (rx.recv_until(ev, std::chrono::steady_clock::now() + wait) != rt::RecvStatus::Ok) return std::nullopt;
    return ev;
  }
  // The last job the hub got.
  ScriptedHub::Job last_job() {
    auto all = hub->jobs();
    EXPECT_FALSE(all.empty());
    return all.empty() ? ScriptedHub::Job{} : all.back();
  }
};

}  // namespace qyx::testing
