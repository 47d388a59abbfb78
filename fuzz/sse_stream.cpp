// The streamed chat-completions parser: the body of an event stream, cut anywhere, folded into
// the reply (answer, reasoning, tool-call fragments, usage). However the bytes are cut into
// chunks, the reply is the same; a stream cut short gives a prefix of the answer, never other
// text; and the reply holds no more than the stream carried.
#include <string>

#include "fuzz/fuzz_check.hpp"
#include "llm/stream_assembly.hpp"

using namespace qyx;
using llm::LlmReply;
using llm::StreamAssembler;

namespace {

// Feeds the stream in pieces ending at the given cut points (ascending), then ends it.
LlmReply assemble(std::string_view body, const std::vector<std::size_t>& cuts, bool finish = true) {
  LlmReply reply;
  const auto start = StreamAssembler::Clock::time_point{};
  StreamAssembler a(reply, StreamAssembler::Options{
                               .count = [](std::string_view s) { return s.size(); },
                               .now = [start] { return start; },
                               .start = start,
                           });
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    if (cut <= at || cut >= body.size()) continue;
    a.feed(body.substr(at, cut - at));
    at = cut;
  }
  a.feed(body.substr(at));
  if (finish) a.finish();
  return reply;
}

bool same(const LlmReply& x, const LlmReply& y) {
  return x.text == y.text && x.reasoning == y.reasoning && x.tool_calls == y.tool_calls && x.usage == y.usage &&
         x.first_token_ms == y.first_token_ms && x.last_token_ms == y.last_token_ms;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = fuzz::as_text(data, size);
  const LlmReply whole = assemble(body, {});

  // Every invalid byte becomes at most one U+FFFD (3 bytes); JSON escapes only shrink text.
  FUZZ_CHECK(whole.text.size() + whole.reasoning.size() <= 3 * size);
  std::size_t args = 0;
  for (const auto& c : whole.tool_calls) args += c.arguments.size() + c.name.size();
  FUZZ_CHECK(args <= 3 * size);

  // One byte at a time, and split once at some 30 boundaries (every one of a short stream):
  // each boundary costs a whole parse, and the fuzzer's own mutations move them about.
  std::vector<std::size_t> every(size);
  for (std::size_t i = 0; i < size; ++i) every[i] = i;
  FUZZ_CHECK(same(assemble(body, every), whole));
  const std::size_t step = size <= 32 ? 1 : size / 29 + 1;
  for (std::size_t i = 1; i < size; i += step) FUZZ_CHECK(same(assemble(body, {i}), whole));

  // A stream cut short: what was read is the start of the whole answer.
  for (std::size_t cut : {size / 3, size / 2, size - size / 4}) {
    const LlmReply part = assemble(body.substr(0, cut), {}, false);
    FUZZ_CHECK(whole.text.starts_with(part.text));
    FUZZ_CHECK(whole.reasoning.starts_with(part.reasoning));
  }
  return 0;
}
