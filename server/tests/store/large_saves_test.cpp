// Saves and openings whose statements need a statement journal larger than what SQLite keeps in
// memory, so that it goes to its temporary file (the tests run SQLite with the server's own
// settings), and saves that meet a full database.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "store/chat_lists.hpp"
#include "store/chat_ops.hpp"
#include "store/chat_search.hpp"
#include "store/sqlite.hpp"
#include "tests/fixtures/temp_dir.hpp"

using namespace qyx;
using namespace qyx::store;
using nlohmann::json;
using qyx::testing::TempHome;

namespace {

Message msg(std::string role, std::string content) {
  Message m;
  m.role = std::move(role);
  m.content = std::move(content);
  m.ts = "2026-12-28T07:00:00Z";
  return m;
}

// Text of `bytes` bytes, different from line to line (as a pasted log is), with `word` at its end.
std::string long_text(std::size_t bytes, const std::string& word, const std::string& line = "строка журнала №") {
  std::string out;
  for (int n = 0; out.size() + word.size() < bytes; ++n) out += line + std::to_string(n) + " ok\n";
  out.resize(bytes - word.size());
  while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
  if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
  return out + word;
}

// The two roads of a save: on its own (the API's), and as one of a group of saves sharing a
// commit, each in a savepoint (a running turn's).
enum class Road { Alone, Grouped };

bool save_by(ChatStore& store, const Chat& chat, Road road) {
  if (road == Road::Alone) return save_chat(store, chat);
  auto r = save_over_stored(store, chat.id, [&](std::optional<Chat>) { return std::optional<Chat>(chat); });
  return r && *r;
}

struct LargeSaves : ::testing::TestWithParam<Road> {
  TempHome t;
  ChatStorePtr store;
  void SetUp() override {
    t.env.unset("QYX_TRACE");
    t.env.unset("QYX_TRACE_DIR");
    store = *open_chat_store(t / "d");
  }
  std::size_t hits(const std::string& needle) { return search_chats(*store, needle, 50).value_or(std::vector<json>{}).size(); }
  void exec_ok(const std::string& sql) {
    auto r = store->with_db([&](sqlite3* db) { return exec(db, sql.c_str()); });
    ASSERT_TRUE(r) << r.error();
  }
};

}  // namespace

TEST_P(LargeSaves, AMessageOf300KbIsStoredWithItsAnswer) {
  const Road road = GetParam();
  for (const std::string line : {"plain log line ", "строка журнала №"}) {
    // As a turn stores it: the message with what was sent, and its conversation as the resume
    // point; then the conversation as it grows; then the answer, the resume point emptied.
    Chat chat = create_chat(*store, "t", "").value();
    const std::string pasted = long_text(300 << 10, " needleprompt", line);
    chat.messages.push_back(msg("user", pasted));
    chat.messages[0].sent_content = pasted + "\n\n## КОНТЕКСТ\nproject notes";
    chat.pending = pasted;
    chat.resume_messages = {json{{"role", "system"}, {"content", "system prompt"}},
                            json{{"role", "user"}, {"content", *chat.messages[0].sent_content}}};
    ASSERT_TRUE(save_by(*store, chat, road));
    auto conversation = chat.resume_messages;
    conversation.push_back(json{{"role", "assistant"}, {"content", "reading"}});
    save_resume_messages(ChatStoreContext{chat.id, store}, conversation);
    chat.messages.push_back(msg("assistant", "ответ needleanswer"));
    chat.pending.clear();
    chat.resume_messages.clear();
    ASSERT_TRUE(save_by(*store, chat, road)) << line;
    auto back = load_chat(*store, chat.id);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->messages.size(), 2u);
    EXPECT_EQ(back->messages[0].content, pasted);
    EXPECT_EQ(back->messages[1].content, "ответ needleanswer");
    EXPECT_TRUE(back->pending.empty());
    EXPECT_TRUE(back->resume_messages.empty());
  }
  EXPECT_EQ(hits("needleprompt"), 2u);
  EXPECT_EQ(hits("needleanswer"), 2u);
}

TEST_P(LargeSaves, AChatOf2MbIsSavedAgainAfterEachTurn) {
  const Road road = GetParam();
  Chat chat = create_chat(*store, "t", "").value();
  for (int turn = 0; turn < 60; ++turn) {
    chat.messages.push_back(msg("user", "вопрос " + std::to_string(turn)));
    chat.messages.push_back(msg("assistant", long_text(32 << 10, " answer" + std::to_string(turn) + "end")));
  }
  ASSERT_TRUE(save_by(*store, chat, road));
  // The earlier answers rewritten (a cut and a new ending, as a delete and a resend give), and
  // one more turn.
  for (std::size_t i = 1; i < chat.messages.size(); i += 2) chat.messages[i].content += " правка";
  chat.messages.push_back(msg("user", "ещё"));
  chat.messages.push_back(msg("assistant", "lastanswer"));
  ASSERT_TRUE(save_by(*store, chat, road));
  auto back = load_chat(*store, chat.id);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->messages.size(), 122u);
  EXPECT_EQ(back->messages[1].content, chat.messages[1].content);
  EXPECT_EQ(hits("lastanswer"), 1u);
}

TEST_P(LargeSaves, AProjectChatWhoseToolEventsHoldThousandsOfEntriesIsSavedTurnAfterTurn) {
  const Road road = GetParam();
  Chat chat = create_chat(*store, "t", "/srv/pkg").value();
  chat.project_path = "/srv/pkg";
  // The brief's automatic index and search results of each turn: hundreds of matches each, as
  // JSON text inside the result, every string of which the search indexes.
  auto search_result = [](int turn, const char* tool) {
    json matches = json::array();
    for (int i = 0; i < 400; ++i)
      matches.push_back(json{{"path", "pkg/module_" + std::to_string(i % 37) + ".py"},
                             {"line", i},
                             {"text", std::string(tool) + " hit " + std::to_string(turn) + "-" + std::to_string(i) +
                                          " def handler_" + std::to_string(i) + "(self, request):"}});
    return json{{"kind", "result"}, {"name", tool}, {"turn", turn}, {"result", json{{"matches", matches}}.dump()}};
  };
  for (int turn = 0; turn < 4; ++turn) {
    chat.messages.push_back(msg("user", "шаг " + std::to_string(turn)));
    for (const char* tool : {"aoci_query", "semantic_search", "aoci_graph"}) chat.tool_events.push_back(search_result(turn, tool));
    chat.pending = "шаг";
    ASSERT_TRUE(save_by(*store, chat, road)) << "turn " << turn << ", the send's save";
    chat.messages.push_back(msg("assistant", "answerofturn" + std::to_string(turn)));
    chat.pending.clear();
    ASSERT_TRUE(save_by(*store, chat, road)) << "turn " << turn << ", the answer's save";
  }
  auto back = load_chat(*store, chat.id);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->messages.size(), 8u);
  EXPECT_EQ(back->tool_events.size(), 12u);
  EXPECT_EQ(hits("answerofturn3"), 1u);
  EXPECT_GE(hits("semantic_search hit 3-399"), 1u);
}

// A full database: the save fails whole, the connection is left outside any transaction, and
// the same chat saves once there is room again.
TEST_P(LargeSaves, ASaveThatMeetsAFullDatabaseIsUndoneWholeAndTheChatSavesAgainAfter) {
  const Road road = GetParam();
  Chat chat = create_chat(*store, "t", "").value();
  chat.messages.push_back(msg("user", "first question"));
  chat.messages.push_back(msg("assistant", "first answer"));
  ASSERT_TRUE(save_by(*store, chat, road));
  const std::string before = store->with_db([](sqlite3* db) {
    Stmt st(db, "PRAGMA page_count");
    return std::to_string(st.step() == SQLITE_ROW ? st.int64(0) : 0);
  });
  exec_ok("PRAGMA max_page_count=" + before);

  Chat grown = chat;
  grown.title = "renamed";
  grown.messages[1].content = "first answer, edited fullnewword";
  grown.messages.push_back(msg("user", long_text(200 << 10, " fullnewword")));
  grown.messages.push_back(msg("assistant", "second answer"));
  EXPECT_FALSE(save_by(*store, grown, road));
  EXPECT_NE(qyx::testing::read_text(t.data_dir() / "logs/server.log").find("database or disk is full"), std::string::npos);
  EXPECT_TRUE(store->with_db([](sqlite3* db) { return sqlite3_get_autocommit(db) != 0; }));
  auto as_before = load_chat(*store, chat.id);
  ASSERT_TRUE(as_before);
  EXPECT_EQ(as_before->title, "t");
  ASSERT_EQ(as_before->messages.size(), 2u);
  EXPECT_EQ(as_before->messages[1].content, "first answer");
  EXPECT_EQ(hits("fullnewword"), 0u);
  auto listed = list_chats(*store);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].msg_count, 2u);

  exec_ok("PRAGMA max_page_count=1073741823");
  ASSERT_TRUE(save_by(*store, grown, road));
  auto after = load_chat(*store, chat.id);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->title, "renamed");
  EXPECT_EQ(after->messages.size(), 4u);
  EXPECT_EQ(hits("fullnewword"), 2u);
}

INSTANTIATE_TEST_SUITE_P(Roads, LargeSaves, ::testing::Values(Road::Alone, Road::Grouped),
                         [](const auto& info) { return info.param == Road::Alone ? std::string("Alone") : std::string("Grouped"); });
