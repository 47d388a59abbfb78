/*
 * Looks at the state of the client's machine through short shell lines and reports what was found.
 * The status tools share one path, which runs the program probe and then the symbol search, and
 * ends early if either is stopped. The check for a single program searches the PATH in the same
 * way, but takes its name from the arguments.
 */
#include "tier2/readiness_tools.hpp"

#include "common/core/json_value.hpp"
#include "common/core/strings.hpp"
#include "tier2/session_tools.hpp"
#include "tools/client_jobs.hpp"
#include "tools/file_git_tools.hpp"
#include "tools/tool_args.hpp"

namespace qyx::tier2 {

using nlohmann::json;

// The separator starts empty and becomes a comma after the first hit, so the array stays valid
// whichever programs are absent: python3 and cargo give [{"Name":"python3"},{"Name":"cargo"}],
// none gives [].
const char* const kReadinessLine =
    "sep=; printf '['; for t in python3 git cargo; do if command -v \"$t\" >/dev/null 2>&1; then "
    "printf '%s{\"Name\":\"%s\"}' \"$sep\" \"$t\"; sep=,; fi; done; printf ']'";

namespace {

tools::ArmReply readiness(const T2Call& call) {
  auto found = tools::run_command_on_client(call.ctx, call.ctx.project_path, kReadinessLine, 30000, call.stop, call.name);
  if (!found) return tools::ArmReply::stopped();
  auto symbols = project_symbols(call);
  if (!symbols) return tools::ArmReply::stopped();
  // The probe's output is passed on as it came, not parsed here; without a "stdout" member "env"
  // is null.
  const json* out = json_get(*found, "stdout");
  return tools::ArmReply::done(
      json{{"env", out ? *out : json()}, {"symbols_ok", !has_error(*symbols)}});
}

tools::ArmReply install_prereq(const T2Call& call) {
  const std::string tool = tools::arg_str(call.args, "tool");
  auto found = tools::run_command_on_client(call.ctx, call.ctx.project_path, "command -v " + tools::shell_quote(tool),
                                            20000, call.stop, call.name);
  if (!found) return tools::ArmReply::stopped();
  // "command -v" prints something only for a name it can resolve, so blank output means not found.
  const bool on_path = !core::trim_unicode(core::string_member(*found, "stdout")).empty();
  return tools::ArmReply::done(json{{"found", on_path}, {"tool", tool}});
}

}  // namespace

std::optional<tools::ArmReply> readiness_tools(const T2Call& call) {
  if (call.name == "readiness_status" || call.name == "readiness_global" || call.name == "readiness_ensure")
    return readiness(call);
  if (call.name == "install_prereq") return install_prereq(call);
  return std::nullopt;
}

}  // namespace qyx::tier2
