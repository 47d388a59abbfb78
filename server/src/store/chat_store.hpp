// The chat database chats.sqlite3: one writing connection behind one mutex, held only for the
// statements of one operation, and read-only connections (searches, chat lists, a small pool
// for the loads of turns), each behind a mutex of its own, so that reads never hold up a save
// (WAL lets them read a snapshot while it commits). Saves of many chats at once share one
// transaction (write_grouped). Opening creates the schema and migrates databases of earlier
// versions.
#pragma once
#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <expected>
#include <functional>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qyx::store {

class ChatStore {
 public:
  // Takes over the writing connection and moves its checkpoints to a thread of their own.
  ChatStore(std::filesystem::path db_path, sqlite3* db);
  ~ChatStore();
  ChatStore(const ChatStore&) = delete;
  ChatStore& operator=(const ChatStore&) = delete;

  const std::filesystem::path& db_path() const { return db_path_; }

  // Starts the background build of the search index (opening does, when the store has none or
  // an unfinished one). Searches scan until it is complete.
  void start_index_build();
  // Waits until that build has ended. For tests and benchmarks.
  void wait_index_build();

  // Hands back what the connections' page caches hold (they fill again as reads come), for a
  // server that has gone quiet: their pages, taken while turns ran, are scattered through the
  // heap and keep its freed memory from going back to the system. Returns the bytes freed.
  std::size_t release_memory();

  // Runs f(sqlite3*) under the store's mutex; the only way to reach the writing connection.
  template <class F>
  auto with_db(F&& f) {
    std::lock_guard lk(mu_);
    return f(db_);
  }

  // Chats: one of a few connections, the first one free, for the short reads of many turns at
  // once (a chat's load, the document a save starts from).
  enum class Reader { Search, Lists, Chats };

  // Runs f(sqlite3*) on the read-only connection of `which` under its own mutex, never the
  // writer's; the connection is opened at its first use. When it cannot be opened, f runs on the
  // writing connection under the store's mutex instead (slower, still right). f must only read.
  template <class F>
  auto with_reader(Reader which, F&& f) {
    ReadConnection& r = locked_reader(which);
    std::unique_lock lk(r.mu, std::adopt_lock);
    if (sqlite3* db = reader_db(r)) return f(db);
    lk.unlock();
    return with_db(std::forward<F>(f));
  }

  // Runs job(sqlite3*) on the writing connection inside a transaction that the saves of other
  // threads waiting at the same time share: one commit for all of them, and the lock taken once
  // per batch rather than once per save. The job runs within a savepoint of its own, from this
  // thread or from the one that commits the batch; it returns false when it failed, and what
  // it wrote is then undone while the others' stay. When the shared commit fails, every job of
  // the batch runs again on its own. Returns, once the job's writes are committed or undone,
  // whether they were committed.
  bool write_grouped(const std::function<bool(sqlite3*)>& job);
  // Whether this thread runs a grouped job on `db` now: the job's savepoint undoes all of it
  // when it fails, so what it calls needs no savepoint of its own.
  static bool in_grouped_job(sqlite3* db);

  // As with_reader, calling f(sqlite3*, std::shared_ptr<void>* memo). `memo` is a slot where the
  // reading module may keep what it derived from earlier reads, guarded by the same mutex; it
  // is null when f runs on the writer instead, whose own commits a data-version check misses.
  template <class F>
  auto with_reader_memo(Reader which, F&& f) {
    ReadConnection& r = locked_reader(which);
    std::unique_lock lk(r.mu, std::adopt_lock);
    if (sqlite3* db = reader_db(r)) return f(db, &r.memo);
    lk.unlock();
    return with_db([&](sqlite3* db) { return f(db, static_cast<std::shared_ptr<void>*>(nullptr)); });
  }

 private:
  struct ReadConnection {
    std::mutex mu;
    sqlite3* db = nullptr;
    bool failed = false;  // the opening failed once; not tried again
    std::shared_ptr<void> memo;
  };
  // The open connection of `r` (opening it when needed), or null. Called with r.mu held.
  sqlite3* reader_db(ReadConnection& r);
  // The connection of `which` with its mutex locked; for Chats the pool's first one free, else
  // the next in turn.
  ReadConnection& locked_reader(Reader which);
  template <class F>
  void for_each_reader(F&& f) {
    for (auto& r : readers_) f(r);
    for (auto& r : chat_readers_) f(r);
  }

  struct GroupedJob {
    const std::function<bool(sqlite3*)>* job;
    bool done = false;
    bool committed = false;
    bool lead = false;  // handed the lead for the next batch
    std::condition_variable wake;
  };
  void run_batch(const std::vector<GroupedJob*>& batch);

  // Copies the log into the database on a connection of its own whenever the writer's commits
  // have grown it past the bound, so that no save waits for that copy and its disk sync while it
  // holds the lock; once it has copied all of it, it has the store start the log over.
  class Checkpointer {
   public:
    explicit Checkpointer(ChatStore& store) : store_(store) {}
    ~Checkpointer() { stop(); }
    // Asks for a checkpoint; false when none can run here (the caller checkpoints itself).
    bool request();
    void stop();

   private:
    void run(std::stop_token stop);
    ChatStore& store_;
    std::mutex mu_;
    std::condition_variable_any cv_;
    bool wanted_ = false;
    bool failed_ = false;
    std::jthread thread_;
  };
  static int on_wal_commit(void* self, sqlite3* db, const char* name, int pages);
  // Starts the log over with a commit of the store's own, unless a save has committed since
  // `commits_seen` (that save has started it over itself).
  void start_log_over(std::uint64_t commits_seen);

  std::filesystem::path db_path_;
  sqlite3* db_;
  std::mutex mu_;
  ReadConnection readers_[2];
  static constexpr std::size_t kChatReaders = 4;
  ReadConnection chat_readers_[kChatReaders];
  std::atomic<std::size_t> next_chat_reader_{0};
  std::mutex group_mu_;
  std::vector<GroupedJob*> group_queue_;
  bool group_leader_ = false;
  std::atomic<std::uint64_t> commits_{0};  // the writer's commits so far
  Checkpointer checkpointer_;
  std::jthread index_build_;
};

// Runs `work` inside one read transaction, so that all its statements see one snapshot of the
// database; the transaction ends however work leaves. For the connections of with_reader.
template <class F>
auto in_read_transaction(sqlite3* db, F&& work) {
  struct End {
    sqlite3* db;
    bool open;
    ~End() {
      if (open) sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
  } end{db, sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK};
  return work(db);
}

using ChatStorePtr = std::shared_ptr<ChatStore>;

// Opens (creating when missing) <dir>/chats.sqlite3 and brings its schema up to date.
std::expected<ChatStorePtr, std::string> open_chat_store(const std::filesystem::path& dir);

}  // namespace qyx::store
