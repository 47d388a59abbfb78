// The user's compaction and duplicate clean-up: the summary request against the scripted
// endpoint and each way it falls back to the excerpt, and the anchor after removals.
#include <gtest/gtest.h>

#include "common/core/strings.hpp"
#include "runner/history_select.hpp"
#include "runner/manual_compact.hpp"
#include "tests/fixtures/fake_llm.hpp"

using namespace qyx;
using namespace qyx::runner;
using namespace std::chrono_literals;
using nlohmann::json;
using qyx::testing::FakeLlm;
namespace fc = qyx::testing::fake_chat;

namespace {

store::Message msg(std::string role, std::string content) {
  return store::Message{std::move(role), std::move(content), "t", {}, std::nullopt};
}

llm::LlmSettings endpoint(const FakeLlm& fake, std::string key = "k") {
  llm::LlmSettings s;
  // The base gets a trailing slash on purpose. The path checked below must still come out with
  // single slashes.
  s.api_base = fake.api_base() + "/";
  s.model = "m-sum";
  s.api_key = std::move(key);
  return s;
}

TEST(ManualCompact, TheTranscriptLeavesOutCompactAndReasoning) {
  // Each kept message is written as its role in brackets, its content and a newline. A line break
  // inside the content is passed on as it is.
  EXPECT_EQ(manual_compact_transcript({msg("user", "q"), msg("reasoning", "r"), msg("compact", "old"),
                                       msg("assistant", "a\nb"), msg("tool", "x")}),
            "[user] q\n[assistant] a\nb\n[tool] x\n");
  EXPECT_EQ(manual_compact_transcript({msg("reasoning", "r")}), "");
}

TEST(ManualCompact, TheModelIsAskedOnceWithTheFixedRequest) {
  FakeLlm fake;
  ASSERT_TRUE(fake.ok()) << fake.error();
  ASSERT_TRUE(fake.set_chat({fc::plain_json({{"choices", {{{"message", {{"content", "  итог  "}}}}}}})}));
  std::string transcript;
  for (int i = 0; i < 4000; ++i) transcript += "[user] длинный текст\n";  // 84,000 characters
  // The scripted answer has blanks around the word; they are trimmed from the summary.
  EXPECT_EQ(manual_compact_summary(endpoint(fake), transcript), "итог");

  const json reqs = fake.requests();
  // One request and no more: a long transcript is cut to fit, not summed up in several parts.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_EQ(reqs[0]["path"], "/v1/chat/completions");
  EXPECT_EQ(reqs[0]["headers"]["authorization"], "Bearer k");
  const json& body = reqs[0]["json"];
  EXPECT_EQ(body["model"], "m-sum");
  EXPECT_EQ(body["temperature"], 0.2);
  EXPECT_EQ(body["max_tokens"], 600);
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][0]["role"], "system");
  // The run of 18 spaces belongs to the fixed text. It is built separately here so that the count
  // can be seen.
  EXPECT_EQ(body["messages"][0]["content"],
            "Сожми фрагмент диалога в краткий конспект до 1200 символов: факты, решения," + std::string(18, ' ') +
                "артефакты, незавершённые задачи. Без воды, без приветствий.");
  EXPECT_EQ(body["messages"][1]["role"], "user");
  const std::string sent = body["messages"][1]["content"];
  // The limit is in characters, and the next check shows that the start of the transcript is what
  // is kept.
  EXPECT_EQ(core::utf8_length(sent), kManualCompactInputChars);
  EXPECT_TRUE(transcript.starts_with(sent));
}

TEST(ManualCompact, EveryUnusableAnswerGivesTheExcerpt) {
  FakeLlm fake;
  ASSERT_TRUE(fake.ok()) << fake.error();
  // Longer than the 1200 characters an excerpt keeps whole, so the expected excerpt is 700
  // characters, the mark and 400 more. A fallback that returned the raw transcript would fail.
  const std::string transcript(1500, 'x');
  const std::string excerpt = clip_compact_input(transcript);
  struct Case {
    const char* name;
    json reply;
  } cases[] = {
      {"empty content", fc::plain_json({{"choices", {{{"message", {{"content", "   "}}}}}}})},
      {"no choices", fc::plain_json({{"id", "x"}})},
      {"status 500", fc::status(500, "boom")},
      {"not JSON", fc::status(200, "<html>")},
      {"stall", {{"delay", 5}, {"json", {{"choices", {{{"message", {{"content", "late"}}}}}}}}}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(fake.set_chat({c.reply}));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(manual_compact_summary(endpoint(fake), transcript, 300ms), excerpt) << c.name;
    // Mainly for the stalled reply: the 300 ms limit has to end the wait, not the late answer.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << c.name;
  }
}

TEST(ManualCompact, NoKeyAndARemoteBaseSendsNothing) {
  llm::LlmSettings remote;
  remote.api_base = "http://[::1]:9/v1";  // not this machine by the rule, and closed
  // A key of blanks alone counts as no key.
  remote.api_key = "  ";
  const auto started = std::chrono::steady_clock::now();
  // The excerpt is the trimmed transcript, since the text is short enough to be kept whole. It
  // must come at once, without waiting on a connection.
  EXPECT_EQ(manual_compact_summary(remote, "  [user] q\n"), "[user] q");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);

  // A base on this machine is asked even without a key.
  FakeLlm fake;
  ASSERT_TRUE(fake.ok()) << fake.error();
  ASSERT_TRUE(fake.set_chat({fc::plain_json({{"choices", {{{"message", {{"content", "s"}}}}}}})}));
  EXPECT_EQ(manual_compact_summary(endpoint(fake, ""), "[user] q\n"), "s");
  // Shows that the summary came from the endpoint: with an empty key and a local base the request
  // is still made.
  EXPECT_EQ(fake.hits("POST", "/v1/chat/completions"), 1);
}

TEST(ManualCompact, AppendingMovesTheAnchorToTheNewMessage) {
  store::Chat c;
  c.messages = {msg("user", "q"), msg("assistant", "a")};
  // The returned index is the old message count, and the anchor is set to the same place. It
  // points at the compact message itself, which history selection leaves out, so the dialogue sent
  // later begins with what follows it.
  EXPECT_EQ(append_compaction(c, "sum"), 2u);
  ASSERT_EQ(c.messages.size(), 3u);
  EXPECT_EQ(c.messages[2].role, "compact");
  EXPECT_EQ(c.messages[2].content, "sum");
  EXPECT_TRUE(c.messages[2].images.empty());
  EXPECT_FALSE(c.messages[2].sent_content);
  EXPECT_EQ(c.history_anchor, 2u);
  EXPECT_EQ(c.history_summary, "sum");
}

TEST(ManualCompact, RepeatsGoAndTheAnchorFollowsTheMessagesBeforeIt) {
  // The first letter of each entry chooses the role and the rest is the content, so "u1" and "a1"
  // have the same content under different roles.
  auto chat_of = [](std::vector<std::string> roles_contents, std::uint64_t anchor) {
    store::Chat c;
    for (const auto& rc : roles_contents) c.messages.push_back(msg(rc.substr(0, 1) == "u" ? "user" : "assistant", rc.substr(1)));
    c.history_anchor = anchor;
    return c;
  };
  struct Case {
    const char* name;
    std::vector<std::string> messages;  // role letter + content
    std::uint64_t anchor;
    std::size_t removed, left;
    std::uint64_t anchor_after;
  } cases[] = {
      {"u u a u", {"uq", "uq", "aa", "uq"}, 0, 1, 3, 0},
      {"two before the anchor", {"u1", "u1", "a1", "a1", "u2", "a2", "u3", "a3", "u4", "a4", "u5", "a5"}, 10, 2, 10, 8},
      {"after the anchor", {"u1", "a1", "u2", "u2", "u2"}, 2, 2, 3, 2},
      {"anchor past the end", {"u1", "u1", "a1"}, 10, 1, 2, 2},
      {"role differs", {"u1", "a1", "u1"}, 1, 0, 3, 1},
  };
  for (const auto& c : cases) {
    store::Chat chat = chat_of(c.messages, c.anchor);
    // Only neighbours with equal role and content are repeats. In "u u a u" the last question
    // stays because an answer stands between, and in "role differs" equal contents under
    // alternating roles remove nothing.
    EXPECT_EQ(remove_repeated_messages(chat), c.removed) << c.name;
    EXPECT_EQ(chat.messages.size(), c.left) << c.name;
    // Each removal before the anchor moves it back by one: with 10 and two repeats near the start
    // it becomes 8. Repeats after it change nothing, so 2 stays 2. An anchor past the end is also
    // held to the new message count: 10 over three messages, one of them removed, ends at 2.
    EXPECT_EQ(chat.history_anchor, c.anchor_after) << c.name;
  }
}

}  // namespace
