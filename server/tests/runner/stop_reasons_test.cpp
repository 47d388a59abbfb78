// The stop class of error texts, the step summary of a tool-event log, the terminal event and
// whether a stored chat can be resumed.
#include <gtest/gtest.h>

#include "runner/stop_reasons.hpp"

using namespace qyx;
using namespace qyx::runner;
using nlohmann::json;

TEST(StopReasons, ErrorTextsClassifyInOrderTimeoutThenUiThenTransport) {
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
  };
  for (const auto& c : cases) {
    const StopClass s = classify_stop_reason(c.error);
    EXPECT_EQ(s.reason, c.reason) << c.error;
    EXPECT_EQ(s.code, c.code) << c.error;
  }
}

TEST(StopReasons, SummaryCountsCallsAndKeepsTheLastNamedTool) {
  const std::vector<json> log = {json{{"kind", "call"}, {"name", "read_file"}}, json{{"kind", "result"}, {"name", "x"}},
                                 json{{"kind", "call"}, {"name", "grep"}}, json{{"kind", "call"}, {"name", ""}},
                                 json("not an object")};
  const ToolCallSummary s = tool_call_summary(log);
  EXPECT_EQ(s.steps, 3u);
  EXPECT_EQ(s.last_tool, "grep");
  const ToolCallSummary none = tool_call_summary({});
  EXPECT_EQ(none.steps, 0u);
  EXPECT_EQ(none.last_tool, "none");
}

TEST(StopReasons, TerminalEventCarriesTheHintOfItsReasonAndWhetherTheChatCanBeResumed) {
  const llm::TurnEvent t = stop_reason_message("transport", "transport", "boom", ToolCallSummary{}, true);
  EXPECT_EQ(t.name, "terminal");
  EXPECT_EQ(t.data,
            R"({"can_resume":true,"code":"transport","error":"boom","hint":"Транспорт/LLM/портал недоступен. После )"
            R"(восстановления нажмите «Продолжить» — ход продолжится.","last_step":0,"last_tool":"none",)"
            R"("reason":"transport","retryable":true,"type":"terminal"})");
  const json ui = json::parse(stop_reason_message("ui", "ui_stop", "cancelled", {2, "grep"}, false).data);
  EXPECT_EQ(ui["retryable"], false);
  EXPECT_EQ(ui["can_resume"], false);
  EXPECT_EQ(ui["hint"], kUiStopHint);
  EXPECT_EQ(ui["last_step"], 2);
  EXPECT_EQ(json::parse(stop_reason_message("timeout", "timeout", "t", {}, true).data)["hint"], kTimeoutHint);
}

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
