// The one code search over the user's project: text search by ripgrep on the user's machine,
// the file listing, symbol lookups in the code index and saved searches, all driven by the
// query language of search_query.hpp. The answer is always one JSON object; failures are
// reported inside it.
#pragma once
#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "hub/hub_dispatch.hpp"

namespace qyx::search {

// Hands one job (`local_exec`, `local_fs`) to the desktop client and gives its answer, or the
// failure's text (no client, a refusal, a time-out), which the search answers as its error.
using JobAnswer = std::expected<nlohmann::json, std::string>;
using JobSender = std::function<JobAnswer(std::string_view job, const nlohmann::json& args)>;

// A sender straight to the hub with its default limit of 900 s; `stop` ends a wait.
JobSender hub_job_sender(hub::HubDispatchPtr hub, std::stop_token stop = {});

// `args`: {query, limit, saved, path}; any other key is ignored. `project` is the folder
// searched; `path` narrows as path: does.
nlohmann::json code_search(const JobSender& send, const nlohmann::json& args, std::string_view project);

// The ripgrep line of one term as the client's /bin/sh runs it: every pattern behind -e and the
// folder behind "--", so no text of the query becomes an option. `file_glob` may be empty; a
// `path` (the path: text) keeps ripgrep to the files whose path holds it.
std::string rg_command_line(std::string_view term, bool regex, std::size_t limit, std::string_view lang,
                            std::string_view file_glob, std::string_view project, std::string_view path = {});

}  // namespace qyx::search
