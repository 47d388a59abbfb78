/*
 * Feeds scripted chunks of bytes to the SSE parser and compares the events it yields and the text
 * that ends the stream. Most cases go through reader_of, which turns a queue of chunks into a
 * reader, and drain, which calls parse_sse_stream until it gives an error or a passed deadline.
 * The last test drives a reader by hand, because it needs a different deadline for each call.
 */
#include "mcp/sse_stream.hpp"

#include <gtest/gtest.h>

#include <deque>

namespace {

using namespace qyx::client::mcp;
using Clock = std::chrono::steady_clock;

// A body in the given chunks, then its end (or a read failure when `fail` is set).
SseReader reader_of(std::deque<std::string> chunks, std::string fail = "", std::size_t limit = kSseBufferLimit) {
  // The source has three answers here: a chunk, an empty inner optional for the end of the body,
  // or an unexpected text for a read failure. An empty outer optional, used by the last test,
  // stands for a passed deadline.
  return SseReader(
      [chunks = std::move(chunks), fail](Clock::time_point) mutable -> std::optional<SseChunk> {
        if (chunks.empty()) {
          if (!fail.empty()) return SseChunk(std::unexpected(fail));
          return SseChunk(std::optional<std::string>{});
        }
        std::string c = std::move(chunks.front());
        chunks.pop_front();
        return SseChunk(std::move(c));
      },
      limit);
}

// The events of the whole body, and the text that ended it.
std::pair<std::vector<std::pair<std::string, std::string>>, std::string> drain(SseReader r) {
  std::vector<std::pair<std::string, std::string>> out;
  for (;;) {
    auto ev = parse_sse_stream(r, Clock::now() + std::chrono::seconds(5));
    if (!ev) return {out, ev.error()};
    // A success without an event means the deadline passed. The end of the body arrives as an
    // error, so the loop stops either way.
    if (!*ev) return {out, "deadline"};
    out.emplace_back((*ev)->event, (*ev)->data);
  }
}

using Events = std::vector<std::pair<std::string, std::string>>;

TEST(SseStream, EventsOfAStream) {
  // The rows fix that whitespace around a value is dropped, U+3000 included, that data lines of
  // one event join with a newline, and that a block without data gives no event.
  struct Case {
    std::string body;
    Events events;
  } cases[] = {
      {"event: endpoint\ndata: /messages?sid=1\n\ndata: {}\n\n", {{"endpoint", "/messages?sid=1"}, {"message", "{}"}}},
      {"event: endpoint\r\ndata: /messages?sid=1\r\n\r\ndata: {}\r\n\r\n", {{"endpoint", "/messages?sid=1"}, {"message", "{}"}}},
      {"data: a\r\n\ndata: b\n\r\n", {{"message", "a"}, {"message", "b"}}},
      {"data: a\ndata:b\n\n", {{"message", "a\nb"}}},
      {"data:   x\n\n", {{"message", "x"}}},
      {"data:\n\n", {{"message", ""}}},
      {": keep-alive\n\n", {}},
      {"event: only\n\nid: 3\nretry: 10\n\n", {}},
      {"event:\u3000named\u3000\ndata: x\n\n", {{"named", "x"}}},
      {"data: \xff\n\n", {{"message", "\xEF\xBF\xBD"}}},
      {"data: tail without a blank line\n", {}},
  };
  for (const auto& c : cases) {
    auto [events, end] = drain(reader_of({c.body}));
    EXPECT_EQ(events, c.events) << c.body;
    EXPECT_EQ(end, "SSE stream closed") << c.body;
  }
}

TEST(SseStream, ChunkBoundariesPlayNoPart) {
  const std::string body = "event: e\r\ndata: я\r\n\r\ndata: два\n\n";
  // Some cuts fall between \r and \n, others inside a two-byte Cyrillic letter, so both line ends
  // and characters must survive a split.
  for (std::size_t cut = 1; cut < body.size(); ++cut) {
    auto [events, end] = drain(reader_of({body.substr(0, cut), body.substr(cut)}));
    EXPECT_EQ(events, (Events{{"e", "я"}, {"message", "два"}})) << cut;
  }
  std::deque<std::string> bytes;
  for (char ch : body) bytes.emplace_back(1, ch);
  EXPECT_EQ(drain(reader_of(bytes)).first, (Events{{"e", "я"}, {"message", "два"}}));
}

TEST(SseStream, FailuresAndDeadlines) {
  EXPECT_EQ(drain(reader_of({"data: a\n\n"}, "connection reset")).second, "connection reset");
  // The first 100 bytes fit under 150; the second chunk brings the total to 200 without completing
  // an event, which ends the stream.
  auto [events, end] = drain(reader_of({std::string(100, 'x'), std::string(100, 'x')}, "", 150));
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(end, "SSE event larger than 150 bytes");

  // The deadline counts only while nothing is buffered: ready events come first.
  int calls = 0;
  SseReader r([&](Clock::time_point) -> std::optional<SseChunk> {
    // One chunk holds both events, so the second call answers from the buffer although its
    // deadline has passed; only the third has to ask the source again.
    if (calls++ == 0) return SseChunk(std::string("data: 1\n\ndata: 2\n\n"));
    return std::nullopt;
  });
  const auto past = Clock::now() - std::chrono::seconds(1);
  EXPECT_EQ(parse_sse_stream(r, Clock::now() + std::chrono::seconds(5)).value()->data, "1");
  EXPECT_EQ(parse_sse_stream(r, past).value()->data, "2");
  auto none = parse_sse_stream(r, past);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

}  // namespace
