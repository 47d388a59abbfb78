/*
 * Serves the end of the server log as plain text and appends error reports from the page to a file
 * of their own. Reading goes from the tail count through last_lines, while a report is cut,
 * stamped and written as one line. Both use the same log directory but different files.
 */
#include "api/logs_routes.hpp"

#include <filesystem>
#include <vector>

#include "base/settings.hpp"
#include "common/core/fs.hpp"
#include "common/core/log_file.hpp"
#include "common/core/strings.hpp"
#include "common/core/time.hpp"
#include "common/net/json_body.hpp"

namespace qyx::api {

using nlohmann::json;

namespace {

// Every text inside the value cut to the limit, so one report cannot swell the file.
void cut_strings(json& v) {
  if (v.is_string()) {
    // Edited in place through the reference; the limit is in bytes, and utf8_cut does the
    // shortening.
    auto& s = v.get_ref<std::string&>();
    if (s.size() > kClientErrorStringLimit) s = std::string(core::utf8_cut(s, kClientErrorStringLimit));
  } else if (v.is_structured()) {
    // Reaches the values of arrays and objects at every depth; object keys are not visited.
    for (auto& child : v) cut_strings(child);
  }
}

}  // namespace

std::size_t log_tail_count(std::optional<std::string_view> tail) {
  if (!tail || tail->empty()) return 200;
  auto n = core::parse_unsigned(*tail, UINT64_MAX);
  if (!n) return 200;
  // Clamped before the cast: "0" gives 1 and "5000" gives 2000, whereas "abc" has already returned
  // 200.
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(*n, 1, 2000));
}

std::string last_lines(std::string_view text, std::size_t count) {
  std::vector<std::string_view> lines;
  // Ends once nothing is left, so a final newline adds no empty line: the last one line of
  // "a\nb\n" is "b".
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r' && nl != std::string_view::npos) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  // Compared first because the subtraction is unsigned and would wrap for a text shorter than
  // count.
  std::size_t from = lines.size() > count ? lines.size() - count : 0;
  std::string out;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  return out;
}

net::Response handle_get_logs(const AppState&, net::Request& req) {
  const std::size_t count = log_tail_count(req.query_param("tail"));
  auto text = core::read_file(base::server_logs_dir() / "server.log");
  // A log that is missing or not valid UTF-8 is answered as empty text with status 200.
  if (!text || !core::is_valid_utf8(*text)) text = std::string();
  return net::Response::text(200, last_lines(*text, count));
}

net::Response handle_client_errors(const AppState&, net::Request& req) {
  auto body = net::json_value_body(req);
  if (!body) return body.error();
  json value = std::move(*body);
  cut_strings(value);
  // Overwrites a ts sent by the page, so the stamp is the server's clock. Reports that are not
  // objects are stored without one.
  if (value.is_object()) value["ts"] = core::now_rfc3339();
  const auto dir = base::server_logs_dir();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  core::LogFile file{.path = dir / "ui_errors.jsonl", .rotate_bytes = kClientErrorsRotateBytes, .copies = 1};
  // An indent of -1 writes no line breaks and those inside strings are escaped, which keeps one
  // report to one line.
  core::append_log_line(file, value.dump(-1, ' ', false, json::error_handler_t::replace));
  return net::Response::json(200, json{{"ok", true}});
}

}  // namespace qyx::api
