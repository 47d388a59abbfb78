// A turn's memo of token counts: a text is counted once however often it is asked for, a
// changed text anew, and the estimates and trims through it are those of the plain counter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/count_memo.hpp"
#include "agent/round_request.hpp"

using namespace qyx;
using nlohmann::json;

namespace {

// Checks the memo against the plain counter in two ways: by how many calls reach the wrapped
// counter, and by comparing estimates and trimmed messages over growing conversations. The first
// test drives one memo through both its own call operator and the counter it hands out. The second
// carries one memo per conversation through three rounds of estimate, trim and append.
std::string long_text(std::string_view word, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += std::string(word) + " " + std::to_string(i) + ". ";
  return s;
}

TEST(CountMemo, CountsEachTextOnceAndAChangedTextAnew) {
  int calls = 0;
  agent::CountMemo memo([&](std::string_view t) {
    ++calls;
    return llm::count_tokens(t);
  });
  const std::string a = long_text("сообщение", 40), b = long_text("message", 40);
  const agent::TokenCounter count = memo.counter();
  EXPECT_EQ(count(a), llm::count_tokens(a));
  EXPECT_EQ(memo(a), llm::count_tokens(a));
  // The handed-out counter and the memo itself were each asked once, yet only one call went
  // through, so both use the same store.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(count(b), llm::count_tokens(b));
  EXPECT_EQ(calls, 2);
  std::string edited = a;
  // The last byte turns from a blank into '!', so the length and all the text before it stay the
  // same. A memo that told texts apart by size or by their beginning would give the old count
  // here.
  edited.back() = '!';
  EXPECT_EQ(count(edited), llm::count_tokens(edited));
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(count("short"), llm::count_tokens("short"));  // short texts are counted each time
  EXPECT_EQ(count(""), 0u);
}

TEST(CountMemo, EstimatesAndTrimsOfEveryRoundAreThoseOfThePlainCounter) {
  const std::vector<std::vector<llm::LlmMessage>> conversations = {
      {},
      {json{{"role", "system"}, {"content", "Ты помощник."}}, json{{"role", "user"}, {"content", "Привет"}}},
      {json{{"role", "system"}, {"content", long_text("system", 30)}},
       json{{"role", "user"}, {"content", long_text("вопрос", 200)}},
       json{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", json::array()}},
       json{{"role", "tool"}, {"content", long_text("{\"ok\": true, \"lines\": [1, 2, 3]}", 300)}},
       json{{"role", "user"}, {"content", json::array({json{{"type", "text"}, {"text", "parts"}}})}},
       json{{"role", "assistant"}, {"content", long_text("答案 日本語 😀", 100)}}},
  };
  const std::vector<llm::ToolDef> tools = {json{{"type", "function"}, {"function", {{"name", "read_file"}}}}};
  for (std::size_t i = 0; i < conversations.size(); ++i) {
    agent::CountMemo memo([](std::string_view t) { return llm::count_tokens(t); });
    const agent::TokenCounter count = memo.counter();
    std::vector<llm::LlmMessage> plain = conversations[i], memoed = conversations[i];
    for (int round = 0; round < 3; ++round) {
      EXPECT_EQ(agent::estimate_prompt_tokens(memoed, tools, count), agent::estimate_prompt_tokens(plain, tools))
          << i << " round " << round;
      // Two thirds of the current estimate plus 10: an estimate of 3000 gives 2010, and the guard
      // is then passed 2510.
      const std::uint64_t budget = agent::estimate_prompt_tokens(plain, tools) * 2 / 3 + 10;
      auto a = agent::apply_context_guard(plain, tools, budget + 500, 100);
      auto b = agent::apply_context_guard(memoed, tools, budget + 500, 100, count);
      EXPECT_EQ(a, b) << i << " round " << round;
      EXPECT_EQ(memoed, plain) << i << " round " << round;
      // Both lists get the same new message, so in later rounds the memo meets texts it has
      // already counted beside one it has not.
      plain.push_back(json{{"role", "user"}, {"content", long_text("ещё", 20 + round)}});
      memoed.push_back(plain.back());
    }
  }
}

}  // namespace
