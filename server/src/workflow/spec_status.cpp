/*
 * Builds one JSON summary per spec and joins both storage forms in one list. Native folders are
 * sorted by name and summarised first; legacy files follow in planned, active, done order, sorted
 * by name within each state. The joined list then passes keep_listed_spec in that order, so a
 * native spec is offered before a legacy one. Phase and title are derived from the files at every
 * call, and nothing is cached between calls.
 */
#include "workflow/spec_status.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <vector>

#include "common/core/strings.hpp"
#include "common/core/unicode.hpp"
#include "workflow/spec_dedup.hpp"
#include "workflow/spec_files.hpp"

namespace qyx::workflow {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The views point into `text`, which must outlive them. A "\r" is removed from the last line too,
// even without a newline after it.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// The first "# " heading of spec.md, hashes stripped; nothing without one.
std::optional<std::string> spec_title(std::string_view spec) {
  for (std::string_view line : lines_of(spec)) {
    std::string_view t = line;
    while (!t.empty() && core::unicode_space_len(t, 0) > 0) t.remove_prefix(core::unicode_space_len(t, 0));
    // Leading blanks are allowed, but the second character must be a space, so "## Goals" is
    // passed over and "# Login" gives "Login".
    if (t.size() >= 2 && t[0] == '#' && t[1] == ' ') {
      while (t.starts_with('#')) t.remove_prefix(1);
      return std::string(core::trim_unicode(t));
    }
  }
  return std::nullopt;
}

json native_summary(const fs::path& project, const fs::path& dir) {
  const std::string name = dir.filename().string();
  // A folder name that is not UTF-8 becomes an empty slug, because the JSON library throws when it
  // serialises invalid UTF-8.
  const std::string slug = core::is_valid_utf8(name) ? name : std::string();
  json files = json::array();
  for (std::string_view f : kSpecFileNames)
    if (is_file(dir / f)) files.push_back(std::string(f));
  const std::string spec = read_or_empty(project, dir / "spec.md");
  const Checkboxes acceptance = acceptance_checkboxes(spec);
  const Checkboxes tasks = count_checkboxes(read_or_empty(project, dir / "tasks.md"));
  const bool has_plan = is_file(dir / "plan.md"), has_tasks = is_file(dir / "tasks.md");
  // The word may stand anywhere in converge.md, in any letter case.
  const bool converged = is_file(dir / "converge.md") &&
                         core::contains(core::unicode_lower(read_or_empty(project, dir / "converge.md")), "converged");
  // The first matching condition wins, so the order matters. With spec.md, plan.md and a tasks.md
  // at 2 of 5 boxes the phase is "tasks"; at 5 of 5 it is "converged" or "implement", depending on
  // converge.md. A tasks.md without boxes skips the "tasks" phase as well.
  std::string phase = is_file(dir / "assessment.md")           ? "assess"
                      : is_file(dir / "bug.md")                ? "bug"
                      : !spec.empty() && !has_plan             ? "spec"
                      : !has_tasks                             ? "plan"
                      : tasks.total > 0 && tasks.done < tasks.total ? "tasks"
                      : converged                              ? "converged"
                                                               : "implement";
  // The file run_spec_move writes overrides the derived phase. Another word in it is still
  // reported as `status` but leaves the phase alone, and a missing or blank file makes `status`
  // repeat the phase.
  const std::string status = core::unicode_lower(core::trim_unicode(read_or_empty(project, dir / "status")));
  if (status == "done") phase = "converged";
  else if (status == "active") phase = "implement";
  else if (status == "planned") phase = "spec";
  return json{{"acceptance", checkboxes_json(acceptance)},
              {"converged", converged},
              {"files", std::move(files)},
              {"has_plan", has_plan},
              {"has_tasks", has_tasks},
              {"phase", phase},
              {"slug", slug},
              {"status", status.empty() ? phase : status},
              {"tasks", checkboxes_json(tasks)},
              {"title", spec_title(spec).value_or(slug)}};
}

// Falls back to "spec" for a name that is not UTF-8, so title and slug are never empty for that
// reason.
std::string stem_of(const fs::path& file) {
  const std::string name = file.filename().string();
  const std::size_t dot = name.rfind('.');
  const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  return core::is_valid_utf8(stem) ? stem : std::string("spec");
}

// The folder a file lies in decides its phase and its `converged` flag; a `status:` line in the
// front matter is not consulted. Files that can't be read are left out.
void legacy_summaries(const fs::path& project, std::vector<json>& out) {
  static constexpr std::array<std::string_view, 3> kStates = {"planned", "active", "done"};
  for (std::string_view state : kStates) {
    const fs::path dir = project / "specs" / state;
    for (const fs::path& file : legacy_spec_files(dir)) {
      auto text = read_utf8_file(project, file);
      if (!text) continue;
      const auto fm = parse_spec_front_matter(*text);
      auto get = [&](const char* key) {
        auto f = fm.find(key);
        return f == fm.end() ? std::string() : f->second;
      };
      const std::string id = get("id"), stem = stem_of(file);
      std::string title = get("title");
      if (title.empty()) title = stem;
      // The id is put in front unless the stem already starts with it: id "12" with "12-login"
      // stays "12-login", while id "7" with "login" becomes "7-login".
      const std::string slug = id.empty() || stem.starts_with(id) ? stem : id + "-" + stem;
      // The first entry of `files` is the place below the project, such as
      // "specs/planned/12-login.md"; find_spec_by_slug matches names against it.
      out.push_back(json{{"acceptance", checkboxes_json(acceptance_checkboxes(*text))},
                         {"aoci_refs", get("aoci_refs")},
                         {"converged", state == "done"},
                         {"files", json::array({"specs/" + std::string(state) + "/" + file.filename().string()})},
                         {"goal", get("goal")},
                         {"has_plan", false},
                         {"has_tasks", false},
                         {"id", id},
                         {"legacy", true},
                         {"legacy_status", std::string(state)},
                         {"path", file.string()},
                         {"phase", state == "done" ? "converged" : state == "active" ? "implement" : "spec"},
                         {"slug", slug},
                         {"tasks", checkboxes_json({})},
                         {"title", title}});
    }
  }
}

}  // namespace

std::vector<fs::path> legacy_spec_files(const fs::path& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  // A folder that can't be opened gives an iterator equal to the end, and an error while stepping
  // ends the loop, so the entries gathered so far are returned without an exception.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".md") files.push_back(it->path());
  // By name, so the first of two equal specs is the same on every machine.
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  return files;
}

std::map<std::string, std::string> parse_spec_front_matter(std::string_view text) {
  std::map<std::string, std::string> out;
  std::size_t lead = 0;
  while (lead < text.size() && core::unicode_space_len(text, lead) > 0) lead += core::unicode_space_len(text, lead);
  std::string_view t = text.substr(lead);
  if (!t.starts_with("---")) return out;
  t.remove_prefix(3);
  // The block ends at the first line that starts with "---". Without such a line there is no front
  // matter and the map stays empty.
  const std::size_t close = t.find("\n---");
  if (close == std::string_view::npos) return out;
  for (std::string_view line : lines_of(t.substr(0, close))) {
    // Split at the first colon, so "title: a: b" keeps "a: b" as its value.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string key(core::trim_unicode(line.substr(0, colon)));
    std::string_view value = core::trim_unicode(line.substr(colon + 1));
    while (!value.empty() && value.front() == '\'') value.remove_prefix(1);
    while (!value.empty() && value.back() == '\'') value.remove_suffix(1);
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    // Checked after the quotes are stripped, so a value of two quotes alone counts as absent and
    // does not replace an earlier one. A later non-empty duplicate does replace it.
    if (value.empty()) continue;
    out[key] = std::string(value);
  }
  return out;
}

json spec_status_all(std::string_view project) {
  auto root = spec_root(project);
  if (!root) return json{{"error", root.error()}, {"ok", false}};
  std::vector<fs::path> dirs;
  std::error_code ec;
  for (fs::directory_iterator it(*root, ec), end; !ec && it != end; it.increment(ec)) {
    // A separate error code: an entry that can't be examined is skipped without ending the
    // listing.
    std::error_code dec;
    if (fs::is_directory(it->path(), dec)) dirs.push_back(it->path());
  }
  std::stable_sort(dirs.begin(), dirs.end(),
                   [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  std::vector<json> all;
  for (const fs::path& d : dirs) all.push_back(native_summary(fs::path(std::string(project)), d));
  // Taken before the legacy summaries join the same vector; the difference below is the number of
  // legacy files read, before duplicates are dropped.
  const std::size_t native = all.size();
  legacy_summaries(fs::path(std::string(project)), all);
  const std::size_t legacy = all.size() - native;

  json items = json::array();
  SeenSpecKeys seen;
  for (json& item : all)
    if (keep_listed_spec(seen, item)) items.push_back(std::move(item));
  return json{{"constitution", is_file(*root / "constitution.md")},
              {"items", std::move(items)},
              {"legacy_items", legacy},
              {"ok", true},
              {"project", std::string(project)},
              {"root", root->string()}};
}

}  // namespace qyx::workflow
