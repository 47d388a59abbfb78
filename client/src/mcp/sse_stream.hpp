// The event-stream reader of the SSE transport: a response body, arriving in chunks, cut into
// events (name and joined data lines).
#pragma once
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace qyx::client::mcp {

struct SseEvent {
  std::string event = "message";
  std::string data;  // the data lines joined with LF
};

// One piece of the body: bytes, the end of the body (nullopt), or the read failure's text.
using SseChunk = std::expected<std::optional<std::string>, std::string>;
// The next piece of the body, or nothing when the deadline passed before one arrived.
using SseSource = std::function<std::optional<SseChunk>(std::chrono::steady_clock::time_point deadline)>;

inline constexpr std::size_t kSseBufferLimit = 16ull * 1024 * 1024;

// The state of one stream: the bytes read but not yet handed out as events. Not thread-safe.
class SseReader {
 public:
  explicit SseReader(SseSource source, std::size_t buffer_limit = kSseBufferLimit)
      : source_(std::move(source)), limit_(buffer_limit) {}
  std::size_t peak_buffer() const { return peak_; }

 private:
  friend std::expected<std::optional<SseEvent>, std::string> parse_sse_stream(
      SseReader&, std::chrono::steady_clock::time_point);
  SseSource source_;
  std::size_t limit_;
  std::string buf_;
  std::size_t start_ = 0;    // bytes of buf_ already handed out
  std::size_t scanned_ = 0;  // bytes of buf_ past start_ known to hold no blank line
  std::size_t peak_ = 0;
};

// The next event with data. Events already buffered come first; the deadline counts only while
// more of the body is awaited: nothing (no failure) when it passed. Failures: "SSE stream
// closed" at the end of the body, the read failure's text, or a text naming the limit when an
// event grows past the reader's buffer limit. Text that is not UTF-8 is read with U+FFFD.
std::expected<std::optional<SseEvent>, std::string> parse_sse_stream(SseReader& reader,
                                                                    std::chrono::steady_clock::time_point deadline);

}  // namespace qyx::client::mcp
