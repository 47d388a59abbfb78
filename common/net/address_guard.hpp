// Where the requests the model makes (the http_request and web_fetch tools) may not go: this
// system's own ports on any local address (its API would answer a loopback peer without a
// token), link-local addresses (cloud metadata services live there) and the known metadata
// names. The check is made on the address a connection is about to open (HttpRequest's
// connect_check), so a name, a redirect or a numeric spelling (0x7f000001, 2130706433, 127.1)
// reaches the same rule.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/net/ip_ranges.hpp"

namespace qyx::net {

// A port this program or its desktop client listens on. Thread-safe.
void add_own_port(std::uint16_t port);
void remove_own_port(std::uint16_t port);
std::vector<std::uint16_t> own_ports();

// The addresses the user allows though the rule refuses them: QYX_MODEL_HTTP_ALLOW, a
// comma-separated list of "address" (any port) or "address:port" ("[v6]:port").
inline constexpr std::string_view kModelHttpAllowVar = "QYX_MODEL_HTTP_ALLOW";

// Every refusal's text starts so.
inline constexpr std::string_view kRefusedAddressText = "адрес запрещён: ";

// Why a connection to ip:port is refused, in the system's words; nothing when it may go.
std::optional<std::string> model_address_refusal(const IpAddr& ip, std::uint16_t port);
// Why a request to this host name is refused before any lookup (a metadata service's name).
std::optional<std::string> model_host_refusal(std::string_view host);

}  // namespace qyx::net
