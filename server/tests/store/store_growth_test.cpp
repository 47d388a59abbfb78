// What the store keeps on disk as chats grow: the search index holds one entry per tool event
// (not one per string inside it), a store indexed the earlier way gets its chat entries made
// again, and the log that one large save grew is started over and cut back once it is checkpointed.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "store/chat_ops.hpp"
#include "store/chat_search.hpp"
#include "store/chat_store.hpp"
#include "store/sqlite.hpp"
#include "tests/fixtures/command_output.hpp"
#include "tests/fixtures/temp_dir.hpp"

using namespace qyx::store;
using nlohmann::json;
using qyx::testing::command_output;
using qyx::testing::TempHome;

namespace {

std::string sql_value(const std::filesystem::path& db, const std::string& query) {
  std::string out = command_output("sqlite3 '" + db.string() + "' \"" + query + "\"");
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A project map as the automatic look-up stores it (JSON text inside the preview), once per turn.
json map_event(int files) {
  json nodes = json::array();
  for (int f = 0; f < files; ++f)
    for (int s = 0; s < 5; ++s)
      nodes.push_back({{"id", "s:src/m" + std::to_string(f) + ".py:" + std::to_string(s)},
                       {"label", "handler_" + std::to_string(f) + "_" + std::to_string(s)},
                       {"path", "src/m" + std::to_string(f) + ".py"}});
  return {{"kind", "result"}, {"name", "aoci_graph"}, {"auto", true}, {"preview", json{{"nodes", nodes}}.dump()}};
}

Chat chat_with_events() {
  Chat c;
  c.id = "growth";
  c.title = "Карта проекта";
  c.project_path = "/home/u/proj";
  c.created_at = c.updated_at = "2026-01-02T10:00:00+00:00";
  c.messages.push_back(Message{"user", "Что в проекте?", c.created_at, {}, {}});
  c.tool_events.push_back(map_event(20));
  c.tool_events.push_back({{"kind", "result"}, {"name", "read_file"}, {"preview", "def Обработчик_ΣΟΦΟΣ(): pass"}});
  c.tool_events.push_back(map_event(20));  // the next turn's map, the same as the first
  c.tool_events.push_back(map_event(21));  // one more file: only its strings are new
  return c;
}

void expect_hits_as_the_scan(ChatStore& s, std::initializer_list<const char*> needles) {
  for (const char* needle : needles)
    for (std::size_t limit : {1u, 50u}) {
      auto scan = search_chats(s, needle, limit, SearchPath::Scan);
      ASSERT_TRUE(scan);
      for (SearchPath way : {SearchPath::Auto, SearchPath::IndexLookup, SearchPath::IndexWalk}) {
        auto fast = search_chats(s, needle, limit, way);
        ASSERT_TRUE(fast);
        EXPECT_TRUE(last_search_used_index()) << needle;
        EXPECT_EQ(json(*fast).dump(), json(*scan).dump()) << needle << " limit " << limit;
      }
    }
}

// An entry for the title, the project and each tool event with a string not met before in the
// chat; every hit of the scan is still found, the repeated map's included.
TEST(StoreGrowth, OneIndexEntryPerToolEventAndTheScansHits) {
  TempHome t;
  auto s = open_chat_store(t / "d").value();
  ASSERT_TRUE(save_chat(*s, chat_with_events()));
  const auto db = s->db_path();
  EXPECT_EQ(sql_value(db, "SELECT group_concat(ref) FROM (SELECT ref FROM search_keys WHERE kind=1 ORDER BY ref)"), "0,1,2,3,5");
  EXPECT_EQ(sql_value(db, "SELECT COUNT(*) FROM search_keys"), sql_value(db, "SELECT COUNT(*) FROM search_fts"));
  expect_hits_as_the_scan(*s, {"handler_3_4", "handler_20_1", "src/m7.py", "обработчик_σοφος", "proj", "карта", "nothing here"});
  auto hits = search_chats(*s, "handler_3_4", 50);
  ASSERT_TRUE(hits);
  EXPECT_EQ(hits->size(), 3u);  // once in each of the three maps
}

// A store indexed the earlier way (an entry for every string) keeps its message entries and
// gets its chat entries made again at the opening; until then searches scan.
TEST(StoreGrowth, AStoreWithAnEntryPerStringHasItsIndexBuiltAgain) {
  TempHome t;
  const auto dir = t / "d";
  std::string message_ids;
  {
    auto s = open_chat_store(dir).value();
    ASSERT_TRUE(save_chat(*s, chat_with_events()));
    message_ids = sql_value(s->db_path(), "SELECT group_concat(id) FROM search_keys WHERE kind=0");
  }
  const auto db = dir / "chats.sqlite3";
  // The earlier layout's leftovers: an entry per string, one of them naming a text no longer held.
  std::string sql = "UPDATE search_state SET value='2' WHERE key='layout';";
  for (int i = 0; i < 40; ++i) {
    const std::string id = std::to_string((std::int64_t{1} << 56) + 1000 + i);
    sql += "INSERT INTO search_keys(id, chat_id, kind, ref, hash) VALUES(" + id + ", 'growth', 1, 2, " + std::to_string(i) + ");";
    sql += "INSERT INTO search_fts(rowid, text) VALUES(" + id + ", 'stale leaf zqzqzq " + std::to_string(i) + "');";
  }
  ASSERT_EQ(command_output("sqlite3 '" + db.string() + "' \"" + sql + "\" 2>&1"), "");
  auto s = open_chat_store(dir).value();
  s->wait_index_build();
  EXPECT_EQ(sql_value(db, "SELECT value FROM search_state WHERE key='layout'"), "4");
  EXPECT_EQ(sql_value(db, "SELECT value FROM search_state WHERE key='complete'"), "1");
  EXPECT_EQ(sql_value(db, "SELECT group_concat(ref) FROM (SELECT ref FROM search_keys WHERE kind=1 ORDER BY ref)"), "0,1,2,3,5");
  EXPECT_EQ(sql_value(db, "SELECT COUNT(*) FROM search_fts WHERE text LIKE '%zqzqzq%'"), "0");
  EXPECT_EQ(sql_value(db, "SELECT COUNT(*) FROM search_keys WHERE kind=0"), std::to_string(std::count(message_ids.begin(), message_ids.end(), ',') + 1));
  expect_hits_as_the_scan(*s, {"handler_3_4", "src/m20.py", "обработчик", "zqzqzq"});
}

// A save of 12 MB grows the log past that; once the store's checkpointer has copied all of it,
// the store starts the log over and cuts it back to the bound by itself, without waiting for a
// save to do it (that save would hold the writer's lock through the log's disk sync), and the
// next save goes on in the log started over.
TEST(StoreGrowth, TheStoreStartsTheLogOverOnceItsCheckpointCopiedItAll) {
  TempHome t;
  auto s = open_chat_store(t / "d").value();
  Chat big;
  big.id = "big";
  big.title = "Большой";
  big.created_at = big.updated_at = "2026-01-02T10:00:00+00:00";
  for (int i = 0; i < 40; ++i) big.messages.push_back(Message{"user", std::string(300'000, static_cast<char>('a' + i % 26)), big.created_at, {}, {}});
  ASSERT_TRUE(save_chat(*s, big));
  const std::filesystem::path wal = s->db_path().string() + "-wal";
  ASSERT_GT(std::filesystem::file_size(wal), 12'000'000u);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::filesystem::file_size(wal) > (4u << 20) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_LE(std::filesystem::file_size(wal), 4u << 20);
  big.title = "Большой, второй раз";
  big.updated_at = "2026-01-02T10:01:00+00:00";
  big.messages.push_back(Message{"user", "ещё", big.updated_at, {}, {}});
  ASSERT_TRUE(save_chat(*s, big));
  EXPECT_LE(std::filesystem::file_size(wal), 4u << 20);
  const auto loaded = load_chat(*s, big.id);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->title, big.title);
  EXPECT_EQ(loaded->messages, big.messages);
}

}  // namespace
