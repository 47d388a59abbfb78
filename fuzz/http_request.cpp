// The HTTP request path of the server layer, on a server of its own on loopback: the input is
// what a peer writes on one connection (request lines, headers, chunked or sized bodies, any
// number of requests). Handlers see only what the peer sent: a path segment is its own escape
// decoded, a body is never longer than the input and matches its Content-Length, and every
// answer is an HTTP answer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <memory>
#include <string>

#include "common/core/strings.hpp"
#include "common/net/http_server.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace qyx;

namespace {

std::atomic<std::size_t> g_input_size{0};

// The raw segments of a path ("/a/b%20c" → "a", "b%20c").
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    if (path.front() == '/') { path.remove_prefix(1); continue; }
    const std::size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash);
  }
  return out;
}

// What every handler checks of its request before it answers.
net::Response checked(net::Request& req, std::initializer_list<std::pair<const char*, std::size_t>> params) {
  FUZZ_CHECK(req.body.size() <= g_input_size.load());
  // GET, HEAD and OPTIONS bodies are never read (their connection closes after the answer).
  const bool reads_body = req.method == "POST" || req.method == "PUT" || req.method == "PATCH" || req.method == "DELETE";
  if (auto cl = req.header("Content-Length"); reads_body && cl && !req.header("Transfer-Encoding")) {
    // 1*DIGIT, leading zeros allowed; a length that is not one is never a body.
    const std::string_view text = core::trim(*cl);
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec == std::errc{} && end == text.data() + text.size())
      FUZZ_CHECK(req.body.size() == n);
    else
      FUZZ_CHECK(req.body.empty());
  }
  const auto segs = segments(req.path);
  for (auto [name, at] : params) {
    FUZZ_CHECK(at < segs.size());
    FUZZ_CHECK(req.param(name) == net::percent_decode(segs[at], false));
    FUZZ_CHECK(!req.param(name).empty());
  }
  std::string out = req.method + " " + req.path + " " + std::to_string(req.body.size());
  return net::Response::text(200, out);
}

const net::Server& server() {
  static std::unique_ptr<net::Server> s = [] {
    net::Router r;
    r.get("/api/chats/{id}", [](net::Request& q) { return checked(q, {{"id", 2}}); });
    r.get("/api/chats/{id}/messages/{n}", [](net::Request& q) { return checked(q, {{"id", 2}, {"n", 4}}); });
    r.get("/api/chats/list", [](net::Request& q) { return checked(q, {}); });
    r.post("/api/chats/{id}/send", [](net::Request& q) { return checked(q, {{"id", 2}}); });
    r.put("/api/files/{name}", [](net::Request& q) { return checked(q, {{"name", 2}}); });
    r.del("/api/files/{name}", [](net::Request& q) { return checked(q, {{"name", 2}}); });
    r.patch("/", [](net::Request& q) { return checked(q, {}); });
    r.layer([](net::Request& q, net::Next next) {
      if (q.header("X-Refuse")) return net::Response::text(403, "refused");
      return next(q);
    });
    r.body_limit(4096);
    net::ServerOptions opt;
    opt.threads = 4;
    opt.keep_alive_timeout_s = 1;
    opt.read_timeout_s = 1;
    opt.write_timeout_s = 1;
    opt.drain_limit = 64 * 1024;
    auto b = net::Server::bind(std::make_shared<net::Router>(std::move(r)), "127.0.0.1", 0, opt);
    if (!b) fuzz::check_failed("the server binds", __FILE__, __LINE__);
    (*b)->start();
    return std::move(*b);
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::uint16_t port = server().port();
  g_input_size = size;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  FUZZ_CHECK(fd >= 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  FUZZ_CHECK(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0);
  // The server answers or closes within its read timeout once our side is shut.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string_view rest = fuzz::as_text(data, size);
  while (!rest.empty()) {
    const auto n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) break;  // the server closed early: a refusal
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::shutdown(fd, SHUT_WR);
  std::string reply;
  char buf[4096];
  for (;;) {
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) break;
    if (n < 0) {
      FUZZ_CHECK(errno == ECONNRESET);  // not a time-out: the server must not hang on a shut peer
      break;
    }
    reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!reply.empty()) FUZZ_CHECK(reply.starts_with("HTTP/1.1 ") || reply.starts_with("HTTP/1.0 "));
  return 0;
}
