// The store's read-only connections: searches and chat lists never wait for the writer's lock,
// a search sees one snapshot across its scans, and the database's side files stay private.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <future>
#include <thread>
#include <vector>
#include <mutex>

#include "store/chat_lists.hpp"
#include "store/chat_ops.hpp"
#include "store/chat_search.hpp"
#include "store/search_index.hpp"
#include "store/sqlite.hpp"
#include "tests/fixtures/temp_dir.hpp"

using namespace qyx::store;
using namespace std::chrono_literals;

namespace {

// Fulfils the promise when the scope ends, so a failed check never leaves a thread parked.
struct Releaser {
  std::promise<void>& p;
  ~Releaser() {
    try {
      p.set_value();
    } catch (const std::future_error&) {
    }
  }
};

class StoreReaders : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = open_chat_store(home / "data");
    ASSERT_TRUE(s) << s.error();
    store = *s;
  }
  void TearDown() override { set_search_pause_hook({}); }
  Chat make(const std::string& title) {
    auto c = create_chat(*store, title, "");
    EXPECT_TRUE(c);
    return *c;
  }
  qyx::testing::TempHome home;
  ChatStorePtr store;
};

TEST_F(StoreReaders, ASaveCompletesWhileASearchIsHeldAndTheSearchKeepsItsSnapshot) {
  Chat c = make("старое имя");
  std::promise<void> reached, go;
  std::shared_future<void> go_f = go.get_future().share();
  set_search_pause_hook([&] {
    reached.set_value();
    go_f.wait();
  });
  auto held = std::async(std::launch::async, [&] { return search_chats(*store, "новоеслово", 10); });
  Releaser release_go{go};  // after `held`: it ends first, so the search is never left parked
  ASSERT_EQ(reached.get_future().wait_for(30s), std::future_status::ready);
  set_search_pause_hook({});

  // The writer's lock is free: the save goes through while the search is parked between scans.
  c.title = "новоеслово в названии";
  auto saved = std::async(std::launch::async, [&] { return save_chat(*store, c); });
  ASSERT_EQ(saved.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(saved.get());
  // The live list reads through its own connection too, and sees the save.
  auto listed = list_chats(*store);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->at(0).title, "новоеслово в названии");

  go.set_value();
  auto old_hits = held.get();
  ASSERT_TRUE(old_hits);
  EXPECT_TRUE(old_hits->empty());
  auto new_hits = search_chats(*store, "новоеслово", 10);
  ASSERT_TRUE(new_hits);
  ASSERT_EQ(new_hits->size(), 1u);
  EXPECT_EQ((*new_hits)[0]["chat_id"], c.id);
}

TEST_F(StoreReaders, ReadsDoNotTakeTheWritersLock) {
  const Chat c = make("a");
  std::promise<void> release, holding;
  // Holds the writer's lock until released; list, search and a chat's load still answer.
  std::shared_future<void> released = release.get_future().share();
  auto holder = std::async(std::launch::async, [&] {
    store->with_db([&](sqlite3*) {
      holding.set_value();
      released.wait();
    });
  });
  Releaser releaser{release};
  ASSERT_EQ(holding.get_future().wait_for(30s), std::future_status::ready);
  auto reads = std::async(std::launch::async, [&] {
    return list_chats(*store).has_value() && list_archived_chats(*store).has_value() &&
           search_chats(*store, "a", 5).has_value() && load_chat(*store, c.id).has_value();
  });
  EXPECT_EQ(reads.wait_for(30s), std::future_status::ready);
  release.set_value();
  holder.get();
  EXPECT_TRUE(reads.get());
}

TEST_F(StoreReaders, SideFilesArePrivate) {
  make("a");
  ASSERT_TRUE(list_chats(*store));
  for (const char* suffix : {"", "-wal", "-shm"}) {
    auto p = store->db_path();
    p += suffix;
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
  }
}

}  // namespace

// Saves of many chats at once share commits, and each lands whole: every chat ends with every
// message its own thread saved, and a job that fails is undone without taking the others along.
TEST_F(StoreReaders, ConcurrentSavesLandWholeAndAFailedGroupedJobIsUndoneAlone) {
  constexpr int kThreads = 8, kSaves = 12;
  std::vector<Chat> chats;
  for (int i = 0; i < kThreads; ++i) chats.push_back(make("c" + std::to_string(i)));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      Chat chat = chats[t];
      for (int i = 0; i < kSaves; ++i) {
        chat.messages.push_back(Message{"user", "m" + std::to_string(i), "2026-01-01T00:00:00Z", {}, std::nullopt});
        auto r = save_over_stored(*store, chat.id, [&](std::optional<Chat>) { return std::optional<Chat>(chat); });
        EXPECT_TRUE(r && *r);
      }
    });
  for (auto& th : threads) th.join();
  for (const Chat& c : chats) {
    auto loaded = load_chat(*store, c.id);
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->messages.size(), static_cast<std::size_t>(kSaves));
    EXPECT_EQ(loaded->messages.back().content, "m" + std::to_string(kSaves - 1));
  }

  auto count_titled = [&](const char* title) {
    return store->with_db([&](sqlite3* db) {
      Stmt st(db, "SELECT count(*) FROM chats WHERE title=?1");
      st.bind(1, std::string(title));
      return st.step() == SQLITE_ROW ? st.int64(0) : -1;
    });
  };
  auto retitle = [](const std::string& id, const char* title) {
    return [id, title](sqlite3* db) {
      Stmt st(db, "UPDATE chats SET title=?1 WHERE id=?2");
      return st.ok() && st.bind(1, std::string(title)).bind(2, id).run();
    };
  };
  // A failing job's writes are undone, a message's text among them (the jobs' full-text writes
  // wait for the end of the batch), while the good one's commit: the search's index still
  // mirrors the rows, one text for each key.
  auto with_message = [&](const Chat& chat, const char* text) {
    Chat out = *load_chat(*store, chat.id);
    out.messages.push_back(Message{"assistant", text, "2026-01-01T00:00:01Z", {}, std::nullopt});
    return out;
  };
  const Chat kept_chat = with_message(chats[0], "zzkept message"), undone_chat = with_message(chats[1], "zzundone message");
  const std::function<bool(sqlite3*)> save_good = [&](sqlite3* db) { return save_chat_locked(db, kept_chat); };
  const std::function<bool(sqlite3*)> save_bad = [&](sqlite3* db) { return save_chat_locked(db, undone_chat) && false; };
  {
    std::thread other([&] { EXPECT_TRUE(store->write_grouped(save_good)); });
    EXPECT_FALSE(store->write_grouped(save_bad));
    other.join();
  }
  EXPECT_EQ(load_chat(*store, chats[0].id)->messages.size(), static_cast<std::size_t>(kSaves + 1));
  EXPECT_EQ(load_chat(*store, chats[1].id)->messages.size(), static_cast<std::size_t>(kSaves));
  store->with_db([&](sqlite3* db) {
    EXPECT_TRUE(search_index::complete(db));
    Stmt counts(db, "SELECT (SELECT count(*) FROM search_keys), (SELECT count(*) FROM search_fts)");
    ASSERT_EQ(counts.step(), SQLITE_ROW);
    EXPECT_EQ(counts.int64(0), counts.int64(1));
  });
  auto hits = [&](const char* needle) { return search_chats(*store, needle, 30).value().size(); };
  EXPECT_EQ(hits("zzkept"), 1u);
  EXPECT_TRUE(last_search_used_index());
  EXPECT_EQ(hits("zzundone"), 0u);
  EXPECT_EQ(hits("m11"), static_cast<std::size_t>(kThreads));

  // The same for a failing job's plain write.
  const std::function<bool(sqlite3*)> good = retitle(chats[0].id, "kept");
  const std::function<bool(sqlite3*)> bad = [&](sqlite3* db) { return retitle(chats[1].id, "undone")(db) && false; };
  std::thread other([&] { EXPECT_TRUE(store->write_grouped(good)); });
  EXPECT_FALSE(store->write_grouped(bad));
  other.join();
  EXPECT_EQ(count_titled("kept"), 1);
  EXPECT_EQ(count_titled("undone"), 0);
}
