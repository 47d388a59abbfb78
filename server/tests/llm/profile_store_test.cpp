/*
 * Checks the stored LLM profiles: how a base address is normalised, how llm_profiles.json is read,
 * written, imported and set aside when damaged, and how edits move the active name. The startup
 * tests add an SQLite chat store, where a pass copies the matching profile into chats that lack a
 * snapshot. The profile functions take no path and share one file in the data folder of a
 * temporary home, so each test prepares that file before calling what it checks. The last test
 * covers the admin view of client access and the vendor address.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "api/admin_routes.hpp"
#include "app/startup_tasks.hpp"
#include "base/version.hpp"
#include "llm/profile_store.hpp"
#include "store/chat_ops.hpp"
#include "store/sqlite.hpp"
#include "tests/fixtures/temp_dir.hpp"

using namespace qyx;
using namespace qyx::llm;
using nlohmann::json;
using qyx::testing::read_text;
using qyx::testing::TempHome;
using qyx::testing::write_text;

namespace {
struct StoreFixture : ::testing::Test {
  TempHome t;
  // Built from t, which must therefore be declared first.
  std::filesystem::path data = t.data_dir();
  void SetUp() override {
    // An earlier agent's profiles are looked for under APPDATA. Pointing it into the temporary
    // home keeps a real folder on the machine from being imported.
    t.env.set("APPDATA", (t / "appdata").string());
    t.env.unset("QYX_PORTAL_URL");
  }
  // Fields not passed keep Profile's initial values, so a test states only what it checks.
  static Profile named(std::string n, std::string base = "", std::string key = "") {
    Profile p;
    p.name = std::move(n);
    p.apiBase = std::move(base);
    p.apiKey = std::move(key);
    return p;
  }
};
}  // namespace

// Blanks around the address and slashes at its end go first, and nothing left gives an empty
// result. With a scheme, /v1 is added only when there is no path, so /api and /V1 stay. Without a
// scheme, /v1 is added unless the text already ends with it in exactly that case: h/V1 becomes
// h/V1/v1.
TEST(NormalizeApiBase, Examples) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/v1"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/v1"},
      {"http://127.0.0.1:8080/v1/", "http://127.0.0.1:8080/v1"},
      {"http://127.0.0.1:11434/api", "http://127.0.0.1:11434/api"},
      {"http://127.0.0.1:1234/v1/chat", "http://127.0.0.1:1234/v1/chat"},
      {"127.0.0.1:8080/api", "127.0.0.1:8080/api/v1"},
      {"  ///  ", ""},
      {"  https://h.example  ", "https://h.example/v1"},
      {"http://h/V1", "http://h/V1"},
      {"h", "h/v1"},
      {"h/V1", "h/V1/v1"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(normalize_api_base(c.in), c.want) << c.in;
    // Normalising a second time must change nothing, so an address that was already normalised can
    // be passed in again.
    EXPECT_EQ(normalize_api_base(normalize_api_base(c.in)), normalize_api_base(c.in)) << c.in;
  }
}

TEST_F(StoreFixture, FileLayout) {
  ASSERT_TRUE(save_llm_profiles({}));
  EXPECT_EQ(read_text(data / "llm_profiles.json"), "{\n  \"profiles\": [],\n  \"active\": \"\"\n}");
  // The temperature is a whole number, most fields are absent, and there are unknown keys at both
  // levels; all of this must load.
  write_text(data / "llm_profiles.json", R"({"profiles":[{"name":"a","temperature":1,"extra":{"x":[1]}}],"active":"a","more":1})");
  auto f = load_llm_profiles();
  ASSERT_EQ(f.profiles.size(), 1u);
  EXPECT_EQ(f.profiles[0].temperature, 1.0);
  ASSERT_TRUE(save_llm_profiles(f));
  auto text = read_text(data / "llm_profiles.json");
  // Unknown keys are accepted on reading but not kept, so the next save drops them.
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_EQ(text.back(), '}');
  // The line break and six spaces pin both the indent and the field order, and show that absent
  // fields are written out too.
  EXPECT_NE(text.find("\"apiBase\": \"\",\n      \"model\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"temperature\": 1.0,"), std::string::npos);
  EXPECT_NE(text.find("\"compactRatio\": 0.6,"), std::string::npos);
  struct stat st {};
  ::stat((data / "llm_profiles.json").c_str(), &st);
  // The file holds API keys, so only its owner may read or write it. The mask drops the file type
  // bits from the mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StoreFixture, ReadingRules) {
  // One row each for a fractional count, a negative count, a profile without a name, a repeated
  // key and text after the end. A single one rejects the whole file.
  for (const char* bad : {R"({"profiles":[{"name":"a","maxContextTokens":2.5}]})", R"({"profiles":[{"name":"a","maxTokens":-1}]})",
                          R"({"profiles":[{"model":"m"}]})", R"({"active":"a","active":"b"})", R"({"profiles":[]} x)"})
    EXPECT_FALSE(parse_profiles_file(bad)) << bad;
  auto empty = parse_profiles_file("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->profiles.empty());
  // The name is the one field a profile must have; the others fall back to defaults, three of
  // which are pinned here.
  auto only_name = profile_from_json_value(json{{"name", "n"}});
  ASSERT_TRUE(only_name);
  EXPECT_EQ(only_name->maxContextTokens, 131072u);
  EXPECT_EQ(only_name->maxTokens, 4096u);
  EXPECT_EQ(only_name->compactRatio, 0.6);
}

TEST_F(StoreFixture, ImportFromTheEarlierAgentAndDamagedFiles) {
  write_text(t / "appdata/Vandrel/llm_profiles.json", R"({"profiles":[{"name":"old"}],"active":"old"})");
  // There is no file of our own yet, so this load imports the earlier agent's and writes a copy to
  // the data folder.
  auto f = load_llm_profiles();
  ASSERT_EQ(f.profiles.size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(data / "llm_profiles.json"));
  // The source is emptied after the import; still finding one profile proves that the load no
  // longer looks there.
  write_text(t / "appdata/Vandrel/llm_profiles.json", R"({"profiles":[],"active":""})");
  EXPECT_EQ(load_llm_profiles().profiles.size(), 1u);  // the copy is read now

  write_text(data / "llm_profiles.json", "{damaged");
  write_text(t / "appdata/Vandrel/llm_profiles.json", R"({"profiles":[{"name":"again"}],"active":""})");
  // A damaged file is moved aside with its text intact, and the import then runs as if no file
  // existed.
  EXPECT_EQ(load_llm_profiles().profiles[0].name, "again");
  EXPECT_EQ(read_text(data / "llm_profiles.json.bad"), "{damaged");
}

// A blank active name means the first profile, while a name that matches none means no active
// profile. Lookup by name is exact: case and a trailing blank both count.
TEST_F(StoreFixture, ActiveAndLookup) {
  save_llm_profiles({{named("a"), named("b")}, "   "});
  EXPECT_EQ(active_llm_profile()->name, "a");
  save_llm_profiles({{named("a"), named("b")}, "zz"});
  EXPECT_FALSE(active_llm_profile());
  EXPECT_TRUE(find_llm_profile("b"));
  EXPECT_FALSE(find_llm_profile("B"));
  EXPECT_FALSE(find_llm_profile("b "));
}

TEST_F(StoreFixture, UpsertDeleteActivate) {
  auto f = upsert_llm_profile(named("fast", "http://127.0.0.1:9/v1", "s3cret"));
  ASSERT_TRUE(f);
  // The first profile saved becomes the active one; deep, added later, does not take over.
  EXPECT_EQ(f->active, "fast");
  // A blank key keeps the stored one for the same base only.
  f = upsert_llm_profile(named("fast", "http://127.0.0.1:9/v1", ""));
  EXPECT_EQ(f->profiles[0].apiKey, "s3cret");
  // The base has changed, so the blank key is taken as it stands and the old key does not follow
  // to the new address.
  f = upsert_llm_profile(named("fast", "http://elsewhere/v1", ""));
  EXPECT_EQ(f->profiles[0].apiKey, "");
  f = upsert_llm_profile(named("deep"));
  EXPECT_EQ(f->active, "fast");
  // Two of one name: a save replaces the first; a delete removes both.
  save_llm_profiles({{named("x", "1"), named("x", "2"), named("y")}, "x"});
  f = upsert_llm_profile(named("x", "3"));
  EXPECT_EQ(f->profiles[0].apiBase, "3");
  EXPECT_EQ(f->profiles[1].apiBase, "2");
  f = delete_llm_profile("x");
  ASSERT_EQ(f->profiles.size(), 1u);
  // Deleting the active profile passes the role to the first one left, and deleting the last
  // leaves the active name empty.
  EXPECT_EQ(f->active, "y");
  f = delete_llm_profile("y");
  EXPECT_EQ(f->active, "");
  auto before = read_text(data / "llm_profiles.json");
  // Activating an unknown name must not touch the file.
  f = set_active_llm_profile("ghost");
  EXPECT_EQ(read_text(data / "llm_profiles.json"), before);
  // The key is a single blank: any text that is not empty counts as a key, and its value is still
  // left out of the public view.
  auto pub = public_profiles_json({{named("k", "", " ")}, ""});
  EXPECT_EQ(pub["profiles"][0]["hasKey"], true);
  EXPECT_EQ(pub["profiles"][0]["apiKey"], "");
}

// Of the four chats only plain qualifies for a snapshot. It names no profile, so it takes the
// active one. The chat naming a deleted profile and the one with a snapshot must come back equal
// in every compared field, and the pending chat is counted in the log.
TEST_F(StoreFixture, StartupPassesGiveSnapshotsAndKeepLedgers) {
  auto st = *store::open_chat_store(t / "d");
  Profile fast = named("fast", "http://127.0.0.1:1/v1", "key1");
  save_llm_profiles({{fast, named("other", "http://o/v1")}, "fast"});
  auto plain = store::create_chat(*st, "plain", "").value();
  auto gone = store::create_chat(*st, "gone", "").value();
  gone.llm_profile = "deleted";
  store::save_chat(*st, gone);
  auto has = store::create_chat(*st, "has", "").value();
  has.llm_snapshot = json{{"name", "mine"}};
  store::save_chat(*st, has);
  auto pending = store::create_chat(*st, "pending", "").value();
  pending.pending = "x";
  pending.llm_snapshot = json::object();
  store::save_chat(*st, pending);

  app::run_startup_passes(*st);
  auto p = store::load_chat(*st, plain.id);
  EXPECT_EQ(p->llm_profile, "fast");
  EXPECT_EQ((*p->llm_snapshot)["apiKey"], "key1");
  // The snapshot is the whole profile, twelve fields with the key among them.
  EXPECT_EQ(p->llm_snapshot->size(), 12u);
  EXPECT_EQ(*store::load_chat(*st, gone.id), gone);
  EXPECT_EQ(*store::load_chat(*st, has.id), has);
  auto log = read_text(data / "logs/server.log");
  EXPECT_NE(log.find("[INFO] preserved stale pending chats for manual resume: 1"), std::string::npos) << log;
  EXPECT_EQ(log.find("backfilled"), std::string::npos);

  // Ledgers: a reordered one is saved fresh; an empty or equal fresh one changes nothing.
  has.artifact_ledger = {"b", "a"};
  store::save_chat(*st, has);
  // Loaded again because the startup pass has since given this chat a profile and snapshot; saving
  // the older copy would overwrite them.
  plain = *store::load_chat(*st, plain.id);
  plain.artifact_ledger = {"a", "b"};
  store::save_chat(*st, plain);
  // Stands in for the real scan: two chats get the ledger a, b and the others an empty one.
  auto collector = [&](const store::Chat& c) -> std::vector<std::string> {
    if (c.id == has.id || c.id == plain.id) return {"a", "b"};
    return {};
  };
  // Only the chat holding b, a is saved. The one already holding a, b is equal, and an empty fresh
  // ledger never replaces what a chat has.
  EXPECT_EQ(app::backfill_artifact_ledgers(*st, collector).value(), 1u);
  EXPECT_EQ(store::load_chat(*st, has.id)->artifact_ledger, (std::vector<std::string>{"a", "b"}));
  // An unchanged time shows that the chat was not saved again.
  EXPECT_EQ(store::load_chat(*st, plain.id)->updated_at, plain.updated_at);
}

// The chats the pass reads are picked by the store: a name with blanks around it still names its
// profile, a chat without a name waits for an active profile, a chat holding a snapshot of any
// kind keeps it.
TEST_F(StoreFixture, StartupSnapshotsReachEveryChatThatCanHaveOne) {
  auto st = *store::open_chat_store(t / "d");
  // An active name that names no profile: none is active.
  save_llm_profiles({{named("fast", "http://127.0.0.1:1/v1"), named("other", "http://o/v1")}, "ghost"});
  auto plain = store::create_chat(*st, "plain", "").value();
  auto padded = store::create_chat(*st, "padded", "").value();
  padded.llm_profile = " other\t";
  store::save_chat(*st, padded);
  auto empty = store::create_chat(*st, "empty", "").value();
  empty.llm_profile = "fast";
  empty.llm_snapshot = json::object();
  store::save_chat(*st, empty);
  // Only the padded chat is served: plain has no active profile to take, and an empty object
  // already counts as a snapshot.
  EXPECT_EQ(llm::sync_profiles_at_start(*st).value(), 1u);
  EXPECT_EQ((*store::load_chat(*st, padded.id)->llm_snapshot)["apiBase"], "http://o/v1");
  // Blanks are ignored for the lookup only; the stored name stays as it was written.
  EXPECT_EQ(store::load_chat(*st, padded.id)->llm_profile, " other\t");
  EXPECT_FALSE(store::load_chat(*st, plain.id)->llm_snapshot);
  EXPECT_EQ(*store::load_chat(*st, empty.id), empty);

  // A chat whose document still holds its messages (an earlier version's, not yet moved) is
  // saved whole: its messages reach their rows rather than being left out of the new document.
  ASSERT_TRUE(st->with_db([](sqlite3* db) {
    return store::exec(db, R"(INSERT INTO chats(id,title,created_at,updated_at,doc) VALUES('raw','r','t','t',)"
                           R"('{"id":"raw","title":"r","created_at":"t","updated_at":"t","messages":[)"
                           R"({"role":"user","content":"hello","ts":""},{"role":"assistant","content":"hi","ts":""}]}'))");
  }));
  ASSERT_TRUE(set_active_llm_profile("fast"));
  // With a real active profile, the plain chat and the raw one now get their snapshots.
  EXPECT_EQ(llm::sync_profiles_at_start(*st).value(), 2u);
  EXPECT_EQ(store::load_chat(*st, plain.id)->llm_profile, "fast");
  auto raw = store::load_chat(*st, "raw");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->llm_profile, "fast");
  ASSERT_EQ(raw->messages.size(), 2u);
  EXPECT_EQ(raw->messages[1].content, "hi");
  // Counts the rows directly, since a loaded chat alone would not show where its messages are
  // kept. A query without a row gives -1, which cannot pass for a count.
  EXPECT_EQ(st->with_db([](sqlite3* db) {
    store::Stmt n(db, "SELECT COUNT(*) FROM messages WHERE chat_id='raw'");
    return n.step() == SQLITE_ROW ? n.int64(0) : -1;
  }), 2);
  // Another run finds nothing to do, because by now every chat has a snapshot.
  EXPECT_EQ(llm::sync_profiles_at_start(*st).value(), 0u);
}

TEST_F(StoreFixture, StartupPassesCountOnlySavesThatLanded) {
  auto st = *store::open_chat_store(t / "d");
  save_llm_profiles({{named("fast", "http://127.0.0.1:1/v1")}, "fast"});
  for (const char* title : {"one", "refuse", "two"}) (void)store::create_chat(*st, title, "").value();
  // The trigger makes an update of the one titled refuse fail inside SQLite while the others go
  // through. It is created after the chats and acts on updates only.
  auto refused = st->with_db([](sqlite3* db) {
    return store::exec(db, "CREATE TRIGGER refuse BEFORE UPDATE ON chats WHEN OLD.title='refuse'"
                           " BEGIN SELECT RAISE(FAIL,'boom'); END");
  });
  ASSERT_TRUE(refused) << refused.error();

  app::run_startup_passes(*st);
  auto log = read_text(data / "logs/server.log");
  // Three chats qualify but one save fails, so the log says 2; the failure is logged and does not
  // stop the pass.
  EXPECT_NE(log.find("[INFO] gave chats their LLM snapshot: 2\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[ERROR] chat store: save of chat"), std::string::npos) << log;

  auto all = [](const store::Chat&) { return std::vector<std::string>{"ledger"}; };
  // All three chats are offered a new ledger, and again the refused save is left out of the count.
  EXPECT_EQ(app::backfill_artifact_ledgers(*st, all).value(), 2u);
}

TEST_F(StoreFixture, AdminViewAndVendorUrl) {
  EXPECT_EQ(api::client_access_json(), (json{{"clients", json::object()}, {"profiles", json::array()}}));
  save_llm_profiles({{named("fast"), named("deep")}, ""});
  write_text(data / "clients_access.json", R"({"clients":{"b1":{"name":"B"},"a7":{"ip":"1.2.3.4","llm_profiles":["fast"]}}})");
  auto v = api::client_access_json();
  auto dumped = v.dump();
  // Clients come out sorted by id, although the file lists b1 before a7.
  EXPECT_LT(dumped.find("\"a7\""), dumped.find("\"b1\""));
  // Fields missing from the file are filled with empty values, so each client has the same keys.
  EXPECT_EQ(v["clients"]["b1"], (json{{"ip", ""}, {"last_seen", ""}, {"llm_profiles", json::array()}, {"name", "B"}, {"user_agent", ""}}));
  // Profile names keep their stored order and are not sorted.
  EXPECT_EQ(v["profiles"], (json{"fast", "deep"}));
  t.env.set("QYX_PORTAL_URL", "http://x//");
  EXPECT_EQ(base::vendor_base_url(), "http://x");
  // A portal address of blanks alone counts as none, and the built-in default is used.
  t.env.set("QYX_PORTAL_URL", "  ");
  EXPECT_EQ(base::vendor_base_url(), base::kDefaultVendorBaseUrl);
}
