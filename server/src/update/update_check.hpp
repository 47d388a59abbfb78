// One update check: asks the signed manifest for a newer release and, when one is offered,
// downloads it, checks its SHA-256 and stages it under H/updates/<version>/ for the user to
// install. Installing stays elsewhere.
#pragma once
#include <nlohmann/json.hpp>

#include <stop_token>
#include <string>
#include <vector>

namespace qyx::update {

// Runs one check and gives the update status view afterwards. Never fails: every failure is
// recorded in the status and the log. Checks run one at a time; a second caller waits for the
// first and then runs its own (which finds the staged package and fetches nothing). A stop ends
// a download at once and leaves no partial file.
nlohmann::json check_and_stage_update(std::stop_token stop = {});

// The stop token of the update work the routes start (a check, the manifest of an apply); the
// server's stop raises it, so a download in a request ends at once.
std::stop_token update_work_stop_token();
void stop_update_work();

// The file name a package is stored under: the last path segment of the URL when it is a plain
// name of 1 to 120 bytes, else "artifact.bin".
std::string package_name(const std::string& download_url);
// The URLs a package is tried from, in order: a path under the update base URL, or the URL
// itself and then its path under the update base URL.
std::vector<std::string> download_candidates(const std::string& download_url, std::string base);

}  // namespace qyx::update
