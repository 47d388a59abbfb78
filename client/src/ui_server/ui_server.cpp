/*
 * Builds the route table of the UI port and runs the server that answers from it. local_api_router
 * mounts the page's assets, the config script and the local API; the handlers parse a JSON body
 * into a small record, turn away callers that are not local where the action needs it, and answer
 * in JSON. run_ui_server binds the address with retries, blocks while serving and then ends the
 * process. Its bind, serve and exit steps can be replaced through hooks.
 */
#include "ui_server/ui_server.hpp"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "app/client_log.hpp"
#include "app/client_settings.hpp"
#include "app/server_access.hpp"
#include "bridge/local_tools.hpp"
#include "common/core/env.hpp"
#include "common/core/json_read.hpp"
#include "common/core/record_reader.hpp"
#include "common/core/strings.hpp"
#include "common/net/http_server.hpp"
#include "common/net/ip_ranges.hpp"
#include "common/net/json_body.hpp"
#include "common/platform/host.hpp"
#include "common/platform/shell_open.hpp"
#include "ui_server/client_env.hpp"
#include "mcp/mcp_local_api.hpp"
#include "ui_server/local_access.hpp"
#include "ui_server/local_api.hpp"
#include "ui_server/ui_assets.hpp"

namespace qyx::client::ui_server {

struct ClientLogReq {
  std::string message;
  std::string source;
};
struct OpenUrlReq {
  std::string url;
};
struct OpenPathReq {
  std::string path;
};

}  // namespace qyx::client::ui_server

namespace qyx::core {
// The namespace of the handlers is closed for these tables because a RecordTraits specialization
// has to stand in a namespace that encloses the template. They must also come before body_of is
// used with the records, or the reader would be instantiated without them.
inline constexpr FieldOps kClientLogReqFields[] = {
    field<&client::ui_server::ClientLogReq::message>("message"),
    field<&client::ui_server::ClientLogReq::source>("source"),
};
template <>
struct RecordTraits<client::ui_server::ClientLogReq> {
  static const RecordSpec& spec() {
    static constexpr RecordSpec s{"ClientLogReq", kClientLogReqFields};
    return s;
  }
};
inline constexpr FieldOps kOpenUrlReqFields[] = {required<&client::ui_server::OpenUrlReq::url>("url")};
template <>
struct RecordTraits<client::ui_server::OpenUrlReq> {
  static const RecordSpec& spec() {
    static constexpr RecordSpec s{"OpenUrlReq", kOpenUrlReqFields};
    return s;
  }
};
inline constexpr FieldOps kOpenPathReqFields[] = {required<&client::ui_server::OpenPathReq::path>("path")};
template <>
struct RecordTraits<client::ui_server::OpenPathReq> {
  static const RecordSpec& spec() {
    static constexpr RecordSpec s{"OpenPathReq", kOpenPathReqFields};
    return s;
  }
};
}  // namespace qyx::core

namespace qyx::client::ui_server {

std::string ui_listen_text(std::string_view bind, std::uint16_t port) {
  // Neither a host name nor an IPv4 address contains a colon, so one colon is enough to tell that
  // brackets are needed to set the port apart.
  const bool v6 = bind.find(':') != std::string_view::npos;
  return (v6 ? "[" + std::string(bind) + "]" : std::string(bind)) + ":" + std::to_string(port);
}

// Apart from the word "localhost" no name is resolved: text that does not parse as an address
// counts as not loopback.
bool ui_bind_is_loopback(std::string_view bind) {
  if (bind == "localhost") return true;
  const auto ip = net::parse_ip(bind);
  return ip && net::is_loopback(*ip);
}

namespace {

namespace fs = std::filesystem;

constexpr const char* kJs = "application/javascript; charset=utf-8";
// The most of one page message the log keeps: the log's rotated history is not the page's to
// push away.
constexpr std::size_t kClientLogMessageBytes = 8192;

// Gives the parsed record or a ready error reply, which the handlers return unchanged.
template <class T>
std::expected<T, net::ErrorReply> body_of(const net::Request& req) {
  return net::json_body<T>(req, [](std::string_view t) { return core::read_json_text<T>(t); });
}

net::Response asset(std::string_view bytes, std::string content_type, bool no_store) {
  net::Response r;
  r.content_type = std::move(content_type);
  r.body = std::string(bytes);
  if (no_store) r.headers.set("Cache-Control", "no-store");
  return r;
}

// The text after the last dot (the whole name without one), compared exactly.
std::string vendor_content_type(std::string_view name) {
  auto dot = name.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? name : name.substr(dot + 1);
  if (ext == "js") return kJs;
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "ttf") return "font/ttf";
  if (ext == "woff") return "font/woff";
  if (ext == "woff2") return "font/woff2";
  return "application/octet-stream";
}

// The handlers run long after this call, so they capture copies of the URL and the id, not the
// reference to `state`. The `fixed` routes keep bare pointers, which works only because their
// arguments are string literals.
void mount_assets(net::Router& router, const LocalApiState& state) {
  auto fixed = [&router](const char* path, const char* name, const char* type, bool no_store) {
    router.get(path, [name, type, no_store](net::Request&) { return asset(find_ui_asset(name), type, no_store); });
  };
  fixed("/", "index.html", "text/html; charset=utf-8", true);
  fixed("/app.js", "app.js", kJs, true);
  // The page's modules, typed as the table lists them; a name it lacks answers empty.
  router.get("/js/{*path}", [](net::Request& req) {
    // The route strips the folder that the table's names carry, so it is put back: "a/b.js" is
    // looked up as "js/a/b.js".
    const UiAsset* a = find_ui_entry("js/" + std::string(req.param("path")));
    if (!a) return asset({}, kJs, true);
    return asset(a->bytes, a->content_type.empty() ? std::string(kJs) : std::string(a->content_type), true);
  });
  router.get("/vendor/{*path}", [](net::Request& req) {
    // The type follows the requested name even when the table has no such entry, in which case the
    // body is empty.
    const std::string name = "vendor/" + std::string(req.param("path"));
    return asset(find_ui_asset(name), vendor_content_type(name), true);
  });
  fixed("/style.css", "style.css", "text/css; charset=utf-8", true);
  // Built anew for each request, since the script depends on the Host header the page was loaded
  // with.
  router.get("/config.js", [url = state.server_url, id = state.client_id](net::Request& req) {
    return asset(config_script(req.header("Host"), url, id), kJs, true);
  });
  fixed("/icon.svg", "icon.svg", "image/svg+xml; charset=utf-8", false);
  fixed("/favicon.ico", "favicon.png", "image/png", false);
}

// The name goes into a JSON answer, and the JSON library throws when it writes text that is not
// UTF-8; such a name is replaced by "host".
std::string info_host() {
  const std::string name = platform::host_name();
  return core::is_valid_utf8(name) ? name : "host";
}

// The tools are loaded again on each request, so the answer shows them as they are now and not as
// they were at start-up.
net::Response handle_info(const LocalApiState& state) {
  const std::string host = info_host();
  return net::Response::json(200, nlohmann::json{
                                      {"bind", ui_listen_text(state.ui_bind, state.ui_port)},
                                      {"exec_enabled", state.local_exec},
                                      {"gui", "http://" + host + ":" + std::to_string(state.ui_port) + "/"},
                                      {"host", host},
                                      {"os", "linux"},
                                      {"tools", bridge::local_tools_to_json(bridge::load_local_tools())},
                                      {"tools_dir", core::utf8_lossy(local_tools_dir().string())},
                                  });
}

// A control character of a page's text written as an escape, so one message stays one line of
// the log and cannot forge the lines after it.
std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // The bytes are taken as unsigned, because a signed char from 0x80 up would be negative and pass
  // for a control character. As it is, those bytes are copied unchanged and UTF-8 text stays
  // whole.
  for (unsigned char c : text) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c == 0x7f) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      // Two hex digits, high half first: byte 0x1b gives 1 and 11, written "\x1b".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Takes no address check itself; local_api_router wraps it in local_only when it mounts the route.
net::Response handle_clientlog(net::Request& req) {
  auto body = body_of<ClientLogReq>(req);
  if (!body) return body.error();
  std::string_view source = core::trim_unicode(body->source);
  std::string line = "UI ";
  // A source that is blank after trimming is logged as "ui".
  line.append(one_line(source.empty() ? std::string_view("ui") : core::utf8_prefix(source, 80)));
  // The limit counts bytes before escaping, so the written line can be longer: a control byte
  // grows to as many as four characters.
  const std::string_view message = core::utf8_prefix(body->message, kClientLogMessageBytes);
  line.append(" ").append(one_line(message));
  // A prefix shorter than the body's text means that something was cut, and the ellipsis shows it
  // in the log.
  if (message.size() < body->message.size()) line.append("…");
  app::append_diag_log(line);
  return net::Response::json(200, nlohmann::json{{"ok", true}});
}

net::Response handle_open_url(net::Request& req, const LocalApiState& state) {
  auto body = body_of<OpenUrlReq>(req);
  if (!body) return body.error();
  if (auto refusal = refuse_unless_local(req, state.ui_port, "local open url: loopback only")) return *refusal;
  const std::string url(core::trim_unicode(body->url));
  if (!url.starts_with("http://") && !url.starts_with("https://"))
    return net::Response::text(400, "ожидается http(s) URL");
  if (auto r = platform::shell_open(url); !r) return net::Response::text(500, r.error());
  return net::Response::json(200, nlohmann::json{{"ok", true}});
}

// A file address becomes a local path: "file://" and then every leading "/" but one go.
// Nothing is percent-decoded, and other spellings ("FILE://") are taken as they stand.
std::string open_path_target(std::string_view text) {
  std::string_view t = core::trim_unicode(text);
  if (t.starts_with("file://") && t.size() > 7) {
    t.remove_prefix(7);
    while (t.starts_with('/')) t.remove_prefix(1);
    return std::string(core::trim_unicode("/" + std::string(t)));
  }
  return std::string(t);
}

net::Response handle_open_path(net::Request& req, const LocalApiState& state) {
  auto body = body_of<OpenPathReq>(req);
  if (!body) return body.error();
  if (auto refusal = refuse_unless_local(req, state.ui_port, "local path open: loopback only")) return *refusal;
  const std::string path = open_path_target(body->path);
  if (path.empty()) return net::Response::text(400, "пустой path");
  std::error_code ec;
  // The error_code form reports failure without throwing. Links are followed, so a link to a
  // folder counts as "dir" and a dangling one is answered with 404.
  const auto st = fs::status(path, ec);
  if (ec || !fs::exists(st)) return net::Response::text(404, "не найдено: " + path);
  // Whatever exists and is not a folder is called "file", devices and sockets included.
  const char* kind = fs::is_directory(st) ? "dir" : "file";
  if (auto r = platform::shell_open(path); !r) return net::Response::text(500, r.error());
  return net::Response::json(200, nlohmann::json{{"kind", kind}, {"ok", true}, {"path", path}});
}

}  // namespace

std::string config_script(std::optional<std::string_view> host, std::string_view server_url) {
  std::string base(server_url);
  // A header with bytes outside tab and printable ASCII is treated as if there were none.
  auto printable = [](std::string_view h) {
    for (unsigned char c : h)
      if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
    return true;
  };
  if (host && printable(*host) && (core::contains(base, "127.0.0.1") || core::contains(base, "localhost"))) {
    std::string_view h = *host;
    // An IPv6 literal keeps its brackets and colons; any other host ends at its first colon.
    std::string_view name;
    // "[::1]:47800" gives "[::1]"; cutting at the first colon would leave only "[".
    if (h.starts_with('[')) {
      auto close = h.find(']');
      name = close == std::string_view::npos ? h : h.substr(0, close + 1);
    } else {
      name = h.substr(0, h.find(':'));
    }
    const std::string port = base.substr(base.rfind(':') + 1);
    const bool port_ok = !port.empty() && port.find_first_not_of("0123456789") == std::string::npos;
    if (!name.empty() && port_ok) base = "http://" + std::string(name) + ":" + port;
  }
    // The literal escapes as Rust's Debug form of a string does, which the page has always read.
  return "window.QYX_SERVER = " + core::debug_quoted(base) + ";";
}

// An empty id adds no statement, so the page can tell that it has none by the missing variable.
std::string config_script(std::optional<std::string_view> host, std::string_view server_url, std::string_view client_id) {
  std::string script = config_script(host, server_url);
  if (!client_id.empty()) script += "\nwindow.QYX_CLIENT_ID = " + core::debug_quoted(client_id) + ";";
  return script;
}

// The lambdas hold their own copies of the state, because the router is shared and may outlive the
// caller's object.
std::shared_ptr<net::Router> local_api_router(const LocalApiState& state) {
  auto router = std::make_shared<net::Router>();
  mount_assets(*router, state);
  router->get("/api/local/info", [state](net::Request&) { return handle_info(state); });
  router->post("/api/local/open_url", [state](net::Request& req) { return handle_open_url(req, state); });
  router->post("/api/local/open_path", [state](net::Request& req) { return handle_open_path(req, state); });
  app::mount_local_settings_routes(*router, state.ui_port);
  // The page of this machine learns the client's server token here, never from /config.js: a
  // script answer can be included by any web site's page, a JSON answer of its own origin not.
  router->get("/api/local/server_access", [port = state.ui_port](net::Request& req) {
    if (auto refusal = refuse_unless_local(req, port, "local server access: loopback only")) return *refusal;
    auto res = net::Response::json(200, nlohmann::json{{"refused", app::server_refused()},
                                                       {"token", app::server_access_token()}});
    // Keeps the token out of the browser's cache, so a later page load asks for the current one.
    res.headers.set("Cache-Control", "no-store");
    return res;
  });
  // As the other acting routes: a page of another machine must not write the user's log.
  router->post("/api/local/clientlog", local_only(state.ui_port, "local client log: loopback only", handle_clientlog));
  mcp::mount_mcp_local_api(*router, state.ui_port);
  mount_local_api_routes(*router, state);
  return router;
}

void run_ui_server(const std::string& listen_address, std::shared_ptr<const net::Router> router,
                   const UiServeHooks& hooks) {
  auto bind = hooks.bind;
  // An empty hook stands for the real action, so a test needs to fill in only the steps it
  // replaces.
  if (!bind)
    bind = [](std::shared_ptr<const net::Router> r, const std::string& host, std::uint16_t port) {
      return net::Server::bind(std::move(r), host, port);
    };
  auto serve = hooks.serve;
  if (!serve) serve = [](net::Server& s) { return s.serve(); };
  auto exit = hooks.exit;
  if (!exit)
    exit = [](int code) {
      // _exit does not flush the stdio buffers, so output still waiting there would be lost
      // without these two calls.
      std::fflush(stdout);
      std::fflush(stderr);
      ::_exit(code);
    };

  // "[::1]:47800" splits at the last colon, and the brackets are removed further down, leaving
  // "::1". Without a colon the whole text is the host and the port stays unset, which the loop
  // reports as an invalid address.
  const auto colon = listen_address.rfind(':');
  std::string host = colon == std::string::npos ? listen_address : listen_address.substr(0, colon);
  std::optional<std::uint64_t> port;
  // The bound of 65535 lets the cast to 16 bits at the bind keep the value.
  if (colon != std::string::npos) port = core::parse_unsigned(listen_address.substr(colon + 1), 65535, false);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  std::unique_ptr<net::Server> server;
  std::string last_error;
  // A port that another process frees while this loop runs is still taken. With the default hooks
  // there are 50 tries and 49 pauses of 200 ms, so giving up takes at least 9.8 s. A malformed
  // address goes through the same tries, and only the last error reaches the log.
  for (int attempt = 1; attempt <= hooks.attempts; ++attempt) {
    if (!port) {
      last_error = "invalid socket address";
    } else if (host.empty()) {
      last_error = "failed to resolve an empty host";
    } else if (auto s = bind(router, host, static_cast<std::uint16_t>(*port))) {
      server = std::move(*s);
      break;
    } else {
      last_error = s.error();
    }
    // No pause after the last try, since nothing follows it but the error.
    if (attempt < hooks.attempts) std::this_thread::sleep_for(hooks.pause);
  }
  if (!server) {
    app::write_client_log("ERROR", "не удалось занять UI-порт " + listen_address + ": " + last_error);
    // The return matters when a test's exit hook comes back: `server` is null here and must not
    // reach the serve step.
    return exit(1);
  }
  // Blocks for as long as the server runs; either way of ending leads to the exit below, because
  // the client is not meant to go on without its UI port.
  if (auto r = serve(*server); !r) {
    app::write_client_log("ERROR", "UI server упал: " + r.error());
  } else {
    app::write_client_log("WARN", "UI server завершился");
  }
  exit(1);
}

void ui_server_thread(const std::string& listen_address, std::shared_ptr<const net::Router> router) {
  run_ui_server(listen_address, std::move(router));
}

}  // namespace qyx::client::ui_server
