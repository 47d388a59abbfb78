// The client's functions in a process of their own, for tests: `client_harness <command> [json]`
// takes one JSON object (the argument, else standard input) and answers one on standard output.
//   log          {"level", "message", "repeat"}: write_client_log that many times
//   diag         {"text", "pad", "repeat", "rotation_pause", "ready_file", "go_file"}: append_diag_log
//                of text and pad times 'z', that many times; with "rotation_pause", each rotation
//                waits 300 ms between finding the file too big and renaming it; with "ready_file",
//                that file is written first and the writing starts once "go_file" exists
//   run          {"kind", "command", "cwd", "timeout_ms", "kill_on_timeout"}: run_process
//   python_job   {"cmd", "cwd", "timeout_ms", "kill_childs"}: run_python_job
//   python_command {"threads"}: python_command() from that many threads at once
//   crash_signal {"signal"}: the crash hook installed, then the signal raised
//   local_fs     the job's arguments: the local_fs switch; with "fsize_limit", under an
//                RLIMIT_FSIZE of that many bytes (SIGXFSZ ignored, so writes fail with EFBIG)
//   project_info / check_project {"path"}: summarize_project / check_project
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/client_log.hpp"
#include "common/core/log_file.hpp"
#include "app/crash_log.hpp"
#include "bridge/file_actions.hpp"
#include "bridge/process_runner.hpp"
#include "bridge/python_job.hpp"

using namespace qyx::client;
using nlohmann::json;

namespace {

std::optional<std::string> opt_text(const json& in, const char* key) {
  auto it = in.find(key);
  if (it == in.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::uint64_t> opt_count(const json& in, const char* key) {
  auto it = in.find(key);
  if (it == in.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

json dispatch(const std::string& cmd, const json& in) {
  if (cmd == "log") {
    for (std::uint64_t i = 0, n = opt_count(in, "repeat").value_or(1); i < n; ++i)
      app::write_client_log(in.value("level", "INFO"), in.value("message", ""));
    return json::object();
  }
  if (cmd == "diag") {
    const std::string text = in.value("text", "") + std::string(opt_count(in, "pad").value_or(0), 'z');
    if (in.value("rotation_pause", false))
      qyx::core::set_log_rotation_hook([] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); });
    // Several writers start together: each says it is ready and waits for the go.
    if (auto ready = opt_text(in, "ready_file")) {
      std::ofstream(*ready) << "ready";
      const std::filesystem::path go = in.value("go_file", "");
      for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
           !std::filesystem::exists(go) && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (std::uint64_t i = 0, n = opt_count(in, "repeat").value_or(1); i < n; ++i) app::append_diag_log(text);
    return json::object();
  }
  if (cmd == "run")
    return bridge::run_process({.kind = in.value("kind", ""),
                                .command = in.value("command", ""),
                                .cwd = opt_text(in, "cwd"),
                                .timeout_ms = opt_count(in, "timeout_ms"),
                                .kill_on_timeout = in.value("kill_on_timeout", true)});
  if (cmd == "python_job")
    return bridge::run_python_job({.cmd = in.value("cmd", ""),
                                   .cwd = opt_text(in, "cwd"),
                                   .timeout_ms = opt_count(in, "timeout_ms"),
                                   .kill_childs = in.value("kill_childs", true)});
  if (cmd == "python_command") {
    const auto n = opt_count(in, "threads").value_or(1);
    std::vector<const bridge::PythonCommand*> seen(n);
    std::vector<std::thread> threads;
    for (std::uint64_t i = 0; i < n; ++i) threads.emplace_back([&seen, i] { seen[i] = &bridge::python_command(); });
    for (auto& t : threads) t.join();
    json programs = json::array();
    bool same = true;
    for (auto* p : seen) {
      programs.push_back(p->program);
      same = same && p == seen.front();
    }
    return {{"programs", programs}, {"same_object", same}, {"leading_args", seen.front()->leading_args}};
  }
  if (cmd == "crash_signal") {
    app::install_crash_hook();
    ::raise(in.value("signal", SIGSEGV));
    return {{"alive", true}};
  }
  if (cmd == "local_fs") {
    if (auto limit = opt_count(in, "fsize_limit")) {
      ::signal(SIGXFSZ, SIG_IGN);
      const rlimit rl{static_cast<rlim_t>(*limit), static_cast<rlim_t>(*limit)};
      ::setrlimit(RLIMIT_FSIZE, &rl);
    }
    return bridge::local_fs(in);
  }
  if (cmd == "project_info") return bridge::summarize_project(in.value("path", "."));
  if (cmd == "check_project") return bridge::check_project(in.value("path", "."));
  return {{"error", "unknown command " + cmd}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: client_harness <command> [json]\n";
    return 2;
  }
  std::string input = argc > 2 ? std::string(argv[2])
                               : std::string((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  json in = input.empty() ? json::object() : json::parse(input, nullptr, false);
  if (in.is_discarded()) {
    std::cout << json{{"error", "input is not JSON"}}.dump() << "\n";
    return 2;
  }
  std::cout << dispatch(argv[1], in).dump() << std::endl;
  return 0;
}
