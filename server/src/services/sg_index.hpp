// The Sourcegraph indexing of the repositories under the repositories root: the step that finds
// the repositories whose HEAD moved since `sg_index_state.json` recorded it and indexes the first
// one with the outside script ("--hook" name), and the index-all job ("--all"). Every outcome is
// merged into the indexer status. Every git and script child has a limit and is killed with its
// group past it.
#pragma once
#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "services/service_settings.hpp"

namespace qyx::services {

// Repository name → the HEAD commit last indexed or recorded as the starting point.
using SgIndexState = std::map<std::string, std::string>;

struct RepoHead {
  std::string name, commit;
};

struct IndexTiming {
  std::chrono::milliseconds rev_parse{30000};  // each "git rev-parse HEAD"; past it the entry is skipped
  std::chrono::milliseconds hook{1800000};     // one "--hook" run
  std::chrono::milliseconds all{1800000};      // one "--all" run
};

// A JSON object whose values are all strings, white space around it allowed; nothing else.
std::optional<SgIndexState> parse_sg_index_state(std::string_view text);
// Writes sg_index_state.json in the data folder (pretty, atomically); failures are ignored.
void save_sg_index_state(const SgIndexState& state);

// The committed repositories directly under `root`, in listing order, at most 200.
std::vector<RepoHead> scan_repo_heads(const std::filesystem::path& root, const IndexTiming& timing = {},
                                      std::stop_token stop = {});

// One indexing step; indexes at most one repository.
void update_sg_index_state(const ServicesSettings& settings, const IndexTiming& timing = {},
                           std::stop_token stop = {});

// Starts the index-all job when the script exists and none runs: {"ok":true,"state":"indexing-all"};
// {"ok":false,"error":"index script not found"} otherwise, the status untouched.
nlohmann::json run_index_script(const ServicesSettings& settings, const IndexTiming& timing = {});
// Whether an index-all job runs now (one at a time in the process).
bool index_all_running();

}  // namespace qyx::services
