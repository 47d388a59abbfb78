/*
 * Runs chat searches against real stores on disk and checks hits, their order, snippets and
 * failures. A shared store is filled once per suite, and the same table of cases runs first by
 * scanning and then, after the store is reopened, through its index; both must give equal results.
 * Separate tests feed the snippet and text-collecting helpers directly. The suite's tests depend
 * on their order, because the second replaces the store the first one used.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>

#include "store/chat_ops.hpp"
#include "store/chat_search.hpp"
#include "store/sqlite.hpp"
#include "tests/fixtures/temp_dir.hpp"

using namespace qyx::store;
using nlohmann::json;
using qyx::testing::TempDir;
using qyx::testing::TempHome;

namespace {

// Both numbers are padded to two digits, so for the values used here the order of the texts is the
// order of the times.
std::string ts(int day, int second = 0) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "2025-01-%02dT00:00:%02d+00:00", day, second);
  return buf;
}

Chat chat(const std::string& id, const std::string& title, const std::string& project, const std::string& updated) {
  Chat c;
  c.id = id;
  c.title = title;
  c.project_path = project;
  c.created_at = c.updated_at = updated;
  return c;
}

Message msg(const std::string& role, const std::string& content, const std::string& at) {
  return Message{role, content, at, {}, {}};
}

// One store holding every case; each case searches for words only its own rows contain.
class SearchStore : public ::testing::Test {
 protected:
  // Runs once for the suite. The store is held through a pointer to its smart pointer, so that a
  // test can close it and open it again at the same place.
  static void SetUpTestSuite() {
    dir_ = new TempHome;  // QYX_HOME at h/ until the suite ends
    store_ = new ChatStorePtr(*open_chat_store(*dir_ / "d"));
    ChatStore& s = **store_;

    Chat ru = chat("ru000001", "Планы релиза", "/home/u/alpha", ts(2));
    ru.messages = {msg("user", "Привет, мир", ts(2, 1)), msg("assistant", "Здравствуйте", ts(2, 2))};
    save_chat(s, ru);

    save_chat(s, chat("pp000001", "misc", "/srv/zebraproj", ts(3)));

    // Each event covers one rule of the walk over tool data: JSON held in a string, array
    // elements, skipped images, more matches than are reported, a missing name, and a word found
    // in a key but not in a value. Their hits carry the chat's updated time, ts(4).
    Chat tools = chat("tl000001", "tools", "", ts(4));
    tools.tool_events = {
        json{{"name", "read_file"}, {"arguments", R"({"path":"src/needlefile.rs","limit":5})"}},
        json{{"name", "batch"}, {"items", json::array({"first", "the itemword here"})}},
        json{{"name", "shot"}, {"images", json::array({"imgword"})}, {"args", {{"images", "imgword"}}}},
        json{{"name", "many"}, {"a", "fivefold"}, {"b", "fivefold"}, {"c", "fivefold"}, {"d", "fivefold"}, {"e", "fivefold"}},
        json{{"result", "nonameword"}},
        json{{"name", "keys"}, {"keyword", 1}},
    };
    save_chat(s, tools);

    Chat many = chat("rp000001", "repeat", "", ts(5));
    // Message i gets second i + 1, so number 29, at second 30, is the newest and must come first.
    for (int i = 0; i < 30; ++i) many.messages.push_back(msg("assistant", "repeatword " + std::to_string(i), ts(5, i + 1)));
    save_chat(s, many);

    // Everything at one instant: the order of addition decides.
    Chat tie = chat("tb000001", "tiebreak title", "", ts(9));
    tie.messages = {msg("user", "tiebreak message", ts(9))};
    tie.tool_events = {json{{"name", "t"}, {"out", "tiebreak tool"}}};
    save_chat(s, tie);
    (void)save_queue(s, tie.id, {json{{"text", "tiebreak queued"}, {"created_at", ts(9)}}});
    (void)save_queue(s, ru.id, {json{{"text", "позже: проверить МИР"}, {"created_at", ts(1)}}});

    // Writes the row with plain SQL because its doc is cut short, without the final brace. The
    // word stands in both title and doc, and the case expects the title hit alone. Going around
    // save_chat is also what makes the first test scan.
    s.with_db([](sqlite3* db) {
      Stmt st(db, "INSERT INTO chats(id,title,created_at,updated_at,doc) VALUES('bd000001','brokenword chat','t',?1,?2)");
      st.bind(1, ts(6)).bind(2, R"({"tool_events":[{"x":"brokenword"}])").run();
    });
  }
  static void TearDownTestSuite() {
    // The store goes first, since its files lie in the directory that dir_ owns.
    delete store_;
    delete dir_;
  }
  static ChatStore& store() { return **store_; }

  static TempHome* dir_;
  static ChatStorePtr* store_;
};
TempHome* SearchStore::dir_ = nullptr;
ChatStorePtr* SearchStore::store_ = nullptr;

// chat_id|role|kind|ts|snippet, after checking the hit's shape.
std::string brief(const json& hit) {
  // EXPECT and not ASSERT, because a fatal assertion needs a function returning void.
  EXPECT_EQ(hit.size(), 6u) << hit.dump();
  for (const char* k : {"chat_id", "title", "role", "kind", "ts", "snippet"})
    EXPECT_TRUE(hit.contains(k) && hit[k].is_string()) << k << " in " << hit.dump();
  return hit.value("chat_id", "") + "|" + hit.value("role", "") + "|" + hit.value("kind", "") + "|" +
         hit.value("ts", "") + "|" + hit.value("snippet", "");
}

}  // namespace

// The cases, on the way search_chats takes (the scan first: a row written around the store's
// code leaves the index incomplete until the store is opened again).
static void check_cases(ChatStore& store) {
  // The newest five of the thirty, in the expected order: number 29 at second 30 down to number 25
  // at second 26.
  std::vector<std::string> newest_five;
  for (int i = 29; i >= 25; --i)
    newest_five.push_back("rp000001|assistant|assistant|" + ts(5, i + 1) + "|repeatword " + std::to_string(i));

  struct Case {
    const char* name;
    std::string query;
    std::size_t limit;
    std::vector<std::string> want;
  };
  // Expected hits run from newest to oldest: the МИР message at ts(2, 1) precedes the queued text
  // at ts(1). The query is trimmed, with U+3000 counting as a blank, and case is ignored beyond
  // ASCII. For the event with five matching fields, the first two in key order, a and b, are
  // reported.
  const std::vector<Case> cases = {
      {"empty", "", 30, {}},
      {"blanks", " \t\n\u3000", 30, {}},
      {"upper-case Cyrillic finds lower case, queue included",
       "  МИР ",
       30,
       {"ru000001|user|user|" + ts(2, 1) + "|Привет, мир", "ru000001|queue|queue|" + ts(1) + "|позже: проверить МИР"}},
      {"project path when the title misses", "ZebraProj", 30, {"pp000001|title|chat|" + ts(3) + "|/srv/zebraproj"}},
      {"title", "планы", 30, {"ru000001|title|chat|" + ts(2) + "|Планы релиза"}},
      {"JSON inside a string argument", "needlefile", 30,
       {"tl000001|tool|tool|" + ts(4) + "|read_file · arguments.path: src/needlefile.rs"}},
      {"array element", "itemword", 30, {"tl000001|tool|tool|" + ts(4) + "|batch · items[1]: the itemword here"}},
      {"images never match", "imgword", 30, {}},
      {"keys never match", "keyword", 30, {}},
      {"two hits per event", "fivefold", 30,
       {"tl000001|tool|tool|" + ts(4) + "|many · a: fivefold", "tl000001|tool|tool|" + ts(4) + "|many · b: fivefold"}},
      {"event without a name", "nonameword", 30, {"tl000001|tool|tool|" + ts(4) + "|tool · result: nonameword"}},
      {"unparsable doc: title only", "brokenword", 30, {"bd000001|title|chat|" + ts(6) + "|brokenword chat"}},
      {"30 matches, limit 5", "repeatword", 5, newest_five},
      {"equal ts keep message, chat, tool, queue", "tiebreak", 30,
       {"tb000001|user|user|" + ts(9) + "|tiebreak message", "tb000001|title|chat|" + ts(9) + "|tiebreak title",
        "tb000001|tool|tool|" + ts(9) + "|t · out: tiebreak tool", "tb000001|queue|queue|" + ts(9) + "|tiebreak queued"}},
      {"limit 0 behaves as 1", "tiebreak", 0, {"tb000001|user|user|" + ts(9) + "|tiebreak message"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    auto hits = search_chats(store, c.query, c.limit);
    // A fatal failure leaves check_cases but not the test that called it, which still goes on to
    // its index check.
    ASSERT_TRUE(hits) << hits.error().message;
    for (const auto& h : *hits) got.push_back(brief(h));
    EXPECT_EQ(got, c.want) << c.name;
  }
  // The title is checked separately, since the brief form leaves it out.
  auto hit = search_chats(store, "МИР", 1).value();
  ASSERT_EQ(hit.size(), 1u);
  EXPECT_EQ(hit[0]["title"], "Планы релиза");
}

// Has to run before the next test: once the store has been reopened, the index is used and the
// last expectation would fail.
TEST_F(SearchStore, Cases) {
  check_cases(store());
  EXPECT_FALSE(last_search_used_index());
}

TEST_F(SearchStore, TheIndexGivesTheSameCasesOnceRebuilt) {
  // Closes the old store before opening the same directory, and the later tests then work on the
  // new one through store().
  delete store_;
  store_ = new ChatStorePtr(*open_chat_store(*dir_ / "d"));
  // The index must be finished before the cases run, or the expectation that it was used could
  // fail.
  store().wait_index_build();
  check_cases(store());
  EXPECT_TRUE(last_search_used_index());
}

TEST_F(SearchStore, ABlankQueryNeverTakesTheLock) {
  // Declared outside the callback because a future from std::async waits for its task when
  // destroyed. Inside, a search stuck on the lock would keep the callback from returning and the
  // lock from being released.
  std::future<std::vector<json>> pending;
  bool returned = store().with_db([&](sqlite3*) {
    pending = std::async(std::launch::async, [] { return search_chats(store(), " \n ", 30).value(); });
    // The lock is held during this wait, so a search that needed it could not finish, and after
    // two seconds the result would be false.
    return pending.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  });
  EXPECT_TRUE(returned);
  EXPECT_TRUE(pending.get().empty());
}

TEST(SearchSnippet, WindowEllipsisAndWhiteSpace) {
  // Two-byte letters, so that a byte count would land elsewhere: character p of a text of n
  // characters with the word "ЦЕЛЬ" at character `at`.
  auto text = [](std::size_t n, std::size_t at, std::size_t from, std::size_t to) {
    const char* word[] = {"Ц", "Е", "Л", "Ь"};
    std::string out;
    // Builds only the characters from "from" up to "to" of the imagined text, so the expected
    // window comes from the same rule as the input.
    for (std::size_t p = from; p < to && p < n; ++p) {
      if (p >= at && p < at + 4) {
        out += word[p - at];
      } else {
        // The 32 letters from U+0430 to U+044F, which take two bytes each in UTF-8. The first one
        // becomes D0 B0.
        char32_t c = U'а' + p % 32;
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    return out;
  };
  // The window starts a third of its width before the match: 220 / 3 = 73, so 300 - 73 = 227, and
  // it ends at 227 + 220 = 447. Text is cut on both sides, hence two ellipses.
  EXPECT_EQ(search_snippet(text(500, 300, 0, 500), "цель", 220), "…" + text(500, 300, 227, 447) + "…");
  EXPECT_EQ(search_snippet(text(50, 10, 0, 50), "цель", 220), text(50, 10, 0, 50));

  struct Case {
    std::string text, needle;
    std::size_t width;
    std::string want;
  };
  // Runs of white space, wide and no-break spaces included, shrink to one blank and vanish at the
  // ends. Without a match the window begins at the start. In the abc case the match is at 11 and
  // the window at 9, so five characters remain and it is not moved back to fill the six.
  const std::vector<Case> cases = {
      {" \n a \r\n\t b\u00a0\u2003c \u3000", "b", 220, "a b c"},
      {"no such word here", "zzz", 5, "no su…"},
      {"0123456789 abc", "abc", 6, "…9 abc"},  // lead 2: the window starts at 9
      {"", "x", 220, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(search_snippet(c.text, c.needle, c.width), c.want) << c.text;
}

TEST(SearchSnippet, ADottedCapitalIBeforeTheMatchKeepsTheWindowOnIt) {
  // Each "İ" lowers to two characters: the window counts the text's own characters.
  auto rep = [](const char* s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // The word is at character 101, so the window starts at 28 and keeps 72 of the "İ". In the
  // lowered text the word would be at 201, and a window starting at 128 would miss it. The second
  // needle begins on the last "İ", at 99, so its window starts at 26 and keeps 74.
  const std::string text = rep("İ", 100) + " цель " + rep("я", 300);
  const std::string at_word = "…" + rep("İ", 72) + " цель " + rep("я", 142) + "…";
  const std::string at_i = "…" + rep("İ", 74) + " цель " + rep("я", 140) + "…";
  EXPECT_EQ(search_snippet(text, "цель", 220), at_word);
  EXPECT_EQ(search_snippet(text, "i̇ цель", 220), at_i);

  TempHome t;
  auto s = open_chat_store(t / "d").value();
  Chat c = chat("ii000001", "t", "", ts(1));
  c.messages = {msg("user", text, ts(1))};
  ASSERT_TRUE(save_chat(*s, c));
  // Both ways must cut the same snippet. This store was filled through save_chat alone, so Auto
  // can use the index without reopening.
  for (auto path : {SearchPath::Auto, SearchPath::Scan})
    for (const auto& [query, want] : {std::pair{"ЦЕЛЬ", at_word}, std::pair{"İ ЦЕЛЬ", at_i}}) {
      auto hits = search_chats(*s, query, 5, path).value();
      ASSERT_EQ(hits.size(), 1u) << query;
      EXPECT_EQ(hits[0]["snippet"], want) << query;
      EXPECT_EQ(last_search_used_index(), path == SearchPath::Auto);
    }
}

TEST(SearchText, MatchesAreCollectedByPathInKeyOrder) {
  // The needle as a key and the images members give nothing, even inside the JSON string. Strings
  // that parse as JSON are walked and extend the path, as in list[1].deep[0]; the one that fails
  // to parse is matched as plain text.
  json v = {{"z", "needle last"},
            {"images", {"needle"}},
            {"needle", 1},
            {"list", {"x", R"({"deep":["NEEDLE"],"images":"needle"})"}},
            {"s", R"(  [1,"needle"] )"},
            {"t", "{not json, needle"}};
  std::vector<TextMatch> got;
  collect_text_matches(v, "", "needle", got);
  EXPECT_EQ(got, (std::vector<TextMatch>{{"list[1].deep[0]", "NEEDLE"},
                                         {"s[1]", "needle"},
                                         {"t", "{not json, needle"},
                                         {"z", "needle last"}}));
  // The function appends to the vector, so the earlier matches have to go first.
  got.clear();
  collect_text_matches(json::array({"needle", json::array({"needle"})}), "root", "needle", got);
  EXPECT_EQ(got, (std::vector<TextMatch>{{"root[0]", "needle"}, {"root[1][0]", "needle"}}));
}

TEST(SearchFailure, AReadCutShortIsAnErrorNotFewerHits) {
  TempDir t;
  auto opened = open_chat_store(t / "d");
  ASSERT_TRUE(opened) << opened.error();
  ChatStore& s = **opened;
  Chat big = chat("big00001", "big", "", ts(1));
  big.messages = {msg("user", "needle " + std::string(2000, 'x'), ts(1))};
  ASSERT_TRUE(save_chat(s, big));
  Chat small = chat("sm000001", "small", "", ts(2));
  small.messages = {msg("user", "needle here", ts(2))};
  ASSERT_TRUE(save_chat(s, small));
  // Shows that both messages are found before any limit is set, so the failure below comes from
  // the limit.
  ASSERT_EQ(search_chats(s, "needle", 30).value().size(), 2u);

  // The long message is read after the short one and fails its step.
  // Searches read through the store's search connection.
  s.with_reader(ChatStore::Reader::Search, [](sqlite3* db) { return sqlite3_limit(db, SQLITE_LIMIT_LENGTH, 1000); });
  EXPECT_FALSE(search_chats(s, "needle", 30));
  // The limit belongs to the connection, so it is lifted on the same one. Otherwise the next
  // search could fail on length and not on the dropped table.
  s.with_reader(ChatStore::Reader::Search, [](sqlite3* db) { return sqlite3_limit(db, SQLITE_LIMIT_LENGTH, 1'000'000'000); });

  s.with_db([](sqlite3* db) { return exec(db, "DROP TABLE queue"); });
  auto r = search_chats(s, "needle", 30);
  ASSERT_FALSE(r);
  // SQLite's own message has to reach the caller, so a failed search tells which table was the
  // cause.
  EXPECT_NE(r.error().message.find("no such table: queue"), std::string::npos) << r.error().message;
}
