// The server's entry: chooses the mode (embedding worker child, tool catalogue dump, server) and
// runs the server's start-up in its fixed order.
#pragma once
#include <expected>
#include <string>
#include <vector>

namespace qyx::app {

// Runs server_main and turns its result into the exit code ("Error: <text>" and 1 on failure).
int run_server_runtime(int argc, char** argv);

std::expected<void, std::string> server_main(const std::vector<std::string>& args);

}  // namespace qyx::app
