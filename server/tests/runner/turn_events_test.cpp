// The turn event stream over a real listener (curl -N and a raw socket as clients), and the
// map of partial replies.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "agent/partial_replies.hpp"
#include "common/proc/process.hpp"
#include "runner/turn_events.hpp"

using namespace qyx;
using namespace qyx::llm;
using namespace qyx::runner;
using qyx::agent::remove_chat_registry_entry;
using qyx::agent::store_partial_reply;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

using Clock = std::chrono::steady_clock;

// Serves GET /events with sse_response over the receiver handed in.
class EventServer {
 public:
  explicit EventServer(EventReceiver rx) : rx_(std::make_shared<EventReceiver>(std::move(rx))) {
    auto router = std::make_shared<net::Router>();
    router->get("/events", [rx = rx_](net::Request&) { return sse_response(std::move(*rx)); });
    auto s = net::Server::bind(router, "127.0.0.1", 0);
    if (s) {
      server_ = std::move(*s);
      server_->start();
    }
  }
  ~EventServer() {
    if (server_) server_->stop();
  }
  int port() const { return server_ ? server_->port() : 0; }

 private:
  std::shared_ptr<EventReceiver> rx_;
  std::unique_ptr<net::Server> server_;
};

}  // namespace

TEST(TurnEvent, FrameAndKeyOrder) {
  auto ev = TurnEvent::make("text", json{{"type", "text"}, {"content", "a\nb"}});
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->frame(), "event: text\ndata: {\"content\":\"a\\nb\",\"type\":\"text\"}\n\n");
  EXPECT_FALSE(TurnEvent::make("bad\nname", json::object()));

  auto [tx, rx] = make_event_channel(kTurnEventCapacity);
  EXPECT_TRUE(send_event(tx, "note", {{"content", "привет"}}));
  auto got = rx.recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, "{\"content\":\"привет\",\"type\":\"note\"}");
}

TEST(SseResponse, StreamsFramesAndEndsWhenEverySenderIsGone) {
  auto [tx, rx] = make_event_channel(kTurnEventCapacity);
  EventServer server(std::move(rx));
  ASSERT_GT(server.port(), 0);
  proc::SpawnOptions o;
  // The head goes to standard error, unbuffered; the body to standard output.
  o.argv = {"curl", "-sN", "-D", "/dev/stderr", "http://127.0.0.1:" + std::to_string(server.port()) + "/events"};
  auto curl = proc::Child::spawn(o);
  ASSERT_TRUE(curl) << curl.error();
  auto& c = **curl;
  ASSERT_TRUE(c.wait_output([](const std::string&, const std::string& err) { return err.find("\r\n\r\n") != std::string::npos; },
                            20s))
      << c.err();
  std::this_thread::sleep_for(600ms);  // no event ready: not a byte of body
  EXPECT_EQ(c.out(), "");
  const std::string head = c.err();
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  EXPECT_NE(head.find("Content-Type: text/event-stream"), std::string::npos) << head;
  EXPECT_NE(head.find("Cache-Control: no-cache"), std::string::npos) << head;

  auto second = tx;  // two senders: the body ends only when both are gone
  EXPECT_TRUE(send_event(tx, "text", {{"content", "line1\nline2"}}));
  EXPECT_TRUE(send_event(second, "note", {{"content", "n"}}));
  tx.reset();
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(c.running());
  second.reset();
  ASSERT_EQ(c.wait_for(20s), 0) << c.err();
  EXPECT_EQ(c.out(),
            "event: text\ndata: {\"content\":\"line1\\nline2\",\"type\":\"text\"}\n\n"
            "event: note\ndata: {\"content\":\"n\",\"type\":\"note\"}\n\n");
}

// A sender that stays (the disconnect watch holds one for the whole turn) keeps no body open
// past the closing event: curl without a time limit ends by itself, and later sends fail.
TEST(SseResponse, TheBodyEndsRightAfterTheClosingEvent) {
  for (const char* closing : {"done", "terminal"}) {
    auto [tx, rx] = make_event_channel(kTurnEventCapacity);
    auto watch = tx;
    EventServer server(std::move(rx));
    ASSERT_GT(server.port(), 0);
    proc::SpawnOptions o;
    o.argv = {"curl", "-sN", "http://127.0.0.1:" + std::to_string(server.port()) + "/events"};
    auto curl = proc::Child::spawn(o);
    ASSERT_TRUE(curl) << curl.error();
    auto& c = **curl;
    EXPECT_TRUE(send_event(tx, "text", {{"content", "a"}}));
    ASSERT_TRUE(c.wait_output([](const std::string& out, const std::string&) { return !out.empty(); }, 20s)) << closing;
    EXPECT_TRUE(send_event(tx, closing));
    const auto sent = Clock::now();
    ASSERT_EQ(c.wait_for(20s), 0) << closing << " " << c.err();
    EXPECT_LT(Clock::now() - sent, 1s) << closing;
    const std::string frame = std::string("event: ") + closing + "\ndata: {\"type\":\"" + closing + "\"}\n\n";
    EXPECT_EQ(c.out(), "event: text\ndata: {\"content\":\"a\",\"type\":\"text\"}\n\n" + frame) << closing;
    const auto until = Clock::now() + 20s;
    while (!watch.is_closed() && Clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(watch.is_closed()) << closing;
    EXPECT_FALSE(send_event(tx, "note", {{"content", "late"}}));
  }
}

TEST(SseResponse, AfterTheClientLeavesSendsFailAtOnce) {
  auto [tx, rx] = make_event_channel(kSubagentEventCapacity);
  EventServer server(std::move(rx));
  ASSERT_GT(server.port(), 0);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(server.port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string req = "GET /events HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  EXPECT_TRUE(send_event(tx, "text", {{"content", "first"}}));
  std::string got;
  char buf[4096];
  auto until = Clock::now() + 20s;
  while (got.find("first") == std::string::npos && Clock::now() < until) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ASSERT_NE(got.find("first"), std::string::npos) << got;
  ::close(fd);

  // A write or two may still land in the socket buffer; then the receiver is dropped.
  int sent = 0;
  while (send_event(tx, "text", {{"content", "x"}}) && sent < 2000) {
    ++sent;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_LT(sent, 2000);
  auto t0 = Clock::now();
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(send_event(tx, "text", {{"content", "y"}}));
  EXPECT_LT(Clock::now() - t0, 100ms);
  EXPECT_TRUE(tx.is_closed());
}

TEST(PartialReplies, StoreReplaceAndRemoveOncePerGeneration) {
  auto g1 = std::make_shared<qyx::rt::CancelCell>();
  auto g2 = std::make_shared<qyx::rt::CancelCell>();
  store_partial_reply("pr-chat", g1, "a", "r1");
  store_partial_reply("pr-chat", g1, "ab", "r2");  // replaces
  store_partial_reply("pr-other", g1, "x", "");
  // A newer generation of the chat (after an unlock) never takes the older one's answer.
  EXPECT_FALSE(remove_chat_registry_entry("pr-chat", g2.get()));
  store_partial_reply("pr-chat", g2, "new", "");
  auto got = remove_chat_registry_entry("pr-chat", g1.get());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::pair<std::string, std::string>{"ab", "r2"}));
  EXPECT_FALSE(remove_chat_registry_entry("pr-chat", g1.get()));
  EXPECT_EQ(remove_chat_registry_entry("pr-chat", g2.get()), (std::pair<std::string, std::string>{"new", ""}));
  EXPECT_TRUE(remove_chat_registry_entry("pr-other", g1.get()));

  // An entry whose generation has ended goes with the chat's next store.
  const std::size_t before = qyx::agent::partial_replies().size();
  {
    auto gone = std::make_shared<qyx::rt::CancelCell>();
    store_partial_reply("pr-gone", gone, "lost", "");
  }
  store_partial_reply("pr-gone", g2, "kept", "");
  EXPECT_EQ(qyx::agent::partial_replies().size(), before + 1);
  EXPECT_TRUE(remove_chat_registry_entry("pr-gone", g2.get()));

  // Many chats at once: every entry comes back exactly once.
  {
    std::vector<std::jthread> ts;
    for (int i = 0; i < 8; ++i)
      ts.emplace_back([i, g1] {
        for (int k = 0; k < 100; ++k) store_partial_reply("pr-" + std::to_string(i) + "-" + std::to_string(k), g1, "t", "");
      });
  }
  int found = 0;
  for (int i = 0; i < 8; ++i)
    for (int k = 0; k < 100; ++k)
      found += remove_chat_registry_entry("pr-" + std::to_string(i) + "-" + std::to_string(k), g1.get()) ? 1 : 0;
  EXPECT_EQ(found, 800);
}
