// The chat database chats.sqlite3: one connection behind one mutex, held only for the statements
// of one operation. Opening creates the schema and migrates databases of earlier versions.
#pragma once
#include <sqlite3.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

namespace qyx::store {

class ChatStore {
 public:
  ChatStore(std::filesystem::path db_path, sqlite3* db) : db_path_(std::move(db_path)), db_(db) {}
  ~ChatStore();
  ChatStore(const ChatStore&) = delete;
  ChatStore& operator=(const ChatStore&) = delete;

  const std::filesystem::path& db_path() const { return db_path_; }

  // Runs f(sqlite3*) under the store's mutex; the only way to reach the connection.
  template <class F>
  auto with_db(F&& f) {
    std::lock_guard lk(mu_);
    return f(db_);
  }

 private:
  std::filesystem::path db_path_;
  sqlite3* db_;
  std::mutex mu_;
};

using ChatStorePtr = std::shared_ptr<ChatStore>;

// Opens (creating when missing) <dir>/chats.sqlite3 and brings its schema up to date.
std::expected<ChatStorePtr, std::string> open_chat_store(const std::filesystem::path& dir);

}  // namespace qyx::store
