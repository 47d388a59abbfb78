// A save writes only the message rows that differ from what this connection last committed;
// these cases are the ones where that memory would be wrong if it were trusted: another
// connection's write, a grouped job or a caller's transaction undone, a chat cut shorter.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "store/chat_ops.hpp"
#include "store/sqlite.hpp"
#include "tests/fixtures/temp_dir.hpp"

using namespace qyx::store;

namespace {

Message msg(const std::string& text) { return Message{"user", text, "2026-01-01T00:00:00Z", {}, std::nullopt}; }

std::vector<std::string> texts(const Chat& c) {
  std::vector<std::string> out;
  for (const auto& m : c.messages) out.push_back(m.content);
  return out;
}

class RowMemo : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = open_chat_store(home / "data");
    ASSERT_TRUE(s) << s.error();
    store = *s;
  }
  Chat chat_with(const std::vector<std::string>& contents) {
    auto c = create_chat(*store, "t", "");
    EXPECT_TRUE(c);
    for (const auto& t : contents) c->messages.push_back(msg(t));
    save(*c);
    return *c;
  }
  void save(const Chat& c) {
    auto r = save_over_stored(*store, c.id, [&](std::optional<Chat>) { return std::optional<Chat>(c); });
    ASSERT_TRUE(r && *r);
  }
  std::vector<std::string> stored(const Chat& c) { return texts(*load_chat(*store, c.id)); }
  qyx::testing::TempHome home;
  ChatStorePtr store;
};

TEST_F(RowMemo, SavesKeepEveryRowRightWhateverHappenedSinceTheLastOne) {
  // Rows changed, added and cut by this store's own saves.
  Chat c = chat_with({"a", "b", "c"});
  c.messages[1].content = "b2";
  c.messages.push_back(msg("d"));
  save(c);
  EXPECT_EQ(stored(c), (std::vector<std::string>{"a", "b2", "c", "d"}));
  c.messages.resize(1);
  save(c);
  EXPECT_EQ(stored(c), (std::vector<std::string>{"a"}));
  c.messages = {msg("a"), msg("b2"), msg("c")};
  save(c);
  EXPECT_EQ(stored(c), (std::vector<std::string>{"a", "b2", "c"}));

  // Another connection rewrites a row and drops one: the next save puts the chat's rows back.
  {
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((home / "data" / "chats.sqlite3").c_str(), &other), SQLITE_OK);
    sqlite3_busy_timeout(other, 5000);
    ASSERT_EQ(sqlite3_exec(other,
                           ("UPDATE messages SET content='x' WHERE chat_id='" + c.id + "' AND seq=0;"
                            "DELETE FROM messages WHERE chat_id='" + c.id + "' AND seq=2;").c_str(),
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(other);
  }
  save(c);
  EXPECT_EQ(stored(c), (std::vector<std::string>{"a", "b2", "c"}));

  // A grouped job that wrote the rows and then failed is undone: the same rows saved again
  // are written, not taken as there.
  Chat g = chat_with({"a"});
  Chat longer = g;
  longer.messages.push_back(msg("b"));
  const std::function<bool(sqlite3*)> fails = [&](sqlite3* db) { return save_chat_locked(db, longer) && false; };
  EXPECT_FALSE(store->write_grouped(fails));
  EXPECT_EQ(stored(g), (std::vector<std::string>{"a"}));
  save(longer);
  EXPECT_EQ(stored(g), (std::vector<std::string>{"a", "b"}));

  // The same for a save inside a caller's transaction that the caller then rolls back.
  Chat t = chat_with({"a"});
  Chat more = t;
  more.messages.push_back(msg("b"));
  auto r = in_one_transaction(*store, [&](sqlite3* db) {
    ASSERT_TRUE(save_chat_locked(db, more));
    throw std::runtime_error("stop");
  });
  EXPECT_FALSE(r);
  EXPECT_EQ(stored(t), (std::vector<std::string>{"a"}));
  save(more);
  EXPECT_EQ(stored(t), (std::vector<std::string>{"a", "b"}));
  // And one such a transaction commits, followed by a save that changes nothing.
  Chat third = more;
  third.messages.push_back(msg("c"));
  ASSERT_TRUE(in_one_transaction(*store, [&](sqlite3* db) { ASSERT_TRUE(save_chat_locked(db, third)); }));
  save(more);
  EXPECT_EQ(stored(t), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
