/*
 * Reads and sets environment variables for programs the server starts, and keeps bug reports, with
 * both recorded as JSON files in the data folder. env_records picks the branch by name. For a
 * variable, the name is checked for form and protection before its value is read or set, and
 * values under credential names are masked in replies and in the record. The running environment
 * gets the real value.
 */
#include "tier2/env_records.hpp"

#include "common/core/ids.hpp"
#include "common/core/redact.hpp"
#include "common/core/strings.hpp"
#include "common/core/time.hpp"
#include "common/proc/child_env.hpp"
#include "tools/tool_args.hpp"
#include "workflow/data_files.hpp"

namespace qyx::tier2 {
namespace {

using nlohmann::json;

constexpr const char* kRedacted = "[REDACTED]";

json refusal(const char* text) { return json{{"error", text}, {"ok", false}}; }

// An environment entry is one zero-terminated NAME=value string, so "=" or a zero byte would move
// the end of the name.
bool settable_name(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

tools::ArmReply env_variable(const T2Call& call) {
  const std::string name = tools::arg_str(call.args, "name");
  const std::string value = tools::arg_str(call.args, "value");
  if (!settable_name(name) || value.find('\0') != std::string::npos)
    return tools::ArmReply::done(refusal("env_variable: недопустимое имя"));
  // Stands before the branch for an empty value, so a protected variable can be neither read nor
  // set.
  if (protected_env_name(name)) return tools::ArmReply::done(refusal("env_variable: переменная защищена"));
  const bool secret = core::is_credential_name(name);
  // An empty value means a read; a variable therefore cannot be set to the empty string here.
  if (value.empty()) {
    std::string shown = proc::child_env_value(name).value_or("");
    // JSON text has to be valid UTF-8, and serialising other bytes would fail, so such a value is
    // shown as empty.
    if (!core::is_valid_utf8(shown)) shown.clear();
    // An unset secret stays empty in the reply, which lets the caller tell "not set" from
    // "hidden".
    if (secret && !shown.empty()) shown = kRedacted;
    return tools::ArmReply::done(json{{"name", name}, {"value", std::move(shown)}});
  }
  // Only the programs started from now on see it; the server's own settings stay as they began.
  proc::set_child_env(name, value);
  auto saved = workflow::update_data_json("env.json", [&](json& record) {
    if (!record.is_object()) record = json::object();
    // env.json gets the mask in place of a secret, so the real value cannot be restored from this
    // record.
    record[name] = secret ? std::string(kRedacted) : value;
  });
  if (!saved) return tools::ArmReply::done(json{{"error", std::move(saved.error())}, {"ok", false}});
  return tools::ArmReply::done(json{{"ok", true}});
}

tools::ArmReply bug_reports(const T2Call& call) {
  // Any action but "add", a missing one included, returns the stored reports unchanged.
  if (tools::arg_str(call.args, "action") != "add") return tools::ArmReply::done(workflow::load_data_json("bug_reports.json"));
  // Eight hexadecimal digits of a random id are used as the key of the report.
  const std::string id = core::uuid_v4_hex().substr(0, 8);
  json report{{"text", tools::arg_str(call.args, "text")}, {"ts", core::now_rfc3339()}};
  auto saved = workflow::update_data_json("bug_reports.json", [&](json& all) {
    if (!all.is_object()) all = json::object();
    // The report is moved into the record, so the callback can fill it in only once.
    all[id] = std::move(report);
  });
  if (!saved) return tools::ArmReply::done(json{{"error", std::move(saved.error())}, {"ok", false}});
  return tools::ArmReply::done(std::move(*saved));
}

}  // namespace

// Whole names are compared with case taken into account. The "LD_" prefix covers the dynamic
// linker's variables, such as LD_PRELOAD, which can load other code into each program started.
bool protected_env_name(std::string_view name) {
  for (std::string_view p : {"QYX_YOLO", "QYX_SANDBOX", "QYX_APPROVALS", "QYX_ALLOW_EXTERNAL", "QYX_FAULT_POINTS"})
    if (name == p) return true;
  return name.starts_with("LD_");
}

std::optional<tools::ArmReply> env_records(const T2Call& call) {
  if (call.name == "env_variable") return env_variable(call);
  if (call.name == "bug_reports") return bug_reports(call);
  return std::nullopt;
}

}  // namespace qyx::tier2
