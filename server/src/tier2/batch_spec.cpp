/*
 * Reads and checks batch specs, and holds the path, job and run log helpers that the batch tools
 * share. The spec comes from the call's inline text or from a file on the client, and
 * batch_spec_check turns it into one JSON object with name, steps, errors and an "ok" flag. Client
 * answers pass through with_ok_false or a similar test, so a wait that was stopped becomes
 * BatchStopped and callers handle only real answers.
 */
#include "tier2/batch_spec.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <regex>

#include "common/core/strings.hpp"
#include "tools/client_jobs.hpp"
#include "tools/tool_args.hpp"

namespace qyx::tier2 {
namespace {

using nlohmann::json;

constexpr const char* kStrTag = "tag:yaml.org,2002:str";

// A plain scalar that YAML's core schema resolves to null, a boolean, an integer or a float.
bool core_schema_non_string(const std::string& s) {
  // The whole text has to match: "12", "0x1F" and "1.5e3" are not strings, while "1.2.3" and "yes"
  // are.
  static const std::regex non_string(
      R"(~|null|Null|NULL|true|True|TRUE|false|False|FALSE|[-+]?[0-9]+|0o[0-7]+|0x[0-9a-fA-F]+|)"
      R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?|[-+]?\.(inf|Inf|INF)|\.nan|\.NaN|\.NAN)");
  return s.empty() || std::regex_match(s, non_string);
}

// yaml-cpp hands every scalar over as text; the tag and the style tell a string from the rest:
// "!" marks a quoted or block scalar, "?" a plain one, whose text the core schema decides.
bool is_yaml_string(const YAML::Node& node) {
  // A missing key yields an invalid node on which IsScalar would throw, so the node itself is
  // tested first.
  if (!node || !node.IsScalar()) return false;
  const std::string& tag = node.Tag();
  if (tag == "!" || tag == kStrTag) return true;
  if (tag.starts_with("tag:yaml.org,2002:")) return false;  // int, float, bool, null
  return !core_schema_non_string(node.Scalar());
}

// Gives an empty string for a missing key and for a value of another type, so the check reports
// both as missing: `name: 2024` fails, `name: "2024"` passes.
std::string yaml_string(const YAML::Node& map, const char* key) {
  const YAML::Node v = map[key];
  return is_yaml_string(v) ? v.Scalar() : std::string();
}

bool blank(std::string_view s) { return core::trim_unicode(s).empty(); }

}  // namespace

// Only broken YAML or a root that isn't a mapping, which includes an empty text, gives the
// unexpected branch. Other problems are gathered in "errors", so the user sees them all in one
// answer.
std::expected<json, std::string> batch_spec_check(std::string_view text) {
  YAML::Node doc;
  try {
    doc = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return std::unexpected(std::string("YAML: ") + e.what());
  }
  if (!doc.IsMap()) return std::unexpected(std::string("spec должен быть YAML mapping"));
  json errors = json::array();
  json steps = json::array();
  const std::string name = yaml_string(doc, "name");
  const std::string description = yaml_string(doc, "description");
  if (blank(name)) errors.push_back("name обязателен");
  if (blank(description)) errors.push_back("description обязателен");
  const YAML::Node list = doc["steps"];
  if (list && list.IsSequence() && list.size() > 0) {
    // Bad entries are reported by their index from 0 and left out of `steps`. When "ok" is true
    // none was left out, so positions in `steps` equal those in the spec.
    for (std::size_t i = 0; i < list.size(); ++i) {
      const YAML::Node entry = list[i];
      if (entry.IsMap() && entry.size() > 0 && is_yaml_string(entry["run"]))
        steps.push_back(entry["run"].Scalar());
      else
        errors.push_back("steps[" + std::to_string(i) + "].run обязателен");
    }
  } else {
    errors.push_back("steps обязателен и не пуст");
  }
  const YAML::Node tpl = doc["changesetTemplate"];
  // Without the template mapping each of the four fields below is reported as missing.
  const bool present = tpl && tpl.IsMap();
  for (const char* field : {"title", "body", "branch", "commit"})
    if (!present || blank(yaml_string(tpl, field)))
      errors.push_back(std::string("changesetTemplate.") + field + " обязателен");
  // Read before `errors` is moved into the result.
  const bool ok = errors.empty();
  return json{{"changeset", present ? "present" : "missing"},
              {"description", description},
              {"errors", std::move(errors)},
              {"name", name},
              {"ok", ok},
              {"steps", std::move(steps)},
              {"version", "5.1"}};
}

// Accepts "/x", a leading double backslash and a drive with a separator such as "C:/x"; "C:x"
// counts as relative. The cast is needed because isalpha is undefined for negative char values.
bool is_absolute_path(std::string_view p) {
  if (p.starts_with('/') || p.starts_with("\\\\")) return true;
  const bool drive = p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':';
  return drive && (p[2] == '\\' || p[2] == '/');
}

// "/home/p/" with "./src/a.txt" gives "/home/p/src/a.txt". An absolute second path ignores the
// folder, and ".." parts are kept as they are.
std::string path_under(std::string_view folder, std::string_view relative) {
  if (is_absolute_path(relative) || folder.empty()) return std::string(relative);
  while (relative.starts_with("./")) relative.remove_prefix(2);
  return std::string(folder.substr(0, trim_end_chars(folder, '/', '\\'))) + "/" + std::string(relative);
}

// A non-blank inline "spec" wins over "path"; a relative path is taken from the project folder.
std::string resolve_spec_text(const T2Call& call) {
  // The inline text keeps its leading blanks: an indented first line is YAML as written.
  if (auto inline_spec = tools::arg_text(call.args, "spec"); inline_spec && !core::trim(*inline_spec).empty())
    return *inline_spec;
  std::string path = tools::arg_str(call.args, "path");
  if (path.empty()) path = ".qyx/batch.yaml";
  auto text = tools::client_read_text(call.ctx, path_under(call.ctx.project_path, path), call.stop, call.name);
  if (!text) throw BatchStopped{};
  return std::move(*text);
}

std::string run_log_path(std::string_view repo) {
  return std::string(repo.substr(0, trim_end_chars(repo, '/', '\\'))) + "/.qyx/batch_runs.json";
}

json read_run_log(const T2Call& call, std::string_view repo) {
  auto text = tools::client_read_text(call.ctx, run_log_path(repo), call.stop, call.name);
  if (!text) throw BatchStopped{};
  // Parsing with exceptions off turns empty or damaged text into a discarded value, which is no
  // array, so the log starts again empty.
  json log = json::parse(*text, nullptr, false);
  return log.is_array() ? log : json::array();
}

std::string batch_repo(const T2Call& call) {
  std::string repo = tools::arg_str(call.args, "repo");
  return repo.empty() ? call.ctx.project_path : repo;
}

namespace {

// Only an object whose sole key is "error" gets "ok"; an answer with further fields passes
// unchanged.
json with_ok_false(std::optional<json> answer) {
  if (!answer) throw BatchStopped{};
  // The frame's helpers fold a refusal or a hub failure into {"error"}; the batch tools add ok.
  if (answer->is_object() && answer->size() == 1 && answer->contains("error")) (*answer)["ok"] = false;
  return std::move(*answer);
}

}  // namespace

json batch_job(const T2Call& call, std::string_view job, const json& args) {
  return with_ok_false(tools::client_job_value(job, args, call.ctx, call.stop, call.name));
}

json shell_job(const T2Call& call, std::string_view cwd, std::string_view line, std::uint64_t timeout_ms) {
  return batch_job(call, "local_exec", json{{"cmd", line}, {"cwd", cwd}, {"kind", "cmd"}, {"timeout_ms", timeout_ms}});
}

json git_line(const T2Call& call, std::string_view cwd, std::string_view line, std::uint64_t timeout_ms) {
  return with_ok_false(tools::run_command_on_client(call.ctx, cwd, line, timeout_ms, call.stop, call.name));
}

std::string stdout_text(const json& answer) {
  const json* out = json_get(answer, "stdout");
  return out && out->is_string() ? out->get<std::string>() : std::string();
}

// Needs "ok" to be true and, where an integer "code" is given, that it is 0: {"ok":true,"code":1}
// is a failure, {"ok":true} a success.
bool job_succeeded(const json& answer) {
  const json* ok = json_get(answer, "ok");
  if (!ok || !ok->is_boolean() || !ok->get<bool>()) return false;
  const json* code = json_get(answer, "code");
  return !code || !code->is_number_integer() || *code == 0;
}

json batch_spec_validate(const T2Call& call) {
  const std::string text = resolve_spec_text(call);
  // Tested first so that a blank spec gets its own message instead of the one about a mapping.
  if (core::trim(text).empty()) return json{{"error", "batch_spec_validate: пустой spec"}, {"ok", false}};
  auto checked = batch_spec_check(text);
  if (!checked) return json{{"error", std::move(checked.error())}, {"ok", false}};
  return std::move(*checked);
}

json batch_runs(const T2Call& call) {
  const std::string repo = batch_repo(call);
  json log = read_run_log(call, repo);
  // The log is stored oldest first, so reversing it puts the newest runs within the limit. A limit
  // of 0 becomes 1, and 500 becomes 100.
  std::reverse(log.begin(), log.end());
  const std::uint64_t limit = std::clamp<std::uint64_t>(tools::arg_count(call.args, "limit", 20), 1, 100);
  json runs = json::array();
  for (std::size_t i = 0; i < log.size() && i < limit; ++i) runs.push_back(std::move(log[i]));
  return json{{"count", runs.size()}, {"ok", true}, {"repo", repo}, {"runs", std::move(runs)}};
}

}  // namespace qyx::tier2
