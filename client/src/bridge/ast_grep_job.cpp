// The local_ast_grep job's run: ast-grep from an argv list, so no shell reads the pattern.
#include <chrono>

#include "bridge/local_job_services.hpp"
#include "common/core/strings.hpp"
#include "common/proc/process.hpp"
#include "mcp/child_registry.hpp"

namespace qyx::client::bridge {

namespace {
constexpr std::size_t kAstGrepStdoutChars = 20'000;
constexpr std::size_t kAstGrepStderrChars = 2'000;

std::string decoded_prefix(const std::string& bytes, std::size_t chars) {
  return std::string(core::utf8_prefix(core::utf8_lossy(bytes), chars));
}
}  // namespace

nlohmann::json run_ast_grep(const std::string& pattern, const std::string& path, const std::string& lang) {
  proc::SpawnOptions opts;
  opts.argv = {"ast-grep", "-p", pattern};
  if (!lang.empty()) {
    opts.argv.emplace_back("--lang");
    opts.argv.push_back(lang);
  }
  opts.argv.push_back(path);
  opts.in = proc::Io::Null;
  const mcp::CancelMark mark = mcp::cancel_mark();
  auto spawned = proc::Child::spawn(opts);
  if (!spawned) return {{"error", spawned.error()}};
  std::unique_ptr<proc::Child> child = std::move(*spawned);
  // A cancel job ends it like any other child of a job, also one that came while it started.
  const auto pid = static_cast<std::uint32_t>(child->pid());
  mcp::register_child_pid(pid, child.get(), mark);
  std::optional<int> code;
  while (!code) code = child->wait_for(std::chrono::hours(1));
  mcp::unregister_child_pid(pid);
  return {{"code", static_cast<std::int32_t>(*code)},
          {"ok", *code == 0},
          {"stderr", decoded_prefix(child->err(), kAstGrepStderrChars)},
          {"stdout", decoded_prefix(child->out(), kAstGrepStdoutChars)}};
}

}  // namespace qyx::client::bridge
