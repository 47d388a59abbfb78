// Tool calls written as text: tagged JSON bodies, the "<function=…>" form and the calls block.
// The text left is what removing the blocks one by one, searching the whole text again after
// each removal, leaves; every call has a name, its own id and arguments that are compact JSON.
#include <string>

#include "agent/text_tool_calls.hpp"
#include "common/core/json_read.hpp"
#include "common/core/json_write.hpp"
#include "common/core/strings.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace qyx;

namespace {

// The plain form of the block removal (quadratic; the parser reads the text once).
void remove_blocks_again_and_again(std::string& text, std::string_view open, std::string_view close) {
  for (;;) {
    const std::size_t at = text.find(open);
    if (at == std::string::npos) return;
    const std::size_t c = text.find(close, at + open.size());
    if (c == std::string::npos) return;
    text.erase(at, c + close.size() - at);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(fuzz::as_text(data, size));
  std::vector<llm::ToolCall> calls{{"call_0", "earlier", "{}"}};
  agent::parse_text_tool_calls(text, calls);

  FUZZ_CHECK(text.size() <= size);
  std::string expect(fuzz::as_text(data, size));
  remove_blocks_again_and_again(expect, "<tool_call>", "</tool_call>");
  remove_blocks_again_and_again(expect, "<｜｜DSML｜｜ calls>", "</｜｜DSML｜｜ calls>");
  FUZZ_CHECK(text == core::trim_unicode(expect));

  FUZZ_CHECK(calls.size() >= 1 && calls[0].id == "call_0");
  for (std::size_t i = 1; i < calls.size(); ++i) {
    FUZZ_CHECK(calls[i].id == "repair_" + std::to_string(i + 1));
    FUZZ_CHECK(!calls[i].name.empty());
    auto args = core::parse_json(calls[i].arguments);
    FUZZ_CHECK(args.has_value());
    FUZZ_CHECK(core::json_compact(*args) == calls[i].arguments);
  }
  return 0;
}
