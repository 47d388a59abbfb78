// The streamed chat-completions request against the scripted fake endpoint over real HTTP:
// the request it sends, how the stream is assembled, its events and every failure text.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <thread>

#include "common/core/json_write.hpp"
#include "common/proc/process.hpp"
#include "llm/stream_assembly.hpp"
#include "llm/stream_request.hpp"
#include "llm/tokenizer.hpp"
#include "tests/fixtures/event_collector.hpp"
#include "tests/fixtures/fake_llm.hpp"
#include "tests/fixtures/temp_dir.hpp"

using namespace qyx;
using namespace qyx::llm;
using namespace std::chrono_literals;
using nlohmann::json;
using qyx::testing::FakeLlm;
namespace fc = qyx::testing::fake_chat;

namespace {

using Clock = std::chrono::steady_clock;

using qyx::testing::Collector;
using qyx::testing::Event;

// The base is passed on untouched, so a test can hand in one with trailing slashes and look at the
// path or the error text that comes of it. Temperature and top_p are finite, which keeps these
// settings out of the not-finite cases.
LlmSettings settings_for(std::string base, std::string key = "k") {
  LlmSettings s;
  s.api_base = std::move(base);
  s.model = "m1";
  s.api_key = std::move(key);
  s.temperature = 0.6;
  s.top_p = 1.0;
  return s;
}

// The one conversation that the stream requests here send. Expected prompt counts are computed
// from it with prompt_estimate instead of being written out, so its text can change without
// touching them.
const std::vector<LlmMessage> kMessages = {json{{"role", "user"}, {"content", "привет"}}};

// The reply is kept next to the result because a failed request still leaves its partial text,
// reasoning and usage there, and the failure tests check them.
struct Outcome {
  std::expected<void, std::string> result;
  LlmReply reply;
  std::vector<Event> events;
  std::chrono::milliseconds took{};
};

// Null limits are handed on as null, which makes the request take its limits from the environment.
// A test passes its own collector when it has to react to an event while the request is still
// running.
Outcome run(const LlmSettings& s, const StreamLimits* limits = nullptr, rt::CancelCell* cancel = nullptr,
            std::uint64_t budget = 0, Collector* collector = nullptr) {
  Collector own;
  Collector& c = collector ? *collector : own;
  Outcome o;
  auto t0 = Clock::now();
  o.result = stream_llm_request(s, std::nullopt, std::nullopt, budget, kMessages, {}, c.sender(), cancel, o.reply, limits);
  // Taken before the collector is finished, so the time spent draining events does not count
  // towards the limits that tests put on the request.
  o.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
  o.events = c.finish();
  return o;
}

// Grows the text until the real tokenizer counts at least n tokens. Nothing here guarantees that
// the count lands exactly on n, so a caller that needs the exact number has to assert it.
std::string piece_of_tokens(std::size_t n) {
  std::string s;
  while (count_tokens(s) < n) s += " a";
  return s;
}

class StreamTest : public ::testing::Test {
 protected:
  // Must stay above the settings: members are initialised in declaration order, and the next one
  // asks this endpoint for its address.
  FakeLlm fake;
  LlmSettings s = settings_for(fake.api_base());
  // The short idle limit lets a stalled stream fail after about a second, while the long
  // first-byte limit leaves a slow start alone. Scripted pauses inside a stream have to stay under
  // 1 s, as the 0.5 s ones do.
  StreamLimits fast{.first_byte = 20s, .idle = 1s, .connect = 30s};
};

}  // namespace

TEST(StreamTimeouts, ParsingClampsAndDefaults) {
  qyx::testing::ScopedEnvs env;
  // Digits with an optional plus are a number, which is then clamped to 30..1800: 10 gives 30 and
  // 99999 gives 1800. Anything else gives the default of 180, including a leading space, a minus
  // sign, a fraction and a number too big for 64 bits, which is not clamped to 1800.
  struct {
    std::optional<std::string> in;
    std::uint64_t want;
  } cases[] = {{"45", 45},  {"+45", 45},   {" 45", 180},  {"-5", 180},   {"", 180},         {std::nullopt, 180},
               {"10", 30},  {"0", 30},     {"99999", 1800}, {"1800", 1800}, {"4.5", 180},
               {"99999999999999999999999", 180}};
  for (auto& c : cases) EXPECT_EQ(parse_llm_timeout(c.in), c.want) << c.in.value_or("<unset>");

  // Each limit is read from its own variable under the same rules: "+45" is taken as 45, and "abc"
  // falls back to 180.
  env.set("QYX_LLM_IDLE_TIMEOUT", "+45");
  env.set("QYX_LLM_FIRST_BYTE_TIMEOUT", "abc");
  auto l = stream_limits_from_env();
  EXPECT_EQ(l.idle, 45s);
  EXPECT_EQ(l.first_byte, 180s);
}

TEST_F(StreamTest, RequestShape) {
  ASSERT_TRUE(fake.ok());
  const json tool_def = {{"type", "function"},
                         {"function", {{"name", "read_file"}, {"description", "d"}, {"parameters", json::object()}}}};
  // An override wins over the temperature in the settings, and without one the settings' value is
  // sent. JSON has no NaN or infinity, so those are expected as null. An effort that is unset,
  // empty or "off" leaves reasoning_effort out, and without tools both tools and tool_choice are
  // left out.
  struct Case {
    const char* name;
    std::optional<double> temperature;
    double settings_temperature;
    double top_p;
    std::optional<std::string> effort;
    std::vector<ToolDef> tools;
    std::string key;
    json want;  // members of the body that must match (null: must be null; "absent": missing)
  } cases[] = {
      {"defaults", std::nullopt, 0.6, 1.0, std::nullopt, {}, "k",
       {{"temperature", 0.6}, {"top_p", 1.0}, {"reasoning_effort", "absent"}, {"tools", "absent"}, {"tool_choice", "absent"}}},
      {"override and effort", 0.2, 0.6, 0.9, "high", {tool_def}, "",
       {{"temperature", 0.2}, {"top_p", 0.9}, {"reasoning_effort", "high"}, {"tools", json::array({tool_def})},
        {"tool_choice", "auto"}}},
      {"not finite", std::nullopt, std::nan(""), INFINITY, "off", {}, "k",
       {{"temperature", nullptr}, {"top_p", nullptr}, {"reasoning_effort", "absent"}}},
      {"not finite override", -INFINITY, 0.6, 1.0, "", {}, "k", {{"temperature", nullptr}, {"reasoning_effort", "absent"}}},
  };
  for (auto& c : cases) {
    // Clears the requests recorded for the previous case, otherwise the check for exactly one
    // request would fail from the second case on.
    ASSERT_TRUE(fake.reset());
    ASSERT_TRUE(fake.set_chat({fc::answer({"ok"})}));
    // The doubled slash after /v1 must not reach the request path, which is expected to be
    // /v1/chat/completions.
    LlmSettings st = settings_for(fake.base_url() + "/v1//", c.key);
    st.temperature = c.settings_temperature;
    st.top_p = c.top_p;
    Collector col;
    LlmReply reply;
    // Called directly because the run helper has no way to pass a temperature override, an effort
    // or tools.
    auto r = stream_llm_request(st, c.temperature, c.effort, 0, kMessages, c.tools, col.sender(), nullptr, reply);
    col.finish();
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(reply.text, "ok");
    json reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 1u) << c.name;
    const json& q = reqs[0];
    EXPECT_EQ(q["method"], "POST");
    EXPECT_EQ(q["path"], "/v1/chat/completions") << c.name;
    // The header is expected for the empty key as well, as "Bearer " with nothing after it.
    EXPECT_EQ(q["headers"]["authorization"], "Bearer " + c.key) << c.name;
    EXPECT_EQ(q["headers"]["content-type"], "application/json");
    const std::string raw = q["body"];
    json body = json::parse(raw);
    // nlohmann::json keeps object keys sorted, so writing the parsed body out again gives the same
    // bytes only if the request was already sorted and had no extra white space.
    EXPECT_EQ(raw, core::json_compact(body)) << "keys ascending, compact: " << raw;
    EXPECT_EQ(body["model"], "m1");
    EXPECT_EQ(body["messages"], json(kMessages));
    EXPECT_EQ(body["stream"], true);
    EXPECT_EQ(body["stream_options"], (json{{"include_usage", true}}));
    EXPECT_FALSE(body.contains("max_tokens"));
    for (auto& [k, v] : c.want.items()) {
      if (v == "absent")
        EXPECT_FALSE(body.contains(k)) << c.name << " " << k;
      else
        EXPECT_EQ(body[k], v) << c.name << " " << k;
    }
  }
}

TEST_F(StreamTest, AssemblyOfScriptedStreams) {
  ASSERT_TRUE(fake.ok());
  const json u = fc::usage_object(11, 3, 4, 7);
  struct Case {
    const char* name;
    json reply;
    // With the skipped lines, the last data line has no line feed at its end, so its "tail" is
    // never taken as a line and the text stays "x". With the invalid bytes, 0xFF gives one
    // replacement character and 0xC3 another, since "(" cannot continue it; the "(" itself is
    // kept.
    std::string text;
    std::string reasoning;
    // Fragments are joined by index: "re" and "ad" make "read", the arguments are concatenated and
    // the later id "b" replaces "a". An empty id replaces nothing, so "i1" stays. A call that
    // never got an id is named after its index, as in call_2, and one that never got a name is
    // left out. The order is that of first appearance, so index 1 can come before index 0.
    std::vector<ToolCall> calls;
    std::optional<json> usage;  // the final usage exactly, when given
  } cases[] = {
      {"split name and arguments, later id wins",
       fc::stream({fc::tool(0, "a", "re", "{\"p\""), fc::tool(0, "b", "ad", ":1}"), fc::usage(u), fc::done()}),
       "", "", {{"b", "read", "{\"p\":1}"}}, u},
      {"no id gets call_index, empty name dropped",
       fc::stream({fc::tool(2, "", "x", "{}"), fc::tool(1, "id1", "", "{}"), fc::usage(u)}), "", "",
       {{"call_2", "x", "{}"}}, u},
      {"first-seen order", fc::stream({fc::tool(1, "i1", "b", ""), fc::tool(0, "i0", "a", ""), fc::tool(1, "", "", "{}"), fc::usage(u)}),
       "", "", {{"i1", "b", "{}"}, {"i0", "a", ""}}, u},
      {"lines after [DONE] still count", fc::stream({fc::content("a"), fc::done(), fc::content("b"), fc::usage(u)}), "ab",
       "", {}, u},
      {"usage null keeps the earlier object", fc::stream({fc::usage(u), fc::content("x"), fc::usage(nullptr), fc::done()}),
       "x", "", {}, u},
      {"skipped lines", fc::stream({fc::raw("data: {bad json\n\n"), fc::raw("event: text\nid: 7\n: comment\n\n"),
                                    fc::raw("data: [1,2]\ndata: \"s\"\n"), fc::content("x"), fc::usage(u),
                                    fc::raw("data: {\"choices\":[{\"delta\":{\"content\":\"tail\"}}]}")}),
       "x", "", {}, u},
      {"CRLF lines", fc::stream({fc::raw("data: {\"choices\":[{\"delta\":{\"content\":\"c\"}}]}\r\n\r\n"), fc::usage(u)}),
       "c", "", {}, u},
      {"two-byte character split across chunks", fc::stream({fc::cut_inside(fc::content("aжb"), "ж", 0.05), fc::usage(u)}),
       "aжb", "", {}, u},
      {"invalid bytes become U+FFFD",
       fc::stream({fc::bytes("data: {\"choices\":[{\"delta\":{\"content\":\"a\xff\xc3(\"}}]}\n\n"), fc::usage(u)}),
       "a\xEF\xBF\xBD\xEF\xBF\xBD(", "", {}, u},
      {"only choices[0].delta", fc::stream({fc::raw("data: {\"choices\":[{\"message\":{\"content\":\"m\"},\"delta\":{\"content\":\"a\"}},"
                                                    "{\"delta\":{\"content\":\"b\"}}]}\n\n"),
                                            fc::raw("data: {\"choices\":{\"delta\":{\"content\":\"z\"}}}\n\n"), fc::usage(u)}),
       "a", "", {}, u},
      {"reasoning then answer", fc::stream({fc::reasoning("why"), fc::reasoning(""), fc::content("so"), fc::usage(u)}), "so",
       "why", {}, u},
  };
  for (auto& c : cases) {
    ASSERT_TRUE(fake.set_chat({c.reply}));
    auto o = run(s, &fast);
    ASSERT_TRUE(o.result) << c.name << ": " << o.result.error();
    EXPECT_EQ(o.reply.text, c.text) << c.name;
    EXPECT_EQ(o.reply.reasoning, c.reasoning) << c.name;
    EXPECT_EQ(o.reply.tool_calls, c.calls) << c.name;
    if (c.usage) EXPECT_EQ(o.reply.usage, *c.usage) << c.name;
    ASSERT_FALSE(o.events.empty()) << c.name;
    // Usage comes last whatever the order in the stream: in one case the endpoint sends it before
    // the text. The event has to carry the same object as the reply.
    EXPECT_EQ(o.events.back().name, "usage") << c.name;
    EXPECT_EQ(o.events.back().data, (json{{"type", "usage"}, {"usage", *o.reply.usage}})) << c.name;
    // Checked only where text or reasoning is expected; for streams of tool calls alone nothing is
    // claimed here.
    if (!c.text.empty() || !c.reasoning.empty()) EXPECT_TRUE(o.reply.first_token_ms.has_value()) << c.name;
  }
}

TEST_F(StreamTest, EventsAndEstimatedUsage) {
  ASSERT_TRUE(fake.ok());
  // One event per non-empty piece, none for tool-call fragments, one usage at the end; a final
  // usage without completion_tokens becomes the estimate with the local output count.
  ASSERT_TRUE(fake.set_chat({fc::stream({fc::reasoning("think"), fc::content(""), fc::tool(0, "c", "f", "{\"a\":"),
                                          fc::content("hello"), fc::tool(0, "", "", "1}"),
                                          fc::usage({{"prompt_tokens", 7}, {"prompt_tokens_details", {{"cached_tokens", 3}}}}),
                                          fc::done()})}));
  auto o = run(s, &fast);
  ASSERT_TRUE(o.result) << o.result.error();
  std::vector<std::string> names;
  // Speed events depend on how much time has passed, so they are dropped before the order is
  // compared.
  for (auto& e : o.events)
    if (e.name != "speed") names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"reasoning", "text", "usage"}));
  EXPECT_EQ(o.events.front().data, (json{{"type", "reasoning"}, {"content", "think"}}));
  // Each fragment is counted as it arrived, the two argument pieces separately, because tokens of
  // the joined text could come to another number. The function name "f" is not part of the count.
  std::uint64_t out = count_tokens("think") + count_tokens("hello") + count_tokens("{\"a\":") + count_tokens("1}");
  // The endpoint's prompt count is kept and only the output is counted locally. Of the 7 prompt
  // tokens 3 were cached, which leaves 7 - 3 = 4 as misses, and the total is 7 plus the local
  // output count.
  json want = {{"prompt_tokens", 7},     {"completion_tokens", out},      {"total_tokens", 7 + out},
               {"prompt_cache_hit_tokens", 3}, {"prompt_cache_miss_tokens", 4}, {"estimated", true},
               {"tokenizer", "deepseek_v4_tokenizer.json"}};
  EXPECT_EQ(o.reply.usage, want);
  // Comparing the text is stricter than comparing the values: nlohmann::json holds 7 and 7.0 to be
  // equal, but they are written differently.
  EXPECT_EQ(core::json_compact(*o.reply.usage), core::json_compact(want));
  // The endpoint's own object stays beside the estimate.
  EXPECT_EQ(o.reply.provider_usage, (json{{"prompt_tokens", 7}, {"prompt_tokens_details", {{"cached_tokens", 3}}}}));
  ASSERT_TRUE(o.reply.first_token_ms && o.reply.last_token_ms);
  EXPECT_LE(*o.reply.first_token_ms, *o.reply.last_token_ms);

  // Status 200 without any event line: an empty reply with the estimate, and success.
  ASSERT_TRUE(fake.set_chat({fc::status(200, "hello, not a stream")}));
  o = run(s, &fast);
  ASSERT_TRUE(o.result) << o.result.error();
  EXPECT_EQ(o.reply.text, "");
  ASSERT_TRUE(o.reply.usage);
  EXPECT_EQ((*o.reply.usage)["estimated"], true);
  EXPECT_FALSE(o.reply.provider_usage.has_value());
  EXPECT_EQ((*o.reply.usage)["completion_tokens"], 0);
  // With no usage from the endpoint, the prompt side is estimated locally too.
  EXPECT_EQ((*o.reply.usage)["prompt_tokens"], prompt_estimate(kMessages, {}));
  EXPECT_FALSE(o.reply.first_token_ms.has_value());
}

TEST_F(StreamTest, HttpFailures) {
  ASSERT_TRUE(fake.ok());
  std::string body;
  // "b" takes one byte and "я" two, so 300 characters are 150 pairs of 3 bytes, 450 bytes in all.
  // This tells a cut by characters from a cut by bytes.
  for (int i = 0; i < 1000; ++i) body += (i % 2 ? "я" : "b");
  // The body follows the status text as the endpoint sent it, including the space inside the JSON
  // one. An empty body still leaves the colon and the space at the end.
  struct {
    json reply;
    std::string want;
  } cases[] = {
      {fc::status(429, body), "LLM HTTP 429 Too Many Requests: " + body.substr(0, 450)},  // 300 characters
      {fc::status(599, "x"), "LLM HTTP 599 <unknown status code>: x"},
      {fc::status(500, ""), "LLM HTTP 500 Internal Server Error: "},
      {json{{"status", 401}, {"json", {{"error", "no"}}}}, "LLM HTTP 401 Unauthorized: {\"error\": \"no\"}"},
  };
  for (auto& c : cases) {
    ASSERT_TRUE(fake.set_chat({c.reply}));
    auto o = run(s, &fast);
    ASSERT_FALSE(o.result);
    EXPECT_EQ(o.result.error(), c.want);
    // An HTTP error ends the request before any stream, so there is neither an event nor an
    // estimated usage, unlike a stream that breaks off later.
    EXPECT_TRUE(o.events.empty());
    EXPECT_FALSE(o.reply.usage.has_value());
  }

  // Nothing listening: the base as configured, slashes and all.
  const std::string refused = "http://127.0.0.1:" + std::to_string(qyx::testing::free_port()) + "/v1//";
  auto o = run(settings_for(refused), &fast);
  ASSERT_FALSE(o.result);
  // Only the prefix is fixed. The reason after it comes from the connection attempt, so the next
  // check merely asks that there is one.
  EXPECT_TRUE(o.result.error().starts_with("LLM router недоступен (" + refused + "): ")) << o.result.error();
  EXPECT_GT(o.result.error().size(), ("LLM router недоступен (" + refused + "): ").size());
}

TEST_F(StreamTest, NoHeadWithinTheFirstByteLimit) {
  ASSERT_TRUE(fake.ok());
  ASSERT_TRUE(fake.set_chat({{{"delay", 5}, {"stream", {fc::content("late")}}}}));
  // The idle and connect limits are far above the 5 s delay, so only the first-byte limit can end
  // this request. Ending in under 4 s shows that it did not wait for the late answer.
  StreamLimits l{.first_byte = 1s, .idle = 30s, .connect = 30s};
  auto o = run(s, &l);
  ASSERT_FALSE(o.result);
  EXPECT_EQ(o.result.error(), "LLM не ответил за 1с — модель занята или очередь");
  EXPECT_LT(o.took, 4s);
  EXPECT_TRUE(o.events.empty());
}

// Takes 30 s: the shortest first-byte limit the environment can set.
TEST_F(StreamTest, FirstByteTimeoutFromEnvironmentSlow) {
  qyx::testing::ScopedEnvs env;
  ASSERT_TRUE(fake.ok());
  ASSERT_TRUE(fake.set_chat({{{"delay", 45}, {"stream", {fc::content("late")}}}}));
  // Clamped up to 30, which is why the error text names 30 seconds and not 10. The endpoint's
  // delay of 45 s lies beyond that, and the bound of 40 s below shows the request gave up first.
  env.set("QYX_LLM_FIRST_BYTE_TIMEOUT", "10");
  // No limits are passed, so that the environment is read.
  auto o = run(s);
  ASSERT_FALSE(o.result);
  EXPECT_EQ(o.result.error(), "LLM не ответил за 30с — модель занята или очередь");
  EXPECT_GE(o.took, 29s);
  EXPECT_LT(o.took, 40s);
}

TEST_F(StreamTest, BrokenStreamKeepsTextAndSendsTheEstimate) {
  ASSERT_TRUE(fake.ok());
  // Both ways of breaking off, silence until the idle limit and a closed connection, must give the
  // same kind of error and the same usage.
  for (const char* end : {"stall", "close"}) {
    ASSERT_TRUE(fake.set_chat({fc::stream({fc::content("part"), fc::tool(0, "c", "f", "{}")}, end)}));
    auto o = run(s, &fast);
    ASSERT_FALSE(o.result) << end;
    EXPECT_TRUE(o.result.error().starts_with("stream error: ")) << o.result.error();
    EXPECT_GT(o.result.error().size(), std::string("stream error: ").size());
    EXPECT_EQ(o.reply.text, "part");
    // Even a call whose arguments look complete is dropped when the stream breaks, so no caller
    // can run one that might have gone on. Its tokens were still produced and are counted below.
    EXPECT_TRUE(o.reply.tool_calls.empty());
    std::uint64_t out = count_tokens("part") + count_tokens("{}");
    std::uint64_t prompt = prompt_estimate(kMessages, {});
    // The endpoint reported nothing about its cache, so the whole prompt counts as a miss.
    json want = {{"prompt_tokens", prompt}, {"completion_tokens", out}, {"total_tokens", prompt + out},
                 {"prompt_cache_hit_tokens", 0}, {"prompt_cache_miss_tokens", prompt}, {"estimated", true},
                 {"tokenizer", "deepseek_v4_tokenizer.json"}};
    EXPECT_EQ(o.reply.usage, want) << end;
    ASSERT_FALSE(o.events.empty());
    EXPECT_EQ(o.events.back().name, "usage");
    EXPECT_EQ(o.events.back().data["usage"], want);
  }
}

TEST_F(StreamTest, ReasoningBudget) {
  ASSERT_TRUE(fake.ok());
  const std::string p60 = piece_of_tokens(60), p50 = piece_of_tokens(50);
  ASSERT_EQ(count_tokens(p60), 60u);
  ASSERT_EQ(count_tokens(p50), 50u);
  ASSERT_TRUE(fake.set_chat({fc::stream({fc::reasoning(p60), fc::reasoning(p50), fc::content("answer"), fc::done()})}));
  // The reasoning adds up to 60 + 50 = 110 tokens. A budget of 100 is passed at the second piece,
  // while one of 110 is met exactly and must not fail: only going above the budget ends the
  // request.
  for (std::uint64_t budget : {100u, 110u}) {
    Collector col;
    auto o = run(s, &fast, nullptr, budget, &col);
    std::vector<std::string> names;
    for (auto& e : o.events)
      if (e.name != "speed") names.push_back(e.name);
    if (budget == 100) {
      ASSERT_FALSE(o.result);
      EXPECT_EQ(o.result.error(), "reasoning_budget_exceeded");
      // The piece that goes over the budget is still sent and kept in the reply, but neither an
      // answer nor a usage event follows.
      EXPECT_EQ(names, (std::vector<std::string>{"reasoning", "reasoning"}));
      EXPECT_EQ(o.reply.reasoning, p60 + p50);
      EXPECT_EQ(o.reply.text, "");
    } else {
      ASSERT_TRUE(o.result) << o.result.error();
      EXPECT_EQ(names, (std::vector<std::string>{"reasoning", "reasoning", "text", "usage"}));
    }
  }
}

TEST_F(StreamTest, Cancellation) {
  ASSERT_TRUE(fake.ok());
  // The flag set once the first piece is in; the next chunk is not processed.
  ASSERT_TRUE(fake.set_chat({fc::stream({fc::content("a"), fc::tool(0, "c", "f", "{}"), fc::after(0.5, fc::content("b")),
                                          fc::usage(fc::usage_object(1, 2))})}));
  {
    rt::CancelOwner owner;
    // The half second before "b" gives this callback time to set the flag, so the next chunk finds
    // the request already cancelled.
    Collector col(64, 0ms, [&](const Event& e) {
      if (e.name == "text") owner.cell()->cancel();
    });
    auto o = run(s, &fast, owner.cell().get(), 0, &col);
    ASSERT_FALSE(o.result);
    EXPECT_EQ(o.result.error(), "cancelled");
    EXPECT_EQ(o.reply.text, "a");
    EXPECT_TRUE(o.reply.tool_calls.empty());
    // Cancelling leaves no usage, not even an estimate, whereas a broken stream does report one.
    EXPECT_FALSE(o.reply.usage.has_value());
  }

  // During a stall: at once, long before the idle limit.
  StreamLimits slow_idle{.first_byte = 20s, .idle = 30s, .connect = 30s};
  ASSERT_TRUE(fake.set_chat({fc::stream({fc::content("a")}, "stall")}));
  {
    rt::CancelOwner owner;
    // Written in the callback and read only after run has finished the collector.
    Clock::time_point cancelled_at;
    Collector col(64, 0ms, [&](const Event& e) {
      if (e.name != "text") return;
      cancelled_at = Clock::now();
      owner.cell()->cancel();
    });
    auto o = run(s, &slow_idle, owner.cell().get(), 0, &col);
    auto lag = Clock::now() - cancelled_at;
    ASSERT_FALSE(o.result);
    EXPECT_EQ(o.result.error(), "cancelled");
    EXPECT_EQ(o.reply.text, "a");
    EXPECT_LT(lag, 2s);
  }

  // The owner gone without the flag: nobody takes the answer, so the request ends too.
  {
    // On the heap so that the callback can destroy it in the middle of the request.
    auto owner = std::make_unique<rt::CancelOwner>();
    // Held separately because the request and the last checks still use the cell after its owner
    // is gone.
    auto cell = owner->cell();
    Collector col(64, 0ms, [&](const Event& e) {
      if (e.name == "text") owner.reset();
    });
    auto o = run(s, &slow_idle, cell.get(), 0, &col);
    ASSERT_FALSE(o.result);
    EXPECT_EQ(o.result.error(), "cancelled");
    // Shows that the request ended because the owner went away, and that this does not set the
    // flag.
    EXPECT_FALSE(cell->cancelled());
    EXPECT_LT(o.took, 10s);
  }

  // A plain wake-up goes back to reading.
  ASSERT_TRUE(fake.set_chat({fc::stream({fc::content("a"), fc::after(0.5, fc::content("b")), fc::done()})}));
  {
    rt::CancelOwner owner;
    Collector col(64, 0ms, [&](const Event& e) {
      // Wakes the request without cancelling it. If a wake-up were taken for a cancellation, "b"
      // would be lost.
      if (e.name == "text" && e.data["content"] == "a") owner.cell()->wake();
    });
    auto o = run(s, &fast, owner.cell().get(), 0, &col);
    ASSERT_TRUE(o.result) << o.result.error();
    EXPECT_EQ(o.reply.text, "ab");
  }
}

TEST_F(StreamTest, SlowReaderLosesNothingAndAGoneReceiverStopsNothing) {
  ASSERT_TRUE(fake.ok());
  std::vector<std::string> pieces;
  std::string all;
  for (int i = 0; i < 40; ++i) {
    pieces.push_back("p" + std::to_string(i) + " ");
    all += pieces.back();
  }
  ASSERT_TRUE(fake.set_chat({fc::answer(pieces, fc::usage_object(5, 40))}));
  {
    // The request has to wait for a slow reader rather than drop events, so the text events joined
    // together must equal all 40 pieces.
    Collector col(1, 5ms);
    auto o = run(s, &fast, nullptr, 0, &col);
    ASSERT_TRUE(o.result) << o.result.error();
    std::string seen;
    for (auto& e : o.events)
      if (e.name == "text") seen += e.data["content"].get<std::string>();
    EXPECT_EQ(seen, all);
    EXPECT_EQ(o.events.back().name, "usage");
  }
  {
    auto [tx, rx] = llm::make_event_channel(1);
    // The receiver is gone before the request starts. Sending to nobody is not a cancellation: the
    // request reads on to the end and the reply holds the whole text.
    rx.reset();
    LlmReply reply;
    auto r = stream_llm_request(s, std::nullopt, std::nullopt, 0, kMessages, {}, tx, nullptr, reply, &fast);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(reply.text, all);
  }
}

TEST_F(StreamTest, AnEndlessLineFailsTheRequestAndMemoryStaysBounded) {
  ASSERT_TRUE(fake.ok());
  json flood = fc::raw(std::string(64 * 1024, 'x'));
  // 64 KiB times 1526 is 100,007,936 bytes without a single line feed, about six times the
  // 16,777,216 bytes allowed for a line.
  flood["repeat"] = 1526;  // 100 MB
  ASSERT_TRUE(fake.set_chat({fc::stream({fc::raw("data: {\"choices\":[{\"delta\":{\"content\":\""), flood})}));
  // 100 MB from the endpoint on a loaded machine: a pause in the flood must not end the request
  // before the line's limit does.
  const StreamLimits patient{.first_byte = 60s, .idle = 60s, .connect = 30s};
  // Resets the peak first, so that the difference below is the growth during this request and not
  // an earlier high point of the process.
  const std::size_t base = qyx::testing::reset_peak_rss();
  auto out = run(s, &patient);
  const std::size_t grown = qyx::testing::peak_rss() - base;
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error(), "LLM answer has a line longer than 16777216 bytes without a line feed");
  // 48 MiB is three times the line limit but only about half of the flood, so a reader that kept
  // everything would go over it.
  EXPECT_LT(grown, 48u << 20);
  EXPECT_EQ(out.reply.text, "");
}

TEST(StreamTls, SelfSignedCertificateIsRefused) {
  // Declared before the endpoint, so the directory with the key and certificate is removed only
  // after the endpoint has been destroyed.
  qyx::testing::TempDir t;
  proc::SpawnOptions o;
  o.argv = {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", (t / "key.pem").string(), "-out",
            (t / "cert.pem").string(), "-days", "1", "-subj", "/CN=127.0.0.1"};
  auto child = proc::Child::spawn(o);
  ASSERT_TRUE(child) << child.error();
  ASSERT_EQ((*child)->wait_for(60s), 0) << (*child)->err();
  // The endpoint has a proper answer ready: if the certificate were accepted, the request would
  // succeed with "secret" as its text.
  FakeLlm fake(json{{"chat", {fc::answer({"secret"})}}},
               qyx::testing::FakeLlmOptions{.tls_cert = (t / "cert.pem").string(), .tls_key = (t / "key.pem").string()});
  ASSERT_TRUE(fake.ok());
  StreamLimits fast{.first_byte = 20s, .idle = 5s, .connect = 30s};
  auto out = run(settings_for(fake.api_base()), &fast);
  ASSERT_FALSE(out.result);
  // A refused certificate is reported with the same prefix as an endpoint that cannot be reached.
  EXPECT_TRUE(out.result.error().starts_with("LLM router недоступен (" + fake.api_base() + "): ")) << out.result.error();
  EXPECT_EQ(out.reply.text, "");
}

// Checks the fixture itself with an independent client, because the stream tests rely on the
// endpoint sending exactly the scripted bytes.
TEST(FakeChatEndpoint, CurlSeesTheScriptedBytes) {
  FakeLlm fake;
  ASSERT_TRUE(fake.ok());
  // The cuts, two of them inside plain lines and one inside a two-byte character, change only how
  // the bytes are spread over time. The client must see them joined without a gap, and the lone
  // 0xFF unchanged.
  std::vector<json> steps = {fc::content("ж"),
                             fc::cut(fc::raw("event: text\r\ndata: {\"x\":1}\r\n\r\n"), {3, 20}, 0.05),
                             fc::raw(": comment\n"),
                             fc::cut_inside(fc::raw("data: \"жж\"\n\n"), "ж"),
                             fc::bytes("\xff\n"),
                             fc::done()};
  ASSERT_TRUE(fake.set_chat({fc::stream(steps)}));
  const std::string want = "data: {\"choices\":[{\"delta\":{\"content\":\"ж\"},\"index\":0}]}\n\n"
                           "event: text\r\ndata: {\"x\":1}\r\n\r\n: comment\ndata: \"жж\"\n\n\xff\ndata: [DONE]\n\n";
  proc::SpawnOptions o;
  o.argv = {"curl", "-sN", "-X", "POST", "-d", "{}", fake.api_base() + "/chat/completions"};
  auto c = proc::Child::spawn(o);
  ASSERT_TRUE(c) << c.error();
  ASSERT_EQ((*c)->wait_for(30s), 0) << (*c)->err();
  EXPECT_EQ((*c)->out(), want);
  json reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0]["time"].is_number());
  EXPECT_EQ(reqs[0]["body"], "{}");
}

TEST(StreamAssembler, SpeedEvents) {
  // A clock the test moves; each fragment counts one token.
  Clock::time_point start = Clock::time_point{} + 1000h, now = start;
  // Nothing reads while the pieces are fed, so the channel needs room for all seven events.
  auto [tx, rx] = llm::make_event_channel(64);
  LlmReply reply;
  StreamAssembler a(reply, StreamAssembler::Options{.events = &tx,
                                                    .count = [](std::string_view) { return std::size_t{1}; },
                                                    .now = [&] { return now; },
                                                    .start = start});
  // The text goes into the JSON as it is, so it must not contain quotes or backslashes. The line
  // feed at the end is what completes the line.
  auto piece = [&](int ms, const char* text) {
    now = start + std::chrono::milliseconds(ms);
    a.feed(std::string("data: {\"choices\":[{\"delta\":{\"content\":\"") + text + "\"}}]}\n");
  };
  piece(10, "a");     // one token: never a speed event
  piece(20, "b");     // two, but not 500 ms since the start
  piece(700, "c");    // 3 tokens over 690 ms: 4.3 tokens/s, before its text event
  piece(900, "d");    // 200 ms after the last one
  // 600 ms after the last speed event, so another one is due. The rate runs from the first piece
  // at 10 ms: 5 / 1.29 s is 3.88, shown as 3.9, while counting from the start would give 5 / 1.3 s
  // and 3.8.
  piece(1300, "e");   // 5 over 1290 ms: 3.9
  // Drops the sender so that the loop below ends once the queue is empty; otherwise recv would go
  // on waiting for more.
  tx.reset();
  std::vector<std::string> got;
  while (auto ev = rx.recv()) got.push_back(ev->name + " " + ev->data);
  EXPECT_EQ(got, (std::vector<std::string>{
                     "text {\"content\":\"a\",\"type\":\"text\"}",
                     "text {\"content\":\"b\",\"type\":\"text\"}",
                     "speed {\"completion_tokens\":3,\"tps\":4.3,\"type\":\"speed\"}",
                     "text {\"content\":\"c\",\"type\":\"text\"}",
                     "text {\"content\":\"d\",\"type\":\"text\"}",
                     "speed {\"completion_tokens\":5,\"tps\":3.9,\"type\":\"speed\"}",
                     "text {\"content\":\"e\",\"type\":\"text\"}",
                 }));
  // Both times are measured from the start given in the options, not from the first piece.
  EXPECT_EQ(reply.first_token_ms, 10u);
  EXPECT_EQ(reply.last_token_ms, 1300u);
}

TEST(StreamAssembler, Utf8DecodingAcrossChunks) {
  // The adjacent literals keep the "b" out of the hex escape before it. A cut-off but valid
  // beginning such as E2 82 gives one replacement character, while in ED A0 80 the A0 may not
  // follow ED, so each of the three bytes gets its own.
  struct {
    std::vector<std::string> chunks;
    std::string want;
  } cases[] = {
      {{"a\xD0", "\xB6" "b"}, "a\xD0\xB6" "b"},                         // ж cut in two
      {{"\xF0\x9F", "\x98", "\x80"}, "\xF0\x9F\x98\x80"},               // a 4-byte one in three
      {{"\xC3(", "x"}, "\xEF\xBF\xBD(x"},                               // bad continuation
      {{"\xED\xA0\x80"}, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},         // surrogate
      {{"\xE2\x82"}, "\xEF\xBF\xBD"},                                   // cut off at the end
      {{"\xFF\xFE"}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (auto& c : cases) {
    // A new decoder for each case, since it holds back the bytes of an unfinished character
    // between chunks.
    Utf8StreamDecoder d;
    std::string out;
    for (auto& ch : c.chunks) d.feed(ch, out);
    // Only here is it known that no more bytes will come, so an unfinished character still held
    // back becomes a replacement character now.
    d.finish(out);
    EXPECT_EQ(out, c.want);
  }
}
