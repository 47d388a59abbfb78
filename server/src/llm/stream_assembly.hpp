// The reading half of a streamed chat-completions request: body bytes in (cut anywhere, also
// inside a UTF-8 character), event-stream lines out, each data line parsed and folded into the
// LlmReply: answer and reasoning pieces with their events, the speed events, tool-call fragments
// joined per index, the last usage object; at the end the tool calls and the final usage.
// Independent of HTTP, so it can be driven from a recorded stream.
#pragma once
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "llm/turn_event.hpp"
#include "llm/wire_types.hpp"

namespace qyx::llm {

inline constexpr const char* kReasoningBudgetExceeded = "reasoning_budget_exceeded";

// Decodes UTF-8 across chunk boundaries: an incomplete character at the end of a chunk waits
// for the next one; every invalid sequence becomes U+FFFD (one per maximal invalid prefix).
class Utf8StreamDecoder {
 public:
  // Appends the decoded text of `bytes` to `out`.
  void feed(std::string_view bytes, std::string& out);
  // Flushes a character left incomplete at the end of the stream (as U+FFFD).
  void finish(std::string& out);

 private:
  std::string pending_;  // at most 3 bytes of a started character
};

class StreamAssembler {
 public:
  using Clock = std::chrono::steady_clock;
  struct Options {
    std::uint64_t reasoning_budget = 0;  // 0: none
    // Where the events go; null sends none.
    EventSender* events = nullptr;
    // Ends a send that waits for room in a full channel (the request's cancel).
    std::stop_token stop;
    // Token counter of every fragment; empty means count_tokens.
    std::function<std::size_t(std::string_view)> count;
    // Time source; empty means steady_clock. `start` is the start of the request.
    std::function<Clock::time_point()> now;
    Clock::time_point start = Clock::now();
    std::uint64_t prompt_estimate = 0;
    // The most bytes held of a line still waiting for its "\n"; past it the request fails.
    std::size_t max_line = 16 * 1024 * 1024;
  };

  StreamAssembler(LlmReply& reply, Options options);

  // Decodes and processes every completed line. Returns false once a line ended the request
  // (the reasoning budget, a line past max_line); the failure text is then in failure().
  bool feed(std::string_view bytes);
  // The body ended: tool calls appended in first-seen order, the final usage stored and sent.
  void finish();
  // The stream broke: the estimated usage (hit 0) is stored and sent.
  void fail_stream();

  const std::optional<std::string>& failure() const { return failure_; }
  std::uint64_t output_tokens() const { return output_tokens_; }
  std::uint64_t reasoning_tokens() const { return reasoning_tokens_; }

 private:
  struct CallEntry {
    std::string id, name, arguments;
  };
  void process_line(std::string_view line);
  void process_chunk(const nlohmann::json& chunk);
  void piece(const std::string& text, bool reasoning);
  void emit_speed_event();
  void emit_usage_event();
  void send(std::string_view name, nlohmann::json members);
  std::uint64_t elapsed_ms() const;
  std::size_t count(std::string_view s) const;

  LlmReply& reply_;
  Options opt_;
  Utf8StreamDecoder decoder_;
  std::string buffer_;
  std::optional<std::string> failure_;
  std::uint64_t output_tokens_ = 0;
  std::uint64_t reasoning_tokens_ = 0;
  Clock::time_point last_speed_;
  std::map<std::uint64_t, CallEntry> calls_;
  std::vector<std::uint64_t> call_order_;
};

}  // namespace qyx::llm
