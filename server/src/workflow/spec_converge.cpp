/*
 * Judges how far a spec has come and records the result. check_converge_target only looks, so it
 * can run before the commands do; converge_spec then reads the spec's files, counts the checkboxes
 * of spec.md and tasks.md, folds in the command results and writes converge.md. A file that cannot
 * be read counts as empty text, so it shows up in the verdict or the counts and not as an error.
 */
#include "workflow/spec_converge.hpp"

#include <cstdint>
#include <filesystem>

#include "common/core/strings.hpp"

namespace qyx::workflow {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The defaults describe a failed command, so a result with neither a readable `ok` nor a readable
// `code` counts against the spec.
struct Command {
  std::string cmd = "?";
  bool ok = false;
  std::int64_t code = -1;
};

Command read_command(const json& r) {
  Command c;
  if (!r.is_object()) return c;
  if (auto it = r.find("cmd"); it != r.end() && it->is_string()) c.cmd = it->get<std::string>();
  if (auto it = r.find("ok"); it != r.end() && it->is_boolean()) c.ok = it->get<bool>();
  if (auto it = r.find("code"); it != r.end()) {
    // is_number_integer is true for unsigned values too, so those are split off and range-checked;
    // one above INT64_MAX, like a fraction or a text, leaves the code at -1.
    if (it->is_number_integer() && !it->is_number_unsigned())
      c.code = it->get<std::int64_t>();
    else if (it->is_number_unsigned() && it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
      c.code = static_cast<std::int64_t>(it->get<std::uint64_t>());
  }
  return c;
}

}  // namespace

std::expected<std::string, std::string> check_converge_target(std::string_view project, std::string_view slug) {
  std::error_code ec;
  const fs::path proj{std::string(project)};
  if (project.empty() || !fs::is_directory(proj, ec)) return std::unexpected(std::string("project path не существует"));
  auto s = check_spec_slug(slug);
  if (!s) return std::unexpected(std::move(s.error()));
  // The path is built here because spec_root would create .qyx/spec.
  if (!fs::is_directory(proj / ".qyx" / "spec" / *s, ec)) return std::unexpected(std::string("spec not found"));
  return s;
}

SpecResult converge_spec(std::string_view project, std::string_view slug, const std::vector<json>& results) {
  const fs::path proj{std::string(project)};
  auto root = spec_root(project);
  if (!root) return std::unexpected(std::move(root.error()));
  auto s = check_spec_slug(slug);
  if (!s) return std::unexpected(std::move(s.error()));
  const fs::path dir = *root / *s;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return std::unexpected(std::string("spec not found"));

  const std::string spec = read_or_empty(proj, dir / "spec.md");
  const std::string tasks_text = read_or_empty(proj, dir / "tasks.md");
  const std::string plan = read_or_empty(proj, dir / "plan.md");
  const Checkboxes acceptance = acceptance_checkboxes(spec);
  const Checkboxes tasks = count_checkboxes(tasks_text);

  std::vector<Command> commands;
  commands.reserve(results.size());
  for (const json& r : results) commands.push_back(read_command(r));
  // A command fails only when `ok` is not true and its code is not 0: ok=true with code 3 passes,
  // ok=false with code 0 passes, and so does an empty list.
  bool commands_ok = true;
  for (const Command& c : commands)
    if (!c.ok && c.code != 0) {
      commands_ok = false;
      break;
    }

  const bool ready = !core::trim_unicode(spec).empty() && !core::trim_unicode(plan).empty() && acceptance.total > 0;
  // Equal counts are enough, so a tasks.md without boxes (0/0) does not hold the spec back, while
  // acceptance needs at least one box. Acceptance 3/3 with tasks 4/5 gives "partial"; a blank
  // plan.md gives "failed" whatever the counts.
  const char* verdict = !ready ? "failed"
                        : acceptance.done == acceptance.total && tasks.done == tasks.total && commands_ok ? "converged"
                                                                                                             : "partial";

  auto state = [](const std::string& text) { return text.empty() ? "missing" : "ok"; };
  std::string doc = "# Convergence: " + *s + "\n\n- Spec: " + state(spec) + "\n- Plan: " + state(plan) +
                    "\n- Acceptance: " + std::to_string(acceptance.done) + "/" + std::to_string(acceptance.total) +
                    "\n- Tasks: " + std::to_string(tasks.done) + "/" + std::to_string(tasks.total) +
                    "\n- Commands: " + std::to_string(commands.size()) + "\n- Verdict: **" + verdict + "**\n\n";
  if (!commands.empty()) {
    doc += "## Command results\n";
    for (const Command& c : commands)
      doc += "- " + c.cmd + ": code=" + std::to_string(c.code) + " ok=" + (c.ok ? "true" : "false") + "\n";
  }
  const fs::path path = dir / "converge.md";
  // The verdict stands ahead of the command list, so the cut at kConvergeFileChars takes from the
  // list first.
  if (auto w = write_project_file(proj, path, core::utf8_prefix(doc, kConvergeFileChars)); !w)
    return std::unexpected(std::move(w.error()));
  return json{{"acceptance", checkboxes_json(acceptance)},
              {"commands_ok", commands_ok},
              {"ok", true},
              {"path", path.string()},
              {"slug", *s},
              {"tasks", checkboxes_json(tasks)},
              {"verdict", verdict}};
}

}  // namespace qyx::workflow
