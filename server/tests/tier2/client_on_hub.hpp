// The real client binary polling the server's real hub on loopback, for the tier-2 tests whose
// jobs go all the way to the user's machine.
#pragma once
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "agent/tool_executor.hpp"
#include "hub/client_registry.hpp"
#include "tests/fixtures/build_paths.hpp"
#include "tests/fixtures/client_process.hpp"
#include "tests/fixtures/loopback_turn.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace qyx::tier2::testing {

struct ClientOnHub {
  qyx::testing::TempDir dir;
  qyx::testing::LoopbackHub loop;
  std::unique_ptr<qyx::testing::ClientProcess> client;

  // Both up and the client registered with the hub; otherwise what did not come up.
  std::string start() {
    if (auto started = loop.start(); !started) return "hub: " + started.error();
    client = qyx::testing::ClientProcess::start(dir / "client", loop.base, {{"QYX_POLLERS", "1"}},
                                                qyx::testing::client_bin());
    if (!client) return "client did not start";
    if (!client->wait_ready()) return "client not ready: " + client->out() + client->err();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (hub::list_clients(*loop.state.clients).empty() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return hub::list_clients(*loop.state.clients).empty() ? "client never polled" : "";
  }
  // A call's context whose jobs go to the client.
  agent::ToolExecContext context(const std::string& project) const {
    agent::ToolExecContext ctx;
    ctx.hub = loop.state.hub;
    ctx.project_path = project;
    return ctx;
  }
};

}  // namespace qyx::tier2::testing
