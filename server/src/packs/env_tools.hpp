// The machine the model works on: developer tools, system, processes on the user's machine
// (bash lines through the client); the local model and search servers and the server's own
// log, looked at from the server.
#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qyx::packs {

struct ServiceProbe {
  std::string name;
  std::string url;
};

// llama, sourcegraph and ollama on 127.0.0.1, in this order.
const std::vector<ServiceProbe>& default_service_probes();

// {"services": [{"name", "state", "url"}]}: "ok <status>" for any answer, "down: <error>" when
// none came within 2 s; one probe after another.
nlohmann::json probe_services(const std::vector<ServiceProbe>& probes);

// {"count", "lines", "query"}: the first `limit` lines of the file that hold the query in any
// case (all lines for an empty query), as written; a missing file has none.
nlohmann::json search_log_file(const std::filesystem::path& file, std::string_view query, std::uint64_t limit);

// The process list command, filtered by process name when `filter` is not empty.
std::string process_list_line(std::string_view filter);

}  // namespace qyx::packs
