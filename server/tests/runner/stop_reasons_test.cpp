// The stop class of error texts, the step summary of a tool-event log, the terminal event and
// whether a stored chat can be resumed.
#include <gtest/gtest.h>

#include "llm/http_failure.hpp"
#include "runner/stop_reasons.hpp"

using namespace qyx;
using namespace qyx::runner;
using nlohmann::json;

// Matching ignores case, as "Read TIMED OUT" and "User_Stop" show. Timeout words outrank stop
// words, so "cancelled after timeout" is a timeout, and text with no known word, even an empty
// one, falls through to transport. Only some statuses settle the class by themselves: 429, 401 and
// 403 do, while a 500 whose body says "timeout" is still classed by that word.
TEST(StopReasons, ErrorTextsClassifyInOrderTimeoutThenUiThenTransport) {
  // The code differs from the reason in two classes only: ui gives ui_stop and context gives
  // context_exceeded.
  struct Case {
    const char* error;
    const char* reason;
    const char* code;
  } cases[] = {
      {"Read TIMED OUT", "timeout", "timeout"},
      {"request failed: deadline has elapsed", "timeout", "timeout"},
      {"cancelled", "ui", "ui_stop"},
      {"stopped by User_Stop", "ui", "ui_stop"},
      {"connection refused", "transport", "transport"},
      {"", "transport", "transport"},
      {"cancelled after timeout", "timeout", "timeout"},
      // The endpoint's status decides before any word of its body.
      {"LLM HTTP 429 Too Many Requests (Retry-After: 20): request timed out", "rate_limit", "rate_limit"},
      {"LLM HTTP 429 Too Many Requests: slow down", "rate_limit", "rate_limit"},
      {"LLM HTTP 401 Unauthorized: {\"error\":{\"message\":\"bad key\"}}", "auth", "auth"},
      {"LLM HTTP 403 Forbidden: no", "auth", "auth"},
      {"LLM HTTP 500 Internal Server Error: timeout", "timeout", "timeout"},
      {"LLM HTTP 503 Service Unavailable: x", "transport", "transport"},
      // A window the request does not fit, however the endpoint words it.
      {"context_exceeded", "context", "context_exceeded"},
      {"LLM HTTP 400 Bad Request: prompt is too long: 210000 tokens > 200000 maximum", "context", "context_exceeded"},
  };
  for (const auto& c : cases) {
    const StopClass s = classify_stop_reason(c.error);
    EXPECT_EQ(s.reason, c.reason) << c.error;
    EXPECT_EQ(s.code, c.code) << c.error;
  }
}

// Only "call" events count as steps, and the one with an empty name counts too: read_file, grep
// and "" make 3. The empty name does not replace grep as the last tool, and the result event and
// the plain string are passed over.
TEST(StopReasons, SummaryCountsCallsAndKeepsTheLastNamedTool) {
  const std::vector<json> log = {json{{"kind", "call"}, {"name", "read_file"}}, json{{"kind", "result"}, {"name", "x"}},
                                 json{{"kind", "call"}, {"name", "grep"}}, json{{"kind", "call"}, {"name", ""}},
                                 json("not an object")};
  const ToolCallSummary s = tool_call_summary(log);
  EXPECT_EQ(s.steps, 3u);
  EXPECT_EQ(s.last_tool, "grep");
  // An empty log yields the word "none" rather than an empty name.
  const ToolCallSummary none = tool_call_summary({});
  EXPECT_EQ(none.steps, 0u);
  EXPECT_EQ(none.last_tool, "none");
}

TEST(StopReasons, TerminalEventCarriesTheHintOfItsReasonAndWhetherTheChatCanBeResumed) {
  const llm::TurnEvent t = stop_reason_message("transport", "transport", "boom", ToolCallSummary{}, true);
  EXPECT_EQ(t.name, "terminal");
  // The whole payload is compared as text, so adding, renaming or reordering a key breaks this
  // check. nlohmann::json writes object keys sorted, which gives the order seen here.
  EXPECT_EQ(t.data,
            R"({"can_resume":true,"code":"transport","error":"boom","hint":"Транспорт/LLM/портал недоступен. После )"
            R"(восстановления нажмите «Продолжить» — ход продолжится.","last_step":0,"last_tool":"none",)"
            R"("reason":"transport","retryable":true,"type":"terminal"})");
  // The summary's step count becomes last_step, so {2, "grep"} must come out as 2. With can_resume
  // false the ui reason takes its separate no-resume hint.
  const json ui = json::parse(stop_reason_message("ui", "ui_stop", "cancelled", {2, "grep"}, false).data);
  EXPECT_EQ(ui["retryable"], false);
  EXPECT_EQ(ui["can_resume"], false);
  EXPECT_EQ(ui["hint"], kUiStopNoResumeHint);
  EXPECT_EQ(ui["last_step"], 2);
  EXPECT_EQ(json::parse(stop_reason_message("timeout", "timeout", "t", {}, true).data)["hint"], kTimeoutHint);
}

// Every hint says what the user can do now: continue where the chat can be resumed, send the
// next message where it cannot.
TEST(StopReasons, HintsPromiseAContinueOnlyWhereTheChatCanBeResumed) {
  // One 429 text goes with all six reasons, including those it does not fit, so the promise must
  // follow from the reason and the flag and not from the error.
  const std::string limited = llm::http_failure_text(429, "5", "");
  for (const char* reason : {"ui", "timeout", "transport", "rate_limit", "auth", "context"})
    for (const bool can_resume : {true, false}) {
      const json t = json::parse(stop_reason_message(reason, reason, limited, {}, can_resume).data);
      const std::string hint = t["hint"];
      const bool promises = hint.find("можно продолжить") != std::string::npos ||
                            hint.find("Можно продолжить") != std::string::npos ||
                            hint.find("«Продолжить»") != std::string::npos;
      // A context stop is the exception: it promises no continue even when can_resume is true,
      // whereas auth with can_resume true must promise one.
      EXPECT_EQ(promises, can_resume && std::string_view(reason) != "context") << reason << ": " << hint;
    }
  EXPECT_EQ(json::parse(stop_reason_message("context", "context_exceeded", "context_exceeded", {}, true).data)["retryable"],
            false);
}

// Here retryable is false although can_resume is passed as true: the two flags are independent.
TEST(StopReasons, RateLimitAndRefusedKeyStopsQuoteTheProviderAndAreNotRetried) {
  // The hint is assembled from parts. A JSON body contributes its error.message, a plain body such
  // as "denied" is quoted as it stands, and an empty body drops the quote. Without a Retry-After
  // value the wait in seconds gives way to a general request to wait.
  struct Case {
    const char* reason;
    std::string error;
    const char* hint;
  } cases[] = {
      {"rate_limit", llm::http_failure_text(429, "17", R"({"error":{"message":"Rate limit reached for requests"}})"),
       "Провайдер LLM ограничил частоту запросов (HTTP 429). Ответ провайдера: «Rate limit reached for requests». "
       "Провайдер просит повторить через 17 с (Retry-After); затем нажмите «Продолжить»."},
      {"rate_limit", llm::http_failure_text(429, "", ""),
       "Провайдер LLM ограничил частоту запросов (HTTP 429). Подождите и нажмите «Продолжить»."},
      {"auth", llm::http_failure_text(401, "", R"({"error":{"message":"Incorrect API key provided"}})"),
       "Провайдер LLM отклонил ключ API (HTTP 401). Ответ провайдера: «Incorrect API key provided». Проверьте ключ в "
       "настройках LLM и нажмите «Продолжить»."},
      {"auth", llm::http_failure_text(403, "", "denied"),
       "Провайдер LLM отклонил ключ API (HTTP 403). Ответ провайдера: «denied». Проверьте ключ в настройках LLM и "
       "нажмите «Продолжить»."},
  };
  for (const auto& c : cases) {
    // The reason is passed by hand below, so the error text must first classify to that same
    // reason.
    ASSERT_EQ(classify_stop_reason(c.error).reason, c.reason) << c.error;
    const json t = json::parse(stop_reason_message(c.reason, c.reason, c.error, {}, true).data);
    EXPECT_EQ(t["hint"], c.hint) << c.error;
    EXPECT_EQ(t["retryable"], false) << c.error;
    EXPECT_EQ(t["error"], c.error);
  }
  // The parts read back; a date form of Retry-After gives no wait, text of another form no failure.
  const auto f = llm::parse_http_failure(llm::http_failure_text(429, "Wed, 21 Oct 2015 07:28:00 GMT", "x: y"));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->status, 429);
  EXPECT_FALSE(f->retry_after_secs);
  // The body keeps its own ": ", so parsing must not split at the last colon.
  EXPECT_EQ(f->provider_text, "x: y");
  // Spaces around the number of seconds are ignored.
  EXPECT_EQ(llm::parse_http_failure(llm::http_failure_text(429, " 5 ", ""))->retry_after_secs, 5u);
  // The failure text must begin with the prefix, and a two-digit status is refused.
  EXPECT_FALSE(llm::parse_http_failure("stream error: LLM HTTP 429"));
  EXPECT_FALSE(llm::parse_http_failure("LLM HTTP 42"));
}

// A block outranks everything, then saved resume messages allow a resume even after an answer.
// Otherwise the user's message must still lack a reply: reasoning does not count as one, nor does
// an assistant message of whitespace alone. A chat with no messages has nothing to resume.
TEST(StopReasons, ChatCanResumeAfterAnUnansweredUserMessage) {
  auto msg = [](const char* role, const char* content) { return store::Message{role, content, "t", {}, {}}; };
  auto chat = [](std::vector<store::Message> m, bool blocked = false, std::vector<json> resume = {}) {
    store::Chat c;
    c.messages = std::move(m);
    c.resume_blocked = blocked;
    c.resume_messages = std::move(resume);
    return c;
  };
  EXPECT_TRUE(chat_can_resume(chat({msg("user", "q")})));
  EXPECT_TRUE(chat_can_resume(chat({msg("user", "q"), msg("reasoning", "hm")})));
  EXPECT_TRUE(chat_can_resume(chat({msg("user", "q"), msg("assistant", " \n\t ")})));
  EXPECT_FALSE(chat_can_resume(chat({msg("user", "q"), msg("assistant", "ответ")})));
  EXPECT_TRUE(chat_can_resume(chat({msg("user", "q"), msg("assistant", "ответ")}, false, {json::object()})));
  EXPECT_FALSE(chat_can_resume(chat({msg("user", "q")}, true, {json::object()})));
  EXPECT_FALSE(chat_can_resume(chat({})));
}
