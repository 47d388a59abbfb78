/*
 * Checks the port parsers against tables and the raw HTTP GET against real sockets. RawPeer starts
 * a small Python server whose mode picks its answer; its constructor returns once the port is
 * known, host() gives the address to call, and out() shows the request as the server received it.
 * The last test uses the peers that never answer to bound how long a call may hang.
 */
#include "ui_server/raw_http.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "common/proc/process.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "ui_server/client_env.hpp"

namespace qyx::client::ui_server {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// An unusable value under the first key moves on to the second, and then to the default 47801.
// Zero counts as unusable, so the first row ends at 47901. The number 47801.0 is refused as well,
// although it is whole, which is why that row gives 9.
TEST(ReadJsonPort, Table) {
  const std::pair<const char*, std::uint16_t> cases[] = {
      {R"({"api_port":0,"server_port":"47901"})", 47901},
      {R"({"api_port":" 47801 "})", 47801},
      {R"({"api_port":"+8080"})", 8080},
      {R"({"api_port":47801.0,"server_port":9})", 9},
      {R"({"api_port":-1})", 47801},
      {R"({"api_port":65536})", 47801},
      {R"({"api_port":"80x"})", 47801},
      {R"({"api_port":true,"server_port":null})", 47801},
      {R"({"api_port":"0","server_port":"+"})", 47801},
      {R"([47901])", 47801},
      {R"("47901")", 47801},
  };
  for (const auto& [text, want] : cases)
    EXPECT_EQ(read_json_port(json::parse(text), "api_port", "server_port", 47801), want) << text;
}

// Text without a colon is taken whole as the port. Zero is a valid result here, unlike in
// read_json_port, and one leading plus is accepted but not two, nor a space.
TEST(ParsePortSuffix, Table) {
  const std::pair<const char*, std::optional<std::uint16_t>> cases[] = {
      {"127.0.0.1:47801", 47801}, {"x:0", 0},          {"h:+80", 80},         {"47801", 47801},
      {":47801/", std::nullopt},  {"localhost", std::nullopt}, {"x: 1", std::nullopt}, {"x:", std::nullopt},
      {"x:65536", std::nullopt},  {"x:++1", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_port_suffix(text), want) << text;
}

// A loopback peer in Python that answers every request in one way and prints what it got.
class RawPeer {
 public:
  explicit RawPeer(const std::string& mode) {
    // Binding to port 0 lets the kernel choose a free port, which the script prints first. Each
    // print is flushed because Python buffers output that doesn't go to a terminal, and the waits
    // here would not see it. In "backlog" mode the script listens but never accepts.
    static const char* kScript = R"PY(
import socket, sys, time
mode = sys.argv[1]
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(0 if mode == "backlog" else 8)
print(s.getsockname()[1], flush=True)
answers = {
    "crlf": b"HTTP/1.0 200 OK\r\nX-A: 1\r\n\r\n<title>first block</title>\r\n\r\nsecond block",
    "crlf_one": b"HTTP/1.0 404 Not Found\r\n\r\nonly block",
    "lflf": b"HTTP/1.0 200 OK\n\nbody",
    "latin1": b"HTTP/1.0 200 OK\r\n\r\n\xe9t\xe9",
}
while True:
    if mode == "backlog":
        time.sleep(60)
    c, _ = s.accept()
    req = b""
    while b"\r\n\r\n" not in req:
        d = c.recv(4096)
        if not d:
            break
        req += d
    print(repr(req), flush=True)
    if mode == "silent":
        time.sleep(60)
    c.sendall(answers[mode])
    c.close()
)PY";
    proc::SpawnOptions so;
    so.argv = {"python3", "-c", kScript, mode};
    auto spawned = proc::Child::spawn(so);
    if (!spawned) throw std::runtime_error(spawned.error());
    child_ = std::move(*spawned);
    // The port line, with a ceiling that a slow start of Python on a loaded machine stays under.
    if (!child_->wait_output([](const std::string& out, const std::string&) { return out.find('\n') != std::string::npos; },
                             60s))
      throw std::runtime_error("the peer printed no port: " + child_->err());
    // stoi stops at the line end, so the newline after the port does no harm.
    port_ = std::stoi(child_->out());
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  // Waits for the peer's report of the request to arrive.
  std::string out() const {
    // The result of the wait is ignored: after a timeout the caller gets whatever was printed, and
    // its own check fails with that text.
    child_->wait_output([](const std::string& o, const std::string&) { return o.find("GET") != std::string::npos; }, 60s);
    return child_->out();
  }

 private:
  std::unique_ptr<proc::Child> child_;
  int port_ = 0;
};

// The answer's body itself contains an empty line, and the result must end there, without "second
// block".
TEST(HttpGetRaw, FirstBodyBlockOfACrLfAnswer) {
  RawPeer peer("crlf");
  EXPECT_EQ(http_get_raw(peer.host(), "/x?y=1"), "<title>first block</title>");
  // The raw strings hold a literal backslash, r, backslash, n, because the peer prints the request
  // with repr().
  EXPECT_NE(peer.out().find(R"(GET /x?y=1 HTTP/1.0\r\nHost: )" + peer.host() + R"(\r\nConnection: close\r\n\r\n)"),
            std::string::npos)
      << peer.out();
  RawPeer one("crlf_one");
  EXPECT_EQ(http_get_raw(one.host(), "/"), "only block");  // whatever the status
}

TEST(HttpGetRaw, NothingWithoutAnEmptyLineOrForInvalidUtf8) {
  // This answer separates head and body with bare line feeds, which don't count as the empty line.
  RawPeer lf("lflf");
  EXPECT_EQ(http_get_raw(lf.host(), "/"), std::nullopt);
  RawPeer latin("latin1");
  EXPECT_EQ(http_get_raw(latin.host(), "/"), std::nullopt);
  EXPECT_EQ(http_get_raw("127.0.0.1:" + std::to_string(qyx::testing::free_port()), "/"), std::nullopt);
  // The .invalid domain is reserved and never resolves, so this covers a failed name lookup.
  EXPECT_EQ(http_get_raw("no-such-host.invalid:80", "/"), std::nullopt);
}

TEST(HttpGetRaw, GivesUpOnASilentPeerAndOnAConnectThatNeverCompletes) {
  RawPeer silent("silent");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(http_get_raw(silent.host(), "/"), std::nullopt);
  auto took = std::chrono::steady_clock::now() - t0;
  // The lower bound shows that the call really waited for an answer instead of failing at once; it
  // leaves a little slack below three seconds.
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 30s);  // the peer would hold it 60 s

  // A listener that never accepts with its queue full: further handshakes get no answer.
  RawPeer full("backlog");
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, so that connect() returns at once; otherwise the test itself would hang on the
    // handshakes that get no answer.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(full.port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(fd);
  }
  // The first handshake completes and fills the queue; the later ones get no answer.
  pollfd first{fillers[0], POLLOUT, 0};
  // The queue must be full before the clock starts, or the call under test could take the free
  // place and connect.
  ASSERT_EQ(::poll(&first, 1, 60'000), 1);
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(http_get_raw(full.host(), "/"), std::nullopt);
  EXPECT_FALSE(tcp_connects(full.host()));
  took = std::chrono::steady_clock::now() - t0;
  // Two connects of at most 3 s each; one left to the kernel's retries would take minutes.
  EXPECT_LT(took, 2 * kConnectLimit + 30s);
  for (int fd : fillers) ::close(fd);
}

}  // namespace
}  // namespace qyx::client::ui_server
