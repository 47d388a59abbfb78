/*
 * Sends one request to an MCP server and returns its result, over SSE, plain HTTP or the stdin and
 * stdout of a child process. mcp_exchange picks the transport. For stdio, stdio_exchange holds the
 * pool mutex from lookup to reply, so stdio calls run one at a time across all servers. The
 * session leaves the pool for the call and goes back only after success; on failure its process is
 * killed and the next call starts a new one through mcp_initialize.
 */
#include "mcp/mcp_session.hpp"

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "app/client_log.hpp"
#include "common/core/strings.hpp"
#include "common/proc/interactive_child.hpp"
#include "mcp/child_registry.hpp"
#include "mcp/mcp_http.hpp"
#include "mcp/mcp_sse.hpp"

namespace qyx::client::mcp {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

struct StdioSession {
  std::unique_ptr<proc::InteractiveChild> child;
  std::string name;  // the server's name in the configuration
  bool ready = false;  // its initialize was answered
  // session_key of the configuration the process was started with; a different key at the next
  // call means the settings changed.
  std::string key;
  Clock::time_point last_used;
  // Starts after 100, the id mcp_initialize uses, so no request shares an id with the handshake.
  std::uint64_t next_id = 101;
};

struct Pool {
  // Timed, so that a caller with an overall limit can stop waiting while another call holds the
  // pool.
  std::timed_mutex mu;
  std::map<std::string, std::unique_ptr<StdioSession>> sessions;
  // The clock of `last_used` and the idle check (a test replaces it); guarded by `mu`.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

Pool& pool() {
  static Pool p;
  return p;
}

// Unregistered first, so a cancel never signals an id that is being reaped.
void kill_session(std::unique_ptr<StdioSession> s) {
  // A null session is accepted. The parameter is taken by value, so the session is destroyed on
  // return and the caller's pointer is left null.
  if (!s || !s->child) return;
  const auto pid = static_cast<std::uint32_t>(s->child->pid());
  unregister_child_pid(pid);
  taskkill_tree(pid);
  s->child->kill();
}

std::string write_request(proc::InteractiveChild& child, std::uint64_t id, const std::string& method,
                          const json& params) {
  const json req = {{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", params}};
  // One message is one line: dump() without an indent escapes line breaks inside strings, so the
  // only raw newline is the one added here.
  auto w = child.write(req.dump() + "\n");
  return w ? std::string() : "write: " + w.error();
}

// A server process that went away (its stdin or stdout closed): what the user is told, with what
// happens next; the pipe's own text goes to the log.
ExchangeFailure server_ended(const StdioSession& s, const std::string& detail) {
  app::write_client_log("WARN", "MCP server " + s.name + " ended: " + detail);
  // ready is set only after initialize is answered, so an earlier end points to the command or its
  // settings.
  if (!s.ready)
    return {"MCP-сервер " + s.name + " завершился при запуске: проверьте команду, аргументы и env в настройках MCP."};
  return {"MCP-сервер " + s.name + " завершился; следующий вызов запустит его заново"};
}

// The reply to `id`; lines that are not it are passed over. `cutoff` is the caller's limit.
std::expected<json, ExchangeFailure> stdio_request(StdioSession& s, std::uint64_t id, const std::string& method,
                                                   const json& params, std::optional<Clock::time_point> cutoff) {
  if (auto err = write_request(*s.child, id, method, params); !err.empty()) return std::unexpected(server_ended(s, err));
  const auto call = mcp_call_timeout_secs();
  const auto idle = mcp_idle_timeout_secs();
  // The hard deadline is fixed once, while the idle limit starts again with each line read. With
  // 300 and 180 seconds, a line at second 100 moves the idle end to 280; one at second 200 would
  // move it to 380, so the deadline at 300 ends the wait.
  const auto deadline = Clock::now() + std::chrono::seconds(call);
  for (;;) {
    const auto now = Clock::now();
    // The true flag tells the caller that its own limit ended the exchange rather than the server.
    if (cutoff && now >= *cutoff) return std::unexpected(ExchangeFailure{"cut", true});
    if (now >= deadline)
      return std::unexpected(ExchangeFailure{"MCP не ответил за " + std::to_string(call) + "с (жёсткий таймаут)"});
    const auto idle_end = now + std::chrono::seconds(idle);
    auto wait_end = std::min(deadline, idle_end);
    // Remembered before the wait, because a timeout alone does not say which of the three limits
    // was the nearest.
    const bool by_cutoff = cutoff && *cutoff < wait_end;
    if (by_cutoff) wait_end = *cutoff;
    auto line = s.child->read_line(wait_end);
    if (!line) {
      if (line.error().kind == proc::ReadFailure::Kind::Timeout) {
        if (by_cutoff) return std::unexpected(ExchangeFailure{"cut", true});
        // A server that kept talking until the deadline is not idle: the hard limit ended it.
        if (deadline < idle_end)
          return std::unexpected(ExchangeFailure{"MCP не ответил за " + std::to_string(call) + "с (жёсткий таймаут)"});
        return std::unexpected(ExchangeFailure{"MCP не ответил за " + std::to_string(idle) +
            "с — приложение занято (COM/диалог). Закрой диалог в AutoCAD или повтори."});
      }
      return std::unexpected(server_ended(s, "read: " + line.error().text));
    }
    // A successful read without a line means the end of stdout.
    if (!*line) return std::unexpected(server_ended(s, "server closed stdout"));
    std::string_view text = **line;
    // Drops the carriage return of a server that ends its lines with CRLF.
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (core::trim(text).empty()) continue;
    // Parsed without exceptions, so log text that a server prints to stdout is skipped rather than
    // ending the call.
    json v = json::parse(text, nullptr, false);
    if (v.is_discarded() || !v.is_object()) continue;
    auto it = v.find("id");
    // Notifications carry no id and are passed over here, as are ids sent as strings.
    if (it == v.end() || !it->is_number_integer() || it->is_number_float()) continue;
    // Signed and unsigned values are compared separately: converted directly, -1 would become the
    // largest 64-bit id.
    if (it->is_number_unsigned() ? it->get<std::uint64_t>() != id : it->get<std::int64_t>() < 0 ||
                                                                        static_cast<std::uint64_t>(it->get<std::int64_t>()) != id)
      continue;
    if (auto e = v.find("error"); e != v.end()) return std::unexpected(ExchangeFailure{"mcp error: " + e->dump()});
    auto r = v.find("result");
    // A reply with neither error nor result counts as a success with null.
    return r == v.end() ? json(nullptr) : *r;
  }
}

// Spawns the process and completes the handshake. The caller must hold the pool mutex, since
// pool().now is read here.
std::expected<std::unique_ptr<StdioSession>, ExchangeFailure> mcp_initialize(const ServerCfg& cfg, std::string key,
                                                                              std::optional<Clock::time_point> cutoff) {
  proc::InteractiveOptions opts;
  opts.argv.push_back(cfg.command);
  opts.argv.insert(opts.argv.end(), cfg.args.begin(), cfg.args.end());
  if (!cfg.env.empty()) {
    std::map<std::string, std::string> env;
    // opts.env is filled with the whole environment and not only the additions, so the current
    // variables are copied first and the configured ones then override them. With no configured
    // env it is left unset.
    for (char** e = environ; e && *e; ++e) {
      std::string_view kv = *e;
      const auto eq = kv.find('=');
      if (eq != std::string_view::npos) env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
    for (const auto& [k, v] : cfg.env) env[k] = v;
    opts.env = std::move(env);
  }
  // Nothing here reads stderr; an unread pipe could fill up and block the server.
  opts.err = proc::Io::Null;
  auto child = proc::InteractiveChild::spawn(opts);
  if (!child) return std::unexpected(ExchangeFailure{"spawn " + cfg.command + ": " + child.error()});
  auto s = std::make_unique<StdioSession>();
  s->child = std::move(*child);
  s->name = cfg.name;
  s->key = std::move(key);
  s->last_used = pool().now();
  // Registered before the handshake, so a process that hangs while starting is already in the
  // registry.
  register_child_pid(static_cast<std::uint32_t>(s->child->pid()));
  const json params = {{"capabilities", json::object()},
                       {"clientInfo", {{"name", "qyx-client"}, {"version", "0.1"}}},
                       {"protocolVersion", "2024-11-05"}};
  auto r = stdio_request(*s, 100, "initialize", params, cutoff);
  if (!r) {
    kill_session(std::move(s));
    return std::unexpected(r.error());
  }
  // The notification that follows has no id, so no reply is awaited. Its write result is dropped;
  // the next request deals with a process that has gone away.
  s->ready = true;
  (void)s->child->write(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                        "\n");
  return s;
}

}  // namespace

bool is_sse_transport(const ServerCfg& cfg) {
  if (cfg.transport.size() == 3) {
    std::string t = cfg.transport;
    std::ranges::transform(t, t.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (t == "sse") return true;
  }
  if (!cfg.transport.empty()) return false;
  std::string_view u = cfg.url;
  while (!u.empty() && u.back() == '/') u.remove_suffix(1);
  return u.size() > 3 && u.ends_with("/sse");
}

// Covers the settings whose change must replace a running process. The unit separator keeps the
// arguments "a", "b" apart from a single "a b". Env values are in it as plain text, so the key
// should stay out of logs.
std::string session_key(const ServerCfg& cfg) {
  const std::string us = "\x1f";
  std::string args;
  for (std::size_t i = 0; i < cfg.args.size(); ++i) args += (i ? us : "") + cfg.args[i];
  std::vector<std::string> env;
  for (const auto& [k, v] : cfg.env) env.push_back(k + "=" + v);
  std::ranges::sort(env);
  std::string envs;
  for (std::size_t i = 0; i < env.size(); ++i) envs += (i ? us : "") + env[i];
  return cfg.command + "|" + args + "|" + envs + "|" + cfg.url + "|" + cfg.oauth_token_url + "|" + cfg.name;
}

// Accepts digits with an optional leading plus; anything else gives the default. With a default of
// 300 and bounds 5 to 3600, "+45" gives 45, "45s" gives 300 and "2" gives 5.
std::uint64_t env_seconds(const char* name, std::uint64_t def, std::uint64_t lo, std::uint64_t hi) {
  const char* raw = std::getenv(name);
  std::uint64_t v = def;
  if (raw) {
    std::string_view s = raw;
    if (s.starts_with('+')) s.remove_prefix(1);
    // Any 19-digit number fits into 64 bits. The loop may wrap on longer input, but ok is already
    // false then and n is not used.
    bool ok = !s.empty() && s.size() <= 19;
    std::uint64_t n = 0;
    for (char c : s) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (ok) v = n;
  }
  // The default is clamped as well. std::clamp is undefined when the lower bound exceeds the
  // upper, hence the max.
  return std::clamp(v, lo, std::max(lo, hi));
}

std::uint64_t mcp_call_timeout_secs() { return env_seconds("QYX_MCP_CALL_TIMEOUT", 300, 5, 3600); }
// Capped by the call timeout: with that set to 60, the default of 180 becomes 60.
std::uint64_t mcp_idle_timeout_secs() { return env_seconds("QYX_MCP_IDLE_TIMEOUT", 180, 3, mcp_call_timeout_secs()); }
// How long an unused session may be reused, as opposed to how long a running call may stay silent.
std::uint64_t mcp_idle_secs() { return env_seconds("QYX_MCP_IDLE_SECS", 300, 30, 3600); }

std::expected<json, ExchangeFailure> stdio_exchange(const ServerCfg& cfg, const std::string& method,
                                                    const json& params, ExchangeLimits limits) {
  const std::string key = session_key(cfg);
  auto& p = pool();
  std::unique_lock lk(p.mu, std::defer_lock);
  if (limits.overall) {
    // The overall limit includes the wait for other calls. When it runs out here, no process has
    // been touched.
    if (!lk.try_lock_until(*limits.overall)) return std::unexpected(ExchangeFailure{"cut", true});
  } else {
    lk.lock();
  }
  std::unique_ptr<StdioSession> s;
  // Taken out of the map first, so an early return on failure leaves no dead session behind.
  if (auto it = p.sessions.find(cfg.name); it != p.sessions.end()) {
    s = std::move(it->second);
    p.sessions.erase(it);
  }
  const auto idle_limit = std::chrono::seconds(mcp_idle_secs());
  // An outdated or long unused process is replaced here, at the next call for its name; no timer
  // removes it earlier. The move leaves s null, which leads into the start below.
  if (s && (s->key != key || p.now() - s->last_used >= idle_limit)) kill_session(std::move(s));
  if (!s) {
    auto started = mcp_initialize(cfg, key, limits.overall);
    if (!started) return std::unexpected(started.error());
    s = std::move(*started);
  }
  std::optional<Clock::time_point> cutoff = limits.overall;
  if (limits.request) {
    // Counted from after the handshake, so starting the process does not use up the request limit.
    // The earlier limit wins: 10 seconds for the request with 4 left overall gives 4.
    const auto t = Clock::now() + *limits.request;
    cutoff = cutoff ? std::min(*cutoff, t) : t;
  }
  const std::uint64_t id = s->next_id++;
  auto r = stdio_request(*s, id, method, params, cutoff);
  if (!r) {
    // An error reply from the server ends the session too. After a timeout the process may still
    // be busy with the old request, so it is not reused.
    kill_session(std::move(s));
    return std::unexpected(r.error());
  }
  s->last_used = p.now();
  p.sessions[cfg.name] = std::move(s);
  return r;
}

// The order matters: an SSE server also has a url, so it must be tested before the plain HTTP
// case. A server without a url is run as a process.
std::expected<json, ExchangeFailure> mcp_exchange(const ServerCfg& cfg, const std::string& method, const json& params,
                                                  ExchangeLimits limits) {
  if (is_sse_transport(cfg)) {
    auto r = mcp_sse_call(cfg, method, params);
    if (!r) return std::unexpected(ExchangeFailure{r.error()});
    return *r;
  }
  if (!core::trim(cfg.url).empty()) {
    // The handshake and the request share the limit.
    HttpLimit limit{limits.overall};
    if (limits.request) {
      const auto t = Clock::now() + *limits.request;
      limit.deadline = limit.deadline ? std::min(*limit.deadline, t) : t;
    }
    // The HTTP handshake is made anew for each exchange; no session id is kept here. limit.reached
    // carries over whether the caller's limit caused the failure.
    auto sid = mcp_http_initialize(cfg, &limit);
    if (!sid) return std::unexpected(ExchangeFailure{sid.error(), limit.reached});
    auto r = mcp_http_request(cfg, 2, method, params, *sid, &limit);
    if (!r) return std::unexpected(ExchangeFailure{r.error(), limit.reached});
    return r->result;
  }
  return stdio_exchange(cfg, method, params, limits);
}

// Affects only last_used and the idle check; the timeouts in stdio_request stay on the real clock.
void set_session_clock(std::function<Clock::time_point()> now) {
  auto& p = pool();
  std::lock_guard lk(p.mu);
  p.now = now ? std::move(now) : [] { return Clock::now(); };
}

// Waits for a running stdio call to finish, since that call holds the mutex. The process is killed
// after the lock is released, so other servers are not held up by it.
void close_pooled_session(const std::string& name) {
  auto& p = pool();
  std::unique_ptr<StdioSession> s;
  {
    std::lock_guard lk(p.mu);
    auto it = p.sessions.find(name);
    if (it == p.sessions.end()) return;
    s = std::move(it->second);
    p.sessions.erase(it);
  }
  kill_session(std::move(s));
}

// Also waits for a running call, so it does not see the moment when a session is out of the map.
std::optional<int> pooled_pid(const std::string& name) {
  auto& p = pool();
  std::lock_guard lk(p.mu);
  auto it = p.sessions.find(name);
  if (it == p.sessions.end() || !it->second->child) return std::nullopt;
  return it->second->child->pid();
}

}  // namespace qyx::client::mcp
