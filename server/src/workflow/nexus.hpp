// The project's agent registry (<project>/.qyx/nexus.json): advisory path claims of the agents
// working on one project, their overlaps, and the routines the hand-off notes share with it.
#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qyx::workflow {

namespace fs = std::filesystem;

// Held from load to save by every change of a registry, in any project of this process. Never
// held across a network wait. Other server processes are not serialised: the last save wins.
std::mutex& nexus_lock();

// The project text with white space and matching outer quotes removed; it must name an existing
// folder (links followed), else "project не найден: <text>".
std::expected<std::string, std::string> resolve_project_dir(std::string_view project);

// Paths split at line breaks, commas and semicolons; quotes, "./" and outer "/" removed, "\"
// turned into "/"; empty, over-long (500 bytes) and repeated ones dropped; at most 200, in the
// order of first appearance.
std::vector<std::string> normalize_claim_paths(std::string_view text);

// The last component of the branch that <folder>/.git/HEAD refers to, the first 12 characters
// of a detached head, or "" when the file cannot be read.
std::string read_git_branch(const fs::path& folder);

// The registry; a missing or unparsable file (or one whose top level is no object) gives
// {agents: {}, version: 1}.
nlohmann::json load_nexus(const fs::path& folder);
// The same, telling whether an existing file was damaged.
struct LoadedNexus {
  nlohmann::json value;
  bool damaged = false;
};
LoadedNexus load_nexus_checked(const fs::path& folder);
// Writes the registry atomically (two-space pretty, sorted keys, no final line feed), .qyx made
// when missing. With `keep_damaged`, the unparsable file in place is kept as nexus.json.bad
// first.
std::expected<void, std::string> save_nexus(const fs::path& folder, const nlohmann::json& value,
                                            bool keep_damaged = false);

// Every text of the `files` lists of an agent's claims, once each, in ascending byte order.
std::vector<std::string> agent_claimed_files(const nlohmann::json& agent);
// The paths where two lists meet (equal, or one is a folder of the other), the shorter of each
// pair, sorted and once each.
std::vector<std::string> claim_overlap(const std::vector<std::string>& mine, const std::vector<std::string>& theirs);

// "QYX-" and this process's id: the agent of calls that give no name.
std::string default_agent_name();
// The alive window in hours: a JSON number above 0, else 8.
double nexus_ttl_hours(const nlohmann::json* value);

struct NexusClaimArgs {
  std::string files, spec, note, agent;
  double ttl_hours = 8;
};

// The tools; the failure texts are the calls' failed outcomes.
std::expected<nlohmann::json, std::string> nexus_claim(std::string_view project, const NexusClaimArgs& args);
std::expected<nlohmann::json, std::string> nexus_status(std::string_view project, double ttl_hours);
std::expected<nlohmann::json, std::string> nexus_release(std::string_view project, std::string_view agent);

}  // namespace qyx::workflow
