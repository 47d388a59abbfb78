/*
 * Keeps a per-project JSON registry of agents and the paths they claim, and reports where claims
 * of different agents meet. Claiming and releasing hold nexus_lock from load to save, so changes
 * within this process do not overwrite each other; status only reads and takes no lock. Whether an
 * agent still counts is worked out from `last_seen` and the caller's ttl, not from the stored
 * status. Claims are advisory: a conflict is reported and the claim is saved all the same.
 */
#include "workflow/nexus.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <system_error>

#include "agent/assist_text.hpp"
#include "base/project_folder.hpp"
#include "common/core/fs.hpp"
#include "common/core/json_read.hpp"
#include "common/core/json_write.hpp"
#include "common/core/strings.hpp"
#include "common/core/time.hpp"
#include "common/platform/git_exclude.hpp"
#include "common/platform/project_files.hpp"

namespace qyx::workflow {
namespace {

using nlohmann::json;

// The two claim limits bound what one call can store; the kStatus limits below bound what a status
// answer shows.
constexpr std::size_t kMaxClaimPaths = 200;
constexpr std::size_t kMaxClaimPathBytes = 500;
constexpr std::size_t kStatusRows = 12;
constexpr std::size_t kStatusFiles = 20;
constexpr std::size_t kStatusSpecs = 10;
constexpr std::size_t kStatusClashes = 5;

fs::path nexus_path(const fs::path& folder) { return folder / ".qyx" / "nexus.json"; }

json empty_registry() { return json{{"agents", json::object()}, {"version", 1}}; }

// A positive JSON integer, the only form of `last_seen` that counts.
std::optional<std::int64_t> seen_at(const json& agent) {
  if (!agent.is_object()) return std::nullopt;
  auto it = agent.find("last_seen");
  if (it == agent.end()) return std::nullopt;
  std::int64_t v = 0;
  // nlohmann parses non-negative integers as unsigned, so this is the usual branch. A number above
  // INT64_MAX is capped first, as the cast would otherwise turn it negative.
  if (it->is_number_unsigned()) v = static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), INT64_MAX));
  else if (it->is_number_integer()) v = it->get<std::int64_t>();
  else return std::nullopt;
  return v > 0 ? std::optional(v) : std::nullopt;
}

// The limit itself still counts: with a ttl of 8 hours an agent seen exactly 28800 seconds ago is
// alive. A `last_seen` in the future gives a negative age and is alive too; one without a usable
// `last_seen` is not.
bool is_alive(const json& agent, double now, double ttl_hours) {
  auto seen = seen_at(agent);
  return seen && now - static_cast<double>(*seen) <= ttl_hours * 3600.0;
}

// Repairs the shape on the way: a root or "agents" of the wrong kind is replaced, so callers can
// index the result. The reference points into `registry` and lives no longer than it.
json& agents_of(json& registry) {
  if (!registry.is_object()) registry = empty_registry();
  json& agents = registry["agents"];
  if (!agents.is_object()) agents = json::object();
  return agents;
}

json& agent_entry(json& agents, const std::string& name) {
  json& entry = agents[name];
  if (!entry.is_object()) entry = json::object();
  return entry;
}

std::string agent_or_default(std::string_view agent) {
  return agent.empty() ? default_agent_name() : std::string(agent);
}

}  // namespace

// Guards the registry files of all projects in this process. Whoever changes a registry holds it
// across both load and save. load_nexus_checked and save_nexus do not take it, so they can be
// called while it is held.
std::mutex& nexus_lock() {
  static std::mutex lock;
  return lock;
}

// Gives back the folder as the caller wrote it, less the quotes; it is not made canonical. The
// refusal check comes before the disk is touched.
std::expected<std::string, std::string> resolve_project_dir(std::string_view project) {
  std::string text = assist::unquote_arg(project);
  std::error_code ec;
  // A relative folder would be the server's working folder's, never the user's project.
  if (!text.empty())
    if (auto refused = base::project_folder_refusal(text)) return std::unexpected(std::move(*refused));
  if (text.empty() || !fs::is_directory(text, ec)) return std::unexpected("project не найден: " + text);
  return text;
}

// Brings different spellings to one form, since claim_overlap compares bytes. From "./src\a.cpp/";
// src/a.cpp the first piece loses its quotes, turns its backslash, and drops the leading ./ and
// the final slash; both pieces are then src/a.cpp and one is kept.
std::vector<std::string> normalize_claim_paths(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size() && out.size() < kMaxClaimPaths) {
    std::size_t end = text.find_first_of("\n\r,;", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = core::trim_unicode(text.substr(start, end - start));
    start = end + 1;
    while (!piece.empty() && piece.front() == '"') piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == '"') piece.remove_suffix(1);
    while (!piece.empty() && piece.front() == '\'') piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == '\'') piece.remove_suffix(1);
    std::string p(piece);
    // Must come before the prefix is stripped, so that .\src is recognised as ./src.
    std::replace(p.begin(), p.end(), '\\', '/');
    // `from` advances only over matched characters, so it never passes the end, where compare
    // would throw.
    std::size_t from = 0;
    while (p.compare(from, 2, "./") == 0) from += 2;
    while (from < p.size() && p[from] == '/') from++;
    std::size_t to = p.size();
    while (to > from && p[to - 1] == '/') to--;
    p = p.substr(from, to - from);
    // Skipped pieces do not count towards the 200. A path over the limit is left out whole,
    // because a shortened one would name another file.
    if (p.empty() || p.size() > kMaxClaimPathBytes) continue;
    if (std::find(out.begin(), out.end(), p) != out.end()) continue;
    out.push_back(std::move(p));
  }
  return out;
}

// Reads HEAD directly and runs no git. The result is empty when .git/HEAD cannot be read, as in a
// linked worktree, where .git is a file.
std::string read_git_branch(const fs::path& folder) {
  auto head = core::read_file(folder / ".git" / "HEAD");
  if (!head) return {};
  std::string_view text = core::trim_unicode(*head);
  if (text.size() > 3 && text.starts_with("ref:")) {
    std::string_view ref = core::trim_unicode(text.substr(4));
    // Takes what follows the last slash: "ref: refs/heads/main" gives "main".
    auto slash = ref.rfind('/');
    return std::string(slash == std::string_view::npos ? ref : ref.substr(slash + 1));
  }
  // A detached HEAD holds the commit hash itself; its first 12 characters stand in for a branch
  // name.
  return std::string(core::utf8_prefix(text, 12));
}

// Tells two kinds of empty apart: a file that gave no text is a fresh start, while text that is no
// JSON object is marked damaged. Callers that save pass the mark to save_nexus.
LoadedNexus load_nexus_checked(const fs::path& folder) {
  auto text = platform::read_project_file(folder, nexus_path(folder));
  if (!text) return {empty_registry(), false};
  auto parsed = core::parse_json(*text);
  if (!parsed || !parsed->is_object()) return {empty_registry(), true};
  return {std::move(*parsed), false};
}

json load_nexus(const fs::path& folder) { return load_nexus_checked(folder).value; }

// Writes to the path that project_file_path returned, and refuses when it returns none. If the
// damaged bytes cannot be kept, the registry is not replaced.
std::expected<void, std::string> save_nexus(const fs::path& folder, const json& value, bool keep_damaged) {
  auto real = platform::project_file_path(folder, nexus_path(folder));
  if (!real) return std::unexpected("nexus: bad path .qyx/nexus.json");
  const fs::path& path = *real;
  platform::exclude_qyx_from_git(folder);
  if (keep_damaged) {
    // The damaged bytes stay readable beside the registry before the first save replaces them.
    auto bytes = platform::read_project_file(folder, path);
    if (auto kept = core::write_atomic(path.string() + ".bad", bytes.value_or("")); !kept)
      return std::unexpected(kept.error());
  }
  return core::write_atomic(path, core::json_pretty(value));
}

// Collects the files of all claims and steps over parts of the wrong kind, since the file may have
// been edited by hand. The result is sorted and free of duplicates.
std::vector<std::string> agent_claimed_files(const json& agent) {
  std::vector<std::string> out;
  const json* claims = agent.is_object() && agent.contains("claims") ? &agent["claims"] : nullptr;
  if (!claims || !claims->is_array()) return out;
  for (const json& claim : *claims) {
    if (!claim.is_object()) continue;
    auto files = claim.find("files");
    if (files == claim.end() || !files->is_array()) continue;
    for (const json& f : *files)
      if (f.is_string()) out.push_back(f.get<std::string>());
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Two paths meet when they are equal or one is a folder above the other, and the upper path is
// reported. "src" against "src/a.cpp" gives "src" whichever side holds which; "src" and "src2" do
// not meet, because the next character must be a slash.
std::vector<std::string> claim_overlap(const std::vector<std::string>& mine, const std::vector<std::string>& theirs) {
  // Lookups in the sorted list instead of every pair: claims of a few hundred paths each meet
  // hundreds of agents in one call.
  std::vector<std::string_view> sorted(theirs.begin(), theirs.end());
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::string> out;
  // The scan cannot stop at the first neighbour that is no match: "src-old" sorts between "src"
  // and "src/a.cpp", as a dash comes before a slash.
  for (const std::string& m : mine) {
    // Theirs equal to m or below it: all begin with m, so they follow it in byte order.
    for (auto it = std::lower_bound(sorted.begin(), sorted.end(), std::string_view(m));
         it != sorted.end() && it->starts_with(m); ++it)
      if (it->size() == m.size() || (*it)[m.size()] == '/') {
        out.push_back(m);
        break;
      }
    // Theirs above m: the folders m lies in.
    for (std::size_t k = m.find('/'); k != std::string::npos; k = m.find('/', k + 1))
      if (std::binary_search(sorted.begin(), sorted.end(), std::string_view(m).substr(0, k))) out.push_back(m.substr(0, k));
  }
  // Several of my paths can lie under one of their folders, which would then be listed once for
  // each.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string default_agent_name() { return "QYX-" + std::to_string(::getpid()); }

// A missing, non-numeric, zero, negative or infinite value falls back to 8 hours; fractions are
// kept.
double nexus_ttl_hours(const json* value) {
  if (!value || !value->is_number()) return 8;
  const double v = value->get<double>();
  return v > 0 && std::isfinite(v) ? v : 8;
}

std::expected<json, std::string> nexus_claim(std::string_view project, const NexusClaimArgs& args) {
  std::lock_guard held(nexus_lock());
  auto folder = resolve_project_dir(project);
  if (!folder) return std::unexpected(folder.error());
  const std::string agent = agent_or_default(args.agent);
  const std::vector<std::string> paths = normalize_claim_paths(args.files);
  LoadedNexus loaded = load_nexus_checked(*folder);
  json& agents = agents_of(loaded.value);

  const auto now = static_cast<std::int64_t>(core::unix_seconds());
  // Only other agents that are still alive are compared, so neither an agent's own earlier claims
  // nor expired ones raise a conflict.
  json conflicts = json::array();
  for (const auto& [name, other] : agents.items()) {
    if (name == agent || !is_alive(other, static_cast<double>(now), args.ttl_hours)) continue;
    if (auto overlap = claim_overlap(paths, agent_claimed_files(other)); !overlap.empty())
      conflicts.push_back(json{{"agent", name}, {"files", overlap}});
  }

  if (!agents.contains(agent) || !agents[agent].is_object())
    agents[agent] = json{{"claims", json::array()}, {"session", ""}, {"started", now}, {"status", "active"}};
  // Taken after the entry is sure to be an object. An existing entry keeps its other keys, such as
  // `handoff` and `started`.
  json& entry = agents[agent];
  entry["last_seen"] = now;
  entry["status"] = "active";
  if (auto b = entry.find("branch"); b == entry.end() || !b->is_string() || b->get_ref<const std::string&>().empty())
    entry["branch"] = read_git_branch(*folder);
  // A claim with a spec replaces just the claims of that spec: with A and B stored, a new A leaves
  // B and is added after it. A claim without a spec replaces all of them. Stored items that are no
  // objects are carried over when a spec is given.
  json claims = json::array();
  if (auto old = entry.find("claims"); old != entry.end() && old->is_array() && !args.spec.empty())
    for (const json& c : *old) {
      auto s = c.is_object() ? c.find("spec") : c.end();
      if (c.is_object() && s != c.end() && s->is_string() && s->get_ref<const std::string&>() == args.spec) continue;
      claims.push_back(c);
    }
  claims.push_back(json{{"at", now}, {"files", paths}, {"note", args.note}, {"spec", args.spec}});
  entry["claims"] = std::move(claims);

  if (auto saved = save_nexus(*folder, loaded.value, loaded.damaged); !saved) return std::unexpected(saved.error());
  return json{{"agent", agent},      {"conflict", !conflicts.empty()}, {"conflicts", conflicts},
              {"files", paths.size()}, {"ok", true}, {"project", *folder}, {"spec", args.spec}};
}

// Works on one loaded copy of the registry and saves nothing, so malformed entries are shown with
// defaults and not repaired.
std::expected<json, std::string> nexus_status(std::string_view project, double ttl_hours) {
  auto folder = resolve_project_dir(project);
  if (!folder) return std::unexpected(folder.error());
  json registry = load_nexus(*folder);
  const double now = static_cast<double>(core::unix_seconds());

  struct Row {
    double age;
    json value;
  };
  std::vector<Row> rows;
  std::vector<std::pair<std::string, std::vector<std::string>>> alive_files;
  const json* agents = registry.is_object() && registry.contains("agents") ? &registry["agents"] : nullptr;
  if (agents && agents->is_object()) {
    for (const auto& [name, agent] : agents->items()) {
      const bool alive = is_alive(agent, now, ttl_hours);
      const auto seen = seen_at(agent);
      // Hours rounded to one decimal: 5400 seconds give 1.5. The 999 for an agent without a usable
      // `last_seen` sorts it behind the recent ones.
      const double age = seen ? std::round((now - static_cast<double>(*seen)) / 3600.0 * 10.0) / 10.0 : 999.0;
      std::vector<std::string> files = agent_claimed_files(agent);
      // Counted before the list is cut to 20, so the reader can tell that files were left out.
      const std::size_t total = files.size();
      if (files.size() > kStatusFiles) files.resize(kStatusFiles);
      json specs = json::array();
      if (agent.is_object() && agent.contains("claims") && agent["claims"].is_array())
        for (const json& c : agent["claims"]) {
          if (specs.size() >= kStatusSpecs) break;
          if (!c.is_object()) continue;
          auto s = c.find("spec");
          if (s != c.end() && s->is_string() && !s->get_ref<const std::string&>().empty()) specs.push_back(*s);
        }
      // The lookup is guarded because `agent` is const, and nlohmann's const operator[] must not
      // be given a missing key. A missing key shows as null.
      auto stored = [&](const char* key) {
        return agent.is_object() && agent.contains(key) ? agent[key] : json();
      };
      rows.push_back({age, json{{"age_h", age},
                                {"agent", name},
                                {"alive", alive},
                                {"branch", stored("branch")},
                                {"files", files},
                                {"files_total", total},
                                {"handoff", stored("handoff")},
                                {"specs", specs},
                                {"status", alive ? "жив" : "просрочен"}}});
      // The row above already holds its own copy of `files`, so the list can be moved here; the
      // order of the two steps matters.
      if (alive) alive_files.emplace_back(name, std::move(files));
    }
  }
  // Most recently seen first; agents of equal age keep the registry's order.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.age < b.age; });
  json out_rows = json::array();
  for (std::size_t i = 0; i < rows.size() && i < kStatusRows; ++i) out_rows.push_back(std::move(rows[i].value));
  json clashes = json::array();
  // `j` starts after `i`, so a pair is compared once and no agent with itself. Both loops stop at
  // five clashes, which also bounds the work.
  for (std::size_t i = 0; i < alive_files.size() && clashes.size() < kStatusClashes; ++i)
    for (std::size_t j = i + 1; j < alive_files.size() && clashes.size() < kStatusClashes; ++j)
      if (auto overlap = claim_overlap(alive_files[i].second, alive_files[j].second); !overlap.empty())
        clashes.push_back(json{{"a", alive_files[i].first}, {"b", alive_files[j].first}, {"files", overlap}});
  return json{{"agents", out_rows}, {"alive", alive_files.size()}, {"clashes", clashes},
              {"ok", true},         {"project", *folder},          {"ttl_hours", ttl_hours}};
}

std::expected<json, std::string> nexus_release(std::string_view project, std::string_view agent_arg) {
  std::lock_guard held(nexus_lock());
  auto folder = resolve_project_dir(project);
  if (!folder) return std::unexpected(folder.error());
  const std::string agent = agent_or_default(agent_arg);
  json registry = load_nexus(*folder);
  if (!registry.contains("agents") || !registry["agents"].is_object())
    return json{{"error", "nexus: реестр пуст"}, {"ok", false}};
  json& agents = registry["agents"];
  // A damaged registry loads as an empty one and ends here at the latest, so the save below cannot
  // replace damaged bytes.
  if (!agents.contains(agent)) return json{{"agent", agent}, {"error", "агент не найден"}, {"ok", false}};
  json& entry = agent_entry(agents, agent);
  // Adds up the lengths of the stored lists, so a path claimed under two specs counts twice.
  std::size_t released = 0;
  if (auto claims = entry.find("claims"); claims != entry.end() && claims->is_array())
    for (const json& c : *claims)
      if (c.is_object() && c.contains("files") && c["files"].is_array()) released += c["files"].size();
  // The entry itself stays, and with it the branch and the last hand-off note.
  entry["claims"] = json::array();
  entry["status"] = "released";
  // The agent still shows as alive until the ttl runs out, but without claims it causes no
  // conflicts.
  entry["last_seen"] = static_cast<std::int64_t>(core::unix_seconds());
  if (auto saved = save_nexus(*folder, registry); !saved) return std::unexpected(saved.error());
  return json{{"agent", agent}, {"ok", true}, {"released", released}};
}

}  // namespace qyx::workflow
