#include "store/chat_lists.hpp"

#include <memory>
#include <optional>
#include <string_view>

namespace qyx::store {

namespace {

// Every member comes from a column of chats kept by the saves: no document is read and no
// message is counted.
constexpr std::string_view kSummarySelect =
    "SELECT c.id, c.title, c.project, c.updated_at, c.msg_count, c.pinned, c.tag, c.parent_id"
    " FROM chats c WHERE c.archived = ";

// The last rows of each list with the database's data version they were read at. The page asks
// for the live list every few seconds, and between two saves nothing in it can change.
struct ListsMemo {
  std::int64_t version[2] = {-1, -1};
  std::vector<ChatSummary> rows[2];
};

// The connection's data version: it changes whenever another connection has committed since.
std::optional<std::int64_t> data_version(sqlite3* db) {
  Stmt st(db, "PRAGMA data_version");
  if (!st.ok() || st.step() != SQLITE_ROW) return std::nullopt;
  return st.int64(0);
}

std::expected<std::vector<ChatSummary>, StoreError> run_summary_query(ChatStore& store, bool archived, std::string_view order) {
  std::string sql(kSummarySelect);
  sql += archived ? "1" : "0";
  sql += order;
  // The lists connection: the page polls the live list, and that must never hold up a save.
  return store.with_reader_memo(ChatStore::Reader::Lists, [&](sqlite3* db, std::shared_ptr<void>* slot) {
    return in_read_transaction(db, [&](sqlite3* conn) -> std::expected<std::vector<ChatSummary>, StoreError> {
      // Read inside the transaction, so the version belongs to the snapshot the rows come from.
      auto version = slot ? data_version(conn) : std::nullopt;
      ListsMemo* memo = nullptr;
      if (version) {
        if (!*slot) *slot = std::make_shared<ListsMemo>();
        memo = static_cast<ListsMemo*>(slot->get());
        if (memo->version[archived] == *version) return memo->rows[archived];
      }
      Stmt st(conn, sql);
      auto rows = read_chat_summaries(st);
      if (rows && memo) {
        memo->version[archived] = *version;
        memo->rows[archived] = *rows;
      }
      return rows;
    });
  });
}

StoreError list_failure(sqlite3* db) { return store_failure("listing the chats: " + sqlite_error(db)); }

}  // namespace

std::expected<std::vector<ChatSummary>, StoreError> read_chat_summaries(Stmt& st) {
  std::vector<ChatSummary> out;
  if (!st.ok()) return std::unexpected(list_failure(st.db()));
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) {
    auto id = st.text(0);
    auto title = st.text(1);
    auto project = st.text(2);
    auto updated = st.text(3);
    if (!id || !title || !project || !updated || st.is_null(4)) continue;
    ChatSummary s;
    s.id = std::move(*id);
    s.title = std::move(*title);
    s.project_path = std::move(*project);
    s.updated_at = std::move(*updated);
    s.msg_count = static_cast<std::uint64_t>(st.int64(4));
    s.pinned = !st.is_null(5) && st.int64(5) != 0;
    s.tag = st.text(6).value_or("");
    s.parent_id = st.text(7).value_or("");
    out.push_back(std::move(s));
  }
  if (rc != SQLITE_DONE) return std::unexpected(list_failure(st.db()));
  return out;
}

std::expected<std::vector<std::string>, StoreError> list_chat_ids(ChatStore& store) {
  return store.with_db([](sqlite3* db) -> std::expected<std::vector<std::string>, StoreError> {
    std::vector<std::string> ids;
    Stmt st(db, "SELECT id FROM chats");
    if (!st.ok()) return std::unexpected(list_failure(db));
    int rc;
    while ((rc = st.step()) == SQLITE_ROW)
      if (auto id = st.text(0)) ids.push_back(std::move(*id));
    if (rc != SQLITE_DONE) return std::unexpected(list_failure(db));
    return ids;
  });
}

std::expected<std::vector<ChatSummary>, StoreError> list_chats(ChatStore& store) {
  // Equal pin and time: by id, the order of the list's index.
  return run_summary_query(store, false, " ORDER BY c.pinned DESC, c.updated_at DESC, c.id");
}

std::expected<std::vector<ChatSummary>, StoreError> list_archived_chats(ChatStore& store) {
  return run_summary_query(store, true, " ORDER BY c.updated_at DESC, c.id");
}

std::expected<std::size_t, StoreError> count_pending_chats(ChatStore& store) {
  return store.with_db([](sqlite3* db) -> std::expected<std::size_t, StoreError> {
    Stmt st(db, "SELECT COUNT(*) FROM chats WHERE has_pending");
    if (st.step() != SQLITE_ROW) return std::unexpected(store_failure("counting the pending chats: " + sqlite_error(db)));
    std::int64_t n = st.int64(0);
    return n > 0 ? static_cast<std::size_t>(n) : std::size_t{0};
  });
}

nlohmann::json chat_summary_to_json(const ChatSummary& s) {
  return nlohmann::json{{"id", s.id},
                        {"title", s.title},
                        {"parent_id", s.parent_id},
                        {"updated_at", s.updated_at},
                        {"project_path", s.project_path},
                        {"msg_count", s.msg_count},
                        {"pinned", s.pinned},
                        {"tag", s.tag}};
}

void write_chat_summary(core::JsonWriter& w, const ChatSummary& s, std::optional<bool> active) {
  // Ascending byte order of the keys, as nlohmann::json keeps them.
  w.begin_object();
  if (active) {
    w.key("active");
    w.boolean(*active);
  }
  w.key("id");
  w.string(s.id);
  w.key("msg_count");
  w.unsigned_integer(s.msg_count);
  w.key("parent_id");
  w.string(s.parent_id);
  w.key("pinned");
  w.boolean(s.pinned);
  w.key("project_path");
  w.string(s.project_path);
  w.key("tag");
  w.string(s.tag);
  w.key("title");
  w.string(s.title);
  w.key("updated_at");
  w.string(s.updated_at);
  w.end_object();
}

}  // namespace qyx::store
