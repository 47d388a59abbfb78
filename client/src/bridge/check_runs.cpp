#include "bridge/check_runs.hpp"

#include "bridge/process_runner.hpp"
#include "common/core/strings.hpp"
#include "common/proc/process.hpp"

namespace qyx::client::bridge {

CheckRun run_check_program(const std::vector<std::string>& argv, const std::optional<std::filesystem::path>& cwd,
                           std::chrono::seconds limit) {
  CheckRun run;
  auto child = proc::Child::spawn({.argv = argv, .cwd = cwd, .in = proc::Io::Null});
  if (!child) return run;
  const auto code = (*child)->wait_for(limit);
  if (!code) {
    (*child)->kill_tree();
    run.state = CheckRun::State::TimedOut;
    return run;
  }
  run.state = CheckRun::State::Ended;
  run.code = *code;
  run.out = core::utf8_lossy((*child)->out());
  run.err = core::utf8_lossy((*child)->err());
  return run;
}

std::vector<std::string> python_argv(std::vector<std::string> args) {
  const PythonCommand& py = python_command();
  std::vector<std::string> argv{py.program};
  argv.insert(argv.end(), py.leading_args.begin(), py.leading_args.end());
  argv.insert(argv.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  return argv;
}

}  // namespace qyx::client::bridge
