/*
 * Checks the steps around one model request: the output allowance, the prompt estimate, the guard
 * that trims messages when estimate plus allowance exceed the context, and the record and
 * fingerprints of what is sent. Several tests replace the token counter or the trimmer with simple
 * callables, so the totals can be worked out by hand. Two tests set a shortcut, a token count
 * cache and a tool list written once, against the plain way and demand equal results.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/round_request.hpp"
#include "agent/shared_tool_list.hpp"
#include "common/core/json_write.hpp"
#include "llm/stream_request.hpp"
#include "common/core/strings.hpp"
#include "llm/token_count_cache.hpp"

using namespace qyx::agent;
namespace llm = qyx::llm;
namespace core = qyx::core;
using nlohmann::json;

namespace {

// A text that is a decimal number counts that many tokens; any other text counts none.
std::size_t numeric_counter(std::string_view text) {
  // Lets a message state its own token count, so a conversation of any size needs only a few
  // digits.
  return static_cast<std::size_t>(qyx::core::parse_unsigned(text, 1'000'000'000).value_or(0));
}

json msg(const char* role, json content) { return json{{"role", role}, {"content", std::move(content)}}; }

TEST(RoundRequestOutputAllowance, Table) {
  struct Case {
    std::uint32_t limit;
    std::optional<std::uint32_t> override_tokens;
    std::uint64_t context;
    std::uint64_t want;
  };
  // An override can only lower the limit: 4000 is taken, 100000 comes back as 8192. A context of
  // 400 or 0 still leaves 256. A limit of 0 becomes 1, while an override of 0 stays 0. The last
  // limit fits in 32 bits, so it is kMaxOutCap that cuts it, not the type.
  const Case cases[] = {
      {8192, std::nullopt, 32768, 8192},
      {8192, std::nullopt, 400, 256},
      {8192, 4000, 32768, 4000},
      {8192, 100000, 32768, 8192},
      {0, std::nullopt, 32768, 1},
      {8192, 0, 32768, 0},
      {8192, std::nullopt, 0, 256},
      {4'000'000'000u, std::nullopt, std::numeric_limits<std::uint64_t>::max(), kMaxOutCap},
  };
  for (const auto& c : cases) {
    // In a failure message an unset override prints as 4294967295, because -1 is converted to the
    // unsigned type.
    EXPECT_EQ(output_allowance(c.limit, c.override_tokens, c.context), c.want)
        << "limit " << c.limit << " override " << c.override_tokens.value_or(-1) << " context " << c.context;
  }
}

TEST(RoundRequestContextGuard, BudgetTable) {
  struct Case {
    std::uint64_t context, estimate, out_cap, tools;
    std::optional<std::uint64_t> want;
  };
  // The guard acts only when estimate plus out_cap exceed the context: 5904 + 4096 fits in 10000,
  // 5905 does not. The budget is then context less out_cap, tools and a margin of a sixteenth of
  // the context, at most 1000: 10000 - 4096 - 625 = 5279. In the fifth row from the end a wrapped
  // sum would be 4095 and seem to fit.
  const Case cases[] = {
      {10000, 9500, 4096, 0, 5279},  // margin 625
      {20000, 20000, 4096, 0, 14904},  // margin 1000 at most
      {3000, 2000, 2048, 0, 765},
      {10000, 5000, 4096, 0, std::nullopt},
      {10000, 5904, 4096, 0, std::nullopt},  // exactly fills the context
      {10000, 5905, 4096, 0, 5279},
      {10000, std::numeric_limits<std::uint64_t>::max(), 4096, 0, 5279},  // the sum must not wrap
      // The tools ride along with every request: the messages get what they leave, down to 0.
      {8192, 9000, 4096, 2048, 1536},
      {8192, 9000, 4096, 4000, 0},
      {500, 300, 256, 0, 213},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(context_guard_budget(c.context, c.estimate, c.out_cap, c.tools), c.want)
        << c.context << " / " << c.estimate << " / " << c.out_cap << " / " << c.tools;
  }
}

TEST(RoundRequestContextGuard, EstimateCountsTextContentsAndTools) {
  std::vector<std::string> seen;
  const TokenCounter bytes = [&](std::string_view t) {
    seen.emplace_back(t);
    return t.size();
  };
  const std::vector<json> messages = {
      msg("user", "abc"),
      msg("user", json::array({json{{"type", "text"}, {"text", "long text not counted"}}})),
      json{{"role", "assistant"}},
  };
  const std::vector<json> tools = {json{{"function", json{{"name", "f"}}}}};
  const std::string tools_text = R"([{"function":{"name":"f"}}])";
  // Each message costs 4 tokens on top of its text, and content that is not a string counts as
  // empty. With 27 bytes of tools the total is 7 + 4 + 4 + 27 = 42.
  EXPECT_EQ(estimate_prompt_tokens(messages, tools, bytes), (3 + 4) + (0 + 4) + (0 + 4) + tools_text.size());
  EXPECT_EQ(seen, (std::vector<std::string>{"abc", "", "", tools_text}));

  EXPECT_EQ(estimate_prompt_tokens({}, {}, bytes), 2u);  // "[]"
}

std::vector<json> conversation_of_9500() {
  // 9484 tokens of content plus 4 per message.
  return {msg("system", "3000"), msg("user", "3000"), msg("assistant", "2000"), msg("user", "1484")};
}

TEST(RoundRequestContextGuard, TrimsToBudgetAndGivesRecord) {
  auto messages = conversation_of_9500();
  ASSERT_EQ(estimate_prompt_tokens(messages, {}, numeric_counter), 9500u);

  std::optional<std::uint64_t> budget_seen;
  // The braces copy both messages into a list before the assignment clears the vector, so reading
  // m while replacing it works.
  const MessageTrimmer keep_ends = [&](std::vector<json>& m, std::uint64_t budget) {
    budget_seen = budget;
    m = {m.front(), m.back()};
  };
  // 9500 + 4096 is over 10000, so the trimmer runs with the budget 5279 from the table above. The
  // record then gives the size counted after trimming, 3000 + 1484 + 2 * 4 = 4492.
  const auto rec = apply_context_guard(messages, {}, 10000, 4096, numeric_counter, keep_ends);
  EXPECT_EQ(budget_seen, 5279u);
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(*rec, (json{{"after_tokens", 3000 + 1484 + 8},
                        {"before_tokens", 9500},
                        {"max_context", 10000},
                        {"messages_after", 2},
                        {"out_cap", 4096}}));
  EXPECT_EQ(messages.size(), 2u);
}

TEST(RoundRequestContextGuard, FittingConversationIsLeftAlone) {
  auto messages = conversation_of_9500();
  bool trimmed = false;
  const MessageTrimmer spy = [&](std::vector<json>&, std::uint64_t) { trimmed = true; };
  // 9500 + 4096 = 13596 fits in 20000, so neither trimmer nor record is wanted.
  EXPECT_FALSE(apply_context_guard(messages, {}, 20000, 4096, numeric_counter, spy).has_value());
  EXPECT_FALSE(trimmed);
  EXPECT_EQ(messages, conversation_of_9500());
}

TEST(RoundRequestContextGuard, RealTrimKeepsSystemAndNewestMessage) {
  auto messages = conversation_of_9500();
  // With no trimmer passed, the default one runs, so only its guarantees are checked, not an exact
  // result.
  const auto rec = apply_context_guard(messages, {}, 10000, 4096, numeric_counter);
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(messages.front(), msg("system", "3000"));
  EXPECT_EQ(messages.back(), msg("user", "1484"));
  EXPECT_LT(messages.size(), 4u);
  EXPECT_EQ((*rec)["messages_after"], messages.size());
  EXPECT_EQ((*rec)["after_tokens"], estimate_prompt_tokens(messages, {}, numeric_counter));
  EXPECT_LT((*rec)["after_tokens"].get<std::uint64_t>(), 9500u);
}

// The running number makes the pieces differ, so the text is not one repeated phrase.
std::string long_text(std::string_view word, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += std::string(word) + " " + std::to_string(i) + ". ";
  return s;
}

// Rounds over one cache, the conversation growing between them: every estimate and every trim
// through the cache is the plain counter's.
TEST(RoundRequestContextGuard, CachedCountsGiveThePlainEstimatesAndTrimsEveryRound) {
  const std::vector<std::vector<json>> conversations = {
      {},
      {msg("system", "Ты помощник."), msg("user", "Привет")},
      {msg("system", long_text("system", 30)), msg("user", long_text("вопрос", 200)),
       json{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", json::array()}},
       json{{"role", "tool"}, {"content", long_text("{\"ok\": true, \"lines\": [1, 2, 3]}", 300)}},
       msg("user", json::array({json{{"type", "text"}, {"text", "parts"}}})),
       msg("assistant", long_text("答案 日本語 😀", 100))},
  };
  const std::vector<json> tools = {json{{"type", "function"}, {"function", {{"name", "read_file"}}}}};
  for (std::size_t i = 0; i < conversations.size(); ++i) {
    // One cache lives through all three rounds of a conversation, so later rounds count texts it
    // has already met; the next conversation starts with a fresh one.
    const TokenCounter count = qyx::llm::cached_counter([](std::string_view t) { return qyx::llm::count_tokens(t); });
    std::vector<json> plain = conversations[i], cached = conversations[i];
    for (int round = 0; round < 3; ++round) {
      EXPECT_EQ(estimate_prompt_tokens(cached, tools, count), estimate_prompt_tokens(plain, tools))
          << i << " round " << round;
      // The context becomes two thirds of the estimate plus 510. An estimate of 300 gives 710 and
      // fits with the 100 for output; 3000 gives 2510 and must be trimmed. Short and long
      // conversations thus take different paths.
      const std::uint64_t budget = estimate_prompt_tokens(plain, tools) * 2 / 3 + 10;
      auto a = apply_context_guard(plain, tools, budget + 500, 100);
      auto b = apply_context_guard(cached, tools, budget + 500, 100, count);
      EXPECT_EQ(a, b) << i << " round " << round;
      EXPECT_EQ(cached, plain) << i << " round " << round;
      plain.push_back(msg("user", long_text("ещё", 20 + round)));
      cached.push_back(plain.back());
    }
  }
}

TEST(RoundRequestFingerprint, KnownValues) {
  EXPECT_EQ(text_fingerprint(""), "cbf29ce484222325");
  EXPECT_EQ(text_fingerprint("a"), "af63dc4c8601ec8c");
  // An empty tool list is hashed as its JSON text, so it equals the fingerprint of two brackets,
  // not of the empty text.
  EXPECT_EQ(tools_hash({}), "09612b07b5ecb5a5");
  EXPECT_EQ(text_fingerprint("[]"), "09612b07b5ecb5a5");
}

TEST(RoundRequestFingerprint, IgnoresCaseIncludingCyrillic) {
  EXPECT_EQ(text_fingerprint("Hello World"), text_fingerprint("hello world"));
  EXPECT_EQ(text_fingerprint("ПРИВЕТ, Мир"), text_fingerprint("привет, мир"));
  EXPECT_NE(text_fingerprint("привет"), text_fingerprint("привед"));
}

TEST(RoundRequestFingerprint, ReadsOnlyTheFirst4000BytesOfTheLowerCasedText) {
  const std::string base(4000, 'a');
  EXPECT_EQ(text_fingerprint(base + "x"), text_fingerprint(base + "y"));
  EXPECT_EQ(text_fingerprint(base + "x"), text_fingerprint(base));
  // With one a fewer, the last letter is byte 4000 and still read, so the results must differ.
  EXPECT_NE(text_fingerprint(base.substr(1) + "x"), text_fingerprint(base.substr(1) + "y"));

  // 2-byte upper-case letters: 2000 of them fill the 4000 bytes; what follows is not read.
  std::string upper;
  for (int i = 0; i < 2500; ++i) upper += "Я";
  std::string lower;
  for (int i = 0; i < 2000; ++i) lower += "я";
  EXPECT_EQ(text_fingerprint(upper), text_fingerprint(lower + "zzz"));

  const std::string fp = text_fingerprint(std::string(100000, 'Q'));
  ASSERT_EQ(fp.size(), 16u);
  for (char c : fp) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << fp;
}

TEST(RoundRequestRecord, MembersOfARequest) {
  const std::vector<json> messages = {
      msg("system", "You Are Helpful"),
      msg("user", json::array({json{{"type", "text"}, {"text", "not counted"}}})),
      msg("assistant", "привет"),
  };
  const std::vector<json> tools = {
      json{{"type", "function"}, {"function", json{{"name", "read_file"}}}},
      json{{"type", "function"}, {"function", json{{"name", 7}}}},
      json{{"type", "function"}},
      json{{"type", "function"}, {"function", json{{"name", "grep"}}}},
  };
  LlmRequestFacts facts;
  facts.round = 3;
  facts.model = "qwen";
  facts.temperature = 0.25;
  facts.max_tokens = 100;
  facts.reasoning_effort = "low";
  facts.packs = {"core", "web"};

  // The tool count covers all four tools, but tool_names lists only the two with a string name.
  // context_chars is in bytes: 15 for the system text, 12 for the six Cyrillic letters, 0 for the
  // list. The system hash ignores case, like the fingerprint it is made with.
  const json rec = llm_request_record(facts, messages, tools);
  EXPECT_EQ(rec, (json{{"round", 3},
                       {"model", "qwen"},
                       {"messages", 3},
                       {"context_chars", 15 + 12},
                       {"tools", 4},
                       {"tools_hash", tools_hash(tools)},
                       {"system_hash", text_fingerprint("you are helpful")},
                       {"tool_names", {"read_file", "grep"}},
                       {"temperature", 0.25},
                       {"max_tokens", 100},
                       {"reasoning_effort", "low"},
                       {"packs", {"core", "web"}}}));
  EXPECT_NE(rec["tools_hash"], "09612b07b5ecb5a5");
}

TEST(RoundRequestRecord, UnsetOptionsAndNoSystemText) {
  LlmRequestFacts facts;
  facts.model = "m";
  // JSON has no NaN or infinity, so such a temperature is recorded as null.
  facts.temperature = std::numeric_limits<double>::quiet_NaN();

  json rec = llm_request_record(facts, {}, {});
  EXPECT_EQ(rec, (json{{"round", 0},
                       {"model", "m"},
                       {"messages", 0},
                       {"context_chars", 0},
                       {"tools", 0},
                       {"tools_hash", "09612b07b5ecb5a5"},
                       {"system_hash", "cbf29ce484222325"},
                       {"tool_names", json::array()},
                       {"temperature", nullptr},
                       {"max_tokens", nullptr},
                       {"reasoning_effort", nullptr},
                       {"packs", json::array()}}));

  // A first message without text content hashes as the empty text.
  rec = llm_request_record(facts, {msg("system", json::array())}, {});
  EXPECT_EQ(rec["system_hash"], "cbf29ce484222325");
  facts.temperature = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(llm_request_record(facts, {}, {})["temperature"].is_null());
}

}  // namespace

TEST(RoundRequestGenerateMs, TokenTimesOrTheTotalAtLeastOne) {
  // The result is last minus first, the total standing in for a missing time: 900 - 100 = 800
  // without a last, 1000 - 900 = 100 without a first. Equal, missing or reversed times give 1, so
  // the subtraction must not wrap. A last time beyond the total is used as it is: 2100 - 100 =
  // 2000.
  struct {
    std::uint64_t total;
    std::optional<std::uint64_t> first, last;
    std::uint64_t want;
  } cases[] = {{900, 300, 300, 1}, {900, std::nullopt, std::nullopt, 1}, {900, 100, 2100, 2000},
               {900, 100, std::nullopt, 800}, {900, std::nullopt, 1000, 100}, {900, 500, 200, 1}};
  for (auto& c : cases) EXPECT_EQ(round_generate_ms(c.total, c.first, c.last), c.want) << c.total;
}

// A tool list written once gives every request the bytes and the estimate that writing the
// tools again would give, whatever the messages and options hold.
TEST(WrittenTools, SameBodyEstimateAndHashAsWritingTheToolsAgain) {
  using nlohmann::json;
  // The description needs escaping for quotes, line feed and backslash. A parameter carries the
  // name top_p, which is also a request setting, so code that looks for that name in the finished
  // text would find the wrong place.
  const std::vector<llm::ToolDef> tools = {
      json{{"type", "function"},
           {"function", {{"name", "read_file"}, {"description", "Читает \"файл\"\n\\ целиком"},
                         {"parameters", {{"type", "object"}, {"properties", {{"top_p", {{"type", "number"}}}}}}}}}},
      json{{"type", "function"}, {"function", {{"name", "a"}, {"parameters", json::object()}}}},
  };
  const auto list = share_tool_list(tools);
  EXPECT_EQ(list->text, core::json_compact(json(tools)));
  const llm::WrittenTools written = list->written();

  llm::LlmSettings s;
  s.model = "m";
  s.temperature = 0.3;
  s.top_p = 0.9;
  struct Case {
    const char* name;
    std::vector<llm::LlmMessage> messages;
    std::optional<std::string> effort;
    std::optional<double> temperature;
  } cases[] = {
      {"plain", {json{{"role", "user"}, {"content", "привет"}}}, std::nullopt, std::nullopt},
      {"a message naming top_p",
       {json{{"role", "user"}, {"content", R"(,"top_p":1})"}},
        json{{"role", "assistant"}, {"content", nullptr}, {"top_p", json{{"top_p", 2}}}}},
       "high",
       0.0},
      {"no messages, not-finite temperature", {}, "off", std::nan("")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected text comes from building the whole body and writing it in one go; the call with
    // the written tools has to match it byte for byte.
    const std::string want = core::json_compact(llm::build_chat_body(s, c.temperature, c.effort, c.messages, tools));
    EXPECT_EQ(llm::chat_body_text(s, c.temperature, c.effort, c.messages, tools, &written), want);
    EXPECT_EQ(llm::prompt_estimate(c.messages, tools, {}, &written), llm::prompt_estimate(c.messages, tools));
  }
  // No tools: no member, with or without a written list.
  const llm::WrittenTools none = share_tool_list({})->written();
  EXPECT_EQ(llm::chat_body_text(s, std::nullopt, std::nullopt, {}, {}, &none),
            core::json_compact(llm::build_chat_body(s, std::nullopt, std::nullopt, {}, {})));

  LlmRequestFacts facts;
  // Passing the text in only saves writing the tools again; the hash in the record must not
  // change.
  EXPECT_EQ(llm_request_record(facts, {}, tools, &list->text), llm_request_record(facts, {}, tools));
}
