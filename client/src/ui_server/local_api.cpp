/*
 * Turns HTTP requests into typed records, guards them and hands the work to the injected services
 * or to the file functions. A guarded handler usually parses its query or body first, then asks
 * refused() about the switch and the local access rule, then does the work and wraps the result.
 * Parsing comes first there, so a malformed request gets its parse error even where the guard
 * would have refused it. The handlers capture the state by value and share one constant set of
 * services, completed once at mounting.
 */
#include "ui_server/local_api.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "bridge/index_service.hpp"
#include "bridge/local_jobs.hpp"
#include "common/core/record_reader.hpp"
#include "common/core/strings.hpp"
#include "common/net/http_server.hpp"
#include "common/net/json_body.hpp"
#include "common/net/query_fields.hpp"
#include "ui_server/local_access.hpp"
#include "ui_server/local_fs.hpp"

namespace qyx::client::ui_server {

// ---- Request records
struct PathQuery {
  std::string path;
};
struct SymbolsQuery {
  std::string path;
  std::optional<std::string> query;
  std::optional<std::uint64_t> limit;
};
struct WriteReq {
  std::string path;
  std::string content;
};
// The body of mkdir and of delete.
struct FsReq {
  std::string path;
};
struct RenameReq {
  std::string from;
  std::string to;
};
struct ExecReq {
  std::string kind;
  std::string cmd;
  std::optional<std::string> cwd;
  std::optional<std::uint64_t> timeout_ms;
};

}  // namespace qyx::client::ui_server

namespace qyx::core {
using namespace qyx::client::ui_server;
// The using-directive above lets these tables name the request types from inside qyx::core, where
// the RecordTraits specializations belong. The specializations must come before the first
// body_of<T> that uses them, since a template may not be specialized for a type after it has been
// instantiated for it.
inline constexpr FieldOps kWriteReqFields[] = {required<&WriteReq::path>("path"),
                                               required<&WriteReq::content>("content")};
inline constexpr RecordSpec kWriteReqSpec{"WriteReq", kWriteReqFields};
template <>
struct RecordTraits<WriteReq> : RecordOf<kWriteReqSpec> {};

inline constexpr FieldOps kFsReqFields[] = {required<&FsReq::path>("path")};
inline constexpr RecordSpec kFsReqSpec{"FsReq", kFsReqFields};
template <>
struct RecordTraits<FsReq> : RecordOf<kFsReqSpec> {};

inline constexpr FieldOps kRenameReqFields[] = {required<&RenameReq::from>("from"),
                                                required<&RenameReq::to>("to")};
inline constexpr RecordSpec kRenameReqSpec{"RenameReq", kRenameReqFields};
template <>
struct RecordTraits<RenameReq> : RecordOf<kRenameReqSpec> {};

inline constexpr FieldOps kExecReqFields[] = {field<&ExecReq::kind>("kind"), required<&ExecReq::cmd>("cmd"),
                                              field<&ExecReq::cwd>("cwd"),
                                              field<&ExecReq::timeout_ms>("timeout_ms")};
inline constexpr RecordSpec kExecReqSpec{"ExecReq", kExecReqFields};
template <>
struct RecordTraits<ExecReq> : RecordOf<kExecReqSpec> {};
}  // namespace qyx::core

namespace qyx::client::ui_server {

namespace {

using nlohmann::json;

constexpr std::size_t kDefaultSymbolLimit = 100;
constexpr std::size_t kMaxSymbolLimit = 500;

// Lets json_body deal with the request and gives it the reader for T, which relies on the
// RecordTraits specializations above; a new body type needs one. The error is already a complete
// reply, so handlers return it unchanged.
template <class T>
std::expected<T, net::ErrorReply> body_of(const net::Request& req) {
  return net::json_body<T>(req, [](std::string_view t) { return core::read_json_text<T>(t); });
}

std::expected<PathQuery, net::ErrorReply> path_query(const net::Request& req) {
  auto q = net::query_fields(req, {{"path", true}});
  if (!q) return std::unexpected(q.error());
  return PathQuery{q->at("path")};
}

std::expected<SymbolsQuery, net::ErrorReply> symbols_query(const net::Request& req) {
  auto q = net::query_fields(req, {{"path", true}, {"query", false}, {"limit", false}});
  if (!q) return std::unexpected(q.error());
  SymbolsQuery out{q->at("path"), std::nullopt, std::nullopt};
  if (auto it = q->find("query"); it != q->end()) out.query = it->second;
  if (auto it = q->find("limit"); it != q->end()) {
    // The full 64-bit range is accepted, so limit=9999 is no error here and is lowered to 500
    // later. A value that does not parse fails the request, so an empty limit in the result means
    // the field was not sent.
    out.limit = core::parse_unsigned(it->second, ~std::uint64_t{0});
    if (!out.limit)
      return std::unexpected(net::error_reply(400, "Failed to deserialize query string: limit: invalid digit found in string"));
  }
  return out;
}

// Every guarded route: the switch first (when the route has one), then the local access rule.
struct Guard {
  const char* switched_off;  // nullptr: the route ignores the switch
  // Text for a peer off this machine. The part before ": " is reused as the route name in the
  // other refusals, so kToolsGuard yields "local tools: host not allowed"; a text without ": "
  // would fall back to "local API".
  const char* remote;
};
constexpr Guard kFileGuard{"local API disabled", "local API: loopback only"};
// Used by preview and rename, which stay available while local_exec is off.
constexpr Guard kViewGuard{nullptr, "local API: loopback only"};
constexpr Guard kExecGuard{"local exec disabled", "local exec: loopback only"};
constexpr Guard kToolsGuard{"local exec disabled", "local tools: loopback only"};
constexpr Guard kSymbolsGuard{nullptr, "local symbols: loopback only"};

// Nothing means the request may go on. With local_exec off, a switched route gives the same 403 to
// any peer, since the address is not looked at before the switch.
std::optional<net::Response> refused(const net::Request& req, const LocalApiState& state, const Guard& g) {
  if (g.switched_off && !state.local_exec) return net::Response::text(403, g.switched_off);
  return refuse_unless_local(req, state.ui_port, g.remote);
}

// Failures of most file routes are plain text; preview and rename answer {"error": …}.
net::Response plain_answer(const FsResult& r) {
  return r ? net::Response::json(200, *r) : net::Response::text(400, r.error());
}
net::Response json_answer(const FsResult& r) {
  return r ? net::Response::json(200, *r) : net::Response::json(400, json{{"error", r.error()}});
}

// No limit gives 100, 0 gives 1 and 9999 gives 500. The clamp works on 64 bits before the cast, so
// a huge value cannot wrap to a small one where size_t is narrower.
std::size_t effective_limit(std::optional<std::uint64_t> limit) {
  if (!limit) return kDefaultSymbolLimit;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(*limit, 1, kMaxSymbolLimit));
}

// Write, mkdir and delete: the file guard, the change, and the index told of a change that
// succeeded.
template <class Body, class Op>
net::Handler changing_route(const LocalApiState& state, std::shared_ptr<const LocalApiServices> svc, Op op) {
  // The handler outlives this call, so everything is captured by value. Op takes the parsed Body
  // and returns an FsResult, and Body must have a path member for mark_dirty.
  return [state, svc, op](net::Request& req) -> net::Response {
    auto body = body_of<Body>(req);
    if (!body) return body.error();
    if (auto r = refused(req, state, kFileGuard)) return *r;
    auto done = op(*body);
    if (done) svc->mark_dirty(body->path);
    return plain_answer(done);
  };
}

// Calling an empty std::function throws std::bad_function_call, so each gap is filled before a
// route can use it. A caller can thus set one service and leave the rest; a new member of
// LocalApiServices needs its own line here.
void fill_defaults(LocalApiServices& s) {
  const LocalApiServices real = LocalApiServices::real();
  if (!s.dispatch_job) s.dispatch_job = real.dispatch_job;
  if (!s.load_tools) s.load_tools = real.load_tools;
  if (!s.run) s.run = real.run;
  if (!s.mark_dirty) s.mark_dirty = real.mark_dirty;
  if (!s.query_symbols) s.query_symbols = real.query_symbols;
}

}  // namespace

LocalApiServices LocalApiServices::real() {
  return {
      .dispatch_job = [](std::string_view name, const json& args) { return bridge::dispatch_local_job(name, args); },
      .load_tools = [] { return bridge::load_local_tools(); },
      .run = [](const bridge::RunRequest& r) { return bridge::run_process(r); },
      .mark_dirty = [](const std::filesystem::path& p) { bridge::mark_index_dirty(p); },
      .query_symbols = [](std::string_view root, std::string_view query,
                          std::size_t limit) { return bridge::query_local_symbols(root, query, limit); },
  };
}

void mount_local_api_routes(net::Router& router, const LocalApiState& state, LocalApiServices services) {
  fill_defaults(services);
  // The gaps must be filled before this line, because the shared copy is const. The handlers keep
  // it alive through their shared_ptr after this function returns.
  auto svc = std::make_shared<const LocalApiServices>(std::move(services));

  router.get("/api/local/symbols", [state, svc](net::Request& req) -> net::Response {
    auto q = symbols_query(req);
    if (!q) return q.error();
    if (auto r = refused(req, state, kSymbolsGuard)) return *r;
    return net::Response::json(200, svc->query_symbols(q->path, q->query.value_or(""), effective_limit(q->limit)));
  });

  router.get("/api/local/tools", [svc](net::Request&) {
    return net::Response::json(200, json{{"tools", bridge::local_tools_to_json(svc->load_tools())}});
  });

  router.post("/api/local/tools/{name}/run", [state, svc](net::Request& req) -> net::Response {
    const std::string name(req.param("name"));
    // The name is sent back in the JSON answer, and JSON text cannot hold bytes that are not
    // UTF-8; nlohmann's default dump throws on them.
    if (!core::is_valid_utf8(name)) return net::Response::text(400, "Invalid URL: path segment is not UTF-8");
    if (auto r = refused(req, state, kToolsGuard)) return *r;
    // The request supplies only a name; what runs is built from the tool found under it. The tools
    // are loaded anew for each request.
    auto tool = bridge::find_local_tool(svc->load_tools(), name);
    if (!tool) return net::Response::text(404, "tool not found");
    return net::Response::json(200, json{{"result", svc->run(bridge::local_tool_request(*tool))}, {"tool", name}});
  });

  router.post("/api/local/exec", [state, svc](net::Request& req) -> net::Response {
    auto body = body_of<ExecReq>(req);
    if (!body) return body.error();
    if (auto r = refused(req, state, kExecGuard)) return *r;
    // Trimming serves only this test: a cmd of blanks is refused, while any other goes to the job
    // with its spaces intact.
    if (core::trim_unicode(body->cmd).empty()) return net::Response::text(400, "empty cmd");
    // The same five keys are sent each time: an absent cwd or timeout_ms becomes null instead of
    // being left out.
    json args = {{"cmd", body->cmd},
                 {"cwd", body->cwd ? json(*body->cwd) : json(nullptr)},
                 {"kill_childs", true},
                 {"kind", body->kind},
                 {"timeout_ms", body->timeout_ms ? json(*body->timeout_ms) : json(nullptr)}};
    // The run holds this connection's thread to its end (or time limit), also when the peer
    // goes away early: the time limit and the tree kill still end it.
    return net::Response::json(200, svc->dispatch_job("local_exec", args));
  });

  router.get("/api/local/fs", [state](net::Request& req) -> net::Response {
    auto q = path_query(req);
    if (!q) return q.error();
    if (auto r = refused(req, state, kFileGuard)) return *r;
    return plain_answer(list_folder(q->path));
  });

  router.get("/api/local/file", [state](net::Request& req) -> net::Response {
    auto q = path_query(req);
    if (!q) return q.error();
    if (auto r = refused(req, state, kFileGuard)) return *r;
    return plain_answer(read_text_file(q->path));
  });

  router.get("/api/local/preview", [state](net::Request& req) -> net::Response {
    // A missing path is read as an empty one here, so it ends as preview_file's {"error": …}
    // answer and not as a query error.
    const std::string path(req.query_param("path").value_or(""));
    if (auto r = refused(req, state, kViewGuard)) return *r;
    return json_answer(preview_file(path));
  });

  router.post("/api/local/file", changing_route<WriteReq>(state, svc, [](const WriteReq& b) {
                return write_text_file(b.path, b.content);
              }));
  router.post("/api/local/mkdir",
              changing_route<FsReq>(state, svc, [](const FsReq& b) { return make_folder(b.path); }));
  router.post("/api/local/delete",
              changing_route<FsReq>(state, svc, [](const FsReq& b) { return delete_path(b.path); }));

  router.post("/api/local/rename", [state](net::Request& req) -> net::Response {
    auto body = body_of<RenameReq>(req);
    if (!body) return body.error();
    if (auto r = refused(req, state, kViewGuard)) return *r;
    return json_answer(rename_path(body->from, body->to));
  });
}

}  // namespace qyx::client::ui_server
