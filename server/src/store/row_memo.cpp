#include "store/row_memo.hpp"

#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "common/core/hash.hpp"
#include "store/sqlite.hpp"

namespace qyx::store::row_memo {

namespace {

// More chats than this and the memo starts over: it only spares work, so losing it costs one
// full write per chat.
constexpr std::size_t kMaxChats = 4096;

struct Memo {
  std::int64_t data_version = -1;
  std::unordered_map<std::string, std::vector<std::uint64_t>> rows;
  std::vector<std::pair<std::string, std::vector<std::uint64_t>>> staged;
};

struct Memos {
  std::mutex mu;
  std::map<sqlite3*, Memo> by_db;
};

Memos& memos() {
  static auto* m = new Memos();  // never freed: connections may close while the process ends
  return *m;
}

std::int64_t data_version(sqlite3* db) {
  Stmt st = kept_statement(db, "PRAGMA data_version");
  if (!st.ok() || st.step() != SQLITE_ROW) return -2;  // unknown: never equal to a kept one
  return st.int64(0);
}

void mix(std::uint64_t& h, std::string_view part) {
  h ^= core::fnv1a64(part);
  h *= 0x100000001b3ULL;
  h ^= part.size();
}

}  // namespace

std::uint64_t row_fingerprint(const Message& m, std::string_view images_text) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  mix(h, m.role);
  mix(h, m.content);
  mix(h, m.ts);
  mix(h, images_text);
  if (m.sent_content) {
    mix(h, "\x01");
    mix(h, *m.sent_content);
  } else {
    mix(h, "\x00");
  }
  return h;
}

const std::vector<std::uint64_t>* committed_rows(sqlite3* db, const std::string& chat_id) {
  const std::int64_t version = data_version(db);
  auto& all = memos();
  std::lock_guard lk(all.mu);
  const auto found = all.by_db.find(db);
  if (found == all.by_db.end()) return nullptr;
  Memo& m = found->second;
  if (version != m.data_version || version < 0) {
    // Another connection committed since: any of its rows may have changed.
    m.rows.clear();
    m.data_version = version;
    return nullptr;
  }
  const auto it = m.rows.find(chat_id);
  return it == m.rows.end() ? nullptr : &it->second;
}

void stage(sqlite3* db, const std::string& chat_id, std::vector<std::uint64_t> rows) {
  auto& all = memos();
  std::lock_guard lk(all.mu);
  const auto found = all.by_db.find(db);
  if (found == all.by_db.end()) return;
  found->second.rows.erase(chat_id);
  found->second.staged.emplace_back(chat_id, std::move(rows));
}

void forget_chat(sqlite3* db, const std::string& chat_id) {
  auto& all = memos();
  std::lock_guard lk(all.mu);
  if (auto it = all.by_db.find(db); it != all.by_db.end()) {
    it->second.rows.erase(chat_id);
    std::erase_if(it->second.staged, [&](const auto& s) { return s.first == chat_id; });
  }
}

void begin(sqlite3* db) { rolled_back(db); }

std::size_t mark(sqlite3* db) {
  auto& all = memos();
  std::lock_guard lk(all.mu);
  const auto it = all.by_db.find(db);
  return it == all.by_db.end() ? 0 : it->second.staged.size();
}

void drop_after(sqlite3* db, std::size_t mark) {
  auto& all = memos();
  std::lock_guard lk(all.mu);
  const auto it = all.by_db.find(db);
  if (it == all.by_db.end()) return;
  auto& staged = it->second.staged;
  if (mark < staged.size()) staged.erase(staged.begin() + static_cast<std::ptrdiff_t>(mark), staged.end());
}

void committed(sqlite3* db) {
  auto& all = memos();
  std::lock_guard lk(all.mu);
  const auto it = all.by_db.find(db);
  if (it == all.by_db.end()) return;
  Memo& m = it->second;
  if (m.rows.size() + m.staged.size() > kMaxChats) m.rows.clear();
  for (auto& [id, rows] : m.staged) m.rows[id] = std::move(rows);
  m.staged.clear();
}

void rolled_back(sqlite3* db) {
  auto& all = memos();
  std::lock_guard lk(all.mu);
  if (auto it = all.by_db.find(db); it != all.by_db.end()) it->second.staged.clear();
}

void adopt(sqlite3* db) {
  auto& all = memos();
  std::lock_guard lk(all.mu);
  all.by_db[db] = Memo{};
}

void forget(sqlite3* db) {
  auto& all = memos();
  std::lock_guard lk(all.mu);
  all.by_db.erase(db);
}

}  // namespace qyx::store::row_memo
