// The server's command line: which mode a list of arguments asks for, and the texts of --help and
// --version. An argument the server does not know is refused instead of starting a full server.
#pragma once
#include <string>
#include <variant>
#include <vector>

namespace qyx::app {

enum class ServerMode { Serve, EmbedWorker, DumpTools, Help, Version };

// A refused command line: the one-line message for standard error (exit code 2).
struct CommandLineError {
  std::string message;
};

// `args` holds the program path first. `--embed-worker` wins over `--dump-tools` wherever each
// stands; `--port` with its value belongs to the worker mode only; `--help`/`-h` and `--version`
// win over every mode.
std::variant<ServerMode, CommandLineError> parse_server_command_line(const std::vector<std::string>& args);

std::string server_help_text();
std::string server_version_text();

}  // namespace qyx::app
