// The tail of the server log for the page, and the sink for errors the page catches
// (logs/ui_errors.jsonl: one compact JSON line per report, masked, rotated above 10 MiB).
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "api/app_state.hpp"
#include "common/net/http_server.hpp"

namespace qyx::api {

inline constexpr std::size_t kClientErrorStringLimit = 64 * 1024;
inline constexpr unsigned long long kClientErrorsRotateBytes = 10ull * 1024 * 1024;

// The "tail" query: 200 when missing or unreadable, then 1..2000.
std::size_t log_tail_count(std::optional<std::string_view> tail);
// The last `count` lines of `text` joined with "\n"; "\r\n" counts as one separator.
std::string last_lines(std::string_view text, std::size_t count);

net::Response handle_get_logs(const AppState&, net::Request&);
net::Response handle_client_errors(const AppState&, net::Request&);

}  // namespace qyx::api
