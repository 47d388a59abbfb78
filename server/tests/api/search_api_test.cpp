// GET /api/search through the server's own router on loopback, over a real store.
#include <gtest/gtest.h>

#include "server/tests/api/chats_api_fixture.hpp"
#include "store/chat_search.hpp"

using namespace qyx;
using nlohmann::json;
using qyx::testing::ChatsApi;

namespace {

// The fixture adds to ChatsApi a chat of many equal hits. That is what the limit test needs, since
// its answer must depend on the limit and not on which messages match.
class SearchApi : public ChatsApi {
 protected:
  // One chat with `n` messages holding "matchword", at distinct times.
  void matching_messages(int n) {
    // The number in the text and the time rise together, so the message with the highest number is
    // also the newest and a test can name the expected first hit.
    new_chat([&](store::Chat& c) {
      for (int i = 0; i < n; ++i) {
        char at[40];
        // Minute and second come from i, so i = 39 is stamped 00:00:39 and i = 61 would be
        // 00:01:01. The stamps stay valid and distinct up to n = 3600, after which the minute
        // field would run past 59.
        std::snprintf(at, sizeof at, "2025-03-01T00:%02d:%02d+00:00", i / 60, i % 60);
        c.messages.push_back({i % 2 ? "assistant" : "user", "matchword " + std::to_string(i), at, {}, {}});
      }
    });
  }
};

}  // namespace

TEST_F(SearchApi, QueryAndItsAnswerForm) {
  auto r = request("GET", "/api/search");
  EXPECT_EQ(r.status, 200);
  // The body is compared as text, so the key order, results before query, is held too.
  EXPECT_EQ(r.body, R"({"results":[],"query":""})");
  r = request("GET", "/api/search?q=%20%20");
  EXPECT_EQ(r.status, 200);
  // The two encoded spaces are echoed untrimmed, yet they search for nothing: a blank query is an
  // empty answer, not an error.
  EXPECT_EQ(r.body, R"({"results":[],"query":"  "})");

  std::string id = new_chat([](store::Chat& c) { c.messages = {{"assistant", "Hello WORLD", "2025-03-02T00:00:00+00:00", {}, {}}}; });
  // The query is lower case and the message has WORLD: matching ignores case, while the snippet
  // keeps the message's own spelling.
  json hits = get_json("/api/search?q=world");
  ASSERT_EQ(hits["results"].size(), 1u) << hits.dump();
  const json& hit = hits["results"][0];
  EXPECT_EQ(hit["chat_id"], id);
  EXPECT_EQ(hit["role"], "assistant");
  EXPECT_EQ(hit["kind"], "assistant");
  EXPECT_EQ(hit["snippet"], "Hello WORLD");
  EXPECT_EQ(hits["query"], "world");
}

TEST_F(SearchApi, TheLimitIsReadByHand) {
  matching_messages(40);
  struct Case {
    const char* limit;
    std::size_t hits;
  };
  // 0 is raised to 1, and 500 returns the 40 messages there are. Text, a negative, a lone plus
  // (%2B) and a number too large for 64 bits fall back to the default of 30, whereas "+7" is read
  // as 7.
  for (const Case& c : {Case{"0", 1}, Case{"500", 40}, Case{"abc", 30}, Case{"-5", 30}, Case{"%2B", 30},
                        Case{"%2B7", 7}, Case{"7", 7}, Case{"99999999999999999999", 30}}) {
    json answer = get_json(std::string("/api/search?q=MATCHWORD&limit=") + c.limit);
    ASSERT_TRUE(answer["results"].is_array()) << answer.dump();
    EXPECT_EQ(answer["results"].size(), c.hits) << c.limit;
    // The newest first.
    if (!answer["results"].empty()) EXPECT_EQ(answer["results"][0]["snippet"], "matchword 39") << c.limit;
  }
  EXPECT_EQ(get_json("/api/search?q=matchword")["results"].size(), 30u);
}

TEST_F(SearchApi, AFailedReadIsA500WithTheStoresText) {
  new_chat([](store::Chat& c) { c.messages = {{"user", "needle " + std::string(3000, 'x'), "2025-03-01T00:00:00+00:00", {}, {}}}; });
  // sqlite3_limit acts on one connection, so it has to be set on the Search reader. The message of
  // 3007 bytes was stored before the limit dropped to 1000, so the write succeeds and reading it
  // back fails.
  state.store->with_reader(store::ChatStore::Reader::Search, [](sqlite3* db) { return sqlite3_limit(db, SQLITE_LIMIT_LENGTH, 1000); });
  for (const char* q : {"needle", "ne"}) {  // the index's way and the scan's
    auto r = request("GET", std::string("/api/search?q=") + q);
    EXPECT_EQ(r.status, 500) << q;
    EXPECT_NE(r.body.find("searching the messages"), std::string::npos) << r.body;
  }
}
