// The HTTP server layer: routing, layers, body limit, JSON bodies, CORS, streams, and the
// listener over real loopback connections.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/net/cors.hpp"
#include "common/net/http_server.hpp"
#include "common/net/ip_ranges.hpp"
#include "common/net/json_body.hpp"
#include "tests/fixtures/temp_dir.hpp"

using namespace qyx::net;
using namespace std::chrono_literals;

namespace {

// ------------------------------------------------------------ a raw HTTP/1.1 client

struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Gives the first header of that name, compared without case. An empty optional means it was not
  // sent, which a test can tell from an empty value.
  std::optional<std::string> header(std::string_view name) const {
    for (auto& [k, v] : headers)
      if (iequals(k, name)) return v;
    return std::nullopt;
  }
};

// Speaks HTTP by hand, so tests can send malformed or half-finished requests and see the exact
// bytes. What was received but not yet used stays in `buf_` between calls, which lets several
// replies be read in turn from one connection.
class Conn {
 public:
  Conn(const std::string& host, int port) {
    // A colon can only belong to an IPv6 address, as the port is passed separately. Hosts must be
    // numeric: inet_pton resolves no names.
    bool v6 = host.find(':') != std::string::npos;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (v6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(static_cast<std::uint16_t>(port));
      inet_pton(AF_INET6, host.c_str(), &a.sin6_addr);
      ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<std::uint16_t>(port));
      inet_pton(AF_INET, host.c_str(), &a.sin_addr);
      ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
  }
  ~Conn() { ::close(fd_); }
  bool connected() const { return ok_; }
  // Drops what has arrived, so the next `wait_for` can only match bytes that come later.
  void clear() { buf_.clear(); }

  bool send(std::string_view data) {
    while (!data.empty()) {
      // The kernel may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed connection into an error; without it SIGPIPE would end the whole test program.
      auto n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads until `marker` has arrived (true) or the peer closed / time ran out (false).
  bool wait_for(std::string_view marker, std::chrono::milliseconds timeout = 5s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The marker and everything around it stay in the buffer, so a later call can search the same
    // bytes again.
    while (buf_.find(marker) == std::string::npos)
      if (!fill(deadline)) return false;
    return true;
  }

  // True when the peer has closed the connection (after what was already buffered).
  bool peer_closed(std::chrono::milliseconds timeout = 3s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Reads until nothing more comes. `fill` returns false both on a close and when time runs out,
    // and `eof_` tells which of the two it was.
    while (fill(deadline)) {
    }
    return eof_;
  }

  // Takes exactly one reply off the buffer and leaves the bytes after it for the next call. `head`
  // must be true for the answer to a HEAD request: its Content-Length announces a body that never
  // comes, and waiting for it would use up the whole time-out.
  std::optional<Reply> read_reply(bool head = false, std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill(deadline)) return std::nullopt;
    Reply r;
    std::string head_text = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    auto line_end = head_text.find("\r\n");
    std::string status_line = head_text.substr(0, line_end);
    // "HTTP/1.1 200" is 12 characters long, with the status code at offset 9.
    if (status_line.size() < 12) return std::nullopt;
    r.status = std::stoi(status_line.substr(9, 3));
    // A head that is only a status line has no CR LF left in it. The position is then set to the
    // end, and the header loop does not run.
    std::size_t pos = line_end == std::string::npos ? head_text.size() : line_end + 2;
    while (pos < head_text.size()) {
      auto e = head_text.find("\r\n", pos);
      if (e == std::string::npos) e = head_text.size();
      auto line = head_text.substr(pos, e - pos);
      auto colon = line.find(':');
      r.headers.emplace_back(line.substr(0, colon), line.substr(line.find_first_not_of(' ', colon + 1)));
      pos = e + 2;
    }
    // HTTP gives these answers no body. A 100 Continue is returned as a reply of its own, and the
    // next call reads the final one.
    if (head || r.status < 200 || r.status == 204 || r.status == 304) return r;
    auto te = r.header("Transfer-Encoding");
    if (te && *te == "chunked") {
      while (true) {
        std::size_t le;
        while ((le = buf_.find("\r\n")) == std::string::npos)
          if (!fill(deadline)) return std::nullopt;
        std::size_t size = std::stoul(buf_.substr(0, le), nullptr, 16);
        // A chunk is its size in hex, CR LF, the data and CR LF. For "5\r\nhello\r\n", `le` is 1
        // and 1+2+5+2 = 10 bytes are needed, with the data at offset 3. The last chunk "0\r\n\r\n"
        // fits the same sum with 5 bytes, so the blank line that ends the body is consumed before
        // the loop stops.
        while (buf_.size() < le + 2 + size + 2)
          if (!fill(deadline)) return std::nullopt;
        r.body += buf_.substr(le + 2, size);
        buf_.erase(0, le + 2 + size + 2);
        if (size == 0) break;
      }
    } else if (auto cl = r.header("Content-Length")) {
      std::size_t n = std::stoul(*cl);
      while (buf_.size() < n)
        if (!fill(deadline)) return std::nullopt;
      r.body = buf_.substr(0, n);
      buf_.erase(0, n);
    } else {
      // With neither header the body runs until the peer closes, so everything received belongs to
      // it.
      while (fill(deadline)) {
      }
      r.body = std::move(buf_);
      buf_.clear();
    }
    return r;
  }

  std::optional<Reply> request(const std::string& method, const std::string& target, const std::string& body = {},
                               const std::vector<std::string>& headers = {},
                               std::chrono::milliseconds timeout = 10s) {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: test\r\n";
    for (auto& h : headers) req += h + "\r\n";
    // The length is also sent for an empty POST, PUT or PATCH. A GET with a body gets one too,
    // which the test of unread bodies depends on.
    if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH")
      req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n";
    if (!send(req) || !send(body)) return std::nullopt;
    return read_reply(method == "HEAD", timeout);
  }

 private:
  // One wait and one read. False means time is up, the peer has closed or the read failed. Only
  // the last two set `eof_`, and after that no call touches the socket again.
  bool fill(std::chrono::steady_clock::time_point deadline) {
    if (eof_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Must come before the poll, which takes a negative time-out to mean waiting for ever. Less
    // than a whole millisecond rounds down to 0 and counts as over.
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char tmp[65536];
    auto n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool ok_ = false;
  bool eof_ = false;
  std::string buf_;
};

// Turns a missing reply into text, so a comparison fails with a readable message instead of
// reading an empty optional.
std::string body_of(const std::optional<Reply>& r) { return r ? r->body : "<no reply>"; }

// A router served on a free loopback port for the life of the test.
struct Live {
  std::unique_ptr<Server> server;
  // Port 0 lets the kernel choose a free port. A failed bind throws, which ends the test before
  // anything can use a null server.
  Live(Router router, ServerOptions opts = {}, const std::string& host = "127.0.0.1") {
    auto s = Server::bind(std::make_shared<Router>(std::move(router)), host, 0, opts);
    if (!s) throw std::runtime_error(s.error());
    server = std::move(*s);
    server->start();
  }
  int port() const { return server->port(); }
};

// The body names the route and lists its path parameters, as in "get id=abc", so one comparison
// shows both which route was chosen and what it captured.
Handler says(std::string what) {
  return [what](Request& r) {
    std::string out = what;
    for (auto& [k, v] : r.path_params) out += " " + k + "=" + v;
    return Response::text(200, out);
  };
}

// The paths overlap on purpose: "archived" and "import" stand beside {id}, and /a/b/d beside
// /a/{x}/c. Some fixed paths are added before the named ones and some after, so the results cannot
// depend on the order of registration.
Router chat_routes() {
  Router r;
  r.get("/api/chats", says("list"))
      .post("/api/chats", says("create"))
      .get("/api/chats/archived", says("archived"))
      .get("/api/chats/{id}", says("get"))
      .del("/api/chats/{id}", says("delete"))
      .post("/api/chats/import", says("import"))
      .get("/api/chats/{id}/meta", says("meta"))
      .get("/api/tool-outputs/{chat}/{file}", says("tool-output"))
      .get("/a/{x}/c", says("named-then-c"))
      .get("/a/b/d", says("fixed"))
      .get("/", says("root"));
  return r;
}

}  // namespace

// ------------------------------------------------------------ routing (in process)

TEST(Router, PathMatchingPrefersFixedSegmentsAndAnswersUnservedMethodsWith405) {
  Router r = chat_routes();
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"GET", "/api/chats", 200, "list"},
      {"POST", "/api/chats", 200, "create"},
      {"GET", "/api/chats/archived", 200, "archived"},
      {"POST", "/api/chats/import", 200, "import"},
      {"GET", "/api/chats/abcd1234", 200, "get id=abcd1234"},
      {"DELETE", "/api/chats/abcd1234", 200, "delete id=abcd1234"},
      {"GET", "/api/chats/abcd1234/meta", 200, "meta id=abcd1234"},
      {"GET", "/api/chats/import/meta", 200, "meta id=import"},
      // A fixed path owns its methods: these never fall through to the {id} routes.
      {"GET", "/api/chats/import", 405, ""},
      {"DELETE", "/api/chats/archived", 405, ""},
      {"PUT", "/api/chats", 405, ""},
      // Named segments are decoded; fixed ones compare as sent.
      {"GET", "/api/tool-outputs/c1/dir%2Fout%20put.txt", 200, "tool-output chat=c1 file=dir/out put.txt"},
      {"GET", "/api/chats/%61rchived", 200, "get id=archived"},
      // A fixed segment that leads nowhere gives way to the named one beside it.
      {"GET", "/a/b/c", 200, "named-then-c x=b"},
      {"GET", "/a/b/d", 200, "fixed"},
      {"GET", "/", 200, "root"},
      {"GET", "/api/chats/", 404, ""},
      {"GET", "/api/chats//meta", 404, ""},
      {"GET", "/api/chatsx", 404, ""},
      {"GET", "*", 404, ""},
  };
  for (const auto& c : cases) {
    // The request goes straight into the router, with no socket or server involved.
    auto res = r.handle(make_request(c.method, c.target));
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.target;
  }
  // HEAD is listed though no route names it, because a GET route answers HEAD as well.
  EXPECT_EQ(r.handle(make_request("PUT", "/api/chats")).headers.get("Allow"), "GET,HEAD,POST");
  EXPECT_EQ(r.handle(make_request("GET", "/api/chats/import")).headers.get("Allow"), "POST");
}

TEST(Router, RestOfPathSegmentTakesEverythingAfterItsPlace) {
  Router r;
  r.get("/vendor/{*path}", [](Request& q) { return Response::text(200, "rest=" + std::string(q.param("path"))); });
  // Added after the catch-all on the same prefix and still preferred, so a fixed segment wins
  // whatever the order.
  r.get("/vendor/fixed", says("fixed"));
  r.get("/v/{id}/x", says("named"));
  // "/v/1/y" first enters {id} with "1", finds no "y" below it, and backs out to this route with
  // "1/y".
  r.get("/v/{*rest}", [](Request& q) { return Response::text(200, "v=" + std::string(q.param("rest"))); });
  // Each entry is a target with its status and body. "/vendor/" gives 404 because the rest of the
  // path must not be empty, while "/vendor/a/" keeps its trailing slash in the value.
  const std::pair<const char*, std::pair<int, const char*>> cases[] = {
      {"/vendor/a.js", {200, "rest=a.js"}},
      {"/vendor/katex/fonts/K%20M.woff2", {200, "rest=katex/fonts/K M.woff2"}},
      {"/vendor/a/", {200, "rest=a/"}},
      {"/vendor/fixed", {200, "fixed"}},
      {"/vendor/fixed/more", {200, "rest=fixed/more"}},
      {"/vendor/", {404, ""}},
      {"/vendor", {404, ""}},
      {"/v/1/x", {200, "named id=1"}},
      {"/v/1/y", {200, "v=1/y"}},
  };
  for (const auto& [target, want] : cases) {
    auto res = r.handle(make_request("GET", target));
    EXPECT_EQ(res.status, want.first) << target;
    EXPECT_EQ(res.body, want.second) << target;
  }
  // This style runs the test program anew for each death check instead of only forking, which is
  // the dependable way once threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(Router().get("/a/{*p}/b", says("x")), "last segment");
}

TEST(Router, HeadMirrorsGetWithoutBodyAndFallbackCatchesTheRest) {
  Router r = chat_routes();
  auto get = r.handle(make_request("GET", "/api/chats/x1"));
  auto head = r.handle(make_request("HEAD", "/api/chats/x1"));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.content_type, get.content_type);
  EXPECT_EQ(head.body, "");
  // HEAD reports the length that GET would send: "get id=x1" makes 9, though its own body is
  // empty.
  EXPECT_EQ(head.headers.get("Content-Length"), std::to_string(get.body.size()));
  // The path exists for POST only. HEAD needs a GET route, so it is refused like any other method
  // that is not served.
  EXPECT_EQ(r.handle(make_request("HEAD", "/api/chats/import")).status, 405);

  EXPECT_EQ(r.handle(make_request("GET", "/nowhere")).status, 404);
  // Until a fallback is set, unmatched paths get a plain 404. The handler below uses the same
  // status, so its text is what shows that it ran.
  r.fallback([](Request& q) { return Response::text(404, "not found " + q.path); });
  auto fb = r.handle(make_request("POST", "/nowhere/deep", "x"));
  EXPECT_EQ(fb.status, 404);
  EXPECT_EQ(fb.body, "not found /nowhere/deep");
  // The fallback serves unmatched paths only; a known path keeps its 405.
  EXPECT_EQ(r.handle(make_request("PUT", "/api/chats")).status, 405);
}

TEST(Router, QueryAndHeadersReachTheHandler) {
  Router r;
  r.get("/q", [](Request& q) {
    return Response::text(200, std::string(q.query_param("a").value_or("-")) + "|" +
                                   std::string(q.query_param("b").value_or("-")) + "|" +
                                   std::string(q.query_param("c").value_or("-")) + "|" +
                                   std::string(q.header("x-CASE").value_or("-")));
  });
  // Covers the odd forms in one query: the first of two `a` values wins, both %20 and + become a
  // space, the empty pair between the two & is skipped, and `c` without = is present but empty, so
  // it gives "" and not "-".
  auto req = make_request("GET", "/q?a=1&b=%20c+d&a=2&&c");
  req.headers.add("X-Case", "yes");
  EXPECT_EQ(r.handle(std::move(req)).body, "1| c d||yes");
}

TEST(Router, LayersRunInOrderAroundRoutes405AndFallback) {
  std::vector<std::string> seen;
  Router r;
  // The layer added first is the outermost. What it does after `next` returns applies to any
  // answer from further in, refusals included.
  r.layer([&](Request& q, Next next) {
     seen.push_back("outer");
     auto res = next(q);
     res.headers.add("X-Outer", "1");
     return res;
   })
      .layer([&](Request& q, Next next) {
        seen.push_back("inner");
        // A layer that returns without calling `next` ends the request there, and neither a route
        // nor the fallback runs.
        if (q.header("X-Refuse")) return Response::text(403, "refused");
        return next(q);
      })
      .post("/p", [&](Request& q) {
        seen.push_back("handler:" + q.body);
        return Response::text(200, "ok");
      })
      .fallback([&](Request&) {
        seen.push_back("fallback");
        return Response::text(404, "not found");
      });

  auto ok = r.handle(make_request("POST", "/p", "hi"));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.headers.get("X-Outer"), "1");
  EXPECT_EQ(seen, (std::vector<std::string>{"outer", "inner", "handler:hi"}));

  // The second target has no route. It still gets the 403, so the layers run before the path is
  // looked up.
  for (auto target : {"/p", "/elsewhere"}) {
    seen.clear();
    auto req = make_request("POST", target, "hi");
    req.headers.add("X-Refuse", "1");
    auto res = r.handle(std::move(req));
    EXPECT_EQ(res.status, 403) << target;
    EXPECT_EQ(res.headers.get("X-Outer"), "1");
    EXPECT_EQ(seen, (std::vector<std::string>{"outer", "inner"})) << target;
  }
  seen.clear();
  EXPECT_EQ(r.handle(make_request("GET", "/p")).status, 405);
  // The refusal of a method is made inside the layers as well, so a guard sees those requests too.
  EXPECT_EQ(seen, (std::vector<std::string>{"outer", "inner"}));
}

TEST(Router, BodyLimitRefusesBeforeTheHandler) {
  bool ran = false;
  Router r;
  // The limit is inclusive: 4 bytes pass and 5 are refused.
  r.body_limit(4).post("/p", [&](Request&) {
    ran = true;
    return Response::text(200, "ok");
  });
  EXPECT_EQ(r.handle(make_request("POST", "/p", "1234")).status, 200);
  // Reset, because the accepted request has just set it.
  ran = false;
  auto big = r.handle(make_request("POST", "/p", "12345"));
  EXPECT_EQ(big.status, 413);
  EXPECT_FALSE(ran);
}

TEST(Router, HandlerExceptionBecomes500) {
  Router r;
  // The return type is needed here, since a lambda that only throws would be deduced as void.
  r.get("/boom", [](Request&) -> Response { throw std::runtime_error("kaput"); });
  // The exception is turned into an answer inside the router and does not reach the caller.
  auto res = r.handle(make_request("GET", "/boom"));
  EXPECT_EQ(res.status, 500);
}

TEST(RouterDeathTest, BadAssemblyAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto h = says("x");
  // The same method on the same path twice is refused when the routes are put together, not
  // settled by order.
  EXPECT_DEATH(Router().get("/a/{id}", h).get("/a/{id}", h), "second route");
  // One position in the path can have one name only, even when the two routes serve different
  // methods.
  EXPECT_DEATH(Router().get("/a/{id}", h).post("/a/{name}", h), "segment name differs");
  // Respectively: an empty path, no leading slash, an empty segment, a trailing slash, an unclosed
  // brace, an empty name, text before or after the braces, a character not allowed in a name, and
  // one name used twice.
  for (auto bad : {"", "a/b", "/a//b", "/a/", "/a/{", "/a/{}", "/a/x{id}", "/a/{id}x", "/a/{i-d}", "/{a}/{a}"}) {
    EXPECT_DEATH(Router().get(bad, h), "router: ") << bad;
  }
  EXPECT_DEATH(Router().route("TRACE", "/a", h), "unknown method");
}

// ------------------------------------------------------------ JSON bodies

TEST(JsonBody, RefusalsFollowContentTypeThenSyntaxThenShape) {
  // Errors come in two kinds that lead to different statuses: a syntax error from the parser is
  // passed on and becomes 400, while valid JSON of the wrong shape is reported as Data and becomes
  // 422.
  auto parse_n = [](std::string_view s) -> std::expected<int, qyx::core::JsonError> {
    auto v = qyx::core::parse_json(s);
    if (!v) return std::unexpected(v.error());
    // The order matters: indexing a value that is not an object throws, and indexing a missing key
    // would insert it as null.
    if (!v->is_object() || !v->contains("n") || !(*v)["n"].is_number_integer())
      return std::unexpected(qyx::core::JsonError{qyx::core::JsonError::Kind::Data, "missing field `n`"});
    return (*v)["n"].get<int>();
  };
  Router r;
  r.post("/n", [&](Request& q) -> Response {
    auto n = json_body<int>(q, parse_n);
    // On failure `json_body` hands back the finished answer, so a handler only has to return it.
    if (!n) return n.error();
    return Response::json(200, {{"n", *n}});
  });
  // A null content type means that the header is not sent. The rows follow the order of the
  // checks: with a wrong type the body is not judged at all, and the shape is looked at only once
  // the syntax is valid.
  struct Case {
    const char* content_type;
    const char* body;
    int status;
    const char* text_prefix;
  } cases[] = {
      {nullptr, R"({"n":1})", 415, "Expected request with `Content-Type: application/json`"},
      {"text/plain", R"({"n":1})", 415, "Expected request with `Content-Type: application/json`"},
      {"application/jsonx", R"({"n":1})", 415, "Expected"},
      {"application/json", "{\"n\":", 400, "Failed to parse the request body as JSON: "},
      {"application/json", "", 400, "Failed to parse the request body as JSON: "},
      {"application/json; charset=utf-8", "[1,]", 400, "Failed to parse the request body as JSON: "},
      {"application/vnd.api+json", R"({"m":1})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `n`"},
      {"Application/JSON", R"({"n":7})", 200, R"({"n":7})"},
  };
  for (const auto& c : cases) {
    auto req = make_request("POST", "/n", c.body);
    if (c.content_type) req.headers.add("Content-Type", c.content_type);
    auto res = r.handle(std::move(req));
    EXPECT_EQ(res.status, c.status) << c.content_type << " " << c.body;
    EXPECT_TRUE(res.body.starts_with(c.text_prefix)) << res.body;
    // Refusals are plain text even where the caller sent JSON.
    EXPECT_EQ(res.content_type, c.status == 200 ? "application/json" : "text/plain; charset=utf-8");
  }
}

TEST(JsonBody, ContentTypeRecognition) {
  // Case, parameters and surrounding spaces do not matter, and any application subtype ending in
  // +json counts.
  for (auto yes : {"application/json", "application/json;charset=utf-8", " application/json ; x=y",
                   "application/problem+json", "APPLICATION/LD+JSON"})
    EXPECT_TRUE(is_json_content_type(yes)) << yes;
  // The near misses: a +json suffix with nothing before it, subtypes that merely contain "json",
  // and types outside application/.
  for (auto no : {"", "json", "text/json", "application/+json", "application/json5", "application/x-json-seq",
                  "multipart/form-data+json"})
    EXPECT_FALSE(is_json_content_type(no)) << no;
}

// ------------------------------------------------------------ CORS

namespace {

// CORS outside a guard that refuses everyone: what passes CORS and what it answers itself.
Router cors_router(bool& handler_ran) {
  Router r;
  // CORS is the outer layer, so it sees a request before the guard and can answer a preflight by
  // itself. The route notes in the caller's variable that it ran, so that variable must live as
  // long as the router.
  r.layer(cors_layer())
      .layer([](Request& q, Next next) {
        if (q.header("X-Outsider")) return Response::text(403, "guard");
        return next(q);
      })
      .get("/x", [&](Request&) {
        handler_ran = true;
        return Response::text(200, "x");
      });
  return r;
}

}  // namespace

TEST(Cors, OriginsOfThisMachineAndLocalNetworksOnly) {
  // Loopback, the private IPv4 ranges, link-local addresses and the local fd12 network, over http
  // or https. The port plays no part as long as it is valid.
  for (auto yes : {"http://127.0.0.1:47800", "http://127.5.6.7", "https://localhost:3000", "http://LOCALHOST",
                   "http://[::1]:47800", "http://10.1.2.3:8080", "http://172.16.0.1", "http://192.168.1.20",
                   "http://169.254.3.3", "http://[fe80::1]", "http://[fd12:3456::1]:9"})
    EXPECT_TRUE(is_allowed_origin(yes)) << yes;
  for (auto no : {"null", "https://example.com", "http://localhost.evil.com", "http://127.0.0.1.nip.io",
                  "http://203.0.113.7", "http://172.32.0.1", "http://[2001:db8::1]", "http://[::ffff:127.0.0.1]",
                  "file://", "ftp://127.0.0.1", "http://127.0.0.1:99999", "http://user@127.0.0.1",
                  "http://127.0.0.1/path", "http://::1", "http://[127.0.0.1]", "127.0.0.1", ""})
    EXPECT_FALSE(is_allowed_origin(no)) << no;
}

TEST(Cors, RequestsPreflightsAndRefusals) {
  bool ran = false;
  Router r = cors_router(ran);
  // Expected on every answer that passes through CORS, refusals included, so that a cache does not
  // give one origin's answer to another.
  const std::string vary = "origin, access-control-request-method, access-control-request-headers";

  // No Origin: passes untouched apart from Vary.
  auto plain = r.handle(make_request("GET", "/x"));
  EXPECT_EQ(plain.status, 200);
  EXPECT_FALSE(plain.headers.contains("Access-Control-Allow-Origin"));
  EXPECT_EQ(plain.headers.get("Vary"), vary);

  // Allowed origin: the answer names it; no credentials, nothing exposed.
  auto req = make_request("GET", "/x");
  req.headers.add("Origin", "http://127.0.0.1:47800");
  auto allowed = r.handle(std::move(req));
  EXPECT_EQ(allowed.status, 200);
  EXPECT_EQ(allowed.headers.get("Access-Control-Allow-Origin"), "http://127.0.0.1:47800");
  EXPECT_FALSE(allowed.headers.contains("Access-Control-Allow-Credentials"));
  EXPECT_FALSE(allowed.headers.contains("Access-Control-Expose-Headers"));
  EXPECT_EQ(allowed.headers.get("Vary"), vary);

  // Other origins are refused before the handler, even for a path with no route.
  for (auto target : {"/x", "/missing"}) {
    ran = false;
    auto bad = make_request("GET", target);
    bad.headers.add("Origin", "https://evil.example");
    auto res = r.handle(std::move(bad));
    // "/missing" gives 403 and not 404: the origin is judged before the path is looked up.
    EXPECT_EQ(res.status, 403) << target;
    EXPECT_FALSE(ran);
    EXPECT_FALSE(res.headers.contains("Access-Control-Allow-Origin"));
    EXPECT_EQ(res.headers.get("Vary"), vary);
  }

  // A preflight is answered by CORS itself, even for a peer the guard behind it refuses, and
  // for any path.
  for (auto target : {"/x", "/missing"}) {
    auto pre = make_request("OPTIONS", target);
    pre.headers.add("Origin", "http://192.168.1.5:47800");
    pre.headers.add("Access-Control-Request-Method", "DELETE");
    pre.headers.add("Access-Control-Request-Headers", "content-type,authorization,x-qyx-embed-token");
    // With this header the guard would answer 403, so a 200 shows that the preflight did not get
    // as far as the guard.
    pre.headers.add("X-Outsider", "1");
    auto res = r.handle(std::move(pre));
    EXPECT_EQ(res.status, 200) << target;
    EXPECT_EQ(res.body, "");
    EXPECT_EQ(res.headers.get("Access-Control-Allow-Origin"), "http://192.168.1.5:47800");
    // Method and header names come back exactly as asked for, not as a fixed list.
    EXPECT_EQ(res.headers.get("Access-Control-Allow-Methods"), "DELETE");
    EXPECT_EQ(res.headers.get("Access-Control-Allow-Headers"), "content-type,authorization,x-qyx-embed-token");
    EXPECT_FALSE(res.headers.contains("Access-Control-Allow-Credentials"));
    EXPECT_EQ(res.headers.get("Vary"), vary);
  }
  auto bad_pre = make_request("OPTIONS", "/x");
  bad_pre.headers.add("Origin", "https://evil.example");
  bad_pre.headers.add("Access-Control-Request-Method", "POST");
  EXPECT_EQ(r.handle(std::move(bad_pre)).status, 403);

  // The guard still judges everything that is not a preflight.
  auto outsider = make_request("GET", "/x");
  outsider.headers.add("Origin", "http://127.0.0.1");
  outsider.headers.add("X-Outsider", "1");
  // The origin is allowed here, so the body is checked as well: it shows that the 403 came from
  // the guard and not from CORS.
  EXPECT_EQ(r.handle(std::move(outsider)).body, "guard");
}

// ------------------------------------------------------------ addresses

TEST(IpRanges, ParseAndFormat) {
  // The output is the canonical short form. Of two equally long runs of zeros the first is
  // shortened, and a single zero group is written out. A zone such as %eth0 is dropped. Addresses
  // under ::ffff: end in dotted form even when given in hex, while "::7f00:1" is not one of them
  // and stays in hex.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"::", "::"},
      {"::1", "::1"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:0db8:0000:0001:0000:0000:0000:0001", "2001:db8:0:1::1"},
      {"1:0:1:1:1:1:1:1", "1:0:1:1:1:1:1:1"},
      {"fe80::1%eth0", "fe80::1"},
      {"::ffff:127.0.0.1", "::ffff:127.0.0.1"},
      {"::ffff:7f00:1", "::ffff:127.0.0.1"},
      {"::7f00:1", "::7f00:1"},
      {"1::", "1::"},
  };
  for (const auto& c : cases) {
    auto ip = parse_ip(c.in);
    ASSERT_TRUE(ip) << c.in;
    EXPECT_EQ(format_ip(*ip), c.out) << c.in;
  }
  // An octet with a leading zero is refused, as some parsers read it as octal. Brackets, ports,
  // spaces and an empty zone are not part of an address.
  for (auto bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1.2.3.4 ", "[::1]", "::1:", "fe80::1%",
                   "localhost", "1.2.3.4:80", ":::"})
    EXPECT_FALSE(parse_ip(bad)) << bad;
}

// ------------------------------------------------------------ the listener

TEST(Listener, RoutesHeadAnd405OverTheWire) {
  Live live(chat_routes());
  // One connection serves every request of this test. If an answer were framed wrongly, its
  // leftover bytes would spoil the next one.
  Conn c("127.0.0.1", live.port());
  ASSERT_TRUE(c.connected());
  auto get = c.request("GET", "/api/chats/abc");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, "get id=abc");
  EXPECT_EQ(get->header("Content-Type"), "text/plain; charset=utf-8");
  // Same connection: HEAD gets GET's status and framing headers and no body.
  auto head = c.request("HEAD", "/api/chats/abc");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Length"), std::to_string(get->body.size()));
  EXPECT_EQ(head->header("Content-Type"), get->header("Content-Type"));
  EXPECT_FALSE(head->header("Content-Encoding"));
  auto not_allowed = c.request("PUT", "/api/chats", "{}");
  ASSERT_TRUE(not_allowed);
  EXPECT_EQ(not_allowed->status, 405);
  EXPECT_EQ(not_allowed->header("Allow"), "GET,HEAD,POST");
  auto missing = c.request("GET", "/nothing?x=1");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "");
  // A browser asking for compression still gets the body as the handler made it.
  auto plain = c.request("GET", "/api/chats/abc", "", {"Accept-Encoding: gzip, br"});
  ASSERT_TRUE(plain);
  // The comparison also shows that nothing was compressed, since the client above does no
  // decoding.
  EXPECT_EQ(plain->body, "get id=abc");
}

TEST(Listener, LayersAnswerBeforeTheBodyIsReadAndTheConnectionStaysInStep) {
  std::mutex mu;
  std::vector<std::string> seen;
  auto note = [&](std::string s) {
    std::lock_guard lk(mu);
    seen.push_back(std::move(s));
  };
  Router r;
  r.layer([&](Request& q, Next next) {
     // A set `body_source` means that the body has not been read yet, so a layer sees an empty
     // `body` whatever the client sends.
     note("cors pending=" + std::to_string(q.body_source != nullptr) + " body=" + std::to_string(q.body.size()));
     return next(q);
   })
      .layer([&](Request& q, Next next) {
        note("guard peer=" + (q.peer ? q.peer->ip : std::string("none")));
        if (q.header("X-Refuse")) return Response::text(403, "refused");
        return next(q);
      })
      .post("/echo", [&](Request& q) {
        note("handler body=" + q.body);
        return Response::text(200, q.body);
      });
  Live live(std::move(r));
  Conn c("127.0.0.1", live.port());

  // The body follows the head a moment later, as a slow client's would: it is still on the
  // wire when the layer answers.
  std::string unread = "the body nobody reads";
  ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: t\r\nX-Refuse: 1\r\nContent-Length: " +
                     std::to_string(unread.size()) + "\r\n\r\n"));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(c.send(unread));
  auto refused = c.read_reply();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(seen, (std::vector<std::string>{"cors pending=1 body=0", "guard peer=127.0.0.1"}));

  // The refused body was thrown away, so the next request on the connection reads cleanly.
  seen.clear();
  auto ok = c.request("POST", "/echo", "abc");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "abc");
  // The layers still saw no body while the handler had all of it, so the reading takes place
  // between the last layer and the handler.
  EXPECT_EQ(seen, (std::vector<std::string>{"cors pending=1 body=0", "guard peer=127.0.0.1", "handler body=abc"}));
  auto again = c.request("POST", "/echo", "def");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "def");
}

// A length that is not all digits is refused and the connection closed, never read as the
// number it starts with: a NUL byte inside the value included.
TEST(Listener, MalformedContentLengthIsRefused) {
  std::atomic<int> handled{0};
  Router r;
  r.post("/echo", [&](Request& q) {
    ++handled;
    return Response::text(200, q.body);
  });
  Live live(std::move(r));
  // The second value needs its length spelled out: built from the bare literal, the string would
  // stop at the NUL and become a valid "3".
  for (std::string length : {std::string("3x"), std::string("3\0junk", 6), std::string("-3")}) {
    SCOPED_TRACE(length.size());
    // A new connection for each value, as the refusal closes the one it came on.
    Conn c("127.0.0.1", live.port());
    // Exactly three bytes follow, so a parser that took "3x" for 3 would have a complete request
    // and call the handler, which the count at the end would show.
    ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: " + length + "\r\n\r\nabc"));
    auto reply = c.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400);
  }
  EXPECT_EQ(handled, 0);
}

// What the library refuses before routing has a text like every other refusal, and a NUL in the
// path or the query never reaches a handler, where it would cut a name short.
TEST(Listener, OversizedHeadsAndNulBytesAreRefusedWithAText) {
  std::atomic<int> handled{0};
  Router r;
  r.get("/api/spec/status", [&](Request& q) {
    ++handled;
    return Response::text(200, std::string(q.query_param("project").value_or("")));
  });
  r.get("/files/{name}", [&](Request&) {
    ++handled;
    return Response::text(200, "file");
  });
  Live live(std::move(r));
  // The first two are refused for their size, a header line of 20,000 characters and a target
  // above 10 MiB. The others carry %00, which turns into a NUL when decoded, in a query value, a
  // query name and a path segment.
  struct Case {
    const char* what;
    std::string request;
    int status;
    std::string body_start;
  } cases[] = {
      {"a header line past the limit", "GET /api/spec/status?project=a HTTP/1.1\r\nHost: t\r\nX-Long: " + std::string(20000, 'h') + "\r\n\r\n",
       400, "Bad Request"},
      {"a 10 MB query", "GET /api/spec/status?project=" + std::string(10 << 20, 'q') + " HTTP/1.1\r\nHost: t\r\n\r\n", 414,
       "URI Too Long"},
      {"NUL in a query value", "GET /api/spec/status?project=/tmp/proj%00x HTTP/1.1\r\nHost: t\r\n\r\n", 400,
       "Invalid request: a NUL byte"},
      {"NUL in a query name", "GET /api/spec/status?pro%00ject=/tmp HTTP/1.1\r\nHost: t\r\n\r\n", 400, "Invalid request: a NUL byte"},
      {"NUL in a path segment", "GET /files/a%00b HTTP/1.1\r\nHost: t\r\n\r\n", 400, "Invalid request: a NUL byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Conn conn("127.0.0.1", live.port());
    (void)conn.send(c.request);  // the server may answer and close before it read everything
    auto reply = conn.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_TRUE(reply->body.starts_with(c.body_start)) << reply->body;
    EXPECT_EQ(reply->header("Content-Type"), "text/plain; charset=utf-8");
  }
  EXPECT_EQ(handled, 0);
  // The same route with an ordinary value works, so the refusals above were not due to the route
  // or the server.
  Conn ok("127.0.0.1", live.port());
  ASSERT_TRUE(ok.send("GET /api/spec/status?project=/tmp/proj HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto reply = ok.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "/tmp/proj");
}

TEST(Listener, BodyLimitBoundaryAt64MiB) {
  constexpr std::size_t kLimit = 64ull * 1024 * 1024;
  std::atomic<int> calls{0};
  std::atomic<std::size_t> last_size{0};
  Router r;
  r.body_limit(kLimit).post("/api/chats", [&](Request& q) {
    ++calls;
    last_size = q.body.size();
    return Response::text(200, std::to_string(q.body.size()));
  });
  // 64 MiB each way on a loaded machine: the socket time limits and the waits for a reply are
  // ceilings far above what the copies take, so only a wrong answer fails the test.
  ServerOptions opts;
  // Both directions need the higher limit, since the test sends bodies of 64 MiB and more.
  opts.read_timeout_s = opts.write_timeout_s = 120;
  Live live(std::move(r), opts);
  Conn c("127.0.0.1", live.port());
  std::string body(kLimit, 'a');
  constexpr auto kCeiling = std::chrono::milliseconds(120s);

  auto exact = c.request("POST", "/api/chats", body, {}, kCeiling);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->status, 200);
  EXPECT_EQ(last_size, kLimit);

  // One byte past the limit, on the same connection. The handler's count must stay at 1.
  body.push_back('b');
  auto over = c.request("POST", "/api/chats", body, {}, kCeiling);
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 413);
  EXPECT_EQ(calls, 1);

  // Chunked bodies are held to the same limit.
  std::string chunked = "POST /api/chats HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  // A chunked body announces no total, so the limit can only be noticed while reading. That this
  // request is understood at all shows that the refused body before it was taken off the
  // connection.
  ASSERT_TRUE(c.send(chunked));
  const std::size_t piece = 8u * 1024 * 1024;
  char hex[32];
  std::snprintf(hex, sizeof hex, "%zx\r\n", piece);
  // The condition includes the limit itself, so nine pieces of 8 MiB go out (at 0, 8, up to 64
  // MiB). That makes 72 MiB, one piece past the limit.
  for (std::size_t sent = 0; sent <= kLimit; sent += piece) {
    ASSERT_TRUE(c.send(hex));
    ASSERT_TRUE(c.send(std::string_view(body).substr(0, piece)));
    ASSERT_TRUE(c.send("\r\n"));
  }
  ASSERT_TRUE(c.send("0\r\n\r\n"));
  auto chunked_over = c.read_reply(false, kCeiling);
  ASSERT_TRUE(chunked_over);
  EXPECT_EQ(chunked_over->status, 413);
  EXPECT_EQ(calls, 1);

  // Still the same connection.
  auto small = c.request("POST", "/api/chats", "xy", {}, kCeiling);
  // Getting "2" here means that the rest of the chunked body was read to its end and the
  // connection is still in step.
  ASSERT_TRUE(small);
  EXPECT_EQ(small->body, "2");
}

TEST(Listener, BodiesPastTheDrainLimitCloseTheConnection) {
  Router r;
  r.body_limit(16).post("/p", [](Request& q) { return Response::text(200, q.body); });
  r.get("/g", [](Request&) { return Response::text(200, "g"); });
  ServerOptions opts;
  // With a body limit of 16 and a drain limit of 64 there are two outcomes for a refused body: 40
  // bytes are read and thrown away and the connection lives on, while 100 bytes are too many to
  // drain and it is closed.
  opts.drain_limit = 64;
  Live live(std::move(r), opts);
  {
    Conn c("127.0.0.1", live.port());
    auto drained = c.request("POST", "/p", std::string(40, 'x'));
    ASSERT_TRUE(drained);
    EXPECT_EQ(drained->status, 413);
    // An absent Connection header passes as well, since keeping the connection is the default in
    // HTTP/1.1. The next request on it is the real proof.
    EXPECT_NE(drained->header("Connection"), "close");
    auto cut = c.request("POST", "/p", std::string(100, 'x'));
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->status, 413);
    EXPECT_EQ(cut->body, "Failed to buffer the request body: length limit exceeded");
    EXPECT_EQ(cut->header("Connection"), "close");
    EXPECT_TRUE(c.peer_closed());
  }
  {
    // The library never reads a GET body, so such a connection cannot go on.
    Conn c("127.0.0.1", live.port());
    // `request` announces the 5 bytes in a Content-Length. Left unread, "hello" would be taken for
    // the start of the next request.
    auto g = c.request("GET", "/g", "hello");
    ASSERT_TRUE(g);
    EXPECT_EQ(g->body, "g");
    EXPECT_TRUE(c.peer_closed());
  }
}

TEST(Listener, ExpectContinueGetsTheFinalAnswerBeforeAnOversizedBodyIsSent) {
  std::atomic<int> calls{0};
  Router r;
  r.layer([](Request& q, Next next) {
     if (q.header("X-Refuse")) return Response::text(403, "refused");
     return next(q);
   })
      .body_limit(16)
      .post("/p", [&](Request& q) {
        ++calls;
        return Response::text(200, q.body);
      });
  Live live(std::move(r));
  // Sends the head alone and holds the body back, as a client does that waits for a go-ahead.
  auto ask = [&](const std::string& extra, std::size_t length) {
    auto c = std::make_unique<Conn>("127.0.0.1", live.port());
    c->send("POST /p HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\n" + extra +
            "Content-Length: " + std::to_string(length) + "\r\n\r\n");
    return c;
  };
  {
    // 17 bytes are announced against a limit of 16. The first reply must be the 413 itself, with
    // no 100 before it.
    auto c = ask("", 17);
    auto rep = c->read_reply();
    ASSERT_TRUE(rep);
    EXPECT_EQ(rep->status, 413);
    EXPECT_EQ(rep->body, "Failed to buffer the request body: length limit exceeded");
    EXPECT_TRUE(c->peer_closed());
  }
  {
    // The layers still come first.
    auto c = ask("X-Refuse: 1\r\n", 17);
    auto rep = c->read_reply();
    ASSERT_TRUE(rep);
    EXPECT_EQ(rep->status, 403);
  }
  {
    // 16 bytes just fit, so the go-ahead comes first. Only then is the body sent, and the second
    // read gets the real answer.
    auto c = ask("", 16);
    auto cont = c->read_reply();
    ASSERT_TRUE(cont);
    EXPECT_EQ(cont->status, 100);
    c->send(std::string(16, 'z'));
    auto rep = c->read_reply();
    ASSERT_TRUE(rep);
    EXPECT_EQ(rep->status, 200);
    EXPECT_EQ(rep->body, std::string(16, 'z'));
  }
  EXPECT_EQ(calls, 1);
}

TEST(Listener, ManyConnectionsAreServedAtOnce) {
  constexpr int kConns = 100;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  Router r;
  r.get("/wait", [&](Request&) {
    std::unique_lock lk(mu);
    ++arrived;
    cv.notify_all();
    // Each handler waits for all 100 to arrive, so they can only succeed if the server runs that
    // many at the same time. With fewer, the wait ends after 10 s and the body says "alone". The
    // lock is released during the wait, which lets the others count themselves.
    bool all = cv.wait_for(lk, 10s, [&] { return arrived >= kConns; });
    return Response::text(200, all ? "together" : "alone");
  });
  Live live(std::move(r));
  std::vector<std::unique_ptr<Conn>> conns;
  // All requests are sent before any reply is read. Reading after each one would wait for a
  // handler that is itself waiting for the others.
  for (int i = 0; i < kConns; ++i) {
    conns.push_back(std::make_unique<Conn>("127.0.0.1", live.port()));
    ASSERT_TRUE(conns.back()->send("GET /wait HTTP/1.1\r\nHost: t\r\n\r\n"));
  }
  for (auto& c : conns) {
    // Longer than the handler's 10 s, so a server that is short of threads shows up as "alone" and
    // not as a missing reply.
    auto rep = c->read_reply(false, 15s);
    ASSERT_TRUE(rep);
    EXPECT_EQ(rep->body, "together");
  }
}

TEST(Listener, DualStackAndNamedHosts) {
  Router r;
  r.get("/peer", [](Request& q) { return Response::text(200, q.peer ? q.peer->ip : "none"); });
  auto router = std::make_shared<Router>(std::move(r));
  auto any6 = Server::bind(router, "::", 0);
  ASSERT_TRUE(any6) << any6.error();
  (*any6)->start();
  Conn v6("::1", (*any6)->port());
  EXPECT_EQ(body_of(v6.request("GET", "/peer")), "::1");
  Conn v4("127.0.0.1", (*any6)->port());
  // The IPv6 socket takes IPv4 callers as well and reports them in mapped form, which code that
  // judges peer addresses has to expect.
  EXPECT_EQ(body_of(v4.request("GET", "/peer")), "::ffff:127.0.0.1");

  auto named = Server::bind(router, "localhost", 0);
  ASSERT_TRUE(named) << named.error();
  (*named)->start();
  Conn n("127.0.0.1", (*named)->port());
  EXPECT_EQ(body_of(n.request("GET", "/peer")), "127.0.0.1");

  // A name that does not resolve must come back as an error. The .invalid ending is reserved, so
  // no resolver should know it.
  EXPECT_FALSE(Server::bind(router, "no-such-host.invalid", 0));
}

TEST(Listener, PortIsExclusiveAndStopReleasesIt) {
  auto router = std::make_shared<Router>(chat_routes());
  auto first = Server::bind(router, "127.0.0.1", 0);
  ASSERT_TRUE(first);
  int port = (*first)->port();
  (*first)->start();
  auto second = Server::bind(router, "127.0.0.1", static_cast<std::uint16_t>(port));
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().find("in use"), std::string::npos) << second.error();
  {
    Conn c("127.0.0.1", port);
    EXPECT_EQ(body_of(c.request("GET", "/api/chats")), "list");
  }
  (*first)->stop();
  (*first)->stop();
  // The stop was called twice, so a second call must do no harm. A refused connection shows that
  // nobody listens any more, and the bind after it that the port can be taken again.
  Conn after("127.0.0.1", port);
  EXPECT_FALSE(after.connected());
  EXPECT_TRUE(Server::bind(router, "127.0.0.1", static_cast<std::uint16_t>(port)));
}

TEST(Listener, StopLetsIdleKeepAliveConnectionsGoAtOnce) {
  // A keep-alive wait far longer than the stop may take.
  Live live(chat_routes(), ServerOptions{.keep_alive_timeout_s = 30, .read_timeout_s = 30});
  // Two kinds of idle connection: one that has had an answer and is kept open, and one on which
  // the server still waits for a first request.
  Conn idle("127.0.0.1", live.port()), fresh("127.0.0.1", live.port());
  ASSERT_EQ(body_of(idle.request("GET", "/api/chats")), "list");
  ASSERT_TRUE(fresh.connected());  // connected, not a byte sent
  // Lets the server pick up the silent connection, so that the stop finds it being waited on.
  std::this_thread::sleep_for(50ms);
  const auto t0 = std::chrono::steady_clock::now();
  live.server->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_TRUE(idle.peer_closed(1s));
  EXPECT_TRUE(fresh.peer_closed(1s));
}

// A stop gives running streams a grace, then ends them: one that writes without end to a
// reader, and one whose peer reads nothing (its writes block on a long write time-out).
TEST(Listener, StopEndsStreamsThatNeverFinishAfterItsGrace) {
  for (const bool reads : {true, false}) {
    SCOPED_TRACE(reads ? "a reader" : "a peer that reads nothing");
    std::atomic<int> pulls{0};
    Router r;
    r.get("/events", [&](Request&) {
      return Response::sse([&](const BodyStream::Write& write) {
        ++pulls;
        std::this_thread::sleep_for(10ms);
        // Ten bytes per event are easy to keep up with. 60,000 per event soon fill the socket
        // buffers of a peer that does not read, so that the write blocks.
        return write(sse_event(std::string(reads ? 10 : 60'000, 'x')));
      });
    });
    // Set far above the grace, so the write time-out cannot be what ends the blocked stream.
    Live live(std::move(r), ServerOptions{.write_timeout_s = 120});
    Conn c("127.0.0.1", live.port());
    ASSERT_TRUE(c.send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
    if (reads) ASSERT_TRUE(c.wait_for("xxxxxxxxxx"));
    // The stop must meet a stream that is really running, so a few events have to be made first.
    ASSERT_TRUE(qyx::testing::poll_until([&] { return pulls.load() > 3; }, 10s));
    std::atomic<bool> reading{reads};
    // Goes on reading while the stop is under way. Clearing after each match makes the next wait
    // need a new event and keeps the buffer small. In the second case `reading` is false from the
    // start and the thread ends at once.
    std::thread reader([&] {
      while (reading.load() && c.wait_for("\n\n", 100ms)) c.clear();
    });
    const auto t0 = std::chrono::steady_clock::now();
    live.server->stop();
    const auto took = std::chrono::steady_clock::now() - t0;
    reading = false;
    // Joined before the check and before the connection is destroyed, as the thread uses both the
    // connection and the flag.
    reader.join();
    EXPECT_LT(took, kStopGrace + 3s);
  }
}

// A handler that does not return within the grace, nor within a second one, is left to finish
// on its own: the stop returns, and the port is free for the next server.
TEST(Listener, StopDoesNotWaitForAHandlerThatNeverReturns) {
  // Static: the handler runs on after the test has returned.
  static std::atomic<bool> release{false};
  static std::atomic<bool> entered{false};
  Router r;
  r.get("/stuck", [](Request&) {
    entered = true;
    while (!release.load()) std::this_thread::sleep_for(10ms);
    return Response::text(200, "late");
  });
  auto server = Server::bind(std::make_shared<Router>(std::move(r)), "127.0.0.1", 0);
  ASSERT_TRUE(server);
  const int port = (*server)->port();
  // `serve` keeps its caller busy until the server is stopped, so it gets a thread of its own. A
  // stop counts as a normal end, hence the expected true.
  std::thread serving([&] { EXPECT_TRUE((*server)->serve()); });
  Conn c("127.0.0.1", port);
  ASSERT_TRUE(c.send("GET /stuck HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Without this wait the stop could come before the handler has started, and there would be
  // nothing stuck to test.
  ASSERT_TRUE(qyx::testing::poll_until([&] { return entered.load(); }, 10s));
  const auto t0 = std::chrono::steady_clock::now();
  (*server)->stop();
  serving.join();
  const auto took = std::chrono::steady_clock::now() - t0;
  // The lower bound shows that both graces were really given, with 100 ms of slack for the clock.
  // The upper one shows that the stop did not go on waiting for the handler.
  EXPECT_GE(took, 2 * kStopGrace - 100ms);
  EXPECT_LT(took, 2 * kStopGrace + 3s);
  EXPECT_TRUE(c.peer_closed(1s));
  // The server is destroyed while its handler is still running. The bind that follows takes the
  // same port, so the handler left behind does not hold it.
  server->reset();
  EXPECT_TRUE(Server::bind(std::make_shared<Router>(chat_routes()), "127.0.0.1", static_cast<std::uint16_t>(port)));
  // Lets the handler that was left behind finish its loop, instead of spinning for the rest of the
  // test program.
  release = true;
}

TEST(Listener, ServerSentEventsStreamAsTheyAreMade) {
  std::mutex mu;
  std::condition_variable cv;
  bool first_seen = false;
  // -1 means that the callback has not run yet, 1 that the stream came to its own end, and 0 that
  // it was cut off.
  std::atomic<int> closed{-1};
  Router r;
  r.get("/events", [&](Request&) {
    // The callback is called once per event, so the step has to live outside it. It is shared by
    // value because the route handler has returned by then.
    auto step = std::make_shared<int>(0);
    return Response::sse(
        [&, step](const BodyStream::Write& write) {
          switch ((*step)++) {
            case 0: return write(sse_event("one"));
            case 1: {
              // The client must have the first event before the second is made.
              std::unique_lock lk(mu);
              // A server that held the first event back would never let the client set the flag.
              // The wait would then run out and the stream would end without the second event.
              if (!cv.wait_for(lk, 5s, [&] { return first_seen; })) return false;
              // A line break inside the data would end the field, so each line gets a "data:" of
              // its own, as the check below spells out.
              return write(sse_event("two\nlines", "note"));
            }
            default: return false;
          }
        },
        [&](bool finished) { closed = finished; });
  });
  Live live(std::move(r));
  Conn c("127.0.0.1", live.port());
  ASSERT_TRUE(c.send("GET /events HTTP/1.1\r\nHost: t\r\nAccept-Encoding: gzip\r\n\r\n"));
  ASSERT_TRUE(c.wait_for("data: one\n\n"));
  {
    std::lock_guard lk(mu);
    first_seen = true;
  }
  cv.notify_all();
  ASSERT_TRUE(c.wait_for("event: note\ndata: two\ndata: lines\n\n"));
  // The empty chunk that ends the body: the stream was closed properly and not just dropped.
  ASSERT_TRUE(c.wait_for("\r\n0\r\n\r\n"));
  // The callback runs on the server's side and may come a little after the last bytes, so it is
  // given up to a second.
  for (int i = 0; i < 100 && closed == -1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(closed, 1);
}

TEST(Listener, StreamEndsWhenThePeerLeaves) {
  std::atomic<int> closed{-1};
  Router r;
  r.get("/events", [&](Request&) {
    return Response::sse(
        [](const BodyStream::Write& write) {
          // The stream never ends by itself, so only the peer's leaving can bring the callback
          // about.
          std::this_thread::sleep_for(20ms);
          return write(": ping\n\n");
        },
        [&](bool finished) { closed = finished; });
  });
  Live live(std::move(r));
  {
    Conn c("127.0.0.1", live.port());
    ASSERT_TRUE(c.send("GET /events HTTP/1.1\r\nHost: t\r\n\r\n"));
    ASSERT_TRUE(c.wait_for(": ping"));
    // The header came before the ping, but `wait_for` leaves the buffer as it is, so it can still
    // be found.
    EXPECT_TRUE(c.wait_for("Content-Type: text/event-stream"));
  }
  // The first write after the peer has closed may still succeed, as the error only comes back
  // later. Several rounds of 20 ms can therefore pass, and up to 3 s are allowed.
  for (int i = 0; i < 300 && closed == -1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(closed, 0);
}
