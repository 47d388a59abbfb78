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

// Runs f on the memo of `db` under the lock; nothing for a connection that keeps none.
template <class F>
void with_memo(sqlite3* db, F&& f) {
  auto& all = memos();
  std::lock_guard lk(all.mu);
  if (auto it = all.by_db.find(db); it != all.by_db.end()) f(it->second);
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
  const std::vector<std::uint64_t>* found = nullptr;
  with_memo(db, [&](Memo& m) {
    if (version != m.data_version || version < 0) {
      // Another connection committed since: any of its rows may have changed.
      m.rows.clear();
      m.data_version = version;
      return;
    }
    if (const auto it = m.rows.find(chat_id); it != m.rows.end()) found = &it->second;
  });
  return found;
}

void stage(sqlite3* db, const std::string& chat_id, std::vector<std::uint64_t> rows) {
  with_memo(db, [&](Memo& m) {
    m.rows.erase(chat_id);
    m.staged.emplace_back(chat_id, std::move(rows));
  });
}

void forget_chat(sqlite3* db, const std::string& chat_id) {
  with_memo(db, [&](Memo& m) {
    m.rows.erase(chat_id);
    std::erase_if(m.staged, [&](const auto& s) { return s.first == chat_id; });
  });
}

void begin(sqlite3* db) { rolled_back(db); }

std::size_t mark(sqlite3* db) {
  std::size_t n = 0;
  with_memo(db, [&](Memo& m) { n = m.staged.size(); });
  return n;
}

void drop_after(sqlite3* db, std::size_t mark) {
  with_memo(db, [&](Memo& m) {
    if (mark < m.staged.size()) m.staged.erase(m.staged.begin() + static_cast<std::ptrdiff_t>(mark), m.staged.end());
  });
}

void committed(sqlite3* db) {
  with_memo(db, [](Memo& m) {
    if (m.rows.size() + m.staged.size() > kMaxChats) m.rows.clear();
    for (auto& [id, rows] : m.staged) m.rows[id] = std::move(rows);
    m.staged.clear();
  });
}

void rolled_back(sqlite3* db) {
  with_memo(db, [](Memo& m) { m.staged.clear(); });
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
