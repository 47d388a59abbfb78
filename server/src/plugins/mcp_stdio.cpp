/*
 * Runs an MCP server as a child process and talks JSON-RPC to it, one line per message.
 * mcp_stdio_spawn yields a session that owns the child; mcp_stdio_initialize and then the caller's
 * own request both go through mcp_stdio_request, which writes one line and reads until the
 * matching reply, the end of output or the deadline. wait_child_exit ends the process in steps of
 * growing force. A session has one pipe pair and no lock, so its requests must run one after
 * another: a second reader would discard replies meant for the first.
 */
#include "plugins/mcp_stdio.hpp"

#include <signal.h>

#include "common/core/redact.hpp"
#include "common/core/redact_json.hpp"
#include "common/core/strings.hpp"
#include "common/proc/process.hpp"

namespace qyx::plugins {

using nlohmann::json;

namespace {

// The server's secrets stay with the server: an MCP program gets only what its entry names.
std::map<std::string, std::string> mcp_child_env(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> env;
  for (auto& [k, v] : proc::current_environment())
    if (!core::is_credential_name(k) && k != "QYX_EMBED_TOKEN") env.emplace(k, v);
  // Assignment rather than emplace: a name in `extra` replaces the inherited value, and a
  // credential-named variable reaches the child only this way.
  for (const auto& [k, v] : extra) env[k] = v;
  core::add_redacted_credentials(extra);
  return env;
}

// The id must be a JSON integer: for id 2, `2` matches while `"2"` and `2.0` do not. A negative
// one is ruled out before the cast, which would turn -1 into 18446744073709551615.
bool is_reply_to(const json& msg, std::uint64_t id) {
  auto it = msg.find("id");
  if (it == msg.end()) return false;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>() == id;
  if (it->is_number_integer()) return it->get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(it->get<std::int64_t>()) == id;
  return false;
}

}  // namespace

std::expected<McpStdioSession, std::string> mcp_stdio_spawn(const ServerCfg& cfg) {
  proc::InteractiveOptions o;
  o.argv.push_back(cfg.command);
  o.argv.insert(o.argv.end(), cfg.args.begin(), cfg.args.end());
  o.env = mcp_child_env(cfg.env);
  o.err = proc::Io::Null;
  o.max_line = kMcpLineLimit;
  auto child = proc::InteractiveChild::spawn(o);
  if (!child) return std::unexpected("spawn " + cfg.command + ": " + child.error());
  McpStdioSession s;
  s.child = std::move(*child);
  return s;
}

std::expected<json, std::string> mcp_stdio_request(McpStdioSession& s, std::uint64_t id, std::string_view method,
                                                   const json& params) {
  if (!s.child) return std::unexpected(std::string("server closed stdout"));
  const json req{{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", params}};
  if (auto w = s.child->write(req.dump() + "\n"); !w) {
    // A server that already exited closed its input too: say that rather than the broken pipe.
    auto rest = s.child->read_line(std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
    // A successful read holding no line means the end of output; a timeout or a leftover line
    // falls through to the write error.
    if (rest && !*rest) return std::unexpected(std::string("server closed stdout"));
    return std::unexpected("write: " + w.error());
  }
  // One deadline covers the whole wait, so skipped lines do not extend it.
  const auto deadline = std::chrono::steady_clock::now() + s.request_limit;
  for (;;) {
    // Checked on each pass, so a server that has another unrelated line ready every time cannot
    // keep the loop going past the deadline.
    if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(std::string("timeout"));
    auto line = s.child->read_line(deadline);
    if (!line) {
      switch (line.error().kind) {
        case proc::ReadFailure::Kind::Timeout:
          return std::unexpected(std::string("timeout"));
        case proc::ReadFailure::Kind::TooLong:
          return std::unexpected(std::string("read: line too long"));
        default:
          return std::unexpected("read: " + line.error().text);
      }
    }
    if (!*line) return std::unexpected(std::string("server closed stdout"));
    std::string_view text = **line;
    if (text.ends_with('\r')) text.remove_suffix(1);
    if (core::trim(text).empty()) continue;
    // Parsed without exceptions: text that is not JSON comes back as a discarded value and is
    // skipped like a banner.
    json msg = json::parse(text, nullptr, false);
    if (msg.is_discarded() || !msg.is_object() || !is_reply_to(msg, id)) continue;
    // Looked at before `result`, so a reply carrying both counts as failed.
    if (auto e = msg.find("error"); e != msg.end()) return std::unexpected("mcp error: " + e->dump());
    auto r = msg.find("result");
    return r == msg.end() ? json(nullptr) : *r;
  }
}

std::expected<void, std::string> mcp_stdio_initialize(McpStdioSession& s) {
  const json params{{"capabilities", json::object()},
                    {"clientInfo", {{"name", kMcpClientName}, {"version", "0.1"}}},
                    {"protocolVersion", "2024-11-05"}};
  if (auto r = mcp_stdio_request(s, 1, "initialize", params); !r) return std::unexpected(r.error());
  (void)s.child->write("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n");
  return {};
}

std::optional<int> wait_child_exit(McpStdioSession& s) {
  if (!s.child) return std::nullopt;
  s.child->close_input();
  // A server that reads its closed input to the end exits by itself; give it a moment.
  if (auto code = s.child->wait_exit(std::chrono::milliseconds(200))) return code;
  ::kill(-s.child->pid(), SIGTERM);
  if (auto code = s.child->wait_exit(std::chrono::milliseconds(2000))) return code;
  s.child->kill();
  return s.child->wait_exit(std::chrono::milliseconds(0));
}

std::optional<json> mcp_servers_from_config(const std::optional<json>& reply) {
  if (!reply || !reply->is_object()) return std::nullopt;
  auto it = reply->find("servers");
  if (it == reply->end() || !it->is_array()) return std::nullopt;
  return *it;
}

}  // namespace qyx::plugins
