// Where the client finds its own files, how it reads ports, and how its start-up line shows the
// proxy settings.
#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qyx::client::ui_server {

namespace fs = std::filesystem;

// The folder of the running executable (ports.json, qyx-server, local_tools live there); the
// current folder when it is unknown, else ".".
fs::path client_exe_dir();

// QYX_LOCAL_TOOLS unchanged when set (never created); else <exe dir>/local_tools, created with
// its parents when missing (a failure to create is ignored).
fs::path local_tools_dir();

// "NAME=value" for each of `names` that is set (empty counts), credentials masked, in order.
std::vector<std::string> describe_proxy_env(const std::vector<std::string_view>& names);

// A port of ports.json: the first of the two keys holding an integer 1..65535, or a text that
// trimmed is such a decimal number with an optional leading "+"; else `def` (also for a value
// that is not an object).
std::uint16_t read_json_port(const nlohmann::json& ports, const char* first, const char* second,
                             std::uint16_t def);

// The port after the last ':' (the whole text without one): an optional "+", then only decimal
// digits, at most 65535, 0 allowed, no blanks.
std::optional<std::uint16_t> parse_port_suffix(std::string_view host);

}  // namespace qyx::client::ui_server
