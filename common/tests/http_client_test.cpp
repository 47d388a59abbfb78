// The HTTP client against our own listener on loopback: methods, headers, redirects, streamed
// bodies by chunk and by line, the three time-outs, refused connections and cancellation.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "common/net/http_client.hpp"
#include "common/net/http_server.hpp"
#include "tests/fixtures/fake_llm.hpp"
#include "tests/fixtures/temp_dir.hpp"

using namespace qyx::net;
using namespace std::chrono_literals;
using Kind = HttpError::Kind;

namespace {

// A body written piece by piece with pauses; `pieces` is replayed once.
Response paced(std::vector<std::pair<std::chrono::milliseconds, std::string>> pieces) {
  // The stream callback is called once per piece, long after this function has returned. The
  // position and the list therefore live in shared cells captured by value, so a copy of the
  // callback goes on from the same place instead of starting over.
  auto step = std::make_shared<std::size_t>(0);
  auto all = std::make_shared<decltype(pieces)>(std::move(pieces));
  Response r;
  r.content_type = "text/plain";
  r.stream = std::make_shared<BodyStream>([step, all](const BodyStream::Write& write) {
    if (*step >= all->size()) return false;
    // The position moves on before the pause and the write, so a piece is never offered twice.
    // Each pause comes before its own piece, the first included.
    auto [pause, text] = (*all)[(*step)++];
    std::this_thread::sleep_for(pause);
    return write(text);
  });
  return r;
}

// A server on a port the kernel picks (port 0), so tests running side by side do not collide.
// `url` reads the real port back and needs a server that was bound.
struct Live {
  std::unique_ptr<Server> server;
  explicit Live(Router router) {
    auto s = Server::bind(std::make_shared<Router>(std::move(router)), "127.0.0.1", 0);
    // A gtest ASSERT cannot be used in a constructor, so a failed bind is recorded here and leaves
    // `server` null. The conditional keeps `error()` from being read on a success.
    EXPECT_TRUE(s) << (s ? "" : s.error());
    if (s) {
      server = std::move(*s);
      server->start();
    }
  }
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(server->port()) + std::string(path); }
};

Router test_routes() {
  Router r;
  r.get("/hello", [](Request&) {
    auto resp = Response::text(200, "hi");
    resp.headers.add("X-Test", "one");
    resp.headers.add("X-Test", "two");
    return resp;
  });
  // Sends back what the server saw, with "-" for a header that was absent, so a test can tell "not
  // sent" from "sent empty".
  r.route("POST", "/echo", [](Request& req) {
    nlohmann::json j = {{"method", req.method},
                        {"body", req.body},
                        {"auth", std::string(req.header("Authorization").value_or("-"))},
                        {"ctype", std::string(req.header("Content-Type").value_or("-"))},
                        {"expect", req.headers.contains("Expect")}};
    return Response::json(201, j);
  });
  r.route("PUT", "/echo", [](Request& req) { return Response::text(200, req.method + ":" + req.body); });
  r.get("/teapot", [](Request&) { return Response::text(418, "short and stout"); });
  r.get("/redirect", [](Request&) {
    auto resp = Response::empty(302);
    resp.headers.set("Location", "/hello");
    return resp;
  });
  // The 600 ms lie above the 200 ms and 400 ms limits and the 100 ms cancellation used below, and
  // well under the 3 s limit that must let the answer through.
  r.get("/slow", [](Request&) {
    std::this_thread::sleep_for(600ms);
    return Response::text(200, "late");
  });
  r.get("/lines", [](Request&) {
    // The cuts fall where a line reader can go wrong: "data: b" is split over two pieces, it ends
    // in CR LF while the others end in LF, a blank line follows, and "tail" has no line feed at
    // all.
    return paced({{0ms, "data: a\n"}, {30ms, "da"}, {30ms, "ta: b\r\n\n"}, {30ms, "tail"}});
  });
  // Pieces 150 ms apart for 750 ms: only a read time-out that restarts on every read survives it.
  r.get("/trickle", [](Request&) {
    std::vector<std::pair<std::chrono::milliseconds, std::string>> p;
    for (int i = 0; i < 5; ++i) p.emplace_back(150ms, "x");
    return paced(p);
  });
  // The 900 ms gap after the first piece is more than twice the 400 ms read limit it is tested
  // with.
  r.get("/stall", [](Request&) { return paced({{0ms, "first"}, {900ms, "second"}}); });
  r.get("/endless", [](Request&) {
    std::vector<std::pair<std::chrono::milliseconds, std::string>> p;
    // 200 pieces 25 ms apart make about 5 s of body, so a test that ends within 2 s must have cut
    // the transfer short.
    for (int i = 0; i < 200; ++i) p.emplace_back(25ms, "tick\n");
    return paced(p);
  });
  // 100 MB without a line feed, made as it is sent.
  r.get("/flood", [](Request&) {
    auto left = std::make_shared<std::size_t>(100'000'000);
    Response resp;
    resp.content_type = "text/plain";
    resp.stream = std::make_shared<BodyStream>([left](const BodyStream::Write& write) {
      if (*left == 0) return false;
      // One static 64 KiB block is sent over and over. Server and client share this process, so a
      // body built in full here would count in the memory that the test measures.
      static const std::string piece(64 * 1024, 'x');
      // 100,000,000 bytes are 1525 full blocks of 65,536 and a last one of 57,600. The minimum
      // keeps the counter from wrapping below zero, so the check for 0 is reached exactly.
      std::size_t n = std::min(*left, piece.size());
      *left -= n;
      return write(std::string_view(piece).substr(0, n));
    });
    return resp;
  });
  // Leaves room for the 3 MiB body that is posted to /echo.
  r.body_limit(8 * 1024 * 1024);
  return r;
}

class HttpClientTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so every TEST_F has its own server and port, and no
  // state of a route carries over.
  Live live{test_routes()};
};

TEST_F(HttpClientTest, WholeAnswersWithStatusReasonHeadersAndBodies) {
  HttpClient client;
  auto hello = client.get(live.url("/hello"));
  ASSERT_TRUE(hello) << hello.error().text;
  EXPECT_EQ(hello->status, 200);
  EXPECT_EQ(hello->reason, "OK");
  EXPECT_TRUE(hello->success());
  EXPECT_EQ(hello->body, "hi");
  // The server sent X-Test twice and the lookup uses lower case: names compare without case, and
  // repeated headers are kept apart in the order they came.
  EXPECT_EQ(hello->headers.get_all("x-test"), (std::vector<std::string_view>{"one", "two"}));
  EXPECT_EQ(hello->headers.get("Content-Type"), "text/plain; charset=utf-8");

  // Any status is an answer, not a failure.
  auto teapot = client.get(live.url("/teapot"));
  ASSERT_TRUE(teapot);
  EXPECT_EQ(teapot->status, 418);
  EXPECT_FALSE(teapot->success());
  EXPECT_EQ(teapot->body, "short and stout");

  // Redirects are followed, and the head is the final answer's.
  auto redirected = client.get(live.url("/redirect"));
  // The Location sent is the relative "/hello", so following it also means resolving it against
  // the URL of the request.
  ASSERT_TRUE(redirected);
  EXPECT_EQ(redirected->status, 200);
  EXPECT_EQ(redirected->body, "hi");
  EXPECT_FALSE(redirected->headers.contains("Location"));
  auto kept = HttpClient(ClientOptions{.follow_redirects = false}).get(live.url("/redirect"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, 302);
  EXPECT_EQ(kept->headers.get("Location"), "/hello");
}

TEST_F(HttpClientTest, BodiesAndHeadersGoOutAsGiven) {
  HttpClient client;
  Headers h;
  h.set("Authorization", "Bearer sk-1");
  h.set("Content-Type", "application/json");
  std::string big(3 * 1024 * 1024, 'b');  // large enough for libcurl to ask "Expect: 100-continue"
  auto r = client.post(live.url("/echo"), big, h);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 201);
  auto j = nlohmann::json::parse(r->body);
  EXPECT_EQ(j["method"], "POST");
  // Comparing sizes keeps 3 MB of text out of a failure message.
  EXPECT_EQ(j["body"].get<std::string>().size(), big.size());
  EXPECT_EQ(j["auth"], "Bearer sk-1");
  EXPECT_EQ(j["ctype"], "application/json");
  // /echo reports whether an Expect header arrived. False means the client held back the one
  // libcurl would add for a body of this size.
  EXPECT_EQ(j["expect"], false);

  // Without a content type of the caller's, no form type is made up; an empty POST still posts.
  auto bare = client.post(live.url("/echo"), "");
  ASSERT_TRUE(bare);
  // "-" is how /echo writes an absent header. Left alone, libcurl labels a POST body
  // application/x-www-form-urlencoded.
  EXPECT_EQ(nlohmann::json::parse(bare->body)["ctype"], "-");

  HttpRequest put;
  put.method = "PUT";
  put.url = live.url("/echo");
  put.body = "v";
  // `send` takes the method as a plain string. The answer "PUT:v" shows that both the method and
  // the body arrived.
  auto p = client.send(put);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->body, "PUT:v");
}

// Each request is wrong in one respect only: a space in the method would add a word to the request
// line, a CR LF in a header value would begin a second header, and file: is not HTTP. The kind
// must be InvalidRequest, which tells a refusal by the client from a failure on the network.
TEST_F(HttpClientTest, RequestsItWillNotSend) {
  HttpClient client;
  HttpRequest bad_method;
  bad_method.method = "GET X";
  bad_method.url = live.url("/hello");
  HttpRequest bad_header;
  bad_header.url = live.url("/hello");
  bad_header.headers.set("X-Injected", "a\r\nHost: evil");
  HttpRequest bad_scheme;
  bad_scheme.url = "file:///etc/passwd";
  for (const HttpRequest* req : {&bad_method, &bad_header, &bad_scheme}) {
    auto r = client.send(*req);
    ASSERT_FALSE(r) << req->url;
    EXPECT_EQ(r.error().kind, Kind::InvalidRequest) << r.error().text;
  }
}

TEST_F(HttpClientTest, StreamedBodiesArriveByChunkAndByLine) {
  HttpClient client;
  HttpRequest req;
  req.url = live.url("/lines");

  std::vector<std::string> chunks;
  int head_status = 0;
  auto r = client.send_streamed(
      req,
      [&](const HttpResponse& head) {
        head_status = head.status;
        return chunks.empty();  // the head comes before any body piece
      },
      [&](std::string_view c) {
        chunks.emplace_back(c);
        return true;
      });
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(head_status, 200);
  // A body that goes to a sink is not collected as well, so the returned answer holds the head
  // only.
  EXPECT_TRUE(r->body.empty());
  std::string joined;
  for (auto& c : chunks) joined += c;
  EXPECT_EQ(joined, "data: a\ndata: b\r\n\ntail");
  // The server writes four pieces, but TCP may join neighbours, so the exact count is not fixed. A
  // single chunk would mean the body was held back until its end.
  EXPECT_GE(chunks.size(), 2u);  // paced pieces are handed over as they come

  std::vector<std::string> lines;
  // The head sink may be left empty. Over the same bytes as above, the line sink gets "data: b"
  // joined from two pieces and without its CR, the blank line as "", and "tail" when the body
  // ends.
  r = client.send_lines(req, {}, [&](std::string_view l) {
    lines.emplace_back(l);
    return true;
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(lines, (std::vector<std::string>{"data: a", "data: b", "", "tail"}));

  // A line sink that has what it wants ends the transfer without a failure.
  lines.clear();
  req.url = live.url("/endless");
  auto started = std::chrono::steady_clock::now();
  r = client.send_lines(req, {}, [&](std::string_view l) {
    lines.emplace_back(l);
    // Returns false on the third line (3 < 3). The count checked below shows that the sink is not
    // called again after that, even if more lines were already received.
    return lines.size() < 3;
  });
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(lines.size(), 3u);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST_F(HttpClientTest, WhatAPeerSendsStaysBoundedInMemory) {
  HttpRequest req;
  req.url = live.url("/flood");
  // `lines` chooses between the line reader and a collected body. The first case runs on default
  // options and meets the line limit of 16 MiB (16777216), the second sets its own body limit of 8
  // MiB (8388608). Both limits lie far below the 100 MB on offer.
  struct Case {
    const char* what;
    ClientOptions options;
    bool lines;
    std::string text;
  } cases[] = {
      {"a line without its line feed", {}, true, "a line of the answer is longer than 16777216 bytes"},
      {"a collected body", {.body_limit = 8 * 1024 * 1024}, false, "the answer's body is larger than 8388608 bytes"},
  };
  for (auto& c : cases) {
    HttpClient client(c.options);
    // The peak is reset for each case, so the second is not measured against the high-water mark
    // of the first.
    const std::size_t base = qyx::testing::reset_peak_rss();
    int lines = 0;
    // The line sink counts its calls and always asks for more, so only the limit can end the
    // transfer. The count staying 0 shows that no part of the overlong line was handed over.
    auto r = c.lines ? client.send_lines(req, {}, [&](std::string_view) { return ++lines > 0; }) : client.send(req);
    const std::size_t grown = qyx::testing::peak_rss() - base;
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind, Kind::TooLarge) << c.what;
    EXPECT_EQ(r.error().text, c.text);
    EXPECT_EQ(lines, 0);
    // 48 MiB is about half of what /flood sends: enough for a 16 MiB line and its buffer growth,
    // too little for a client that keeps the whole body.
    EXPECT_LT(grown, 48u << 20) << c.what;
  }
  // The default limit of a collected body is 64 MiB.
  EXPECT_EQ(ClientOptions{}.body_limit, 64u << 20);
}

// libcurl is C code, and an exception must not unwind through its frames. The throw has to be
// caught inside the callback and come back as a Transport failure.
TEST_F(HttpClientTest, AThrowingSinkFailsTheRequestInsteadOfCrossingLibcurl) {
  HttpClient client;
  HttpRequest req;
  req.url = live.url("/lines");
  // The return type is spelled out because a lambda that only throws would be deduced as returning
  // void and would not fit the sink.
  auto r = client.send_lines(req, {}, [](std::string_view) -> bool { throw std::runtime_error("sink broke"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Transport);
  EXPECT_EQ(r.error().text, "reading the answer failed: sink broke");
  // An int carries no `what()`, so the text ends without a reason. Here it is the head sink that
  // throws, where the request before threw from the line sink.
  r = client.send_streamed(req, [](const HttpResponse&) -> bool { throw 7; }, [](std::string_view) { return true; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "reading the answer failed");
  // The client is fine afterwards.
  EXPECT_TRUE(client.get(live.url("/hello")));
}

TEST(LineSplitter, LinesSurviveAnyCutOfTheStream) {
  // Holds each case once: CR LF, a bare LF, an empty line, and a CR that no LF follows. That last
  // CR is data and stays in the line, which gives "\rd".
  const std::string text = "a\r\nbb\n\nccc\r\n\rd";
  const std::vector<std::string> want = {"a", "bb", "", "ccc", "\rd"};
  // Every piece size from one byte to the whole text is tried. With size 1 each CR and its LF
  // arrive in separate calls, so the splitter has to remember the CR between them.
  for (std::size_t piece = 1; piece <= text.size(); ++piece) {
    LineSplitter s;
    std::vector<std::string> got;
    LineSink sink = [&](std::string_view l) {
      got.emplace_back(l);
      return true;
    };
    for (std::size_t i = 0; i < text.size(); i += piece) s.feed(std::string_view(text).substr(i, piece), sink);
    // "\rd" has no line feed, so `feed` keeps it back and only `finish` can deliver it.
    s.finish(sink);
    EXPECT_EQ(got, want) << "pieces of " << piece;
  }
  // At most 3 bytes before a line feed, however the stream is cut.
  for (std::size_t piece = 1; piece <= 6; ++piece) {
    // With a limit of 3, "abc" just fits and "abcd" is one byte too long.
    LineSplitter s(3);
    std::vector<std::string> got;
    LineSink sink = [&](std::string_view l) {
      got.emplace_back(l);
      return true;
    };
    const std::string_view in = "abc\nabcd\nx\n";
    bool more = true;
    // Stops at the first false, as a transfer would. The sink always returns true, so the false
    // can only come from the limit, and `overflowed` is what tells the two apart. "x" must not
    // appear, because it follows the overlong line.
    for (std::size_t i = 0; i < in.size() && more; i += piece) more = s.feed(in.substr(i, piece), sink);
    EXPECT_FALSE(more) << piece;
    EXPECT_TRUE(s.overflowed());
    EXPECT_EQ(got, std::vector<std::string>{"abc"}) << piece;
  }
}

TEST_F(HttpClientTest, TimeOuts) {
  // Whole request: the answer takes 600 ms.
  HttpClient quick(ClientOptions{.timeouts = {.total = 200ms}});
  auto r = quick.get(live.url("/slow"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Timeout);
  EXPECT_FALSE(r.error().text.empty());
  // The request's own limit replaces the client's.
  HttpRequest patient;
  patient.url = live.url("/slow");
  // 3 s against the client's 200 ms: the same route now has time for its 600 ms.
  patient.timeouts.total = 3s;
  EXPECT_TRUE(quick.send(patient));

  // Read time-out: restarts on every piece, so a steady trickle lives longer than the limit...
  HttpClient idle(ClientOptions{.timeouts = {.read = 400ms}});
  auto trickle = idle.get(live.url("/trickle"));
  // Five gaps of 150 ms add up to 750 ms, more than the 400 ms limit, though no single gap reaches
  // it.
  ASSERT_TRUE(trickle) << trickle.error().text;
  EXPECT_EQ(trickle->body, "xxxxx");
  // ...and a stall after the first piece ends it, with what came so far already delivered.
  HttpRequest stall;
  stall.url = live.url("/stall");
  std::string got;
  auto started = std::chrono::steady_clock::now();
  auto s = idle.send_streamed(stall, {}, [&](std::string_view c) {
    got += c;
    return true;
  });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, Kind::Timeout);
  EXPECT_EQ(got, "first");
  // A lower bound as well: the limit must not fire before a full 400 ms of silence.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 400ms);
  // Waiting for the head counts as reading too.
  auto head_wait = idle.get(live.url("/slow"));
  ASSERT_FALSE(head_wait);
  EXPECT_EQ(head_wait.error().kind, Kind::Timeout);

  // Head limit: only the wait for the head counts, so a body that trickles past it lives.
  HttpRequest late_head;
  late_head.url = live.url("/slow");
  late_head.timeouts.head = 200ms;
  auto no_head = HttpClient().send(late_head);
  ASSERT_FALSE(no_head);
  EXPECT_EQ(no_head.error().kind, Kind::Timeout);
  HttpRequest long_body;
  long_body.url = live.url("/trickle");
  // The first piece is made after 150 ms and the body ends at about 750 ms. A head limit of 200 ms
  // that also counted the body would cut it.
  long_body.timeouts.head = 200ms;
  auto lived = HttpClient().send(long_body);
  ASSERT_TRUE(lived) << lived.error().text;
  EXPECT_EQ(lived->body, "xxxxx");
}

TEST(HttpClient, ConnectTimeOutAgainstAListenerThatNeverAccepts) {
  // A listener with a full accept queue drops new handshakes, so a connect hangs.
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in `a` is still zero, so the kernel picks one, and getsockname below writes it back
  // into `a` for the fillers and the client.
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 0), 0);
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    // Non-blocking, because a connect that finds the queue full would otherwise hang the test
    // itself. With a backlog of 0, Linux holds one connection, so three fillers are more than
    // enough.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(fd);
  }
  // Gives the fillers' handshakes time to fill the queue before the client tries.
  std::this_thread::sleep_for(50ms);

  HttpClient client(ClientOptions{.timeouts = {.connect = 300ms}});
  auto started = std::chrono::steady_clock::now();
  auto r = client.get("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/");
  auto took = std::chrono::steady_clock::now() - started;
  // The sockets are closed before the assertions, since a failing ASSERT returns at once and would
  // leave them open.
  for (int fd : fillers) ::close(fd);
  ::close(lfd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Timeout) << r.error().text;
  // The kernel by itself goes on trying to connect for much longer, so ending within 2 s shows the
  // 300 ms limit at work.
  EXPECT_LT(took, 2s);
}

TEST(HttpClient, RefusedConnectionIsAConnectFailureWithLibcurlsText) {
  int port = qyx::testing::free_port();
  auto r = HttpClient().get("http://127.0.0.1:" + std::to_string(port) + "/v1/models");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Connect);
  // Only the address is looked for, since libcurl's wording differs between versions.
  EXPECT_NE(r.error().text.find("127.0.0.1"), std::string::npos) << r.error().text;
}

TEST_F(HttpClientTest, CancellationByStopTokenAndByFlag) {
  HttpClient client;
  {
    std::stop_source src;
    HttpRequest req;
    req.url = live.url("/endless");
    req.stop = src.get_token();
    int chunks = 0;
    std::chrono::steady_clock::time_point raised;
    auto r = client.send_streamed(req, {}, [&](std::string_view) {
      // The stop is asked for inside the sink, which still returns true. The end must therefore
      // come from the token and not from the sink's answer, and it is reported as Cancelled, where
      // a sink that returns false gives a success.
      if (++chunks == 3) {
        src.request_stop();
        raised = std::chrono::steady_clock::now();
      }
      return true;
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::Cancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - raised, 500ms);
  }
  {
    // Raised from another thread while the answer has not even started.
    std::atomic<bool> flag{false};
    HttpRequest req;
    req.url = live.url("/slow");
    // The request holds a plain pointer, so the flag must outlive the call. It is also declared
    // before the thread, which is joined on leaving the block before the flag goes away.
    req.stop_flag = &flag;
    std::jthread raiser([&] {
      std::this_thread::sleep_for(100ms);
      flag = true;
    });
    auto r = client.send(req);  // the answer would come after 600 ms
    ASSERT_FALSE(r);
    // No byte arrives between the flag at 100 ms and the answer at 600 ms, so the client must look
    // at the flag while it waits, not only when data comes in.
    EXPECT_EQ(r.error().kind, Kind::Cancelled);
  }
}

TEST(HttpClient, ProxiesComeFromTheEnvironmentButNeverForThisMachine) {
  qyx::testing::ScopedEnvs env;
  Router r;
  r.get("/hello", [](Request&) { return Response::text(200, "direct"); });
  r.fallback([](Request& req) { return Response::text(200, "proxied " + req.path); });
  // An ordinary server plays the proxy. Its body tells the way a request took: "direct" from the
  // /hello route, "proxied ..." from the fallback.
  Live proxy(std::move(r));
  // All variables are cleared first, so settings of the machine running the test cannot change the
  // result.
  for (const char* v : {"http_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy", "no_proxy", "NO_PROXY"}) env.unset(v);
  env.set("http_proxy", proxy.url(""));
  HttpClient client;
  // A name that resolves nowhere still works: the proxy is asked for it.
  auto far = client.get("http://llm.example.invalid/v1/models");
  auto near = client.get(proxy.url("/hello"));
  // The same client used the proxy just before, so the environment must be read for each request
  // and not once at construction.
  env.set("no_proxy", "llm.example.invalid");
  auto excepted = client.get("http://llm.example.invalid/v1/models");
  ASSERT_TRUE(far) << far.error().text;
  EXPECT_EQ(far->body.substr(0, 8), "proxied ");
  // A request to a proxy names the whole URL, so the path is searched for inside the echoed text.
  EXPECT_NE(far->body.find("/v1/models"), std::string::npos);
  ASSERT_TRUE(near);
  EXPECT_EQ(near->body, "direct");
  ASSERT_FALSE(excepted);
  // Without the proxy the name has to be resolved here, and .invalid is reserved never to resolve.
  // A failed lookup counts as Connect.
  EXPECT_EQ(excepted.error().kind, Kind::Connect);
}

TEST_F(HttpClientTest, OneClientServesManyThreadsAtOnce) {
  HttpClient client;
  std::atomic<int> good{0};
  {
    // The threads join when the vector leaves this block, so the total of 8 threads times 5
    // requests = 40 is read only after all have finished. They share the client without a lock.
    std::vector<std::jthread> ts;
    for (int i = 0; i < 8; ++i)
      ts.emplace_back([&] {
        for (int k = 0; k < 5; ++k)
          if (auto r = client.get(live.url("/hello")); r && r->body == "hi") ++good;
      });
  }
  EXPECT_EQ(good, 40);
}

// The fake LLM endpoint that later tests lean on, seen through this client.
TEST(FakeLlm, PlaysItsScriptAndRecordsEveryRequest) {
  // Each route is there for one check below: a single reply, a list of replies under a method in
  // lower case, a delay of 0.6 s against a 200 ms limit, and a connection closed without an
  // answer.
  qyx::testing::FakeLlm fake(nlohmann::json{{"routes",
                               {{{"method", "GET"}, {"path", "/v1/models"}, {"json", {{"data", nlohmann::json::array()}}}},
                                {{"method", "post"},
                                 {"path", "/v1/chat/completions"},
                                 {"headers", {{"X-Fake", "1"}}},
                                 {"replies", {{{"status", 429}, {"body", "slow down"}}, {{"json", {{"ok", true}}}}}}},
                                {{"path", "/props"}, {"delay", 0.6}, {"json", {{"n_ctx", 1}}}},
                                {{"path", "/tokenize"}, {"close", true}}}}});
  ASSERT_TRUE(fake.ok()) << fake.error();
  HttpClient client;
  auto models = client.get(fake.base_url() + "/v1/models?x=1");
  ASSERT_TRUE(models);
  EXPECT_EQ(models->status, 200);
  EXPECT_EQ(models->headers.get("Content-Type"), "application/json");
  EXPECT_EQ(nlohmann::json::parse(models->body), nlohmann::json({{"data", nlohmann::json::array()}}));

  // Replies in order, the last one repeating; route members are the defaults of each reply.
  Headers h;
  h.set("Authorization", "Bearer k");
  h.set("Content-Type", "application/json");
  std::vector<int> statuses;
  for (int i = 0; i < 3; ++i) {
    auto r = client.post(fake.base_url() + "/v1/chat/completions", R"({"model":"m"})", h);
    ASSERT_TRUE(r);
    statuses.push_back(r->status);
    EXPECT_EQ(r->headers.get("X-Fake"), "1");
  }
  // Three requests meet two replies. The second reply names no status and gets 200, and the third
  // request gets that reply again.
  EXPECT_EQ(statuses, (std::vector<int>{429, 200, 200}));

  HttpRequest slow;
  slow.url = fake.base_url() + "/props";
  slow.timeouts.total = 200ms;
  auto late = client.send(slow);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, Kind::Timeout);

  auto closed = client.post(fake.base_url() + "/tokenize", "{}");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind, Kind::Transport) << closed.error().text;

  auto unscripted = client.get(fake.base_url() + "/nowhere");
  ASSERT_TRUE(unscripted);
  EXPECT_EQ(unscripted->status, 404);

  nlohmann::json reqs = fake.requests();
  // One request for the models, three chats, and one each for /props, /tokenize and /nowhere. The
  // one that timed out, the one that was cut off and the unscripted one are recorded too.
  ASSERT_EQ(reqs.size(), 7u) << reqs.dump();
  EXPECT_EQ(reqs[0]["query"], "x=1");
  EXPECT_EQ(reqs[1]["method"], "POST");
  // Recorded header names are in lower case, though the client sent "Authorization".
  EXPECT_EQ(reqs[1]["headers"]["authorization"], "Bearer k");
  EXPECT_EQ(reqs[1]["body"], R"({"model":"m"})");
  EXPECT_EQ(reqs[1]["json"], nlohmann::json({{"model", "m"}}));
  EXPECT_EQ(fake.hits("POST", "/v1/chat/completions"), 3);
  EXPECT_EQ(fake.hits("GET", "/props"), 1);
  EXPECT_EQ(fake.hits("GET", "/nowhere"), 1);

  // A new script restarts the replies; a reset forgets the requests and restarts them too.
  ASSERT_TRUE(fake.set_script({{"routes", {{{"path", "/v1/chat/completions"}, {"replies", {{{"status", 500}}, {{"status", 201}}}}}}}}));
  EXPECT_EQ(client.post(fake.base_url() + "/v1/chat/completions", "")->status, 500);
  EXPECT_EQ(client.post(fake.base_url() + "/v1/chat/completions", "")->status, 201);
  ASSERT_TRUE(fake.reset());
  EXPECT_EQ(fake.total_hits(), 0);
  EXPECT_EQ(client.post(fake.base_url() + "/v1/chat/completions", "")->status, 500);
  EXPECT_EQ(fake.total_hits(), 1);
}

// Keyed replies: each key's list is played to the requests whose latest user message holding a
// key holds it (the longest key when several), and a tool's id is passed on into the next call.
TEST(FakeLlm, KeyedRepliesFollowTheLatestUserMessage) {
  using nlohmann::json;
  namespace fc = qyx::testing::fake_chat;
  qyx::testing::FakeLlm fake;
  ASSERT_TRUE(fake.ok()) << fake.error();
  // "[t1]" is contained in "[t1] sub", so a message with the longer key holds both, which is where
  // the longest-key rule decides.
  ASSERT_TRUE(fake.set_keyed({{"[t1]", {fc::plain_json({{"r", "t1-a"}}), fc::plain_json({{"r", "t1-b"}})}},
                              {"[t1] sub", {fc::stream({fc::tool(0, "c1", "next", R"({"id":"{{last_tool:sub_id}}"})"), fc::done()})}}}));
  Headers h;
  h.set("Content-Type", "application/json");
  HttpClient client;
  auto ask = [&](const json& messages) {
    auto r = client.post(fake.base_url() + "/v1/chat/completions", json{{"messages", messages}}.dump(), h);
    return r ? r->body : std::string("no answer");
  };
  const json user = {{"role", "user"}, {"content", "go [t1]"}};
  // The array is spelled out because a brace list with one element can be taken as a copy of that
  // element instead of an array holding it.
  EXPECT_EQ(json::parse(ask(json::array({user}))), json({{"r", "t1-a"}}));
  // A later user message without a key leaves the choice to the one before it.
  EXPECT_EQ(json::parse(ask({user, {{"role", "user"}, {"content", "more"}}})), json({{"r", "t1-b"}}));
  // The list of "[t1]" had two replies and both are used up, so the last one repeats.
  EXPECT_EQ(json::parse(ask(json::array({user}))), json({{"r", "t1-b"}}));
  const std::string sub = ask({{{"role", "user"}, {"content", "[t1] sub: read"}},
                               {{"role", "tool"}, {"tool_call_id", "c0"}, {"content", R"({"ok":true,"sub_id":"sub-42"})"}}});
  // The arguments of a tool call are JSON carried as a string inside JSON, hence the escaped
  // quotes. The id comes from the tool message just sent and replaces the placeholder in the
  // scripted reply.
  EXPECT_NE(sub.find(R"(\"id\":\"sub-42\")"), std::string::npos) << sub;
  EXPECT_NE(ask(json::array({{{"role", "user"}, {"content", "no key"}}})).find("no scripted reply"), std::string::npos);
}

TEST(ReasonPhrase, StandardTextsAndNothingForUnknownCodes) {
  EXPECT_EQ(reason_phrase(200), "OK");
  EXPECT_EQ(reason_phrase(401), "Unauthorized");
  EXPECT_EQ(reason_phrase(404), "Not Found");
  EXPECT_EQ(reason_phrase(429), "Too Many Requests");
  EXPECT_EQ(reason_phrase(503), "Service Unavailable");
  // An unknown code gives an empty phrase even inside a known class such as 2xx.
  EXPECT_EQ(reason_phrase(299), "");
  EXPECT_EQ(reason_phrase(599), "");
  EXPECT_EQ(reason_phrase(0), "");
}

}  // namespace
