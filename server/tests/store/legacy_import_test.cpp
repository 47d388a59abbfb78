// Import of the earlier agent's chat folder into a real chat database.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>

#include "api/chat_files_routes.hpp"
#include "store/chat_ops.hpp"
#include "store/legacy_import.hpp"
#include "tests/fixtures/temp_dir.hpp"

using namespace qyx;
using nlohmann::json;
using qyx::testing::TempDir;
using qyx::testing::write_text;

using qyx::testing::ScopedEnvs;

namespace {

// A chat store in a temporary folder; the data folder (logs) is kept in it too.
class LegacyImport : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("QYX_HOME", (t / "home").string());
    auto s = store::open_chat_store(t / "db");
    // A fatal failure here keeps the test body from running, so run() and chat() can dereference
    // the store without checking it.
    ASSERT_TRUE(s) << s.error();
    store = *s;
    dir = (t / "chats").string();
    std::filesystem::create_directories(dir);
  }

  // A failed import is recorded as a test failure and yields an all-zero summary, so the checks
  // after it still run instead of reading a missing value.
  store::LegacyImportSummary run(bool overwrite) {
    auto r = store::import_legacy_chats(dir, *store, overwrite);
    EXPECT_TRUE(r) << r.error();
    return r.value_or(store::LegacyImportSummary{});
  }

  void file(const std::string& name, const std::string& text) { write_text(std::filesystem::path(dir) / name, text); }

  // A missing chat fails the test but comes back as an empty Chat, so callers assert the message
  // count before they index into messages.
  store::Chat chat(const std::string& id) {
    auto c = store::load_chat(*store, id);
    EXPECT_TRUE(c) << id;
    return c.value_or(store::Chat{});
  }

  // Members are destroyed in reverse order, so the store handle is released before the environment
  // guard and the temporary folder go.
  TempDir t;
  ScopedEnvs env;
  store::ChatStorePtr store;
  std::string dir;
};

const char* kChatA = R"({"id":"a","title":"A","messages":[{"role":"user","content":"hi"},{"role":"assistant","content":"hello"}]})";

}  // namespace

// Only a.json is imported. The archive, dcp and txt files hold valid chats yet appear in no count,
// while the four errors are bad.json, bom.json, latin1.json and the folder sub.json.
TEST_F(LegacyImport, ImportsChatFilesOnlyAndCountsBrokenOnes) {
  file("a.json", kChatA);
  file("a.archive.json", R"({"id":"arch","messages":[{"role":"user","content":"x"}]})");
  file("a.dcp.json", R"({"id":"dcp","messages":[{"role":"user","content":"x"}]})");
  file("notes.txt", R"({"id":"notes","messages":[{"role":"user","content":"x"}]})");
  file("bad.json", "{");
  // The JSON after the byte order mark is valid, so the mark alone makes this an error. It sits in
  // an ordinary literal because a raw one would keep the backslashes.
  file("bom.json", "\xEF\xBB\xBF" R"({"id":"bom","messages":[{"role":"user","content":"x"}]})");
  // A lone E9 byte before the closing quote is not valid UTF-8.
  file("latin1.json", "{\"id\":\"l\",\"title\":\"\xE9\"}");
  std::filesystem::create_directories(std::filesystem::path(dir) / "sub.json");

  auto s = run(false);
  EXPECT_EQ(legacy_import_summary_json(s),
            (json{{"dir", dir}, {"errors", 4}, {"imported", 1}, {"messages", 2}, {"skipped", 0}}));
  for (const char* id : {"arch", "dcp", "notes", "bom", "l"}) EXPECT_FALSE(store::load_chat(*store, id)) << id;

  // A second run leaves the stored chat alone; overwrite replaces it.
  auto again = run(false);
  EXPECT_EQ(again.imported, 0u);
  EXPECT_EQ(again.skipped, 1u);
  // Broken files are read and counted afresh on each run.
  EXPECT_EQ(again.errors, 4u);
  file("a.json", R"({"id":"a","title":"A2","messages":[{"role":"user","content":"only"}]})");
  // The file now differs from the stored chat and is still skipped: what decides is that the id is
  // stored, not whether the content changed.
  EXPECT_EQ(run(false).skipped, 1u);
  EXPECT_EQ(chat("a").title, "A");
  auto over = run(true);
  EXPECT_EQ(over.imported, 1u);
  // The count is that of the new document. Its single message replaces the two stored before and
  // is not added to them.
  EXPECT_EQ(over.messages, 1u);
  store::Chat a = chat("a");
  EXPECT_EQ(a.title, "A2");
  ASSERT_EQ(a.messages.size(), 1u);
  EXPECT_EQ(a.messages[0].content, "only");
}

TEST_F(LegacyImport, ConvertsDocumentsByTheEarlierAgentsRules) {
  // Of the eleven entries in messages five survive. Blank text (a no-break space counts as blank),
  // non-string content, the system and tool roles, a numeric role and a non-object are dropped
  // without an error. The escapes inside the raw literal are decoded by the JSON parser, not by
  // C++.
  file("full.json", R"({
    "id": "full", "title": "", "project_path": "/p", "created_at": "c1", "updated_at": "u1",
    "todos": [{"t": 1}, "two"], "llm_temperature": 1, "llm_max_tokens": 4096, "extra": true,
    "messages": [
      {"role": "user", "content": "q", "timestamp": "ts1", "images": ["data:image/png;base64,AA==", 5, null]},
      {"role": "reasoning", "reasoning": "why", "content": "ignored"},
      {"role": "reasoning", "content": "fallback"},
      {"role": "reasoning", "reasoning": 3, "content": "typed"},
      {"role": "user", "content": " \n\t\u00a0"},
      {"role": "assistant", "content": 7},
      {"role": "system", "content": "sys"},
      {"role": "tool", "content": "out"},
      {"role": 1, "content": "x"},
      "not an object",
      {"role": "assistant", "content": "a", "timestamp": 9}
    ],
    "kanban": {
      "columns": [{"id": "c1", "name": "A", "title": "B"}, {"id": 2, "name": "", "title": "B"},
                  {"title": "T"}, {"name": 5}, "x"],
      "cards": [{"id": 1, "title": "card", "column_id": "c1", "more": 1}, {}, 3]
    }
  })");
  // With no id, the chat is stored under the file's stem, "x".
  file("x.json", R"({"messages":[{"role":"user","content":"m"}],"llm_temperature":0.25,"kanban":{"columns":[]}})");
  // 4294967296 is 2^32, one more than an unsigned 32-bit number holds, so the limit is left unset
  // instead of wrapping to 0.
  file("y.json.json", R"({"id":"   ","title":5,"llm_max_tokens":4294967296,"kanban":{"columns":{}},
                        "messages":[{"role":"user","content":"m"}]})");
  // A negative limit and a temperature given as a string are both dropped, and the chat is still
  // imported.
  file("z.json", R"({"id":"z","llm_max_tokens":-1,"llm_temperature":"1","kanban":{"columns":[{"id":1}],"cards":{}},
                   "messages":[{"role":"user","content":"m"}]})");

  auto s = run(false);
  EXPECT_EQ(s.imported, 4u);
  EXPECT_EQ(s.messages, 5u + 1 + 1 + 1);

  store::Chat f = chat("full");
  // An empty string is a title and is kept; the default title is for a missing or non-string one,
  // as in x and y below.
  EXPECT_EQ(f.title, "");
  EXPECT_EQ(f.project_path, "/p");
  EXPECT_EQ(f.created_at, "c1");
  EXPECT_EQ(f.updated_at, "u1");
  EXPECT_EQ(f.todos, (std::vector<json>{json{{"t", 1}}, "two"}));
  ASSERT_TRUE(f.temperature);
  EXPECT_EQ(*f.temperature, 1.0);
  EXPECT_EQ(f.max_tokens, 4096u);
  EXPECT_EQ(f.stats, json::object());
  ASSERT_EQ(f.messages.size(), 5u);
  // A reasoning entry takes its "reasoning" field when that is a string, else its content: "why"
  // beats "ignored", but 3 gives way to "typed". A missing or numeric timestamp becomes empty, and
  // only the strings in images are kept.
  struct Expect {
    const char* role;
    const char* content;
    const char* ts;
    std::vector<std::string> images;
  } want[] = {
      {"user", "q", "ts1", {"data:image/png;base64,AA=="}},
      {"reasoning", "why", "", {}},
      {"reasoning", "fallback", "", {}},
      {"reasoning", "typed", "", {}},
      {"assistant", "a", "", {}},
  };
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(f.messages[i].role, want[i].role) << i;
    EXPECT_EQ(f.messages[i].content, want[i].content) << i;
    EXPECT_EQ(f.messages[i].ts, want[i].ts) << i;
    EXPECT_EQ(f.messages[i].images, want[i].images) << i;
    EXPECT_FALSE(f.messages[i].sent_content) << i;
  }
  // A column's name wins over its title even when empty, so the second column gets "" and not "B".
  // Entries of the wrong type stay as placeholders with null or empty fields, so five columns and
  // three cards go in and come out. A card's column_id becomes column, and unknown keys are
  // dropped.
  EXPECT_EQ(f.kanban, json::parse(R"({
    "columns": [{"id": "c1", "title": "A"}, {"id": 2, "title": ""}, {"id": null, "title": "T"},
                {"id": null, "title": ""}, {"id": null, "title": ""}],
    "cards": [{"id": 1, "title": "card", "column": "c1"}, {"id": null, "title": null, "column": null},
              {"id": null, "title": null, "column": null}]})"));

  store::Chat x = chat("x");
  EXPECT_EQ(x.title, "Без названия");
  // An empty columns list gives no board at all, and so does a columns value that is not an array,
  // as in y.
  EXPECT_TRUE(x.kanban.is_null());
  EXPECT_EQ(x.temperature, 0.25);
  EXPECT_FALSE(x.created_at.empty());
  // Missing dates are filled in, both with the same value.
  EXPECT_EQ(x.created_at, x.updated_at);

  store::Chat y = chat("y");  // blank id: the file name without every ".json"
  EXPECT_EQ(y.title, "Без названия");
  EXPECT_FALSE(y.max_tokens);
  EXPECT_TRUE(y.kanban.is_null());

  store::Chat z = chat("z");
  EXPECT_FALSE(z.max_tokens);
  EXPECT_FALSE(z.temperature);
  // Here columns is usable, so the board is kept and the malformed cards become an empty list.
  EXPECT_EQ(z.kanban, json::parse(R"({"columns":[{"id":1,"title":""}],"cards":[]})"));
}

// Without overwrite, a chat left with no messages is skipped even though its id is not stored yet;
// with overwrite it is saved empty.
TEST_F(LegacyImport, ChatsWithoutImportableMessagesNeedOverwrite) {
  file("sys.json", R"({"messages":[{"role":"system","content":"s"},{"role":"tool","content":"t"}]})");
  file("none.json", R"({"title":"T"})");
  // An array is valid JSON, so it is no error: it acts as a document with no fields, taking its id
  // from the file name and the default title.
  file("arr.json", "[1,2]");
  auto s = run(false);
  EXPECT_EQ(s.skipped, 3u);
  EXPECT_EQ(s.imported, 0u);
  EXPECT_FALSE(store::load_chat(*store, "sys"));

  s = run(true);
  EXPECT_EQ(s.imported, 3u);
  EXPECT_EQ(s.messages, 0u);
  EXPECT_TRUE(chat("sys").messages.empty());
  EXPECT_EQ(chat("arr").title, "Без названия");
}

TEST_F(LegacyImport, UnsafeIdsFallBackToTheFileNameOrCountAsErrors) {
  file("good.json", R"({"id":"../x","messages":[{"role":"user","content":"m"}]})");
  // All 65 characters are plain letters, so only the length can rule this id out.
  file("long.json", R"({"id":")" + std::string(65, 'a') + R"(","messages":[{"role":"user","content":"m"}]})");
  // Neither the id nor the stem, which has a space, is usable, so the file counts as an error.
  file("bad name.json", R"({"id":"../y","messages":[{"role":"user","content":"m"}]})");
  file("..json", R"({"messages":[{"role":"user","content":"m"}]})");  // stem "."
  file("ok.json", R"({"id":"okay-1_A","messages":[{"role":"user","content":"m"}]})");
  auto s = run(false);
  EXPECT_EQ(s.imported, 3u);
  EXPECT_EQ(s.errors, 2u);
  EXPECT_EQ(chat("good").messages.size(), 1u);
  EXPECT_TRUE(store::load_chat(*store, "long"));
  EXPECT_TRUE(store::load_chat(*store, "okay-1_A"));
  for (const char* id : {"../x", "../y", "bad name", "."}) EXPECT_FALSE(store::load_chat(*store, id)) << id;
}

TEST_F(LegacyImport, AFailedSaveCountsAsAnError) {
  file("a.json", kChatA);
  // query_only makes SQLite refuse writes on this connection while reads still work, so the
  // failure comes at the save. The two messages of the file must then stay out of the count.
  store->with_db([](sqlite3* db) { return sqlite3_exec(db, "PRAGMA query_only = ON", nullptr, nullptr, nullptr); });
  auto s = run(false);
  EXPECT_EQ(s.errors, 1u);
  EXPECT_EQ(s.imported, 0u);
  EXPECT_EQ(s.messages, 0u);
}

TEST_F(LegacyImport, FolderThatCannotBeListedIsTheOnlyFailure) {
  // Three paths fail: one that does not exist, an empty one, and one that names a regular file,
  // which the loop creates just before its turn.
  for (std::string missing : {(t / "nope").string(), std::string(), dir + "/a.json"}) {
    if (missing.ends_with("a.json")) file("a.json", kChatA);
    auto r = store::import_legacy_chats(missing, *store, false);
    ASSERT_FALSE(r) << missing;
    EXPECT_EQ(r.error(), "нет каталога: " + missing);
  }
}

// The route, through a router as the API mounts it.
TEST_F(LegacyImport, RouteAnswersCountsOrPlainTextRefusals) {
  // The handler captures the state by reference, so the state has to outlive the router.
  api::AppState state{store, nullptr, nullptr};
  net::Router router;
  router.post("/api/import/python", [&](net::Request& r) { return api::handle_import_python_data(state, r); });
  auto post = [&](const std::string& body) {
    net::Request req = net::make_request("POST", "/api/import/python", body);
    req.headers.set("Content-Type", "application/json");
    return router.handle(std::move(req));
  };

  file("a.json", kChatA);
  auto r = post(json{{"dir", dir}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  // The bodies are compared as text, which works because json objects keep their keys sorted.
  EXPECT_EQ(r.body, json({{"dir", dir}, {"errors", 0}, {"imported", 1}, {"messages", 2}, {"skipped", 0}}).dump());
  // The first request already stored chat "a", so without overwrite this would count as skipped.
  EXPECT_EQ(json::parse(post(json{{"dir", dir}, {"overwrite", true}}.dump()).body)["imported"], 1);

  // No dir: the earlier agent's folder under APPDATA.
  const auto appdata_dir = t / "roaming";
  env.set("APPDATA", appdata_dir.string());
  write_text(appdata_dir / "Vandrel" / "chats" / "b.json", R"({"messages":[{"role":"user","content":"m"}]})");
  r = post("{}");
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = json::parse(r.body);
  // The answer names the folder actually used, though the request gave none.
  EXPECT_EQ(v["dir"], (appdata_dir / "Vandrel" / "chats").string());
  EXPECT_EQ(v["imported"], 1);
  EXPECT_TRUE(store::load_chat(*store, "b"));

  r = post(json{{"dir", (t / "missing").string()}}.dump());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(r.body, "нет каталога: " + (t / "missing").string());

  // This falls back to the APPDATA folder set up above, whose chat is already stored; a run that
  // only skips still answers 200.
  EXPECT_EQ(post(R"({"dir":null})").status, 200);  // null is no dir
  // A well-formed body with a field of the wrong type gets 422, while a body that does not parse
  // gets 400.
  EXPECT_EQ(post(R"({"overwrite":"yes"})").status, 422);
  EXPECT_EQ(post("not json").status, 400);
}
