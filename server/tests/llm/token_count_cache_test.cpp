// The count cache: a text is counted once however often it is asked for, a changed text anew;
// the kept bytes stay bounded while the texts asked for again stay kept; threads share it.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "llm/token_count_cache.hpp"
#include "llm/tokenizer.hpp"

using namespace qyx;

namespace {

std::string long_text(std::string_view word, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += std::string(word) + " " + std::to_string(i) + ". ";
  return s;
}

TEST(TokenCountCache, CountsEachTextOnceAndAChangedTextAnew) {
  int calls = 0;
  llm::TokenCountCache cache([&](std::string_view t) {
    ++calls;
    return llm::count_tokens(t);
  });
  const std::string a = long_text("сообщение", 40), b = long_text("message", 40);
  const llm::TextCounter count = cache.counter();
  EXPECT_EQ(count(a), llm::count_tokens(a));
  EXPECT_EQ(cache(a), llm::count_tokens(a));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(count(b), llm::count_tokens(b));
  EXPECT_EQ(calls, 2);
  std::string edited = a;
  edited.back() = '!';
  EXPECT_EQ(count(edited), llm::count_tokens(edited));
  const std::string cut = a.substr(0, a.size() - 1);  // a trimmed text is another text
  EXPECT_EQ(count(cut), llm::count_tokens(cut));
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(count("short"), llm::count_tokens("short"));  // short texts are counted each time
  EXPECT_EQ(count(""), 0u);
  EXPECT_EQ(calls, 6);
  EXPECT_EQ(cache.size(), 4u);
  cache.clear();
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(count(a), llm::count_tokens(a));
  EXPECT_EQ(calls, 7);
}

// Many rounds, each asking for the same conversation and one new text: the kept bytes stay
// within two generations, and the conversation asked for every round is never counted again.
TEST(TokenCountCache, StaysBoundedAndKeepsTheTextsAskedForAgain) {
  constexpr std::size_t kGeneration = 16 * 1024;
  std::map<std::string, int> calls;
  llm::TokenCountCache cache(
      [&](std::string_view t) {
        ++calls[std::string(t)];
        return t.size() / 3;
      },
      kGeneration);
  std::vector<std::string> conversation;
  for (int i = 0; i < 4; ++i) conversation.push_back(long_text("turn" + std::to_string(i), 60));
  const std::string huge(3 * kGeneration, 'x');  // never kept, still counted right
  for (int round = 0; round < 200; ++round) {
    for (const auto& m : conversation) EXPECT_EQ(cache(m), m.size() / 3);
    const std::string fresh = long_text("result " + std::to_string(round), 30);
    EXPECT_EQ(cache(fresh), fresh.size() / 3);
    EXPECT_LE(cache.kept_bytes(), 2 * kGeneration);
  }
  EXPECT_EQ(cache(huge), huge.size() / 3);
  EXPECT_EQ(cache(huge), huge.size() / 3);
  for (const auto& m : conversation) EXPECT_EQ(calls[m], 1) << m.substr(0, 20);
  EXPECT_EQ(calls[huge], 2);
  EXPECT_LT(cache.size(), 200u);  // the old results went
}

TEST(TokenCountCache, ThreadsShareTheCountsAndEachGetsTheExactOne) {
  std::vector<std::string> texts;
  for (int i = 0; i < 64; ++i) texts.push_back(long_text(i % 2 ? "слово" : "word", 20 + i));
  std::vector<std::size_t> want;
  for (const auto& t : texts) want.push_back(llm::count_tokens(t));
  // Smaller than the texts together, so the generations turn over while the threads run.
  llm::TokenCountCache cache([](std::string_view t) { return llm::count_tokens(t); }, 8 * 1024);
  std::atomic<int> wrong{0};
  std::vector<std::jthread> threads;
  for (int k = 0; k < 6; ++k)
    threads.emplace_back([&, k] {
      for (int pass = 0; pass < 50; ++pass)
        for (std::size_t i = 0; i < texts.size(); ++i) {
          const std::size_t j = (i * 7 + static_cast<std::size_t>(k)) % texts.size();
          if (cache(texts[j]) != want[j]) ++wrong;
        }
    });
  threads.clear();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(cache.kept_bytes(), 2 * 8 * 1024u);
}

// The process cache holds the real tokenizer's counts; a turn's stand-in counter gets a cache
// of its own that its copies share.
TEST(TokenCountCache, CachedCounterTakesTheProcessCacheOrOneOverTheStandIn) {
  const std::string text = long_text("процесс", 30);
  EXPECT_EQ(llm::cached_counter()(text), llm::count_tokens(text));
  EXPECT_EQ(llm::message_token_cache()(text), llm::count_tokens(text));

  int calls = 0;
  const llm::TextCounter stand_in = llm::cached_counter([&](std::string_view t) {
    ++calls;
    return t.size();
  });
  const llm::TextCounter copy = stand_in;
  EXPECT_EQ(stand_in(text), text.size());
  EXPECT_EQ(copy(text), text.size());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(llm::message_token_cache()(text), llm::count_tokens(text));  // untouched by the stand-in
}

}  // namespace
