#include "common/net/http_server.hpp"

#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "common/core/elastic_pool.hpp"
#include "common/core/json_write.hpp"
#include "common/net/ip_ranges.hpp"
#include "common/platform/heap.hpp"

namespace qyx::net {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

[[noreturn]] void assembly_error(std::string_view what, std::string_view pattern) {
  std::fprintf(stderr, "router: %.*s: \"%.*s\"\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(pattern.size()), pattern.data());
  std::abort();
}

constexpr std::string_view kMethods[] = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};

void split_target(std::string_view target, Request& req) {
  auto q = target.find('?');
  req.path = std::string(target.substr(0, q));
  req.query_string = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  std::string_view rest = req.query_string;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    auto piece = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    auto name = piece.substr(0, eq);
    auto value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    req.query.emplace_back(percent_decode(name, true), percent_decode(value, true));
  }
}

// "/a/b" -> {"a", "b"}; "/" -> {}; empty segments are kept ("/a/" -> {"a", ""}).
bool split_path(std::string_view path, std::vector<std::string_view>& out) {
  if (path.empty() || path.front() != '/') return false;
  path.remove_prefix(1);
  if (path.empty()) return true;
  while (true) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

bool valid_param_name(std::string_view n) {
  if (n.empty()) return false;
  for (char c : n)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  return true;
}

}  // namespace

// ---------------------------------------------------------------- requests

std::optional<std::string_view> Request::query_param(std::string_view name) const {
  for (const auto& [k, v] : query)
    if (k == name) return std::string_view(v);
  return std::nullopt;
}

std::string_view Request::param(std::string_view name) const {
  for (const auto& [k, v] : path_params)
    if (k == name) return v;
  return {};
}

Request make_request(std::string method, std::string_view target, std::string body) {
  Request req;
  req.method = std::move(method);
  split_target(target, req);
  req.body = std::move(body);
  return req;
}

std::string percent_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string percent_decode(std::string_view s, bool plus_is_space) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    c = lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%' && i + 2 < s.size()) {
      int h = hex(s[i + 1]), l = hex(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out += static_cast<char>(h * 16 + l);
        i += 2;
        continue;
      }
    }
    out += (plus_is_space && c == '+') ? ' ' : c;
  }
  return out;
}

// ---------------------------------------------------------------- responses

BodyStream::BodyStream(Pull pull, std::function<void(bool)> on_close)
    : pull_(std::move(pull)), on_close_(std::move(on_close)) {}

BodyStream::~BodyStream() { close(false); }

void BodyStream::close(bool finished) {
  if (closed_) return;
  closed_ = true;
  if (on_close_) on_close_(finished);
}

Response Response::empty(int status) {
  Response r;
  r.status = status;
  return r;
}

Response Response::text(int status, std::string msg) {
  Response r;
  r.status = status;
  r.content_type = "text/plain; charset=utf-8";
  r.body = std::move(msg);
  return r;
}

Response Response::json(int status, const nlohmann::json& value) { return json_text(status, core::json_compact(value)); }

Response Response::json_text(int status, std::string json) {
  Response r;
  r.status = status;
  r.content_type = "application/json";
  r.body = std::move(json);
  return r;
}

std::string Response::ordered_compact(const nlohmann::ordered_json& v) { return core::json_compact(v); }

Response Response::sse(BodyStream::Pull pull, std::function<void(bool)> on_close) {
  Response r;
  r.content_type = "text/event-stream";
  r.headers.set("Cache-Control", "no-cache");
  r.stream = std::make_shared<BodyStream>(std::move(pull), std::move(on_close));
  return r;
}

std::string sse_event(std::string_view data, std::string_view event) {
  std::string out;
  if (!event.empty()) {
    out += "event: ";
    out += event;
    out += '\n';
  }
  while (true) {
    auto nl = data.find('\n');
    auto line = data.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out += "data: ";
    out += line;
    out += '\n';
    if (nl == std::string_view::npos) break;
    data.remove_prefix(nl + 1);
  }
  out += '\n';
  return out;
}

// ---------------------------------------------------------------- router

struct Next::Endpoint {
  enum class Kind { Route, NotAllowed, Fallback, NotFound };
  Kind kind = Kind::NotFound;
  const Handler* handler = nullptr;
  const std::string* allow = nullptr;
};

namespace {

struct Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> fixed;
  std::unique_ptr<Node> param;
  std::string param_name;
  // "{*name}", allowed as a pattern's last segment only: the whole non-empty rest of the path,
  // slashes included, handed to the handler decoded; tried after the fixed and named children.
  std::unique_ptr<Node> rest;
  std::string rest_name;
  int entry = -1;
};

struct PathEntry {
  std::string pattern;
  std::vector<std::pair<std::string, Handler>> methods;
  std::string allow;
};

using Captures = std::vector<std::pair<std::string_view, std::string_view>>;

// Fixed children first; the named child is the way back when the rest fails below a fixed one.
int match(const Node& n, const std::vector<std::string_view>& segs, std::size_t i, Captures& caps) {
  if (i == segs.size()) return n.entry;
  if (auto it = n.fixed.find(segs[i]); it != n.fixed.end()) {
    int e = match(*it->second, segs, i + 1, caps);
    if (e >= 0) return e;
  }
  if (n.param && !segs[i].empty()) {
    caps.emplace_back(n.param_name, segs[i]);
    int e = match(*n.param, segs, i + 1, caps);
    if (e >= 0) return e;
    caps.pop_back();
  }
  if (n.rest && i < segs.size()) {
    const std::string_view first = segs[i], last = segs.back();
    std::string_view all(first.data(), static_cast<std::size_t>(last.data() + last.size() - first.data()));
    if (!all.empty()) {
      caps.emplace_back(n.rest_name, all);
      return n.rest->entry;
    }
  }
  return -1;
}

}  // namespace

struct Router::Impl {
  Node root;
  std::vector<PathEntry> paths;
  std::vector<Layer> layers;
  Handler fallback;
  std::size_t body_limit = 2u * 1024 * 1024;
};

Router::Router() : impl_(std::make_unique<Impl>()) {}
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

Router& Router::route(std::string_view method, std::string_view pattern, Handler handler) {
  bool known = false;
  for (auto m : kMethods) known = known || m == method;
  if (!known) assembly_error("unknown method " + std::string(method), pattern);
  if (!handler) assembly_error("empty handler", pattern);
  std::vector<std::string_view> segs;
  if (!split_path(pattern, segs)) assembly_error("pattern must start with '/'", pattern);
  std::vector<std::string_view> names;
  Node* node = &impl_->root;
  for (auto seg : segs) {
    if (seg.empty()) assembly_error("empty segment", pattern);
    bool braces = seg.find_first_of("{}") != std::string_view::npos;
    if (!braces) {
      auto& child = node->fixed[std::string(seg)];
      if (!child) child = std::make_unique<Node>();
      node = child.get();
      continue;
    }
    if (seg.size() < 3 || seg.front() != '{' || seg.back() != '}') assembly_error("malformed segment", pattern);
    auto name = seg.substr(1, seg.size() - 2);
    const bool rest = name.starts_with('*');
    if (rest) {
      name.remove_prefix(1);
      if (seg.data() + seg.size() != pattern.data() + pattern.size())
        assembly_error("{*name} must be the last segment", pattern);
    }
    if (!valid_param_name(name)) assembly_error("malformed segment", pattern);
    for (auto n : names)
      if (n == name) assembly_error("repeated segment name", pattern);
    names.push_back(name);
    // A named or rest child: one name per place, whichever route made it first.
    auto& child = rest ? node->rest : node->param;
    auto& child_name = rest ? node->rest_name : node->param_name;
    if (!child) {
      child = std::make_unique<Node>();
      child_name = std::string(name);
    } else if (child_name != name) {
      assembly_error("segment name differs from an earlier route's {" + std::string(rest ? "*" : "") + child_name + "}",
                     pattern);
    }
    node = child.get();
  }
  if (node->entry < 0) {
    node->entry = static_cast<int>(impl_->paths.size());
    impl_->paths.push_back(PathEntry{std::string(pattern), {}, {}});
  }
  auto& entry = impl_->paths[static_cast<std::size_t>(node->entry)];
  for (const auto& [m, h] : entry.methods)
    if (m == method) assembly_error("second route for " + std::string(method), pattern);
  entry.methods.emplace_back(std::string(method), std::move(handler));
  bool has_get = false, has_head = false;
  for (const auto& [m, h] : entry.methods) {
    has_get = has_get || m == "GET";
    has_head = has_head || m == "HEAD";
  }
  entry.allow.clear();
  for (const auto& [m, h] : entry.methods) {
    if (!entry.allow.empty()) entry.allow += ',';
    entry.allow += m;
    if (m == "GET" && !has_head) entry.allow += ",HEAD";
  }
  return *this;
}

Router& Router::fallback(Handler handler) {
  impl_->fallback = std::move(handler);
  return *this;
}

Router& Router::layer(Layer layer) {
  impl_->layers.push_back(std::move(layer));
  return *this;
}

Router& Router::body_limit(std::size_t bytes) {
  impl_->body_limit = bytes;
  return *this;
}

std::size_t Router::body_limit() const { return impl_->body_limit; }

Response Next::operator()(Request& req) const {
  const auto& layers = router_->impl_->layers;
  if (layer_ < layers.size()) return layers[layer_](req, Next(router_, layer_ + 1, ep_));
  return router_->run_endpoint(*ep_, req);
}

Response Router::run_endpoint(const Next::Endpoint& ep, Request& req) const {
  using Kind = Next::Endpoint::Kind;
  if (ep.kind == Kind::NotAllowed) {
    auto r = Response::empty(405);
    r.headers.set("Allow", *ep.allow);
    return r;
  }
  if (ep.kind == Kind::NotFound) return Response::empty(404);
  // A NUL would cut a path or name where the system hands it on as a C string (".../proj%00x"
  // read as ".../proj"): refused wherever it stands.
  auto nul = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
  bool has_nul = nul(percent_decode(req.path, false));
  for (const auto& [name, value] : req.query) has_nul = has_nul || nul(name) || nul(value);
  for (const auto& [name, value] : req.path_params) has_nul = has_nul || nul(value);
  if (has_nul) return Response::text(400, "Invalid request: a NUL byte in the path or the query");
  // The body limit: the innermost step, so nothing above it waits for the body.
  if (req.body_source) {
    auto source = std::move(req.body_source);
    req.body_source = nullptr;
    switch (source(impl_->body_limit, req.body)) {
      case BodyRead::Ok: break;
      case BodyRead::TooLarge:
        return Response::text(413, "Failed to buffer the request body: length limit exceeded");
      case BodyRead::Broken: return Response::text(400, "Failed to buffer the request body");
    }
  } else if (req.body.size() > impl_->body_limit) {
    return Response::text(413, "Failed to buffer the request body: length limit exceeded");
  }
  return (*ep.handler)(req);
}

Response Router::handle(Request req) const {
  Next::Endpoint ep;
  std::vector<std::string_view> segs;
  Captures caps;
  int entry = split_path(req.path, segs) ? match(impl_->root, segs, 0, caps) : -1;
  if (entry >= 0) {
    const auto& pe = impl_->paths[static_cast<std::size_t>(entry)];
    const Handler* get = nullptr;
    for (const auto& [m, h] : pe.methods) {
      if (m == req.method) ep.handler = &h;
      if (m == "GET") get = &h;
    }
    if (!ep.handler && req.method == "HEAD") ep.handler = get;
    ep.kind = ep.handler ? Next::Endpoint::Kind::Route : Next::Endpoint::Kind::NotAllowed;
    ep.allow = &pe.allow;
    req.path_params.clear();
    for (auto [name, value] : caps) req.path_params.emplace_back(std::string(name), percent_decode(value, false));
  } else if (impl_->fallback) {
    ep.kind = Next::Endpoint::Kind::Fallback;
    ep.handler = &impl_->fallback;
  }
  const bool head = req.method == "HEAD";
  Response res;
  try {
    res = Next(this, 0, &ep)(req);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[http] %s %s failed: %s\n", req.method.c_str(), req.path.c_str(), e.what());
    res = Response::text(500, "internal error");
  } catch (...) {
    std::fprintf(stderr, "[http] %s %s failed\n", req.method.c_str(), req.path.c_str());
    res = Response::text(500, "internal error");
  }
  if (head) {
    if (res.stream) {
      res.stream.reset();
    } else {
      res.headers.set("Content-Length", std::to_string(res.body.size()));
      res.body.clear();
    }
  }
  return res;
}

// ---------------------------------------------------------------- listener

namespace {

// httplib binds with SO_REUSEPORT (a second server could share our port), forces IPV6_V6ONLY off
// and listens with a backlog of 5; we open the listening socket ourselves and hand it over.
class HttpLibServer : public httplib::Server {
 public:
  void adopt(int fd) { svr_sock_ = fd; }
};

// The library's own pool starts every thread up front; this one starts threads as connections
// need them, up to `max`, and lets a thread go after `idle` without work: a quiet server holds
// a few threads, a busy one up to `max`, and a burst of streams leaves none behind. Stopping
// joins only those that exist.
// A thread without a connection to serve for this long ends; the next connection starts one.
constexpr std::chrono::milliseconds kIdleThreadLimit{10000};

class GrowingPool final : public httplib::TaskQueue {
 public:
  // The last idle thread of a burst to leave hands back what the burst's connections freed.
  GrowingPool(std::size_t max, std::chrono::milliseconds idle)
      : pool_(idle, max, [] { (void)platform::release_free_heap(); }) {}

  void enqueue(std::function<void()> fn) override {
    // Without a thread to be had the connection is served here rather than dropped.
    auto job = std::make_shared<std::function<void()>>(std::move(fn));
    if (!pool_.post([job] { (*job)(); })) (*job)();
  }

  void shutdown() override { pool_.stop(); }

 private:
  core::ElasticPool pool_;
};

std::string errno_text(int e) { return std::strerror(e); }

std::expected<int, std::string> open_listener(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string port_text = std::to_string(port);
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port_text.c_str(), &hints, &res);
  if (rc != 0) return std::unexpected("cannot resolve " + host + ": " + gai_strerror(rc));
  std::string err = "no address for " + host;
  int fd = -1;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      err = "socket: " + errno_text(errno);
      continue;
    }
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Small answers go out at once instead of waiting for the peer's delayed ACK.
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) break;
    err = "bind " + host + ":" + port_text + ": " + errno_text(errno);
    ::close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  if (fd < 0) return std::unexpected(err);
  return fd;
}

std::uint16_t bound_port(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// Whether a socket is a connection accepted by the listener bound to `listener`: a connected
// socket whose own address is the listener's (any address of the family for a wildcard one).
bool accepted_from(int fd, const sockaddr_storage& listener) {
  int listening = 0;
  socklen_t optlen = sizeof listening;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optlen) != 0 || listening) return false;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0 || ss.ss_family != listener.ss_family) return false;
  if (ss.ss_family == AF_INET) {
    auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    auto& l = reinterpret_cast<const sockaddr_in&>(listener);
    return a.sin_port == l.sin_port && (l.sin_addr.s_addr == htonl(INADDR_ANY) || a.sin_addr.s_addr == l.sin_addr.s_addr);
  }
  if (ss.ss_family == AF_INET6) {
    auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    auto& l = reinterpret_cast<const sockaddr_in6&>(listener);
    return a.sin6_port == l.sin6_port && (IN6_IS_ADDR_UNSPECIFIED(&l.sin6_addr) ||
                                          std::memcmp(&a.sin6_addr, &l.sin6_addr, sizeof a.sin6_addr) == 0);
  }
  return false;
}

// The library waits for a keep-alive connection's next request for up to its keep-alive
// time-out before it notices a stop. Shutting the reading side of every accepted connection
// ends those waits at once, while answers being written still go out.
void shut_connections(const sockaddr_storage& listener, int how) {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return;
  const int own = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end || fd == own) continue;
    struct stat st {};
    if (::fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    if (accepted_from(static_cast<int>(fd), listener)) ::shutdown(static_cast<int>(fd), how);
  }
  ::closedir(d);
}

bool is_library_header(const std::string& name) {
  // The library adds these to every request it parses; they are not the peer's.
  return iequals(name, "REMOTE_ADDR") || iequals(name, "REMOTE_PORT") || iequals(name, "LOCAL_ADDR") ||
         iequals(name, "LOCAL_PORT");
}

// The request body on the wire, pulled through the library's reader at most once. Whatever is
// not kept is read and thrown away (up to the drain limit) so that the next request on the
// connection starts at its first byte; when that cannot be done the connection is closed.
class WireBody {
 public:
  WireBody(const httplib::Request& req, const httplib::ContentReader* reader, std::size_t drain_limit)
      : reader_(reader), drain_limit_(drain_limit) {
    auto te = req.get_header_value("Transfer-Encoding");
    chunked_ = !te.empty() && mentions_chunked(te);
    if (auto it = req.headers.find("Content-Length"); !chunked_ && it != req.headers.end()) {
      // The whole value: the library's own getter stops at a NUL byte, which would make
      // "06\0junk" a length of 6 instead of a malformed one.
      const std::string& cl = it->second;
      std::uint64_t n = 0;
      auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
      if (ec != std::errc() || p != cl.data() + cl.size() || cl.empty()) bad_length_ = true;
      else declared_ = n;
    }
  }

  bool announced() const { return chunked_ || bad_length_ || (declared_ && *declared_ > 0); }
  bool declared_over(std::size_t limit) const { return declared_ && *declared_ > limit; }
  bool must_close() const { return must_close_; }

  BodyRead read(std::size_t limit, std::string& into) {
    consumed_ = true;
    if (!announced()) return BodyRead::Ok;
    if (bad_length_ || !reader_) {
      must_close_ = true;
      return BodyRead::Broken;
    }
    if (declared_ && *declared_ > limit) {
      discard();
      return BodyRead::TooLarge;
    }
    if (declared_) into.reserve(static_cast<std::size_t>(*declared_));
    bool over = false;
    std::size_t thrown = 0;
    bool ok = (*reader_)([&](const char* data, std::size_t n) {
      if (!over && into.size() + n <= limit) {
        into.append(data, n);
        return true;
      }
      if (!over) {
        over = true;
        thrown = into.size();
        std::string().swap(into);
      }
      thrown += n;
      return thrown <= drain_limit_;
    });
    if (!ok) must_close_ = true;
    if (over) return BodyRead::TooLarge;
    return ok ? BodyRead::Ok : BodyRead::Broken;
  }

  // After the answer was made: a body nobody asked for is thrown away.
  void finish() {
    if (!consumed_) discard();
  }

 private:
  static bool mentions_chunked(std::string_view te) {
    for (std::size_t i = 0; i + 7 <= te.size(); ++i)
      if (iequals(te.substr(i, 7), "chunked")) return true;
    return false;
  }

  void discard() {
    consumed_ = true;
    if (!announced()) return;
    if (bad_length_ || !reader_ || (declared_ && *declared_ > drain_limit_)) {
      must_close_ = true;
      return;
    }
    std::size_t thrown = 0;
    bool ok = (*reader_)([&](const char*, std::size_t n) {
      thrown += n;
      return thrown <= drain_limit_;
    });
    if (!ok) must_close_ = true;
  }

  const httplib::ContentReader* reader_;
  std::size_t drain_limit_;
  bool chunked_ = false;
  bool bad_length_ = false;
  std::optional<std::uint64_t> declared_;
  bool consumed_ = false;
  bool must_close_ = false;
};

Request to_request(const httplib::Request& h) {
  Request req;
  req.method = h.method;
  split_target(h.target, req);
  for (const auto& [k, v] : h.headers)
    if (!is_library_header(k)) req.headers.add(k, v);
  // A connection always has a peer; one whose address does not read keeps the raw text, which
  // an address check then refuses rather than waves through as "no peer".
  auto ip = parse_ip(h.remote_addr);
  req.peer = PeerAddr{ip ? format_ip(*ip) : h.remote_addr,
                      static_cast<std::uint16_t>(h.remote_port < 0 ? 0 : h.remote_port)};
  return req;
}

// The connection a streamed answer goes out on, found by its address pair, so that a stream
// with nothing to write can still tell that its peer went away: the library reports a closed
// peer only when a write fails, and a quiet event stream does not write.
class PeerProbe {
 public:
  explicit PeerProbe(const httplib::Request& h)
      : local_(h.local_addr), remote_(h.remote_addr), local_port_(h.local_port), remote_port_(h.remote_port) {}

  // False once the peer has closed or reset the connection. A peer that only shut down its
  // sending side reads as gone too: an event-stream reader never does that and stays.
  bool alive() {
    if (fd_ == -2) fd_ = find_fd();
    if (fd_ < 0) return true;  // not found: only a failed write can tell
    char b;
    const ssize_t n = ::recv(fd_, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return true;
    if (n == 0) return false;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  }

 private:
  static bool same(const sockaddr_storage& a, socklen_t len, const std::string& ip, int port) {
    char host[NI_MAXHOST], serv[NI_MAXSERV];
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&a), len, host, sizeof host, serv, sizeof serv,
                      NI_NUMERICHOST | NI_NUMERICSERV) != 0)
      return false;
    return ip == host && std::to_string(port) == serv;
  }
  int find_fd() const {
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return -1;
    int found = -1;
    while (dirent* e = ::readdir(d)) {
      int fd = std::atoi(e->d_name);
      if (fd <= 2 || fd == ::dirfd(d)) continue;
      sockaddr_storage peer{}, self{};
      socklen_t pl = sizeof peer, sl = sizeof self;
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &sl) != 0) continue;
      if (same(peer, pl, remote_, remote_port_) && same(self, sl, local_, local_port_)) {
        found = fd;
        break;
      }
    }
    ::closedir(d);
    return found;
  }

  std::string local_, remote_;
  int local_port_, remote_port_;
  int fd_ = -2;  // -2: not looked up yet
};

// Raised by a stop whose grace for running requests has passed: streams end at their next pull.
using ClosingFlag = std::shared_ptr<const std::atomic<bool>>;

void to_wire(Response&& res, httplib::Response& out, bool close, const httplib::Request& hreq, ClosingFlag closing) {
  out.status = res.status;
  for (const auto& [k, v] : res.headers)
    if (!iequals(k, "Content-Type")) out.set_header(k.c_str(), v);
  if (close) out.set_header("Connection", "close");
  const std::string type = res.content_type.empty() ? std::string(res.headers.get("Content-Type").value_or(""))
                                                    : res.content_type;
  if (res.stream) {
    auto stream = std::move(res.stream);
    out.set_chunked_content_provider(
        type.c_str(),
        [stream, close, closing, probe = std::make_shared<PeerProbe>(hreq)](std::size_t, httplib::DataSink& sink) {
          if (closing->load()) return false;
          bool peer_gone = false;
          bool wrote = false;
          bool more = stream->pull([&](std::string_view s) {
            if (peer_gone) return false;
            if (s.empty()) return true;  // an empty chunk would end the stream on the wire
            wrote = true;
            peer_gone = !sink.write(s.data(), s.size());
            return !peer_gone;
          });
          if (peer_gone) return false;
          if (more && !wrote && !probe->alive()) return false;
          if (!more) {
            sink.done();
            return !close;
          }
          return true;
        },
        [stream](bool success) { stream->close(success); });
  } else if (close) {
    // The library closes a connection only when writing a body fails, so the answer is sent
    // whole and then reported as failed.
    auto body = std::make_shared<std::string>(std::move(res.body));
    out.set_chunked_content_provider(type.c_str(), [body](std::size_t, httplib::DataSink& sink) {
      if (!body->empty()) sink.write(body->data(), body->size());
      sink.done();
      return false;
    });
  } else {
    if (!type.empty()) out.set_header("Content-Type", type);
    out.body = std::move(res.body);
    return;
  }
  if (type.empty()) out.headers.erase("Content-Type");
}

// An answer the library writes before routing (to an Expect: 100-continue request) gets no
// framing from it, so the length is set here; the write then reports failure so the library
// closes the connection.
void to_wire_before_routing(Response&& res, httplib::Response& out) {
  res.stream.reset();
  out.status = res.status;
  for (const auto& [k, v] : res.headers)
    if (!iequals(k, "Content-Type") && !iequals(k, "Content-Length")) out.set_header(k.c_str(), v);
  out.set_header("Connection", "close");
  const std::string type = res.content_type.empty() ? std::string(res.headers.get("Content-Type").value_or(""))
                                                    : res.content_type;
  auto body = std::make_shared<std::string>(std::move(res.body));
  out.set_header("Content-Length", std::to_string(body->size()));
  out.set_content_provider(body->size(), type.c_str(),
                           [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             if (length > 0) sink.write(body->data() + offset, length);
                             return false;
                           });
  if (type.empty()) out.headers.erase("Content-Type");
}

}  // namespace

struct Server::Impl {
  std::shared_ptr<const Router> router;
  ServerOptions opts;
  HttpLibServer http;
  int fd = -1;
  std::uint16_t port = 0;
  sockaddr_storage address{};  // where the listener is bound

  std::mutex mu;
  std::condition_variable changed;  // finished or abandoned
  bool started = false;  // serve() has begun (the library owns the socket from then on)
  bool stopping = false;
  bool abandoned = false;  // a stop gave up waiting for the library's loop
  bool listened = false;   // what the library's loop answered
  std::atomic<bool> finished{false};
  std::shared_ptr<std::atomic<bool>> closing = std::make_shared<std::atomic<bool>>(false);
  std::thread thread;

  ~Impl() {
    if (!started && fd >= 0) ::close(fd);
  }

  void on_request(const httplib::Request& hreq, httplib::Response& hres, const httplib::ContentReader* reader) {
    Request req = to_request(hreq);
    // Answers go out as the handlers made them: no compression (a streamed answer must not wait
    // in a compressor, and HEAD must show GET's length) and no byte ranges.
    auto& lib_req = const_cast<httplib::Request&>(hreq);  // the library's own, non-const object
    lib_req.headers.erase("Accept-Encoding");
    lib_req.ranges.clear();

    WireBody wire(hreq, reader, opts.drain_limit);
    if (reader && wire.announced()) {
      req.body_source = [&wire](std::size_t limit, std::string& into) { return wire.read(limit, into); };
    }
    req.peer_alive = [probe = std::make_shared<PeerProbe>(hreq)] { return probe->alive(); };
    Response res = router->handle(std::move(req));
    wire.finish();
    to_wire(std::move(res), hres, wire.must_close(), hreq, closing);
  }

  // A client that waits for "100 Continue" before sending a body we would refuse anyway gets
  // the final answer now (the whole chain runs, with the body already judged too large), and
  // the connection closes so a body sent regardless is never read as a request.
  int on_expect_continue(const httplib::Request& hreq, httplib::Response& hres) {
    bool reads_body = hreq.method == "POST" || hreq.method == "PUT" || hreq.method == "PATCH" || hreq.method == "DELETE";
    if (!reads_body || !WireBody(hreq, nullptr, 0).declared_over(router->body_limit())) return 100;
    Request req = to_request(hreq);
    auto& lib_req = const_cast<httplib::Request&>(hreq);
    lib_req.headers.erase("Accept-Encoding");
    lib_req.ranges.clear();
    req.body_source = [](std::size_t, std::string&) { return BodyRead::TooLarge; };
    Response res = router->handle(std::move(req));
    to_wire_before_routing(std::move(res), hres);
    return hres.status == 100 || hres.status == 417 ? 500 : hres.status;
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  if (impl_) stop();
}

std::expected<std::unique_ptr<Server>, std::string> Server::bind(std::shared_ptr<const Router> router,
                                                                 const std::string& host, std::uint16_t port,
                                                                 ServerOptions options) {
  auto fd = open_listener(host, port);
  if (!fd) return std::unexpected(fd.error());
  auto impl = std::make_unique<Impl>();
  impl->router = std::move(router);
  impl->opts = options;
  impl->fd = *fd;
  impl->port = bound_port(*fd);
  socklen_t address_len = sizeof impl->address;
  ::getsockname(*fd, reinterpret_cast<sockaddr*>(&impl->address), &address_len);

  auto& http = impl->http;
  const std::size_t threads = options.threads == 0 ? 1 : options.threads;
  http.new_task_queue = [threads] { return new GrowingPool(threads, kIdleThreadLimit); };
  http.set_keep_alive_max_count(options.keep_alive_max_requests == 0 ? 1 : options.keep_alive_max_requests);
  http.set_keep_alive_timeout(options.keep_alive_timeout_s);
  http.set_read_timeout(options.read_timeout_s, 0);
  http.set_write_timeout(options.write_timeout_s, 0);
  http.set_tcp_nodelay(true);

  Impl* self = impl.get();
  auto plain = [self](const httplib::Request& q, httplib::Response& r) { self->on_request(q, r, nullptr); };
  auto with_body = [self](const httplib::Request& q, httplib::Response& r, const httplib::ContentReader& reader) {
    self->on_request(q, r, &reader);
  };
  // Every path goes to our router. With a content reader the handler runs before any body byte
  // is read; the library gives one to these four methods only (GET and OPTIONS bodies are never
  // read: such a connection is closed after the answer).
  const std::string any = R"([\s\S]*)";
  http.Get(any, plain);
  http.Options(any, plain);
  http.Post(any, with_body);
  http.Put(any, with_body);
  http.Patch(any, with_body);
  http.Delete(any, with_body);
  http.set_expect_100_continue_handler(
      [self](const httplib::Request& q, httplib::Response& r) { return self->on_expect_continue(q, r); });
  // What the library answers itself, before any route (a request line or header line past its
  // limit, a malformed head), gets a text as every other refusal has.
  http.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request& q, httplib::Response& r) {
    if (!r.body.empty() || q.method == "HEAD") return httplib::Server::HandlerResponse::Unhandled;
    const char* text = r.status == 414   ? "URI Too Long: the request line is longer than 8192 bytes"
                       : r.status == 431 ? "Request Header Fields Too Large"
                       : r.status == 400 ? "Bad Request: a malformed or too long request line or header line"
                                         : nullptr;
    if (!text) return httplib::Server::HandlerResponse::Unhandled;
    r.set_content(text, "text/plain; charset=utf-8");
    return httplib::Server::HandlerResponse::Handled;
  }));
  http.set_exception_handler([](const httplib::Request&, httplib::Response& r, std::exception_ptr) {
    r.status = 500;
    r.set_content("internal error", "text/plain; charset=utf-8");
  });

  http.adopt(*fd);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::uint16_t Server::port() const { return impl_->port; }

std::expected<void, std::string> Server::serve() {
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->stopping || impl_->started) return {};
    impl_->started = true;
  }
  // The library's loop runs on a thread of its own holding the state it serves, so a stop can
  // stop waiting for it.
  std::thread loop([impl = impl_] {
    const bool ok = impl->http.listen_after_bind();
    {
      std::lock_guard lk(impl->mu);
      impl->listened = ok;
      impl->finished = true;
    }
    impl->changed.notify_all();
  });
  std::unique_lock lk(impl_->mu);
  impl_->changed.wait(lk, [&] { return impl_->finished.load() || impl_->abandoned; });
  const bool finished = impl_->finished;
  const bool ok = impl_->listened || impl_->stopping;
  lk.unlock();
  if (finished) loop.join();
  else loop.detach();
  if (!ok) return std::unexpected("the listener on port " + std::to_string(impl_->port) + " failed");
  return {};
}

void Server::start() {
  std::lock_guard lk(impl_->mu);
  if (impl_->thread.joinable() || impl_->started || impl_->stopping) return;
  impl_->thread = std::thread([this] { (void)serve(); });
}

void Server::stop() {
  bool started;
  {
    std::lock_guard lk(impl_->mu);
    impl_->stopping = true;
    // A stop that gave up once does not wait again.
    started = impl_->started && !impl_->abandoned;
  }
  if (started) {
    // The library ignores stop() until its accept loop runs, so ask until serve() is done;
    // connections accepted meanwhile are found on a later round. Running requests get a
    // grace; past it streams end and every connection is shut both ways, so a stop (a restart)
    // never waits on a stream or a peer that reads slowly.
    const auto grace_end = std::chrono::steady_clock::now() + kStopGrace;
    const auto give_up = grace_end + kStopGrace;
    for (int round = 0; !impl_->finished; ++round) {
      impl_->http.stop();
      const auto now = std::chrono::steady_clock::now();
      const bool closing = impl_->closing->load();
      if (!closing && now >= grace_end) impl_->closing->store(true);
      if (round % 20 == 5) shut_connections(impl_->address, closing ? SHUT_RDWR : SHUT_RD);
      if (now >= give_up) {
        {
          std::lock_guard lk(impl_->mu);
          impl_->abandoned = true;
        }
        impl_->changed.notify_all();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  std::thread t;
  {
    std::lock_guard lk(impl_->mu);
    t = std::move(impl_->thread);
  }
  if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
}

}  // namespace qyx::net
