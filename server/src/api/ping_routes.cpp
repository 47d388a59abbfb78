/*
 * Builds the ping and health answers from the environment, two JSON settings files, the chat store
 * and the sub-agent registry, working the figures out again for each request. A ping looks up the
 * outward address and the configured port, so it opens a socket and may read ports.json. Health
 * gathers counts and model settings. A source that is missing or unreadable becomes a zero or
 * falls back to the next source, so the status lines still get an answer.
 */
#include "api/ping_routes.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "agent/subagent_registry.hpp"
#include "base/settings.hpp"
#include "base/version.hpp"
#include "common/core/fs.hpp"
#include "common/core/json_read.hpp"
#include "common/core/strings.hpp"
#include "llm/llm_settings.hpp"
#include "packs/skill_catalog.hpp"
#include "store/chat_lists.hpp"
#include "plugins/server_mcp.hpp"

namespace qyx::api {

using nlohmann::json;

namespace {

// A variable set to nothing gives an empty string, not an empty optional, so callers can tell it
// from an unset one.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// Zero passes here: "0" gives 0, while "70000" is over the ceiling and gives nothing. port_member
// refuses zero itself; QYX_PORT is used just as this returns it.
std::optional<std::uint16_t> port_text(std::string_view s) {
  auto n = core::parse_unsigned(s, 65535);
  if (!n) return std::nullopt;
  return static_cast<std::uint16_t>(*n);
}

// The number must be held as unsigned, so -1 and 8080.0 give nothing. The range test comes before
// the cast, which would otherwise wrap 70000 to 4464.
std::optional<std::uint16_t> port_member(const json& v) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n >= 1 && n <= 65535) return static_cast<std::uint16_t>(n);
    return std::nullopt;
  }
  if (v.is_string()) {
    auto n = port_text(v.get<std::string>());
    if (n && *n >= 1) return n;
  }
  return std::nullopt;
}

// A decimal number; 0 when unset or unreadable; null when infinite or not a number.
json price_env(const char* name) {
  auto v = env(name);
  if (!v) return 0;
  double d = 0;
  const char* end = v->data() + v->size();
  auto [p, ec] = std::from_chars(v->data(), end, d);
  // The whole text must be used up: "0.5" gives 0.5, but "0.5 usd" stops at the space and gives 0.
  if (ec != std::errc() || p != end) return 0;
  // from_chars accepts "inf" and "nan", which JSON numbers cannot express.
  if (!std::isfinite(d)) return nullptr;
  return d;
}

// The first usable source wins: the settings, config.json, the environment, then 131072. Only the
// value from config.json is clamped, so 500 there is reported as 1024, while 500 in
// QYX_CONTEXT_SIZE stays 500.
std::uint64_t health_context_size(const llm::LlmSettings& s) {
  if (s.context_size != 0) return s.context_size;
  if (auto text = core::read_file(base::resolve_data_dir() / "config.json")) {
    if (auto v = core::parse_json(*text); v && v->is_object()) {
      auto it = v->find("context_size");
      if (it != v->end() && (it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0)))
        return std::clamp<std::uint64_t>(it->get<std::uint64_t>(), 1024, 2000000);
    }
  }
  if (auto e = env("QYX_CONTEXT_SIZE"))
    if (auto n = core::parse_unsigned(*e, UINT64_MAX)) return *n;
  return 131072;
}

// A key made of whitespace counts as no key.
bool llm_configured(const llm::LlmSettings& s) {
  if (!core::trim(s.api_key).empty()) return true;
  // A local endpoint needs no key.
  return s.api_base.find("127.0.0.1") != std::string::npos || s.api_base.find("localhost") != std::string::npos;
}

}  // namespace

// A source without a valid port passes the question on: with QYX_PORT=abc and ports.json holding
// api_port 0 and server_port "8080", the result is 8080.
std::uint16_t configured_api_port() {
  if (auto e = env("QYX_PORT"))
    if (auto n = port_text(*e)) return *n;
  if (auto text = core::read_file(base::exe_dir() / "ports.json")) {
    if (auto v = core::parse_json(*text); v && v->is_object()) {
      for (const char* key : {"api_port", "server_port"}) {
        auto it = v->find(key);
        if (it == v->end()) continue;
        if (auto n = port_member(*it)) return *n;
      }
    }
  }
  return base::kDefaultPort;
}

std::string lan_ip() {
  // Connecting a UDP socket only chooses the route; no packet is sent.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  std::string out;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(80);
  ::inet_pton(AF_INET, "8.8.8.8", &remote.sin_addr);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  // The order matters: connect makes the kernel pick the local address, and getsockname then reads
  // it back. A failure at any step skips the rest and leaves the result empty, and the close below
  // still runs.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_addr.s_addr != 0) {
    char buf[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf)) out = buf;
  }
  ::close(fd);
  return out;
}

json ping_json() {
  return json{{"status", "ok"},
              {"version", base::kVersion},
              {"engine", kEngine},
              {"lan_ip", lan_ip()},
              {"api_port", configured_api_port()},
              {"caps", {{"tool_events", true}, {"chat_stats", true}, {"toolcall_repair", true}, {"chat_import", true}}}};
}

net::Response handle_get_ping(const AppState&, net::Request&) { return net::Response::json(200, ping_json()); }

net::Response handle_get_health(const AppState& state, net::Request&) {
  std::uint64_t uptime = 0;
  if (auto start = process_start())
    uptime = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - *start).count());
  // Stays 0 without a store and also when the listing fails, so 0 does not prove that there are no
  // chats.
  std::size_t chats = 0;
  if (state.store)
    if (auto list = store::list_chats(*state.store)) chats = list->size();
  std::size_t running = 0, queued = 0;
  const auto subagents = agent::subagent_registry().list_subagents();
  // Entries without a text status, or with another status, still count in subagents_total, so
  // running plus queued can be less than the total.
  for (const auto& s : subagents) {
    if (!s.is_object()) continue;
    auto it = s.find("status");
    if (it == s.end() || !it->is_string()) continue;
    if (*it == "running") ++running;
    else if (*it == "queued") ++queued;
  }
  const llm::LlmSettings settings = llm::llm_settings();
  return net::Response::json(
      200, json{{"ok", true},
                {"engine", kEngine},
                {"version", base::kVersion},
                {"uptime_sec", uptime},
                {"chats", chats},
                {"mcp_servers", plugins::load_server_mcp_configs().size()},
                {"subagents_running", running},
                {"subagents_queued", queued},
                {"subagents_total", subagents.size()},
                {"subagent_max_parallel", env("QYX_SUBAGENT_MAX").value_or("4")},
                {"skills", packs::load_skill_catalog("").size()},
                {"model", settings.model},
                {"llm_configured", llm_configured(settings)},
                {"context_size", health_context_size(settings)},
                {"price_in", price_env("QYX_PRICE_IN")},
                {"price_out", price_env("QYX_PRICE_OUT")}});
}

}  // namespace qyx::api
