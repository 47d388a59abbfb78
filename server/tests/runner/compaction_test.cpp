// The compaction before a turn: scores, excerpts, the summary request against the scripted
// endpoint, the digest fallbacks, the marker and the two events.
#include <gtest/gtest.h>

#include "common/core/strings.hpp"
#include "context/artifacts.hpp"
#include "common/rt/channel.hpp"
#include "runner/compaction.hpp"
#include "tests/fixtures/fake_llm.hpp"
#include "tests/fixtures/temp_dir.hpp"

using namespace qyx;
using namespace qyx::runner;
using nlohmann::json;
using qyx::testing::FakeLlm;
namespace fc = qyx::testing::fake_chat;

namespace {

store::Message msg(std::string role, std::string content) { return store::Message{std::move(role), std::move(content), "", {}, std::nullopt}; }

// Reads until recv yields nothing, so the sending side must be released before the call.
std::vector<std::pair<std::string, json>> drain(llm::EventReceiver& rx) {
  std::vector<std::pair<std::string, json>> out;
  while (auto ev = rx.recv()) out.emplace_back(ev->name, json::parse(ev->data));
  return out;
}

struct CompactRun {
  std::vector<store::Message> messages;
  store::Chat chat;
  CompactionInput in;
  std::optional<std::string> prompt;
  std::vector<std::pair<std::string, json>> events;
  int saves = 0;

  // in.messages is set here and not in dialogue(), because a pointer taken there could refer to
  // the local object after the struct is returned.
  void go() {
    auto [tx, rx] = rt::channel<llm::TurnEvent>(16);
    in.messages = &messages;
    prompt = compact_history(in, chat, tx, [&](const store::Chat&) { ++saves; });
    // Without this the channel would still have a sender and drain could wait forever.
    tx.reset();
    events = drain(rx);
  }
};

// Builds seven messages: user 0, the reasoning entry, then 1 to 5 with alternating roles. Callers
// change single fields before go().
CompactRun dialogue(const std::string& api_base, const std::string& key) {
  CompactRun r;
  for (int i = 0; i < 6; ++i) r.messages.push_back(msg(i % 2 ? "assistant" : "user", "message number " + std::to_string(i) + std::string(200, 'x')));
  r.messages.insert(r.messages.begin() + 1, msg("reasoning", "hidden"));
  r.chat.messages = r.messages;
  r.chat.artifact_ledger = {"file: src/a.rs"};
  // The range is half open: indexes 0 to 4 are compacted, which takes in the reasoning entry at
  // index 1, and two messages stay after it.
  r.in.anchor_change = std::make_pair(0, 5);
  r.in.history_summary = "old summary";
  r.in.summary_budget = 100;
  // Two different texts show which is used where: SYS goes out with the summary request, SYS-COPY
  // begins the returned prompt.
  r.in.system_prompt = "SYS";
  r.in.system_prompt_copy = "SYS-COPY";
  r.in.llm.api_base = api_base;
  r.in.llm.api_key = key;
  r.in.llm.model = "m1";
  return r;
}

}  // namespace

TEST(Compaction, ImportanceAndExcerpts) {
  EXPECT_EQ(compact_importance("user", "продолжи"), 3);
  // The same opening word with more text, 40 characters in all, no longer gets the low score of a
  // bare "continue".
  EXPECT_EQ(compact_importance("user", "продолжи " + std::string(31, 'a')), 6);
  // The prefix is 23 characters, so the text is 5000 long. With a path and an error word it
  // reaches 10, and at that score the excerpt is the whole text.
  const std::string path_error = "see /src/main.rs Error " + std::string(4977, 'a');
  EXPECT_EQ(compact_importance("user", path_error), 10);
  EXPECT_EQ(compact_excerpt(path_error, 10), path_error);
  const std::string plain(20000, 'p');
  EXPECT_EQ(compact_importance("assistant", plain), 6);
  // Of 20000 characters, 2310 are kept from the start and 825 from the end, with the score named
  // in the cut mark.
  EXPECT_EQ(compact_excerpt(plain, 6), std::string(2310, 'p') + "\n…[сжато; imp=6]…\n" + std::string(825, 'p'));
  EXPECT_EQ(compact_importance("tool", "x"), 2);
  // The transcript ends with the last entry that still fits its 24000 characters.
  std::vector<std::pair<std::string, std::string>> entries(30, {"tool", std::string(1500, 'q')});
  // Packing stops at the first entry that does not fit instead of skipping ahead, so this one must
  // be absent even if the space left could hold it.
  entries.push_back({"tool", "small"});
  const std::string t = compact_transcript(entries);
  EXPECT_LE(core::utf8_length(t), 24000u);
  EXPECT_EQ(t.find("small"), std::string::npos);
  // The requested length is capped: a budget of 5000 asks for 6000 characters, while the budget of
  // 100 in the next test asks for 300.
  EXPECT_TRUE(compact_instruction(5000, {}).starts_with("Сожми диалог выше в конспект до 6000 символов строго по разделам:\n## Цель\n"));
}

TEST(Compaction, SummaryRequestMarkerAndEvents) {
  FakeLlm fake;
  ASSERT_TRUE(fake.ok()) << fake.error();
  // The spaces around the reply must be trimmed, which the exact comparisons below and the length
  // of 13 depend on.
  ASSERT_TRUE(fake.set_chat({fc::plain_json({{"choices", {{{"message", {{"content", "  SHORT SUMMARY  "}}}}}},
                                              {"usage", fc::usage_object(120, 30)}})}));
  // The trailing slash must not end up doubled in the request path checked below.
  CompactRun r = dialogue(fake.api_base() + "/", "k");
  r.go();
  ASSERT_TRUE(r.prompt);
  // The summary is one of the turn's requests: its usage counts in the chat's totals.
  EXPECT_EQ(r.chat.stats["requests"], 1);
  EXPECT_EQ(r.chat.stats["miss"], 120);
  EXPECT_EQ(r.chat.stats["out"], 30);
  EXPECT_EQ(*r.prompt, "SYS-COPY\n\n<compacted-summary>\nSHORT SUMMARY\n</compacted-summary>");
  // Nothing is deleted from the stored chat: the seven messages stay and a marker is inserted at
  // index 5, the end of the range. The anchor then moves to 6, just past the marker.
  ASSERT_EQ(r.chat.messages.size(), 8u);
  EXPECT_EQ(r.chat.messages[5].role, "compact");
  EXPECT_EQ(r.chat.messages[5].content, "SHORT SUMMARY");
  EXPECT_EQ(r.chat.history_anchor, 6u);
  EXPECT_EQ(r.chat.history_summary, "SHORT SUMMARY");
  EXPECT_EQ(r.saves, 1);
  ASSERT_EQ(r.events.size(), 2u);
  EXPECT_EQ(r.events[0].first, "tool_call");
  // The arguments are a string holding JSON, not a nested object.
  EXPECT_EQ(r.events[0].second, (json{{"arguments", "{\"from\":0,\"to\":5}"}, {"name", "compact_history"}, {"type", "tool_call"}}));
  EXPECT_EQ(r.events[1].first, "tool_result");
  // The count of 5 is the width of the range, so it includes the reasoning message although that
  // never reaches the model.
  EXPECT_EQ(r.events[1].second["preview"], "сжато 5 сообщений → 13 симв.");
  EXPECT_EQ(r.events[1].second["ok"], true);

  const json reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["path"], "/v1/chat/completions");
  EXPECT_EQ(reqs[0]["headers"]["authorization"], "Bearer k");
  const json& body = reqs[0]["json"];
  EXPECT_EQ(body["model"], "m1");
  EXPECT_EQ(body["temperature"], 0.2);
  // The budget is 100, yet 256 is requested.
  EXPECT_EQ(body["max_tokens"], 256);
  EXPECT_FALSE(body.contains("stream"));
  ASSERT_EQ(body["messages"].size(), 3u);
  EXPECT_EQ(body["messages"][0], (json{{"role", "system"}, {"content", "SYS"}}));
  const std::string transcript = body["messages"][1]["content"];
  // The earlier summary leads the transcript as a user entry, so what it covers can carry over
  // into the new one that replaces it.
  EXPECT_TRUE(transcript.starts_with("[user]\nПредыдущий конспект:\nold summary\n[user]\nmessage number 0")) << transcript;
  EXPECT_EQ(transcript.find("hidden"), std::string::npos);
  const std::string instruction = body["messages"][2]["content"];
  EXPECT_TRUE(instruction.starts_with("Сожми диалог выше в конспект до 300 символов строго по разделам:\n"));
  EXPECT_TRUE(instruction.ends_with("Без воды.\n\n## ARTIFACT LEDGER (сохраняй эти факты; не теряй при сжатии)\n- file: src/a.rs\n"));
}

TEST(Compaction, DigestWhenNoRequestOrNoShorterSummary) {
  // A blank key on a remote base: no request at all.
  CompactRun remote = dialogue("http://203.0.113.1:9/v1", " ");
  // A key of one space counts as blank. The run still returns a prompt and stores a digest, so
  // compaction does not depend on the model.
  remote.go();
  ASSERT_TRUE(remote.prompt);
  EXPECT_TRUE(remote.chat.history_summary.starts_with("## Сжатие контекста (детали сохранены по артефактам)\n"));

  FakeLlm fake;
  ASSERT_TRUE(fake.ok()) << fake.error();
  // The four dialogue messages in the range hold 216 characters each, 864 together, so a reply of
  // 5000 is not shorter and the digest is used instead.
  ASSERT_TRUE(fake.set_chat({fc::plain_json({{"choices", {{{"message", {{"content", std::string(5000, 'L')}}}}}}})}));
  CompactRun longer = dialogue(fake.api_base(), "");  // loopback: asked even without a key
  longer.go();
  EXPECT_EQ(fake.hits("POST", "/v1/chat/completions"), 1);
  EXPECT_FALSE(fake.requests()[0]["headers"].contains("authorization"));  // no empty bearer token
  EXPECT_TRUE(longer.chat.history_summary.starts_with("## Сжатие контекста"));

  // No moved anchor: nothing happens.
  CompactRun still = dialogue(fake.api_base(), "k");
  // Equal ends mean an empty range, so there is no prompt and no event. The hit count of 1 below
  // is left from the run before, as both share this endpoint.
  still.in.anchor_change = std::make_pair(5, 5);
  still.go();
  EXPECT_FALSE(still.prompt);
  EXPECT_TRUE(still.events.empty());
  EXPECT_EQ(fake.hits("POST", "/v1/chat/completions"), 1);
}

// The range a retried summary covers: back over the digests in a row to the last summary the
// model wrote; and a retry that fails again stores nothing.
TEST(Compaction, AFallbackSummaryIsRetriedOverWhatItStandsFor) {
  // A digest is recognised by its opening text, so no separate flag is needed to tell it from a
  // model's summary.
  const std::string digest = std::string(context::kDigestHead) + "- file: a.py\n";
  const std::vector<store::Message> chat = {msg("user", "u0"),     msg("assistant", "a0"), msg("compact", "MODEL"),
                                            msg("user", "u1"),     msg("assistant", "a1"), msg("compact", digest),
                                            msg("user", "u2"),     msg("compact", digest), msg("user", "u3")};
  // Going back from index 8, the digests at 7 and 5 are passed over and the model's marker at 2
  // ends the search. The retry starts at 3, with that marker's text as the previous summary; user
  // messages in between do not stop the walk.
  auto r = summary_retry(chat, 8);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->from, 3u);
  EXPECT_EQ(r->previous, "MODEL");
  EXPECT_FALSE(summary_retry(chat, 3));  // the last marker is the model's own
  EXPECT_FALSE(summary_retry({msg("user", "u")}, 1));
  // With no model summary to stop at, the retry reaches back to index 0 and has no previous text.
  const std::vector<store::Message> only_digests = {msg("user", "u0"), msg("compact", digest), msg("user", "u1")};
  r = summary_retry(only_digests, 2);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->from, 0u);
  EXPECT_EQ(r->previous, "");
  EXPECT_TRUE(is_fallback_summary(digest));
  EXPECT_FALSE(is_fallback_summary("## Цель\n…"));

  // Asked again with nothing new dropped, and failing again: the digest stays as it is.
  CompactRun again = dialogue("http://203.0.113.1:9/v1", " ");
  // The blank key rules out a request, so the retry is certain to fail.
  again.in.retry_only = true;
  again.chat.history_summary = digest;
  again.go();
  EXPECT_FALSE(again.prompt);
  // No second marker is inserted, so repeated failures do not pile up digests in the chat.
  EXPECT_EQ(again.chat.messages, again.messages);
  EXPECT_EQ(again.chat.history_summary, digest);
  EXPECT_EQ(again.saves, 0);
  // The failure is still reported: the call event is followed by a result with "ok" false.
  ASSERT_EQ(again.events.size(), 2u);
  EXPECT_EQ(again.events[1].second["ok"], false);
}
