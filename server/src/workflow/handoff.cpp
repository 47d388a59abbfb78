/*
 * Writes Markdown hand-off notes into a project and reads the newest ones back. The file name ties
 * the two sides together: it starts with the local time, year first, so sorting names puts notes
 * in time order without opening them. Writing holds the registry lock throughout, saves the note
 * first and then names it in the agent's registry entry. Reading takes no lock and does not touch
 * the registry.
 */
#include "workflow/handoff.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

#include "common/core/fs.hpp"
#include "common/core/json_value.hpp"
#include "common/core/strings.hpp"
#include "common/core/time.hpp"
#include "common/core/unicode.hpp"
#include "common/platform/project_files.hpp"
#include "workflow/nexus.hpp"

namespace qyx::workflow {
namespace {

using nlohmann::json;

constexpr std::size_t kSlugScanChars = 120;
constexpr std::size_t kSlugChars = 40;
constexpr std::size_t kReadBudget = 3500;
constexpr std::size_t kMaxRead = 10;

std::string or_text(const std::string& value, const char* fallback) { return value.empty() ? fallback : value; }

}  // namespace

// Works in two passes: the first maps characters to letters, digits and dashes, the second joins
// the non-empty runs between dashes. "Fix  Login_bug!" becomes "fix--login-bug" and then
// "fix-login-bug".
std::string handoff_slug(std::string_view title) {
  const std::string lower = core::unicode_lower(title);
  std::string kept;
  std::size_t i = 0;
  // `chars` counts each step, dropped characters and undecodable bytes included, so a long title
  // in another script ends the scan after 120 steps even when nothing was kept.
  for (std::size_t chars = 0; i < lower.size() && chars < kSlugScanChars; ++chars) {
    if (std::size_t space = core::unicode_space_len(lower, i)) {
      kept += '-';
      i += space;
      continue;
    }
    const std::size_t at = i;
    auto cp = core::decode_utf8(lower, i);
    if (!cp) {
      // Restart one byte after the failed position, so a broken sequence cannot stall the loop or
      // swallow the valid text behind it.
      i = at + 1;
      continue;
    }
    const char32_t c = *cp;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) kept += static_cast<char>(c);
    else if (c == '-' || c == '_') kept += '-';
  }
  std::string slug;
  std::size_t start = 0;
  // The last run sets `end` to the size and `start` one past it, which ends the loop; an empty
  // `kept` passes once and adds nothing.
  while (start <= kept.size()) {
    std::size_t end = kept.find('-', start);
    if (end == std::string::npos) end = kept.size();
    if (end > start) {
      if (!slug.empty()) slug += '-';
      slug.append(kept, start, end - start);
    }
    start = end + 1;
  }
  if (slug.empty()) return "handoff";
  // The slug is pure ASCII here, so cutting by bytes cannot split a character.
  return slug.substr(0, kSlugChars);
}

std::expected<json, std::string> handoff_write(std::string_view project, const HandoffNote& note) {
  // Held until return, since the registry is loaded, changed and saved below. The mutex is not
  // recursive: nexus_claim and nexus_release take it themselves and must not be called from here.
  std::lock_guard held(nexus_lock());
  auto folder = resolve_project_dir(project);
  if (!folder) return std::unexpected(folder.error());
  if (note.title.empty()) return std::unexpected(std::string("handoff_write: нужен title"));
  const std::string agent = note.agent.empty() ? default_agent_name() : note.agent;
  const fs::path dir = fs::path(*folder) / ".qyx" / "handoff";
  auto real_dir = platform::ensure_project_dir(*folder, dir);
  if (!real_dir) return std::unexpected("handoff_write: bad path .qyx/handoff");

  // Year first and fixed width, because handoff_read takes the byte order of the names for their
  // age.
  const std::string stamp = core::local_time_text("%Y%m%d-%H%M");
  const std::string name = stamp + "-" + handoff_slug(note.title) + ".md";
  std::string files;
  for (const auto& p : normalize_claim_paths(note.files)) files += "- " + p + "\n";
  if (files.empty()) files = "(не указаны)\n";
  const std::string text = "# HANDOFF " + stamp + " — " + note.title + "\n\n- агент: " + agent +
                           "\n- ветка: " + read_git_branch(*folder) +
                           "\n- создано: " + core::local_time_text("%Y-%m-%d %H:%M") + "\n\n## Сделано\n" +
                           or_text(note.done, "(не заполнено)") + "\n\n## Дальше\n" +
                           or_text(note.next_steps, "(не заполнено)") + "\n\n## Файлы\n" + files +
                           "\n## НЕ трогать\n" + or_text(note.dont_touch, "(нет ограничений)") + "\n";
  const fs::path path = dir / name;
  // The write goes through the folder that ensure_project_dir returned, while the answer reports
  // the path as spelled under the project folder.
  if (auto w = core::write_atomic(*real_dir / name, text); !w) return std::unexpected(w.error());

  json out{{"agent", agent},           {"chars", core::utf8_length(text)}, {"name", name}, {"ok", true},
           {"path", path.string()},    {"project", *folder},               {"relative", ".qyx/handoff/" + name}};
  // The damaged flag travels on to save_nexus, which then keeps the old bytes before replacing
  // them.
  LoadedNexus loaded = load_nexus_checked(*folder);
  if (!loaded.value.is_object()) loaded.value = json::object();
  json& agents = loaded.value["agents"];
  if (!agents.is_object()) agents = json::object();
  const auto now = static_cast<std::int64_t>(core::unix_seconds());
  if (!agents.contains(agent) || !agents[agent].is_object())
    agents[agent] = json{{"claims", json::array()}, {"started", now}};
  // Writing a note also counts as a sign of life, so the agent's claims stay in force for another
  // ttl.
  agents[agent]["last_seen"] = now;
  agents[agent]["handoff"] = name;
  // The note exists whatever the registry does; its failure is told beside the success.
  if (auto saved = save_nexus(*folder, loaded.value, loaded.damaged); !saved) out["registry_error"] = saved.error();
  return out;
}

std::size_t handoff_count(const json* value) {
  // The value is wrapped in an object because count_member reads a member by key. An absent or
  // unsuitable value gives 1, a 0 is raised to 1 and 25 is lowered to 10.
  auto n = value ? core::count_member(json{{"n", *value}}, "n") : std::nullopt;
  if (!n) return 1;
  return std::clamp<std::uint64_t>(*n, 1, kMaxRead);
}

std::expected<json, std::string> handoff_read(std::string_view project, std::size_t n) {
  auto folder = resolve_project_dir(project);
  if (!folder) return std::unexpected(folder.error());
  const fs::path dir = fs::path(*folder) / ".qyx" / "handoff";
  std::error_code ec;
  // A folder that a link takes out of the project is not listed: its names are not the project's.
  if (!fs::is_directory(dir, ec) || !platform::project_file_path(*folder, dir))
    return json{{"items", json::array()}, {"note", ".qyx/handoff/ ещё нет"}, {"ok", true}};

  std::vector<std::string> names;
  // The error_code forms do not throw; a listing that fails midway ends the loop with the names
  // collected so far.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path p = it->path();
    // A name only starting with a dot (".md") has no extension; temporaries end otherwise.
    if (p.extension() == ".md") names.push_back(p.filename().string());
  }
  std::sort(names.begin(), names.end());
  n = std::clamp<std::size_t>(n, 1, kMaxRead);
  // The names are in ascending order, so the oldest sit in front: with five names and n = 3 the
  // first two go.
  if (names.size() > n) names.erase(names.begin(), names.end() - static_cast<std::ptrdiff_t>(n));

  // The budget goes to the newest notes first: they matter most to whoever continues.
  std::vector<json> items(names.size());
  std::size_t budget = kReadBudget;
  // Walks from newest to oldest but fills items[k], so the answer keeps the oldest first. If the
  // newest note has 3000 characters and the next 900, the second gets the remaining 500 and is
  // marked truncated; older notes with text then come back empty and truncated.
  for (std::size_t k = names.size(); k-- > 0;) {
    const fs::path path = dir / names[k];
    auto bytes = platform::read_project_file(*folder, path);
    // Text that is not valid UTF-8 is replaced by an empty one, because nlohmann's default dump
    // throws on such strings. The note stays listed and uses no budget.
    std::string text = bytes && core::is_valid_utf8(*bytes) ? std::move(*bytes) : std::string();
    const std::size_t length = core::utf8_length(text);
    const std::size_t take = std::min(budget, length);
    budget -= take;
    items[k] = json{{"content", std::string(core::utf8_prefix(text, take))},
                    {"name", core::is_valid_utf8(names[k]) ? names[k] : std::string()},
                    {"path", path.string()},
                    {"truncated", take < length}};
  }
  return json{{"count", items.size()}, {"items", items}, {"ok", true}};
}

}  // namespace qyx::workflow
