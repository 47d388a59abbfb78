// An outside program of the project checks, run by argv to its end or its time limit, its
// output captured whole.
#pragma once
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qyx::client::bridge {

struct CheckRun {
  enum class State { NotStarted, TimedOut, Ended } state = State::NotStarted;
  int code = -1;
  std::string out, err;  // as UTF-8, invalid sequences replaced
};

// A time-out ends the program's whole process tree.
CheckRun run_check_program(const std::vector<std::string>& argv, const std::optional<std::filesystem::path>& cwd,
                           std::chrono::seconds limit);

// The argv that runs Python with these arguments (the client's Python command first).
std::vector<std::string> python_argv(std::vector<std::string> args);

}  // namespace qyx::client::bridge
