/*
 * Answers questions about the user's machine and the server's surroundings. The first kind becomes
 * a shell line run through the client with one shared time limit; the second is answered in the
 * server process, by HTTP probes or by reading the server log. The handlers only unpack arguments
 * and wrap results, while the public functions take their probes, file or filter as parameters and
 * so do not depend on a PackCall.
 */
#include "packs/env_tools.hpp"

#include "base/settings.hpp"
#include "common/core/fs.hpp"
#include "common/core/unicode.hpp"
#include "common/net/http_client.hpp"
#include "packs/pack_client.hpp"
#include "tools/file_git_tools.hpp"
#include "tools/tool_args.hpp"

namespace qyx::packs {
namespace {

using nlohmann::json;

constexpr std::uint64_t kEnvMs = 30000;

// The closing true makes the line exit with 0 even when the last program looked up is missing.
constexpr const char* kEnvCheckLine =
    "for n in python3 python git cargo uv node; do p=$(command -v \"$n\") && echo \"$n $p\"; done; true";
// /proc/cpuinfo repeats the model name for each processor, so -m1 keeps the first and nproc gives
// the count.
constexpr const char* kSystemInfoLine =
    "uname -srm; grep -E '^(MemTotal|MemAvailable):' /proc/meminfo; grep -m1 '^model name' /proc/cpuinfo; nproc";

PackResult env_check(const PackCall& c) { return as_result(run_line(c, kEnvCheckLine, kEnvMs)); }
PackResult get_system_info(const PackCall& c) { return as_result(run_line(c, kSystemInfoLine, kEnvMs)); }
PackResult process_list(const PackCall& c) {
  return as_result(run_line(c, process_list_line(tools::arg_str(c.args, "filter")), kEnvMs));
}

PackResult services_health(const PackCall&) { return agent::ToolResult(probe_services(default_service_probes())); }

PackResult log_search(const PackCall& c) {
  return agent::ToolResult(search_log_file(base::server_logs_dir() / "server.log", tools::arg_str(c.args, "query"),
                                           tools::arg_count(c.args, "limit", 50)));
}

constexpr PackTool kRows[] = {
    {"env_check", env_check},         {"get_system_info", get_system_info}, {"process_list", process_list},
    {"services_health", services_health}, {"log_search", log_search},
};

}  // namespace

std::span<const PackTool> env_pack_tools() { return kRows; }

const std::vector<ServiceProbe>& default_service_probes() {
  static const std::vector<ServiceProbe> probes = {
      {"llama", "http://127.0.0.1:8080/v1/models"},
      {"sourcegraph", "http://127.0.0.1:7080"},
      {"ollama", "http://127.0.0.1:11434/api/tags"},
  };
  return probes;
}

json probe_services(const std::vector<ServiceProbe>& probes) {
  net::ClientOptions options;
  options.timeouts.total = std::chrono::seconds(2);
  options.timeouts.connect = std::chrono::seconds(2);
  // A redirect is reported with its own status instead of being followed to another address.
  options.follow_redirects = false;
  const net::HttpClient client(options);
  json services = json::array();
  for (const auto& p : probes) {
    net::HttpRequest req;
    req.url = p.url;
    // The body is not read: the head is the answer.
    auto r = client.send_streamed(req, [](const net::HttpResponse&) { return false; },
                                  [](std::string_view) { return false; });
    // Any HTTP status counts as an answer, so a 404 gives "ok 404"; "down" means the request
    // itself failed.
    const std::string state = r ? "ok " + std::to_string(r->status) : "down: " + r.error().text;
    services.push_back({{"name", p.name}, {"state", state}, {"url", p.url}});
  }
  return json{{"services", std::move(services)}};
}

json search_log_file(const std::filesystem::path& file, std::string_view query, std::uint64_t limit) {
  // Lowered once, since each line is compared in lower case too. The answer's "query" is this
  // lowered form.
  const std::string needle = core::unicode_lower(query);
  const std::string text = core::read_file(file).value_or("");
  json lines = json::array();
  // Stops at the limit, so the matches nearest the start of the file win. A final newline does not
  // add an empty line, but blank lines inside the file do count.
  for (std::string_view rest = text; !rest.empty() && lines.size() < limit;) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (needle.empty() || core::unicode_lower(line).find(needle) != std::string::npos) lines.push_back(std::string(line));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return json{{"count", lines.size()}, {"lines", std::move(lines)}, {"query", needle}};
}

std::string process_list_line(std::string_view filter) {
  // 41 lines are the ps header and the 40 processes using the most resident memory.
  if (filter.empty()) return "ps -eo pid,comm,rss --sort=-rss | head -n 41";
  // -F takes the filter as plain text, and -e keeps a leading "-" from being read as an option.
  // This form is neither sorted nor capped.
  return "ps -eo pid,comm,rss | grep -iF -e " + tools::shell_quote(filter);
}

}  // namespace qyx::packs
