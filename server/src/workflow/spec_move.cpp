/*
 * Records a new status for one spec, looking for a native folder first and a legacy file second.
 * The status and the id are checked before the disk is touched. A native spec gets a one-line
 * status file. A legacy file is found by scanning the three state folders, and the text read
 * during that scan is rewritten, stored in the target folder and only then removed from the old
 * one.
 */
#include "workflow/spec_move.hpp"

#include <array>
#include <filesystem>
#include <optional>
#include <vector>

#include "common/core/strings.hpp"
#include "common/core/unicode.hpp"
#include "common/platform/project_files.hpp"
#include "workflow/spec_status.hpp"

namespace qyx::workflow {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::array<std::string_view, 3> kStates = {"planned", "active", "done"};

// Whatever is not planned or active becomes "converged", so the status must already have passed
// the check in run_spec_move.
std::string_view phase_of(std::string_view status) {
  return status == "planned" ? "spec" : status == "active" ? "implement" : "converged";
}

// A folder name, never a path: no separators, no drive colon, not "." or "..".
bool plain_name(std::string_view id) {
  return id.find_first_of("/\\:") == std::string_view::npos && id != "." && id != "..";
}

// The id as given is tried even when it fails the slug rule, so plain_name has to run before the
// name is joined to the root. "Login" looks for "login" first and then for "Login"; "../x" is
// skipped.
std::optional<fs::path> native_dir(const fs::path& root, const std::string& id) {
  std::vector<std::string> names;
  // Slugs are case-insensitive, folders here are not: the slug form first.
  if (auto slug = check_spec_slug(id)) names.push_back(*slug);
  names.push_back(id);
  for (const std::string& n : names) {
    if (!plain_name(n)) continue;
    std::error_code ec;
    if (fs::is_directory(root / n, ec)) return root / n;
  }
  return std::nullopt;
}

// Carries the text that was matched, so the move rewrites exactly that text without a second read.
struct LegacyHit {
  fs::path file;
  std::string state, text;
};

std::string stem_text(const fs::path& file) {
  const std::string name = file.filename().string();
  const std::size_t dot = name.rfind('.');
  // A dot in first place is part of the name, not the start of an extension. "12-login.md" gives
  // "12-login". A stem that is not UTF-8 becomes empty and can then match no id, since
  // run_spec_move refuses an empty one.
  const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  return core::is_valid_utf8(stem) ? stem : std::string();
}

std::optional<LegacyHit> find_legacy(const fs::path& project, const std::string& id) {
  for (std::string_view state : kStates)
    for (const fs::path& file : legacy_spec_files(project / "specs" / state)) {
      auto text = read_utf8_file(project, file);
      if (!text) continue;
      const auto fm = parse_spec_front_matter(*text);
      const auto fid = fm.find("id");
      const std::string stem = stem_text(file);
      // The dash keeps ids apart: "12" matches "12-login" but not "120-login".
      if ((fid != fm.end() && fid->second == id) || stem.starts_with(id + "-") || stem == id)
        return LegacyHit{file, std::string(state), std::move(*text)};
    }
  return std::nullopt;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A "\r" is dropped only in front of a newline. Text ending in a newline gives no empty last
    // line, so "a\nb\n" yields two lines and joins back as "a\nb".
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::string_view trim_lead(std::string_view s) {
  while (!s.empty() && core::unicode_space_len(s, 0) > 0) s.remove_prefix(core::unicode_space_len(s, 0));
  return s;
}

}  // namespace

std::string set_front_matter_status(std::string_view text, std::string_view status) {
  const std::string line = "status: " + std::string(status);
  std::vector<std::string_view> lines = split_lines(text);
  std::size_t close = 0;
  if (lines.size() >= 2 && core::trim_unicode(lines[0]) == "---")
    for (std::size_t i = 1; i < lines.size() && close == 0; ++i)
      if (core::trim_unicode(lines[i]) == "---") close = i;
  if (close == 0) return "---\n" + line + "\n---\n" + std::string(text);
  std::vector<std::string> out(lines.begin(), lines.end());
  bool replaced = false;
  // Stops at the closing fence, so a "status:" line in the body stays as it is. The whole line is
  // replaced, its indentation included.
  for (std::size_t i = 1; i < close; ++i)
    if (trim_lead(out[i]).starts_with("status:")) {
      out[i] = line;
      replaced = true;
    }
  if (!replaced) out.insert(out.begin() + 1, line);
  std::string joined;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i) joined += '\n';
    joined += out[i];
  }
  return joined;
}

SpecResult run_spec_move(std::string_view project, std::string_view id_arg, std::string_view status_arg) {
  const std::string status = core::unicode_lower(core::trim_unicode(status_arg));
  if (status != "planned" && status != "active" && status != "done")
    return std::unexpected(std::string("to_status: planned|active|done"));
  const std::string id(core::trim_unicode(id_arg));
  if (id.empty()) return std::unexpected(std::string("spec_move: нужен spec_id"));
  auto root = spec_root(project);
  if (!root) return std::unexpected(std::move(root.error()));

  if (auto dir = native_dir(*root, id)) {
    if (auto w = write_project_file(fs::path(std::string(project)), *dir / "status", status + "\n"); !w) return std::unexpected(std::move(w.error()));
    return json{{"ok", true}, {"phase", phase_of(status)}, {"slug", id}, {"status", status}, {"system", "native"}};
  }

  const fs::path proj{std::string(project)};
  auto hit = find_legacy(proj, id);
  if (!hit) return std::unexpected("spec_move: спека " + id + " не найдена");
  // Must return before the write: the target would be the file itself, and the removal below would
  // delete the spec.
  if (hit->state == status)
    return json{{"id", id}, {"note", "already"}, {"ok", true}, {"status", status}, {"system", "legacy"}};
  const fs::path folder = proj / "specs" / status;
  if (!platform::ensure_project_dir(proj, folder)) return std::unexpected(std::string("bad path"));
  std::error_code ec;
  const fs::path target = folder / hit->file.filename();
  // The new copy first: a failed delete then leaves two copies, never none.
  if (auto w = write_project_file(proj, target, set_front_matter_status(hit->text, status)); !w)
    return std::unexpected(std::move(w.error()));
  // remove gives false without an error code when the file is already gone, which counts as moved.
  if (!fs::remove(hit->file, ec) && ec) return std::unexpected(ec.message());
  return json{{"from", hit->state}, {"id", id},          {"ok", true},
              {"path", target.string()}, {"status", status}, {"system", "legacy"}};
}

}  // namespace qyx::workflow
