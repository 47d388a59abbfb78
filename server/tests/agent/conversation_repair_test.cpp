/*
 * Checks the steps that prepare a chat's message list for a model and read its reply: filtering
 * roles, answering interrupted tool calls, trimming to a token budget, and turning tool calls
 * written as text into real ones. Small builders make the JSON messages, and most checks compare
 * whole lists, so an unwanted change elsewhere in a list fails too. Trimming mostly runs with one
 * token per byte and a recording digest, which lets budgets be worked out by hand. The queues of
 * injected and forced messages are tested last. The injected-message map and the prompt services
 * are shared by the whole process, so tests use their own chat ids and put the services back.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "agent/injected_messages.hpp"
#include "agent/message_repair.hpp"
#include "agent/text_tool_calls.hpp"
#include "agent/trim_messages.hpp"
#include "common/core/json_read.hpp"
#include "common/core/json_write.hpp"
#include "common/core/strings.hpp"

using namespace qyx;
using nlohmann::json;
using Messages = std::vector<json>;

namespace {

json msg(const char* role, json content) { return json{{"role", role}, {"content", std::move(content)}}; }

// The content is an empty string, not null; a test that needs null content builds its message by
// hand.
json calling(std::vector<json> calls) {
  return json{{"role", "assistant"}, {"content", ""}, {"tool_calls", std::move(calls)}};
}

// Has no arguments, since matching a call with its answer needs the id alone.
json call(const char* id) { return json{{"id", id}, {"type", "function"}, {"function", {{"name", "f"}}}}; }

json answer(const char* id) { return json{{"role", "tool"}, {"tool_call_id", id}, {"content", "ok"}}; }

json interrupted(const char* id) {
  return json{{"role", "tool"}, {"tool_call_id", id}, {"content", agent::kInterruptedToolText}};
}

const json kResume = json{{"role", "user"}, {"content", agent::kResumeUserText}};

}  // namespace

// The other tests compare through these constants and would not notice a changed wording; this one
// pins the text itself.
TEST(ConversationRepair, FixedTextsAreWordForWord) {
  EXPECT_STREQ(agent::kInterruptedToolText,
               "interrupted: the server stopped before this tool returned. Do not assume it ran; verify its side "
               "effect before retrying it. Continue from the last completed step.");
  EXPECT_STREQ(agent::kResumeUserText,
               "[[RESUME]] Сервер был принудительно остановлен во время инструмента. Продолжай с последнего "
               "завершённого шага; не повторяй незавершённый инструмент без проверки.");
}

TEST(ConversationRepair, RetainKeepsOnlyKnownRolesInOrder) {
  // Besides an unknown role, the list holds a bare number, a numeric role and an object without a
  // role. They must be dropped without an exception from reading a field that is absent or of the
  // wrong type.
  Messages m{msg("system", "s"), msg("developer", "d"), msg("user", "u"), 5, json{{"role", 3}}, msg("tool", "t"),
             json{{"content", "no role"}}, msg("assistant", "a")};
  agent::retain_messages_by_role(m);
  EXPECT_EQ(m, (Messages{msg("system", "s"), msg("user", "u"), msg("tool", "t"), msg("assistant", "a")}));
}

TEST(ConversationRepair, ToolCallHistoryTable) {
  struct Case {
    const char* name;
    Messages in;
    Messages added;  // appended at the end; nothing means unchanged
  };
  // The repair looks at the last assistant message that has a call list and at the answers after
  // it. Each unanswered id gets an interrupted answer in call order, then one resume message
  // follows for all of them. In the empty-list case that last list has nothing to answer, and the
  // search does not go back to "x", although "x" was never answered.
  const Case cases[] = {
      {"one call unanswered",
       {msg("user", "go"), calling({call("a"), call("b")}), answer("a")},
       {interrupted("b"), kResume}},
      {"none answered, in call order",
       {calling({call("a"), call("b")})},
       {interrupted("a"), interrupted("b"), kResume}},
      {"both answered", {calling({call("a"), call("b")}), answer("b"), answer("a")}, {}},
      {"only the last assistant with calls counts",
       {calling({call("x")}), msg("user", "again"), calling({call("a")}), answer("a")},
       {}},
      {"an empty call list ends the repair",
       {calling({call("x")}), msg("user", "again"), calling({})},
       {}},
      {"calls without a text id are passed over",
       {calling({json{{"id", 7}}, json{{"id", ""}}, json{{"type", "function"}}, call("c")})},
       {interrupted("c"), kResume}},
      {"answers before the assistant do not count",
       {answer("a"), calling({call("a")})},
       {interrupted("a"), kResume}},
      {"no assistant with calls", {msg("user", "u"), msg("assistant", "a")}, {}},
  };
  for (const auto& c : cases) {
    Messages m = c.in;
    agent::repair_tool_call_history(m);
    // Built from the input plus the additions, so the comparison also proves that the existing
    // messages were neither changed nor moved.
    Messages want = c.in;
    want.insert(want.end(), c.added.begin(), c.added.end());
    EXPECT_EQ(m, want) << c.name;
  }
}

TEST(ConversationRepair, ReasoningContentIsAddedOnlyWhereMissing) {
  json kept = calling({call("a")});
  kept["reasoning_content"] = "thought";
  // A null value counts as present and must stay null, not become an empty string.
  json null_kept = calling({call("b")});
  null_kept["reasoning_content"] = nullptr;
  Messages m{kept, null_kept, calling({call("c")}), msg("assistant", "plain"),
             json{{"role", "assistant"}, {"tool_calls", "not a list"}}, msg("user", "u")};
  Messages want = m;
  // Index 2 is the one message with a real call list and no such key. The plain assistant message
  // and the one whose tool_calls is a string stay without it.
  want[2]["reasoning_content"] = "";
  agent::ensure_reasoning_content(m);
  EXPECT_EQ(m, want);
}

// ---- trimming, with a counter of one token per byte and a digest that shows its input

namespace {

// Makes a text's cost equal to its length in bytes; a Cyrillic letter therefore costs 2.
std::size_t byte_tokens(std::string_view s) { return s.size(); }

// Stands in for the summarising service: it records every list of texts it is given and returns a
// fixed reply. The function from fn() points back at this object, so the object must outlive every
// call of it.
struct DigestSpy {
  std::vector<std::vector<std::string>> calls;
  std::string reply = "DIGEST";
  agent::DroppedHistoryDigest fn() {
    return [this](const std::vector<std::string>& texts) {
      calls.push_back(texts);
      return reply;
    };
  }
};

json summary(const std::string& digest) {
  return msg("user", "<compacted-summary>\n" + digest + "\n</compacted-summary>");
}

}  // namespace

TEST(ConversationTrim, BudgetCases) {
  // Sized against the budget of 450: C fits alone (200), C with B does not (500), and A is too
  // long by itself (600).
  const std::string A(600, 'a'), B(300, 'b'), C(200, 'c');
  const json sys = msg("system", "S");
  const json list_content = msg("user", json::array({json{{"type", "text"}, {"text", A}}}));
  struct Case {
    const char* name;
    Messages in;
    std::uint64_t budget;
    Messages want;  // with the digest spelled "DIGEST"
    std::vector<std::string> digest_input;  // of the last digest asked for
  };
  // A summary replaces the dropped messages and comes after the system message, if there is one.
  // The digest may be asked even when its answer finds no room: in the second case A alone takes
  // 600 of 450, yet C was still handed over. In the third case everything fits, so the leading
  // assistant message goes without a digest.
  const Case cases[] = {
      {"older messages become a summary",
       {sys, msg("user", A), msg("assistant", B), msg("user", C)},
       450,
       {sys, summary("DIGEST"), msg("user", C)},
       {A, B}},
      {"the request is kept whole even alone over the budget; no room is left for a summary",
       {sys, msg("user", C), msg("user", A)},
       450,
       {sys, msg("user", A)},
       {C}},
      {"a list that fits starts at the first user message",
       {sys, json{{"role", "assistant"}, {"content", nullptr}}, msg("user", C), msg("assistant", B), answer("a")},
       100000,
       {sys, msg("user", C), msg("assistant", B), answer("a")},
       {}},
      {"a first message that is not system is neither copied nor digested",
       {msg("user", A), msg("assistant", B), msg("user", C)},
       450,
       {summary("DIGEST"), msg("user", C)},
       {B}},
      {"list contents are left out of the digest input",
       {sys, list_content, msg("assistant", B), msg("user", C)},
       450,
       {sys, summary("DIGEST"), msg("user", C)},
       {B}},
      {"a summary of an earlier trim goes into the digest without its tags",
       {sys, summary("old facts /src/a.py"), msg("assistant", A), msg("user", C)},
       450,
       {sys, summary("DIGEST"), msg("user", C)},
       {"old facts /src/a.py", A}},
  };
  for (const auto& c : cases) {
    DigestSpy spy;
    Messages m = c.in;
    agent::trim_messages_to_budget(m, c.budget, byte_tokens, spy.fn());
    EXPECT_EQ(m, c.want) << c.name;
    // An empty expectation means that the digest must not be called at all, not that it gets an
    // empty list.
    if (c.digest_input.empty())
      EXPECT_TRUE(spy.calls.empty()) << c.name;
    else
      EXPECT_EQ(spy.calls.back(), c.digest_input) << c.name;
  }
}

namespace {

// The arguments are JSON text inside a string, not a nested object. The compact form from dump()
// matters, because a test below looks for exactly {"path":"a.py"} in the digest input.
json read_call(const char* id, const std::string& path) {
  return calling({json{{"id", id},
                       {"type", "function"},
                       {"function", {{"name", "read_file"}, {"arguments", json{{"path", path}}.dump()}}}}});
}
json result(const char* id, std::string content) {
  return json{{"role", "tool"}, {"tool_call_id", id}, {"content", std::move(content)}};
}
// Adds 4 tokens for each message to what message_tokens gives; tests hold this sum against the
// budget after a trim.
std::uint64_t counted(const Messages& m) {
  std::uint64_t sum = 0;
  for (const auto& x : m) sum += agent::message_tokens(x, byte_tokens) + 4;
  return sum;
}

}  // namespace

// A turn in a small window: the history, an earlier round, then a read far over the budget.
TEST(ConversationTrim, TheRequestAndTheNewestCallStayAndTheResultIsCutToFit) {
  // The text opens with a notice that names the log file holding the full output. The note left by
  // a cut has to repeat that path, or the model could not find the rest.
  const std::string file_text = "⚠️ **ВЫВОД ИНСТРУМЕНТА ОБРЕЗАН ДЛЯ КОНТЕКСТА — ПОЛНЫЙ ФАЙЛ СОХРАНЁН**\n\n- файл: "
                                "'/data/tool_outputs/c/x-read_file-c2.log'\n- размер: 16.0 KB\n\n" +
                                std::string(5000, 'f');
  // Indexes used below: 1 and 2 are the history, 3 is the request, 4 and 5 the earlier round, 6
  // and 7 the newest call and its result.
  const Messages turn{msg("system", "S"),
                      msg("user", "old question " + std::string(300, 'h')),
                      msg("assistant", "old answer " + std::string(300, 'h')),
                      msg("user", "REQUEST: fix the parser"),
                      read_call("c1", "a.py"),
                      result("c1", std::string(400, 'r')),
                      read_call("c2", "big.py"),
                      result("c2", file_text)};
  // The last result alone is over 5000 bytes, so at both budgets it must be cut even after
  // everything older has gone.
  for (const std::uint64_t budget : {1000u, 1400u}) {
    DigestSpy spy;
    Messages m = turn;
    agent::trim_messages_to_budget(m, budget, byte_tokens, spy.fn());
    // With at least five messages, the third from the end is at index 2 or later and cannot be the
    // summary at index 1.
    ASSERT_GE(m.size(), 5u) << budget;
    EXPECT_EQ(m[0], turn[0]);
    EXPECT_EQ(m[1], summary("DIGEST")) << budget;
    EXPECT_EQ(m[m.size() - 3], turn[3]) << budget;  // the request
    EXPECT_EQ(m[m.size() - 2], turn[6]) << budget;  // the newest call
    const std::string cut = m.back()["content"];
    // The cut result keeps its call id, without which it would no longer answer the call before
    // it.
    EXPECT_EQ(m.back()["tool_call_id"], "c2");
    EXPECT_TRUE(cut.starts_with(file_text.substr(0, 300))) << cut;
    EXPECT_TRUE(core::contains(cut, "обрезано")) << cut;
    EXPECT_TRUE(core::contains(cut, "полный вывод: '/data/tool_outputs/c/x-read_file-c2.log'")) << cut;
    EXPECT_LE(counted(m), budget) << budget;
    // Only the older rounds go to the summary: the history and the first read with its result.
    ASSERT_FALSE(spy.calls.empty());
    // The last request is the one to check, since trimming may ask for a digest more than once.
    const auto& in = spy.calls.back();
    EXPECT_EQ(in.front(), turn[1]["content"]);
    // A dropped call has no text content, so it reaches the digest as the tool's name followed by
    // its arguments.
    EXPECT_NE(std::find(in.begin(), in.end(), std::string("read_file {\"path\":\"a.py\"}")), in.end());
    EXPECT_NE(std::find(in.begin(), in.end(), std::string(400, 'r')), in.end());
    EXPECT_EQ(std::find(in.begin(), in.end(), std::string("REQUEST: fix the parser")), in.end());
  }
  // With room for it, the earlier round stays whole and only the history is summarised.
  DigestSpy spy;
  // The filler alone is 300 + 300 + 400 + 5000 = 6000 bytes, and the words around it push the list
  // over the budget. Dropping the two history messages frees more than 600, enough for the summary
  // and both rounds uncut.
  Messages m = turn;
  agent::trim_messages_to_budget(m, 6000, byte_tokens, spy.fn());
  EXPECT_EQ(m, (Messages{turn[0], summary("DIGEST"), turn[3], turn[4], turn[5], turn[6], turn[7]}));
  EXPECT_EQ(spy.calls.back(), (std::vector<std::string>{turn[1]["content"], turn[2]["content"]}));
}

// A read whose result carries insights: the cut keeps the file's head, the insights go first.
TEST(ConversationTrim, AResultsInsightsGoBeforeItsOwnText) {
  std::string lines;
  for (int i = 1; i <= 200; ++i) lines += "line " + std::to_string(i) + " of the file\n";
  // nlohmann::json writes keys in alphabetical order, so "enrich" stands first in the text.
  // Cutting the raw string from its end would keep the insights and lose the file. Both parts are
  // too long for 1200: the insights pass 3000 bytes and the 200 lines make 4092.
  const std::string value = json{{"enrich", "Инсайды:\noutline a.py\n" + std::string(3000, 'i')}, {"path", "a.py"}, {"text", lines}}.dump();
  Messages m{msg("system", "S"), msg("user", "REQUEST"), read_call("c1", "a.py"), result("c1", value)};
  // The temporary spy lives until the end of this whole statement, long enough for the trim to
  // call it.
  agent::trim_messages_to_budget(m, 1200, byte_tokens, DigestSpy().fn());
  const std::string cut = m.back()["content"];
  EXPECT_TRUE(core::contains(cut, "line 1 of the file")) << cut;
  EXPECT_FALSE(core::contains(cut, "Инсайды")) << cut;
  EXPECT_TRUE(core::contains(cut, "обрезано")) << cut;
  EXPECT_LE(counted(m), 1200u);
}

TEST(ConversationTrim, TheNewestMessageOverTheBudgetIsCutNotDropped) {
  const std::string A(3000, 'a');
  // The newest message here is a plain assistant answer, so cutting is not limited to tool
  // results. The request before it must survive untouched.
  Messages m{msg("system", "S"), msg("user", std::string(200, 'c')), msg("assistant", A)};
  agent::trim_messages_to_budget(m, 1000, byte_tokens, DigestSpy().fn());
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[1]["content"], std::string(200, 'c'));
  const std::string cut = m[2]["content"];
  EXPECT_TRUE(cut.starts_with(std::string(100, 'a')) && core::contains(cut, "обрезано")) << cut;
  EXPECT_LE(counted(m), 1000u);
  // Cut again to a smaller budget: one note, still telling the whole text's size.
  agent::trim_messages_to_budget(m, 800, byte_tokens, DigestSpy().fn());
  const std::string again = m[2]["content"];
  EXPECT_LE(counted(m), 800u);
  // The first and last place of the word are the same, so the second cut replaced the old note and
  // did not add another.
  EXPECT_EQ(again.find("обрезано"), again.rfind("обрезано")) << again;
  // The size is that of the original 3000 characters, not of the text already shortened by the
  // first cut.
  EXPECT_TRUE(core::contains(again, " из 3000 симв")) << again;
}

TEST(ConversationTrim, BlankDigestAddsNoSummary) {
  // The no-break space shows that blank is judged by Unicode whitespace, not just ASCII. The old
  // message is dropped all the same; a blank digest does not bring it back.
  for (std::string blank : {"", " \n\t", "\u00a0"}) {
    DigestSpy spy;
    spy.reply = blank;
    Messages m{msg("system", "S"), msg("user", std::string(600, 'a')), msg("user", "c")};
    agent::trim_messages_to_budget(m, 450, byte_tokens, spy.fn());
    EXPECT_EQ(m, (Messages{msg("system", "S"), msg("user", "c")}));
  }
}

TEST(ConversationTrim, DefaultsUseTheTokenizerAndTheInstalledDigest) {
  // A copy of the installed services, put back before the checks. The replacement below holds a
  // reference to a local variable and must not stay installed after this test.
  auto before = agent::prompt_services();
  std::vector<std::string> seen;
  agent::install_prompt_services({.build_dropped_history_digest = [&](const std::vector<std::string>& t) {
    seen = t;
    return std::string("d");
  }});
  const std::string old_text = "Старое сообщение, которое не помещается в бюджет. " + std::string(2000, 'x');
  Messages m{msg("system", "S"), msg("user", old_text), msg("user", "Новый вопрос")};
  // No counter or digest is passed, so the real tokenizer and the installed digest are used. The
  // extra 100 tokens leave room for the system message and the short summary, but not for the 2000
  // x's.
  agent::trim_messages_to_budget(m, llm::count_tokens("Новый вопрос") + 100);
  agent::install_prompt_services(before);
  EXPECT_EQ(m, (Messages{msg("system", "S"), summary("d"), msg("user", "Новый вопрос")}));
  EXPECT_EQ(seen, std::vector<std::string>{old_text});
}

TEST(ConversationTrim, EmptyListStaysEmpty) {
  Messages m;
  // The digest function is empty here and calling it would throw, so an empty list has to return
  // before that point.
  agent::trim_messages_to_budget(m, 0, byte_tokens, {});
  EXPECT_TRUE(m.empty());
}

// ---- tool calls written as text

namespace {

// The arguments are kept as a JSON value; expect_calls turns them into text for comparing, so the
// order of keys in the table does not matter.
struct Expected {
  std::string id, name;
  json args;
};

void expect_calls(const std::vector<llm::ToolCall>& got, const std::vector<Expected>& want, const char* name) {
  // Stops this helper when the counts differ, so the loop cannot read past the end of the parsed
  // calls.
  ASSERT_EQ(got.size(), want.size()) << name;
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].id, want[i].id) << name;
    EXPECT_EQ(got[i].name, want[i].name) << name;
    EXPECT_EQ(got[i].arguments, core::json_compact(want[i].args)) << name;
  }
}

// A macro, because adjacent string literals can then be joined around it. It is undefined after
// the helpers, so the one table row that needs the marker later spells it out.
#define DSML "｜｜DSML｜｜"
const std::string kCalls = "<" DSML " calls>";
const std::string kCallsEnd = "</" DSML " calls>";
std::string invoke(const std::string& name, const std::string& params, bool closed = true) {
  return "<" DSML " invoke name=\"" + name + "\">" + params + (closed ? "</" DSML " invoke>" : "");
}
// The attributes go in exactly as given, so a non-empty value must start with a space.
std::string param(const std::string& key, const std::string& attrs, const std::string& value) {
  return "<" DSML " parameter name=\"" + key + "\"" + attrs + ">" + value + "</" DSML " parameter>";
}
#undef DSML

}  // namespace

TEST(TextToolCalls, Table) {
  const std::string read_block = R"(<tool_call>{"name":"read_file","arguments":{"path":"a.rs"}}</tool_call>)";
  struct Case {
    const char* name;
    std::string text;
    // New ids count on from this number: with 2 earlier calls the first new one is repair_3.
    std::size_t prior;  // calls already in the reply
    std::string want_text;
    std::vector<Expected> want;
  };
  // Entities are decoded once, so "&amp;lt;" becomes "&lt;" and not "<". In a calls block
  // string="true" keeps 42 as text and string="false" makes it a number; without the attribute a
  // value is read as JSON if all of it parses, so "true story" stays a string. In the joined-tag
  // row, removing the inner block brings "<tool_" and "call>" together into a new opening tag,
  // which must be found as well. Tagged blocks get the lower ids even when they come later in the
  // text.
  const std::vector<Case> cases = {
      {"json body", "Done.\n" + read_block, 0, "Done.", {{"repair_1", "read_file", {{"path", "a.rs"}}}}},
      {"ids continue after the reply's calls", "Done.\n" + read_block, 2, "Done.",
       {{"repair_3", "read_file", {{"path", "a.rs"}}}}},
      {"arguments taken as they are, missing ones as {}",
       R"(<tool_call> {"name":"a","arguments":"x"} </tool_call><tool_call>{"name":"b"}</tool_call>)", 0, "",
       {{"repair_1", "a", "x"}, {"repair_2", "b", json::object()}}},
      {"function form", "<tool_call>\n<function=run_command/>\n<parameter=cmd> ls </parameter>\n</tool_call>", 0,
       "", {{"repair_1", "run_command", {{"cmd", "ls"}}}}},
      {"function form: later key wins, unclosed value runs to the end",
       "<tool_call><function= grep ><parameter=q>a</parameter><parameter= q >b</parameter><parameter=p> c "
       "</tool_call>",
       0, "", {{"repair_1", "grep", {{"q", "b"}, {"p", "c"}}}}},
      {"function form without a name", "<tool_call><function=/><parameter=a>1</parameter></tool_call>", 0, "", {}},
      {"json without a name gives no call; a function form after invalid json does",
       R"(<tool_call>{"arguments":{}}</tool_call> <tool_call>{"name":""} <function=f></tool_call>)", 0, "",
       {{"repair_1", "f", json::object()}}},
      {"a body that is neither form is removed", "a <tool_call>not json</tool_call> b", 0, "a  b", {}},
      {"repeated opening tags are stripped", R"(<tool_call><tool_call>{"name":"x"}</tool_call>)", 0, "",
       {{"repair_1", "x", json::object()}}},
      {"an unclosed tag leaves the text", "  hi <tool_call>{\"name\":\"x\"} \n", 0, "hi <tool_call>{\"name\":\"x\"}",
       {}},
      {"a tag joined by a removal is found next",
       R"(<tool_<tool_call>{"name":"a"}</tool_call>call>{"name":"j"}</tool_call>)", 0, "",
       {{"repair_1", "a", json::object()}, {"repair_2", "j", json::object()}}},
      {"calls block: entities, renamed keys, string and JSON values",
       "x\n" + kCalls + invoke("edit", param("old_string", " string=\"true\"", "&amp;lt;") +
                                           param("new_text", " string=\"true\"", "&lt;b&gt; &quot;q&quot;") +
                                           param("n", " string=\"false\"", " 42 ") + param("s", " string=\"true\"", "42") +
                                           param("obj", "", R"({"k":[1,2]})") + param("word", "", "true story")) +
           kCallsEnd,
       0, "x",
       {{"repair_1", "edit",
         {{"old", "&lt;"}, {"new", "<b> \"q\""}, {"n", 42}, {"s", "42"}, {"obj", {{"k", {1, 2}}}},
          {"word", "true story"}}}}},
      {"calls block: an unclosed invocation keeps the calls before it",
       kCalls + invoke(" a ", param("k", "", "1")) + invoke("b", param("k", "", "2"), false) + kCallsEnd + " tail",
       0, "tail", {{"repair_1", "a", {{"k", 1}}}}},
      {"calls block: an unclosed parameter ends that invocation's parameters",
       kCalls + invoke("a", param("k", "", "1") + "<｜｜DSML｜｜ parameter name=\"z\">2") + invoke("", "") +
           invoke("c", "") + kCallsEnd,
       0, "", {{"repair_1", "a", {{"k", 1}}}, {"repair_2", "c", json::object()}}},
      {"tagged blocks are taken before calls blocks",
       kCalls + invoke("second", "") + kCallsEnd + "\n" + R"(<tool_call>{"name":"first"}</tool_call>)", 1, "",
       {{"repair_2", "first", json::object()}, {"repair_3", "second", json::object()}}},
      {"an unclosed calls block stays", kCalls + invoke("a", ""), 0, kCalls + invoke("a", ""), {}},
      {"other markup stays", "<function=x> <tool>y</tool>", 0, "<function=x> <tool>y</tool>", {}},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    std::vector<llm::ToolCall> calls(c.prior, llm::ToolCall{"call_0", "prior", "{}"});
    agent::parse_text_tool_calls(text, calls);
    EXPECT_EQ(text, c.want_text) << c.name;
    // New calls are appended after the earlier ones, so removing the first c.prior entries leaves
    // what the parser added.
    calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(c.prior));
    expect_calls(calls, c.want, c.name);
  }
}

namespace {

// The tagged-block search written the plain way: find the first block, remove it, trim, search
// the whole text again. The names come from JSON bodies only (the fragments below have no other).
void restart_search_reference(std::string& text, std::vector<std::string>& names) {
  for (;;) {
    std::size_t open = text.find("<tool_call>");
    if (open == std::string::npos) break;
    // The search starts at the opening tag, so a stray closing tag before it is ignored. An
    // opening tag with no closing tag after it ends the loop and stays in the text.
    std::size_t close = text.find("</tool_call>", open);
    if (close == std::string::npos) break;
    // 12 is the length of the closing tag and 11 that of the opening one. The view starts with
    // both tags included, and the loops below strip them along with any repeats. It points into
    // text, so it must not be used after the erase.
    std::string_view body = std::string_view(text).substr(open, close + 12 - open);
    while (body.starts_with("<tool_call>")) body.remove_prefix(11);
    while (body.ends_with("</tool_call>")) body.remove_suffix(12);
    body = core::trim_unicode(body);
    if (body.starts_with('{'))
      if (auto v = core::parse_json(body); v && v->is_object() && v->contains("name") && (*v)["name"].is_string() &&
                                           !(*v)["name"].get<std::string>().empty())
        names.push_back((*v)["name"].get<std::string>());
    text.erase(open, close + 12 - open);
    // Trimming after every removal is part of the behaviour compared, and the next round starts
    // from the beginning, where a removal may have joined two halves into a tag.
    text = std::string(core::trim_unicode(text));
  }
  // Needed when no block was removed, as the trim inside the loop has not run then.
  text = std::string(core::trim_unicode(text));
}

}  // namespace

TEST(TextToolCalls, MatchesTheRestartSearchOnRandomFragments) {
  // Halves of tags are included so that removals often create new tags, the case a single forward
  // pass would miss.
  const std::vector<std::string> fragments = {"<tool_call>", "</tool_call>", "<tool_", "call>", "</tool_", "<",
                                              "{\"name\":\"a\"}", "{\"name\":\"b\"}", " ", "\n", "x", "tool_call>"};
  // The seed is fixed and the standard defines this generator's output, so a failing text comes up
  // again on the next run.
  std::mt19937 rng(20240501);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int pieces = 1 + static_cast<int>(rng() % 14);
    for (int i = 0; i < pieces; ++i) text += fragments[rng() % fragments.size()];
    std::string want_text = text;
    std::vector<std::string> want_names;
    restart_search_reference(want_text, want_names);

    std::string got_text = text;
    std::vector<llm::ToolCall> calls;
    agent::parse_text_tool_calls(got_text, calls);
    ASSERT_EQ(got_text, want_text) << text;
    ASSERT_EQ(calls.size(), want_names.size()) << text;
    for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].name, want_names[i]) << text;
  }
}

// ---- injected messages and forced queue items

TEST(InjectedMessages, TakeReturnsTextsInOrderOnce) {
  // These ids are not used by another test here, as the map outlives the test. Mixing the two
  // chats shows that taking one list leaves the other alone.
  agent::injected_message_map().append("inj-chat-1", "first");
  agent::injected_message_map().append("inj-chat-2", "other");
  agent::injected_message_map().append("inj-chat-1", "second");
  EXPECT_EQ(agent::take_injected_messages("inj-chat-1"), (std::vector<std::string>{"first", "second"}));
  EXPECT_TRUE(agent::take_injected_messages("inj-chat-1").empty());
  EXPECT_EQ(agent::take_injected_messages("inj-chat-2"), std::vector<std::string>{"other"});
  EXPECT_TRUE(agent::take_injected_messages("never").empty());
}

TEST(InjectedMessages, AppendsDuringTakesKeepTheirOrderAndOnlyTheOldestAreDropped) {
  agent::InjectedMessageMap map;
  constexpr int kThreads = 4, kEach = 2000;
  std::atomic<int> finished{0};
  // Declared after the map and the counter, so if the test stops early the threads are joined
  // before the things they use are destroyed.
  std::vector<std::jthread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&map, &finished, t] {
      // Each text carries its thread and its number, such as "2:17", which lets the reader check
      // the order within each writer. Order between writers is not defined.
      for (int i = 0; i < kEach; ++i) map.append("c", std::to_string(t) + ":" + std::to_string(i));
      ++finished;
    });
  // A list holds at most 20 texts, so a slow taker misses older ones; what it gets is in order.
  std::vector<int> last(kThreads, -1);
  auto check = [&](const std::vector<std::string>& taken) {
    ASSERT_LE(taken.size(), agent::InjectedMessageMap::kMaxPerChat);
    for (const auto& s : taken) {
      auto colon = s.find(':');
      int t = std::stoi(s.substr(0, colon)), i = std::stoi(s.substr(colon + 1));
      // Strictly greater allows gaps, left by dropped texts, but not a repeat or a step back.
      // Starting from -1 lets number 0 pass.
      ASSERT_GT(i, last[t]) << "thread " << t << " out of order";
      last[t] = i;
    }
  };
  while (finished.load() < kThreads) check(map.take("c"));
  for (auto& w : writers) w.join();
  // A writer can append after the last take in the loop and before it is counted as finished, so
  // one more take after the join collects what is left.
  check(map.take("c"));
  EXPECT_FALSE(map.has_texts("c"));
  EXPECT_TRUE(map.take("c").empty());
}

TEST(ForcedQueueItems, OnlyJsonTrueCounts) {
  // The number 1, the string "true", a missing key and an item that is not an object must all be
  // passed over, without an exception.
  const std::vector<json> queue = {json{{"text", "1"}, {"force", false}}, json{{"text", "2"}, {"force", true}},
                                   json{{"text", "3"}, {"force", "true"}}, json{{"text", "4"}, {"force", true}},
                                   json{{"text", "5"}, {"force", 1}}, json{{"text", "6"}}, json(true)};
  std::vector<std::string> forced;
  std::vector<std::size_t> positions;
  std::size_t pos = 0;
  while (auto next = agent::next_forced_queue_item(queue, pos)) {
    forced.push_back(next->item["text"]);
    positions.push_back(next->next);
    // The result holds the position after the item found, to be passed back in: the item at index
    // 1 gives 2, and the search from there finds index 3 and gives 4.
    pos = next->next;
  }
  EXPECT_EQ(forced, (std::vector<std::string>{"2", "4"}));
  EXPECT_EQ(positions, (std::vector<std::size_t>{2, 4}));
  // A start beyond the seven items finds nothing instead of reading out of range.
  EXPECT_FALSE(agent::next_forced_queue_item(queue, 99));
}
