/*
 * Answers finite-element requests by tool name: the empty job and the number summary are made here
 * from the arguments, while reading a job file and starting the solver go through the client. Text
 * that is not JSON, or a list without numbers, still ends as an ordinary reply.
 */
#include "tier2/fem_tools.hpp"

#include <algorithm>
#include <cmath>

#include "tools/client_jobs.hpp"
#include "tools/file_git_tools.hpp"
#include "tools/tool_args.hpp"

namespace qyx::tier2 {
namespace {

using nlohmann::json;

tools::ArmReply fem_check(const T2Call& call) {
  auto text = tools::client_read_text(call.ctx, tools::arg_str(call.args, "path"), call.stop, call.name);
  if (!text) return tools::ArmReply::stopped();
  // With exceptions switched off, broken JSON comes back as a discarded value. Turning that into
  // null gives it the same reply as a file holding just null: ok is false.
  json value = json::parse(*text, nullptr, false);
  if (value.is_discarded()) value = nullptr;
  auto keys = object_keys(&value);
  return tools::ArmReply::done(json{{"keys", keys ? json(*keys) : json()}, {"ok", !value.is_null()}});
}

tools::ArmReply fem_run(const T2Call& call) {
  const std::string line = "python3 " + tools::shell_quote(tools::arg_str(call.args, "solver")) + " " +
                           tools::shell_quote(tools::arg_str(call.args, "job"));
  return value_reply(tools::run_command_on_client(call.ctx, call.ctx.project_path, line, 600000, call.stop, call.name));
}

}  // namespace

json fem_epure(const json* values) {
  std::vector<double> nums;
  if (values && values->is_array())
    for (const json& v : *values)
      if (v.is_number()) nums.push_back(v.get<double>());
  // On an empty list minmax_element returns the end iterator, so this return must come before the
  // dereferences below.
  if (nums.empty()) return json{{"error", "нет values"}};
  const auto [lo, hi] = std::minmax_element(nums.begin(), nums.end());
  // The largest magnitude lies at one of the two ends: -7, 2, 5 gives min -7, max 5, absmax 7, n
  // 3.
  return json{{"absmax", std::max(std::fabs(*lo), std::fabs(*hi))}, {"max", *hi}, {"min", *lo}, {"n", nums.size()}};
}

std::optional<tools::ArmReply> fem_tools(const T2Call& call) {
  if (call.name == "fem_job_template")
    return tools::ArmReply::done(
        json{{"elements", json::array()}, {"loads", json::array()}, {"nodes", json::array()}, {"supports", json::array()}});
  if (call.name == "fem_check" || call.name == "fem_summary") return fem_check(call);
  if (call.name == "fem_epure") return tools::ArmReply::done(fem_epure(json_get(call.args, "values")));
  if (call.name == "fem_run") return fem_run(call);
  return std::nullopt;
}

}  // namespace qyx::tier2
