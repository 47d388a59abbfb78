// The client's smallest network probes, usable before any HTTP client exists: can a TCP
// connection be opened, and one plain HTTP/1.0 GET that yields the answer's first body block.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace qyx::client::ui_server {

// Every connect below waits at most this long for each resolved address.
inline constexpr std::chrono::milliseconds kConnectLimit{3000};

// Whether a TCP connection to "host:port" ("[::1]:port" for IPv6) opens: the host is resolved
// and each address tried in turn. The connection is closed at once.
bool tcp_connects(std::string_view host_port);

// GET `path` over a fresh connection to "host:port" with HTTP/1.0 and "Connection: close",
// read until the peer closes with a 3 s limit on every wait for data. The text between the
// first CR LF CR LF and the next one (or the end); nothing when resolving, connecting, sending
// or reading fails, when the answer is not valid UTF-8 or has no empty line. The status is not
// looked at.
std::optional<std::string> http_get_raw(std::string_view host_port, std::string_view path);

}  // namespace qyx::client::ui_server
