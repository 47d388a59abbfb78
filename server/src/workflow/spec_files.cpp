/*
 * Keeps a project's specs as Markdown files under .qyx/spec, one folder per slug. Requests to read
 * or write a spec file pass through checked_spec_file, which settles root, slug and file name
 * before a path is built; the text then goes through the project-bound helpers, which resolve the
 * path again on each access. spec_create derives the slug from a title and lays down templates.
 * The checkbox counters read the same Markdown back, so the headings and "- [ ]" marks in the
 * templates are a format they depend on.
 */
#include "workflow/spec_files.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include "common/core/fs.hpp"
#include "common/core/strings.hpp"
#include "common/core/time.hpp"
#include "common/core/unicode.hpp"
#include "common/platform/project_files.hpp"

namespace qyx::workflow {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The 33 lower-case Cyrillic letters and their Latin spelling (ъ and ь spell nothing).
constexpr std::array<std::pair<char32_t, std::string_view>, 33> kTranslit = {{
    {U'а', "a"}, {U'б', "b"},  {U'в', "v"},  {U'г', "g"},  {U'д', "d"},   {U'е', "e"}, {U'ё', "e"},
    {U'ж', "zh"}, {U'з', "z"}, {U'и', "i"},  {U'й', "y"},  {U'к', "k"},   {U'л', "l"}, {U'м', "m"},
    {U'н', "n"}, {U'о', "o"},  {U'п', "p"},  {U'р', "r"},  {U'с', "s"},   {U'т', "t"}, {U'у', "u"},
    {U'ф', "f"}, {U'х', "h"},  {U'ц', "c"},  {U'ч', "ch"}, {U'ш', "sh"},  {U'щ', "sch"}, {U'ъ', ""},
    {U'ы', "y"}, {U'ь', ""},   {U'э', "e"},  {U'ю', "yu"}, {U'я', "ya"},
}};

// Expects a lower-cased letter. nullptr means the letter is not in the table, while a pointer to
// "" means it is known and spells nothing. The loop binds by reference so that the pointer leads
// into the static table and stays valid.
const std::string_view* translit(char32_t c) {
  for (const auto& [letter, latin] : kTranslit)
    if (letter == c) return &latin;
  return nullptr;
}

std::string display(const fs::path& p) { return p.string(); }

// The spec root, the normalised slug and the file name, checked in that order.
struct SpecFile {
  fs::path root;
  std::string slug, file;
};
std::expected<SpecFile, std::string> checked_spec_file(std::string_view project, std::string_view slug,
                                                       std::string_view file);

// Only AC1 and AC2 stand under a heading that acceptance_checkboxes recognises, so a fresh feature
// counts 0/2 there and R1 and R2 are left out. Renaming that heading would make it count all four.
std::string feature_template(std::string_view title, std::string_view description) {
  return "# Feature: " + std::string(title) + "\n\n## Problem\n" + std::string(description) +
         "\n\n## Users and jobs\n\n## Requirements\n- [ ] R1 \n- [ ] R2 \n\n## Acceptance criteria\n- [ ] AC1 \n"
         "- [ ] AC2 \n\n## Non-goals\n\n## Open questions\n";
}

std::string bug_template(std::string_view title, std::string_view description) {
  return "# Bug: " + std::string(title) + "\n\n## Symptom\n" + std::string(description) +
         "\n\n## Reproduction\n1. \n\n## Root cause hypothesis\n\n## Scope and risk\n\n## Fix plan\n\n"
         "## Verification\n- [ ] V1 original symptom no longer reproduces\n- [ ] V2 regression test added\n\n"
         "## Verdict\npending\n";
}

std::string idea_template(std::string_view title, std::string_view description) {
  return "# Idea assessment: " + std::string(title) + "\n\n## Idea\n" + std::string(description) +
         "\n\n## Evidence\n\n## Risks / unknowns\n\n## Effort and opportunity cost\n\n## Decision\n"
         "go | clarify | stop\n\n## Next step\n";
}

std::string plan_template(std::string_view title) {
  return "# Plan: " + std::string(title) +
         "\n\n## Technical approach\n\n## Data/API changes\n\n## Risks\n\n## Test plan\n\n## Verification commands\n\n"
         "# command to run\n";
}

}  // namespace

std::expected<std::string, std::string> read_utf8_file(const fs::path& path) {
  std::error_code ec;
  // Opening a directory as a stream can succeed on POSIX systems and fail only at the read, so it
  // is refused first with the system's own text.
  if (fs::is_directory(path, ec)) return std::unexpected(std::string(std::strerror(EISDIR)));
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::string(std::strerror(errno)));
  std::ostringstream buf;
  buf << in.rdbuf();
  // The input stream is tested, not `buf`: inserting from an empty file sets the fail bit on
  // `buf`, yet an empty file is a valid "" here.
  if (in.bad()) return std::unexpected(std::string("read failed"));
  std::string text = std::move(buf).str();
  if (!core::is_valid_utf8(text)) return std::unexpected(std::string("invalid UTF-8"));
  return text;
}

std::expected<std::string, std::string> read_utf8_file(const fs::path& project, const fs::path& path) {
  auto text = platform::read_project_file(project, path);
  // Whatever made the read fail, the caller sees "not found".
  if (!text) return std::unexpected(std::string("not found"));
  if (!core::is_valid_utf8(*text)) return std::unexpected(std::string("invalid UTF-8"));
  return std::move(*text);
}

// Missing, unreadable and non-UTF-8 files all become "", so use it only where these need not be
// told apart from an empty file.
std::string read_or_empty(const fs::path& project, const fs::path& path) {
  return read_utf8_file(project, path).value_or("");
}

std::expected<void, std::string> write_project_file(const fs::path& project, const fs::path& path,
                                                    std::string_view text) {
  auto real = platform::project_file_path(project, path);
  if (!real) return std::unexpected(std::string("bad path"));
  // Writes to the resolved path, not to the one passed in.
  return core::write_atomic(*real, text, 0644);
}

// Creates .qyx/spec when it is missing, so even a call that only means to read may leave the
// folder behind.
std::expected<fs::path, std::string> spec_root(std::string_view project) {
  std::error_code ec;
  if (project.empty() || !fs::is_directory(fs::path(std::string(project)), ec))
    return std::unexpected(std::string("project path не существует"));
  const fs::path proj{std::string(project)};
  // Checked and made through the real path; the path as the project names it is what answers show,
  // and every file below it is resolved again when it is opened.
  const fs::path root = proj / ".qyx" / "spec";
  if (!platform::ensure_project_dir(proj, root)) return std::unexpected(std::string("bad path: .qyx/spec"));
  return root;
}

std::expected<std::string, std::string> check_spec_slug(std::string_view slug) {
  std::string s = core::unicode_lower(core::trim_unicode(slug));
  // Neither '.' nor a path separator is in the set, so an accepted slug is a single folder name
  // and cannot be "..". " My-Spec " becomes "my-spec"; the length limit applies to the bytes left
  // after trimming and lowering.
  const bool ok = !s.empty() && s.size() <= kSlugMaxBytes && s.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_") == std::string::npos;
  if (!ok) return std::unexpected(std::string("bad spec slug"));
  return s;
}

std::expected<std::string, std::string> check_spec_file_name(std::string_view name) {
  const std::string_view t = core::trim_unicode(name);
  // Letter case counts here, unlike in slugs; only outer white space is forgiven.
  for (std::string_view f : kSpecFileNames)
    if (f == t) return std::string(f);
  return std::unexpected("unknown spec file: " + std::string(t));
}

namespace {

std::expected<SpecFile, std::string> checked_spec_file(std::string_view project, std::string_view slug,
                                                       std::string_view file) {
  // The order decides which error a caller sees when several parts are wrong, and the root is made
  // before the slug is looked at.
  auto root = spec_root(project);
  if (!root) return std::unexpected(std::move(root.error()));
  auto s = check_spec_slug(slug);
  if (!s) return std::unexpected(std::move(s.error()));
  auto f = check_spec_file_name(file);
  if (!f) return std::unexpected(std::move(f.error()));
  return SpecFile{std::move(*root), std::move(*s), std::move(*f)};
}

}  // namespace

// Finds boxes anywhere in a line, so nested and indented items count. "- [x] a" adds 1 to both
// numbers, "- [ ] b" to the total only, and "- [?] c" to neither.
Checkboxes count_checkboxes(std::string_view text) {
  Checkboxes c;
  for (std::size_t at = text.find("- ["); at != std::string_view::npos; at = text.find("- [", at)) {
    // A whole box takes five bytes; the size test comes first so that at + 4 is a valid index.
    if (at + 5 <= text.size() && text[at + 4] == ']') {
      const char mark = text[at + 3];
      if (mark == ' ' || mark == 'x' || mark == 'X') {
        ++c.total;
        if (mark != ' ') ++c.done;
        at += 5;
        continue;
      }
    }
    // Moves one byte only, since a real box may begin inside the failed match: "- [- [x]" still
    // counts one.
    at += 1;
  }
  return c;
}

namespace {

// The level of an ATX heading line ("## x" is 2), 0 for any other line.
std::size_t heading_level(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && line[n] == '#') ++n;
  // One to six '#' and then a space or tab are required, so "#tag", a bare "##" and seven '#' are
  // ordinary lines.
  return n >= 1 && n <= 6 && n < line.size() && (line[n] == ' ' || line[n] == '\t') ? n : 0;
}

bool names_acceptance(std::string_view heading) {
  const std::string h = core::unicode_lower(heading);
  // The Russian heading is accepted with "ё" and with "е", as both spellings are common.
  return core::contains(h, "acceptance") || core::contains(h, "критерии приёмки") || core::contains(h, "критерии приемки");
}

}  // namespace

// Walks the text line by line and counts boxes only while an acceptance section is open. Several
// such sections add up.
Checkboxes acceptance_checkboxes(std::string_view spec) {
  Checkboxes in_sections;
  bool any_section = false;
  std::size_t open_level = 0;  // the level of the acceptance section we are in, 0 outside
  std::string_view rest = spec;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (const std::size_t level = heading_level(line)) {
      // A heading of the same or a higher rank closes the section, a deeper one stays inside.
      // After "## Acceptance", "### Edge cases" still counts and "## Non-goals" ends it. Closing
      // comes before the name test so that the closing heading can itself open a new section.
      if (open_level && level <= open_level) open_level = 0;
      if (!open_level && names_acceptance(line)) {
        open_level = level;
        any_section = true;
      }
      continue;
    }
    if (!open_level) continue;
    const Checkboxes c = count_checkboxes(line);
    in_sections.done += c.done;
    in_sections.total += c.total;
  }
  // The whole text is counted only when no acceptance heading exists. A heading without boxes
  // gives 0/0, which converge_spec answers with "failed".
  return any_section ? in_sections : count_checkboxes(spec);
}

json checkboxes_json(Checkboxes c) { return json{{"done", c.done}, {"total", c.total}}; }

std::expected<std::string, std::string> read_spec_file(std::string_view project, std::string_view slug,
                                                       std::string_view file) {
  auto at = checked_spec_file(project, slug, file);
  if (!at) return std::unexpected(std::move(at.error()));
  auto text = read_utf8_file(fs::path(std::string(project)), at->root / at->slug / at->file);
  // The prefix sets a failed read apart from a refused project, slug or name, as in "read: not
  // found".
  if (!text) return std::unexpected("read: " + text.error());
  return text;
}

SpecResult spec_file_json(const std::expected<std::string, std::string>& content, std::string_view slug,
                          std::string_view file) {
  // Passes a failed read on unchanged, so the result of read_spec_file can be handed in directly.
  if (!content) return std::unexpected(content.error());
  return json{{"content", *content}, {"file", std::string(file)}, {"slug", std::string(slug)}};
}

SpecResult write_spec_file(std::string_view project, std::string_view slug, std::string_view file,
                           std::string_view content) {
  const fs::path proj{std::string(project)};
  auto at = checked_spec_file(project, slug, file);
  if (!at) return std::unexpected(std::move(at.error()));
  const fs::path dir = at->root / at->slug;
  // Makes the spec's folder when needed, so writing to a new slug starts a spec without
  // spec_create.
  if (auto made = platform::ensure_project_dir(proj, dir); !made) return std::unexpected(std::string("bad path"));
  const std::string_view kept = core::utf8_prefix(content, kSpecWriteChars);
  const fs::path path = dir / at->file;
  if (auto w = write_project_file(proj, path, kept); !w) return std::unexpected(std::move(w.error()));
  // `chars` is the length of what was kept, so a caller can tell from a smaller number that its
  // content was cut.
  return json{{"chars", core::utf8_length(kept)}, {"file", at->file}, {"ok", true}, {"path", display(path)},
              {"slug", at->slug}};
}

SpecResult write_constitution(std::string_view project, std::string_view text) {
  const fs::path proj{std::string(project)};
  auto root = spec_root(project);
  if (!root) return std::unexpected(std::move(root.error()));
  const std::string_view kept = core::utf8_prefix(text, kConstitutionWriteChars);
  // Lies beside the spec folders and is shared by them; no checked slug can take this name, as
  // slugs hold no '.'.
  const fs::path path = *root / "constitution.md";
  if (auto w = write_project_file(proj, path, kept); !w) return std::unexpected(std::move(w.error()));
  return json{{"chars", core::utf8_length(kept)}, {"ok", true}, {"path", display(path)}};
}

// Works in two passes: spell the title in ASCII, then tidy the dashes. "Вход: API v2.0" gives
// "vhod-api-v2-0"; the colon is in no group and simply disappears.
std::string spec_slug(std::string_view title) {
  const std::string lower = core::unicode_lower(title);
  std::string raw;
  for (std::size_t i = 0; i < lower.size();) {
    // The loop has no step of its own: decode_utf8 has to advance `i`, also over a malformed
    // sequence that is skipped here.
    const auto cp = core::decode_utf8(lower, i);
    if (!cp) continue;
    const char32_t c = *cp;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
      raw += static_cast<char>(c);
    else if (c == ' ' || c == '-' || c == '.' || c == '_')
      raw += '-';
    else if (const std::string_view* latin = translit(c))
      raw += *latin;
  }
  std::string slug;
  std::size_t at = 0;
  // Copies the runs between dashes and joins them with one dash, which drops leading, trailing and
  // repeated ones: "--a---b-" becomes "a-b".
  while (at < raw.size()) {
    std::size_t dash = raw.find('-', at);
    if (dash == std::string::npos) dash = raw.size();
    if (dash > at) {
      if (!slug.empty()) slug += '-';
      slug.append(raw, at, dash - at);
    }
    at = dash + 1;
  }
  // A title with no usable character, such as "!!!", gets a name from the clock.
  if (slug.empty()) slug = "spec-" + std::to_string(core::unix_seconds());
  // The slug is pure ASCII by now, so cutting by bytes cannot split a character.
  if (slug.size() > kCreatedSlugChars) slug.resize(kCreatedSlugChars);
  return slug;
}

SpecResult spec_create(std::string_view project, std::string_view kind, std::string_view title,
                       std::string_view description) {
  const std::string slug = spec_slug(title);
  // Tested before spec_root so that an unknown kind creates no folder.
  if (kind != "feature" && kind != "bug" && kind != "idea") return std::unexpected(std::string("kind: feature|bug|idea"));
  const fs::path proj{std::string(project)};
  auto root = spec_root(project);
  if (!root) return std::unexpected(std::move(root.error()));
  const fs::path dir = *root / slug;
  if (auto made = platform::ensure_project_dir(proj, dir); !made) return std::unexpected(std::string("bad path"));
  const std::string_view t = core::trim_unicode(title);
  const std::string_view d = core::trim_unicode(description);
  // Each kind has its own main file, so a bug and a feature with one title share a folder without
  // overwriting each other. converge_spec reads spec.md, which only the feature kind creates here.
  const std::string file = kind == "feature" ? "spec.md" : kind == "bug" ? "bug.md" : "assessment.md";
  json done{{"dir", display(dir)}, {"file", file}, {"kind", std::string(kind)}, {"ok", true}, {"slug", slug}};
  // A title that names an existing spec must not cost the user its text: a main file with
  // anything in it keeps its folder as it is.
  if (auto old = platform::read_project_file(proj, dir / file); old && !core::trim_unicode(*old).empty()) {
    // Tells the caller that the description was not stored and the earlier text stands.
    done["existing"] = true;
    return done;
  }
  // Reached when the main file is absent, unreadable or blank; a blank one is replaced by the
  // template.
  const std::string text = kind == "feature" ? feature_template(t, d) : kind == "bug" ? bug_template(t, d) : idea_template(t, d);
  if (auto w = write_project_file(proj, dir / file, text); !w) return std::unexpected(std::move(w.error()));
  if (kind == "feature") {
    std::error_code ec;
    // The companions are written only when absent, so a plan or task list that outlived its
    // spec.md is kept. Their write results are dropped: the main file is already in place, and the
    // call still answers ok.
    if (!fs::exists(dir / "plan.md", ec)) (void)write_project_file(proj, dir / "plan.md", plan_template(t));
    if (!fs::exists(dir / "tasks.md", ec)) (void)write_project_file(proj, dir / "tasks.md", "# Tasks\n\n- [ ] T1 \n- [ ] T2 \n");
  }
  return done;
}

}  // namespace qyx::workflow
