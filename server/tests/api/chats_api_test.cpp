// The chats API through the server's own router on loopback: the frame's refusals and their
// order, chat creation and its profile binding, the two read views, the turn routes' answers,
// and store failures. A real chat store in a temporary data folder (read back with the sqlite3
// program) and the scripted LLM endpoint.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "api/app_state.hpp"
#include "app/api_router.hpp"
#include "base/settings.hpp"
#include "common/core/strings.hpp"
#include "llm/profile_store.hpp"
#include "runner/resume.hpp"
#include "runner/turn_tasks.hpp"
#include "store/chat_ops.hpp"
#include "store/trace.hpp"
#include "tests/fixtures/command_output.hpp"
#include "tests/fixtures/fake_llm.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "server/tests/api/chats_api_fixture.hpp"

using namespace qyx;
using namespace std::chrono_literals;
using nlohmann::json;
using qyx::testing::FakeLlm;
namespace fc = qyx::testing::fake_chat;

namespace {

using qyx::testing::ChatsApi;

// The rows pair a bad request with an id that has no chat, which shows the order: `{}` sent to
// ffffffff/send answers 422 for the missing message, and the same route with a message answers
// 404. The body is therefore read before the chat is looked up.
TEST_F(ChatsApi, FrameRefusalsComeBeforeTheLookupAndCreateNothing) {
  struct Case {
    std::string method, path, body, content_type;
    int status;
    std::string text;  // whole body, or a part of it after "~"
  } cases[] = {
      {"GET", "/api/chats/%FF", "", "", 400, "Invalid URL: Invalid UTF-8 in `id`"},
      {"POST", "/api/chats/%FF/cancel", "", "", 400, "Invalid URL: Invalid UTF-8 in `id`"},
      {"POST", "/api/chats/ffffffff/send", "{}", "application/json", 422, "~message"},
      {"POST", "/api/chats", "{}", "", 415, "Expected request with `Content-Type: application/json`"},
      {"POST", "/api/chats", "{}", "text/plain", 415, "Expected request with `Content-Type: application/json`"},
      {"POST", "/api/chats", "{} {}", "application/json", 400, "~line 1 column"},
      {"POST", "/api/chats", R"({"title":"a","title":"b"})", "application/json", 422, "~duplicate field"},
      {"GET", "/api/chats/ffffffff", "", "", 404, "chat not found"},
      {"GET", "/api/chats/ffffffff/meta", "", "", 404, "chat not found"},
      {"POST", "/api/chats/ffffffff/send", R"({"message":"hi"})", "application/json", 404, "chat not found"},
      {"POST", "/api/chats/ffffffff/resume", "", "", 404, "chat not found"},
      {"GET", "/api/chats/..%2Fx", "", "", 404, "chat not found"},
  };
  for (const auto& c : cases) {
    // The content type is passed even when it is empty. The creation tests leave the argument out
    // and get a 200 for the same `{}`, while an explicit empty string gets the 415 of the table.
    auto r = request(c.method, c.path, c.body, c.content_type);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body;
    if (c.text.starts_with("~"))
      EXPECT_NE(r.body.find(c.text.substr(1)), std::string::npos) << c.path << ": " << r.body;
    else
      EXPECT_EQ(r.body, c.text) << c.path;
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << c.path;
  }
  // Four rows post to /api/chats and are refused with 415, 415, 400 and 422. The count is taken
  // after the whole table, so a row written by one of them shows here.
  EXPECT_EQ(sql("select count(*) from chats"), "0");
  // Send and resume both ran into the missing chat. A reservation left behind by either would make
  // the id count as running.
  EXPECT_FALSE(state.generations->contains("ffffffff"));
}

TEST_F(ChatsApi, CreateAnswersTheStoredChat) {
  auto r = request("POST", "/api/chats", "{}");
  ASSERT_EQ(r.status, 200) << r.body;
  json j = json::parse(r.body);
  const std::string id = j["id"];
  ASSERT_EQ(id.size(), 8u);
  // The id is made of lower-case hex digits only: npos means that no other character was found in
  // it.
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(j["title"], "Новый чат");
  EXPECT_EQ(j["project_path"], "");
  // Equal times also mean that no later step of the creation moved updated_at.
  EXPECT_EQ(j["created_at"], j["updated_at"]);
  EXPECT_TRUE(j["created_at"].get<std::string>().ends_with("+00:00"));
  EXPECT_EQ(j["auto_tune"], true);
  EXPECT_EQ(j["web_search"], true);
  EXPECT_EQ(j["stats"], json::object());
  EXPECT_TRUE(j["kanban"].is_null());
  // The reply must equal the chat read back from the store, which also covers the fields not named
  // above.
  EXPECT_EQ(j, store::chat_to_json(chat(id)));

  struct Case {
    json body;
    std::string title, project_path;
  } cases[] = {
      {{{"title", "  Отчёт \t"}}, "Отчёт", ""},
      {{{"title", "\u00a0Отчёт\u00a0"}}, "Отчёт", ""},
      {{{"title", " \u00a0 "}}, "Новый чат", ""},
      {{{"project_path", "  \"/w/p\"  "}}, "Новый чат", "/w/p"},
      {{{"project_path", "'\"/w/p\"'"}}, "Новый чат", "/w/p"},
      {{{"title", "t"}, {"unknown", 1}}, "t", ""},
  };
  // Both values are trimmed, and no-break spaces count as blank, so a title of such spaces falls
  // back to the default one. Quotes come off the path in layers: `'"/w/p"'` loses the single pair,
  // then the double pair, and is stored as /w/p.
  for (const auto& c : cases) {
    auto rc = request("POST", "/api/chats", c.body.dump());
    ASSERT_EQ(rc.status, 200) << c.body;
    json made = json::parse(rc.body);
    store::Chat stored = chat(made["id"]);
    EXPECT_EQ(stored.title, c.title) << c.body;
    EXPECT_EQ(stored.project_path, c.project_path) << c.body;
  }
  // A project folder that is no absolute path once unquoted makes no chat.
  for (const char* relative : {" \" ", " '/w/p\" ", "../..", "proj"}) {
    // Only matching quotes are taken off: `'/w/p"` would be an absolute path if its two unequal
    // quotes were stripped, and it is refused.
    auto rc = request("POST", "/api/chats", json{{"project_path", relative}}.dump());
    EXPECT_EQ(rc.status, 400) << relative;
    EXPECT_TRUE(rc.body.starts_with("project: нужен абсолютный путь")) << rc.body;
  }
  // One chat from the first request and six from the table; the four refused paths add none.
  EXPECT_EQ(sql("select count(*) from chats"), "7");
}

// A new chat takes the active profile only while both variables are unset or blank. Either one
// with a real value stops the binding, even the key without a base, and so does having no profile
// at all.
TEST_F(ChatsApi, CreateBindsTheActiveProfileUnlessTheEnvironmentNamesAnEndpoint) {
  struct Case {
    const char* base;  // nullptr: unset
    const char* key;
    bool with_profile;
    bool bound;
  } cases[] = {
      {nullptr, nullptr, true, true},
      {"http://127.0.0.1:9/v1", nullptr, true, false},
      {nullptr, "sk", true, false},
      {" \t", "  ", true, true},
      {nullptr, nullptr, false, false},
  };
  for (const auto& c : cases) {
    // The profile file outlives a pass of the loop. Without the removal the last row, which wants
    // no profile, would still find the one saved before it.
    std::filesystem::remove(base::resolve_data_dir() / "llm_profiles.json");
    // The active profile is the second of the two, so binding simply the first would show up as
    // "q" and "mq".
    if (c.with_profile) save_profiles({profile("q", "http://127.0.0.1:9/v1", "mq"), profile("p", "http://127.0.0.1:9/v1", "mp")}, "p");
    // Each row sets or clears both variables, since a value from the row before would otherwise
    // stay in force.
    c.base ? home.env.set("QYX_LLM_API_BASE", c.base) : home.env.unset("QYX_LLM_API_BASE");
    c.key ? home.env.set("QYX_LLM_API_KEY", c.key) : home.env.unset("QYX_LLM_API_KEY");
    auto r = request("POST", "/api/chats", "{}");
    ASSERT_EQ(r.status, 200);
    json j = json::parse(r.body);
    const std::string label = std::string(c.base ? c.base : "-") + "/" + (c.key ? c.key : "-");
    // The search includes the quotes, so it matches the key "k" as a whole JSON string and not a
    // letter k inside some other word.
    EXPECT_EQ(r.body.find("\"k\""), std::string::npos) << label;
    EXPECT_EQ(j["llm_custom"], false) << label;
    EXPECT_EQ(j["created_at"], j["updated_at"]) << label;
    store::Chat stored = chat(j["id"]);
    if (c.bound) {
      EXPECT_EQ(j["llm_profile"], "p") << label;
      EXPECT_EQ(j["llm_snapshot"]["model"], "mp") << label;
      // The key is left out of the reply only: the stored snapshot, checked just below, still
      // holds it.
      EXPECT_FALSE(j["llm_snapshot"].contains("apiKey")) << label;
      // An assertion and not an expectation, because the next line dereferences the optional.
      ASSERT_TRUE(stored.llm_snapshot) << label;
      EXPECT_EQ((*stored.llm_snapshot)["apiKey"], "k") << label;
    } else {
      EXPECT_EQ(j["llm_profile"], "") << label;
      EXPECT_TRUE(j["llm_snapshot"].is_null()) << label;
      EXPECT_FALSE(stored.llm_snapshot) << label;
    }
    EXPECT_EQ(j, store::chat_to_json(stored)) << label;
  }
}

// The rule in order: a running chat offers no resume; otherwise a non-blank pending text offers
// it, even over a block; otherwise a block refuses it, even with resume messages kept; otherwise
// it depends on the last message, which must be the user's or a blank answer. A chat without
// messages has nothing to resume.
TEST_F(ChatsApi, BothViewsOfferResumeByOneRule) {
  use_fake_endpoint();
  using M = store::Message;
  struct Case {
    std::string name;
    bool running;
    std::function<void(store::Chat&)> shape;
    bool can_resume;
  } cases[] = {
      {"running", true, [](store::Chat& c) { c.pending = "x"; c.messages = {M{"user", "q", "t", {}, {}}}; }, false},
      {"pending over blocked", false, [](store::Chat& c) { c.pending = " x "; c.resume_blocked = true; }, true},
      {"blocked with resume messages", false,
       [](store::Chat& c) {
         c.pending = " ";
         c.resume_blocked = true;
         c.resume_messages = {json{{"role", "user"}, {"content", "q"}}};
       },
       false},
      {"last message from the user", false, [](store::Chat& c) { c.messages = {M{"user", "q", "t", {}, {}}}; }, true},
      {"blank answer", false,
       [](store::Chat& c) { c.messages = {M{"user", "q", "t", {}, {}}, M{"assistant", " \n", "t", {}, {}}}; }, true},
      {"answered", false,
       [](store::Chat& c) { c.messages = {M{"user", "q", "t", {}, {}}, M{"assistant", "a", "t", {}, {}}}; }, false},
      {"empty", false, [](store::Chat&) {}, false},
  };
  rt::CancelOwner running;
  for (const auto& c : cases) {
    const std::string id = new_chat(c.shape);
    // A reservation is all that makes a chat count as running here; no turn is started.
    if (c.running) ASSERT_TRUE(state.generations->reserve(id, running.cell()));
    // Taken before the two reads and compared after them: looking at a chat must not move its
    // time.
    const std::string updated = chat(id).updated_at;
    json full = get_json("/api/chats/" + id);
    json meta = get_json("/api/chats/" + id + "/meta");
    EXPECT_EQ(full["can_resume"], c.can_resume) << c.name;
    EXPECT_EQ(meta["can_resume"], c.can_resume) << c.name;
    EXPECT_EQ(full["active"], c.running) << c.name;
    EXPECT_EQ(meta["active"], c.running) << c.name;
    EXPECT_EQ(chat(id).updated_at, updated) << c.name;
    // No turn runs that would end and free the id, so the reservation made by hand is dropped by
    // hand.
    if (c.running) state.generations->remove(id);
  }
}

TEST_F(ChatsApi, MetaIsSmallAndOfflineAndTheFullViewHidesTheKey) {
  use_fake_endpoint();
  const json events = json::array({json{{"name", "edit"}, {"arguments", "{\"p\":1}"}, {"diff", "-a\n+b"}, {"spill", "/x"}}});
  const std::string id = new_chat([&](store::Chat& c) {
    c.messages = {{"user", "q", "t", {}, {}}};
    c.tool_events = {events[0]};
    c.todos = {json{{"text", "do"}}};
    // The snapshot points at the scripted endpoint, so a view that asks the model server for
    // anything is counted there.
    c.llm_snapshot = json{{"name", "s"}, {"apiBase", fake.api_base()}, {"model", "m9"}, {"apiKey", "k"}};
    c.stats = json{{"turns", 2}};
  });
  const std::string updated = chat(id).updated_at;
  // Clears what the endpoint has counted so far, so that the zero expected below speaks for the
  // meta request alone.
  ASSERT_TRUE(fake.reset());
  auto meta_reply = request("GET", "/api/chats/" + id + "/meta");
  json meta = json::parse(meta_reply.body);
  std::vector<std::string> keys;
  for (auto& [k, v] : meta.items()) keys.push_back(k);
  // The whole key set is compared, so a field added to the meta view fails here until it is
  // listed. The json type iterates its keys in sorted order, hence the alphabetical list.
  EXPECT_EQ(keys, (std::vector<std::string>{"active", "can_resume", "id", "pending", "resume_blocked", "stats",
                                            "super_mode", "title", "todos", "unsaved_answer", "updated_at", "yolo_enabled"}));
  EXPECT_EQ(meta["stats"], (json{{"turns", 2}}));
  EXPECT_EQ(meta["todos"], json::array({json{{"text", "do"}}}));
  // This must stay ahead of the full view's request: that view reports a context limit and may ask
  // the endpoint for it.
  EXPECT_EQ(fake.total_hits(), 0);

  auto full_reply = request("GET", "/api/chats/" + id);
  json full = json::parse(full_reply.body);
  EXPECT_EQ(full["tool_events"], events);
  EXPECT_EQ(full["messages"].size(), 1u);
  // The limit is added to the answer: the stored stats hold only the turns, as the meta view
  // showed.
  EXPECT_TRUE(full["stats"].contains("ctx_limit"));
  EXPECT_FALSE(full["llm_snapshot"].contains("apiKey"));
  for (const auto& body : {meta_reply.body, full_reply.body}) EXPECT_EQ(body.find("\"k\""), std::string::npos);
  // Neither view saved the chat, although the full one answered with stats that differ from the
  // stored ones.
  EXPECT_EQ(chat(id).updated_at, updated);
}

// The limit is the smaller of the probed size and 128000: 32768 is taken as it is, 200000 is cut
// to 128000, and a probe that learns nothing, from an empty list or a closed port, also leaves
// 128000.
TEST_F(ChatsApi, ContextLimitIsTheProbedSizeWhenItIsSmaller) {
  const int closed = qyx::testing::free_port();
  struct Case {
    std::string name;
    json models;  // null: the port is closed
    std::uint64_t want;
  } cases[] = {
      {"smaller", {{"data", {{{"id", "m"}, {"context_length", 32768}}}}}, 32768},
      {"larger", {{"data", {{{"id", "m"}, {"context_length", 200000}}}}}, 128000},
      {"nothing", {{"data", json::array()}}, 128000},
      {"closed port", nullptr, 128000},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A model of its own per case: the probe keeps what it learned per base and model.
    const std::string model = "ctx" + std::to_string(n++);
    // A row without a model list gets a base on the free port, where nothing is expected to
    // listen, so its probe fails to connect.
    const std::string base = c.models.is_null() ? "http://127.0.0.1:" + std::to_string(closed) + "/v1" : fake.api_base();
    if (!c.models.is_null())
      ASSERT_TRUE(fake.set_script({{"routes", {{{"method", "GET"}, {"path", "/v1/models"}, {"json", c.models}}}}}));
    // The limit belongs to the chat's model, so the profile must be saved and active before the
    // chat is created and bound to it.
    save_profiles({profile("p", base, model)}, "p");
    auto made = request("POST", "/api/chats", "{}");
    ASSERT_EQ(made.status, 200);
    const std::string id = json::parse(made.body)["id"];
    EXPECT_EQ(get_json("/api/chats/" + id)["stats"]["ctx_limit"], c.want) << c.name;
  }
  // Stats that are no object have no place for a limit, and the view hands them out unchanged.
  const std::string odd = new_chat([](store::Chat& c) { c.stats = json::array({1}); });
  EXPECT_EQ(get_json("/api/chats/" + odd)["stats"], json::array({1}));
}

TEST_F(ChatsApi, ResumeUnblocksAndCarriesTheChatState) {
  use_fake_endpoint();
  ASSERT_TRUE(fake.set_chat({fc::answer({"ok"})}));
  // The chat is blocked but has a pending text, so it can be resumed. Its state has blanks around
  // it to show that the note is built from the trimmed text.
  const std::string id = new_chat([](store::Chat& c) {
    c.messages = {{"user", "first", "t", {}, {}}};
    c.pending = "x";
    c.resume_blocked = true;
    c.state = "  S \n";
  });
  // The route takes no body: text under a plain content type is accepted here, where creation
  // would answer 415.
  auto r = request("POST", "/api/chats/" + id + "/resume", "ignored", "text/plain");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "text/event-stream");
  EXPECT_EQ(r.header("cache-control"), "no-cache");
  // The reply holds the whole stream, so an event that must not be sent can be searched for as
  // well as the final one.
  EXPECT_EQ(r.body.find("event: config"), std::string::npos);
  EXPECT_NE(r.body.find("event: done"), std::string::npos);
  EXPECT_FALSE(chat(id).resume_blocked);
  json last_user;
  // Each match overwrites the one before, which leaves the last user message of the last
  // completion request.
  for (auto& req : fake.requests())
    if (req["path"].get<std::string>().ends_with("/chat/completions"))
      for (auto& m : req["json"]["messages"])
        if (m["role"] == "user") last_user = m;
  // If no completion was requested, last_user is still null. The assertion stops the test here,
  // before the text is read out of it.
  ASSERT_TRUE(last_user["content"].is_string()) << last_user;
  // The note goes after the user's own text, parted by an empty line: "first", then the heading,
  // then the state "  S \n" as a bare "S".
  EXPECT_TRUE(last_user["content"].get<std::string>().ends_with("first\n\n## СОСТОЯНИЕ ЧАТА\nS")) << last_user;
}

TEST_F(ChatsApi, AHistorySelectionThatMovesTheAnchorStoresIt) {
  use_fake_endpoint();
  ASSERT_TRUE(fake.set_chat({fc::answer({"ok"})}));
  const std::string id = new_chat([](store::Chat& c) {
    c.messages = {{"user", "old", "t", {}, {}}, {"assistant", "a", "t", {}, {}}, {"user", "new", "t", {}, {}}};
  });
  // A value the chat cannot have, so the 0 expected later proves that the selection was called
  // with the stored anchor.
  std::uint64_t asked_anchor = 99;
  auto select = [&](const std::vector<store::Message>& messages, std::uint64_t anchor, std::uint64_t) {
    asked_anchor = anchor;
    // Keeps the third message alone and moves the anchor to its index, 2.
    return runner::HistorySelection{{{"user", messages[2].content}}, 2};
  };
  auto rx = runner::prepare_resume({state.store, nullptr, state.generations, nullptr}, id, select);
  ASSERT_TRUE(rx) << rx.error().text;
  EXPECT_EQ(asked_anchor, 0u);
  // The new anchor is in the store as soon as the resume is prepared, before a single event is
  // read.
  EXPECT_EQ(chat(id).history_anchor, 2u);
  std::vector<std::string> names;
  // Reads up to the closing event; a channel that closes without one ends the loop too, and the
  // check on the last name then fails.
  while (auto ev = rx->recv()) {
    names.push_back(ev->name);
    if (ev->name == "done" || ev->name == "terminal") break;
  }
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.back(), "done");
  rx = std::unexpected(net::error_reply(200, ""));  // the reader goes away
  // Read again once the turn is over: a save that wrote back the chat as first loaded would have
  // returned the anchor to 0.
  EXPECT_EQ(chat(id).history_anchor, 2u);
}

TEST_F(ChatsApi, TwoResumesAtOnceGiveOneStreamAndRefusalsLeaveNoReservation) {
  use_fake_endpoint();
  // The half-second pause keeps the first turn running while the second request comes in. With an
  // instant answer the second could find the chat already answered and get 400 in place of 409.
  ASSERT_TRUE(fake.set_chat({fc::stream({fc::pause(0.5), fc::content("ok"), fc::done()})}));
  const std::string id = new_chat([](store::Chat& c) { c.messages = {{"user", "q", "t", {}, {}}}; });
  qyx::testing::HttpReply a, b;
  std::thread ta([&] { a = request("POST", "/api/chats/" + id + "/resume"); });
  std::thread tb([&] { b = request("POST", "/api/chats/" + id + "/resume"); });
  ta.join();
  tb.join();
  std::vector<int> statuses{a.status, b.status};
  // Either thread may win, so the statuses are sorted before they are compared.
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{200, 409}));

  // The turn's task may outlast its HTTP reply. Without the wait the next resume could still meet
  // the reservation and answer 409.
  ASSERT_TRUE(runner::turn_tasks().wait_idle(20s));
  auto nothing = request("POST", "/api/chats/" + id + "/resume");
  EXPECT_EQ(nothing.status, 400);
  EXPECT_EQ(nothing.body, "nothing to resume");
  EXPECT_EQ(get_json("/api/chats/" + id + "/meta")["active"], false);
  // The refused resume must give the id back, or the chat would look busy from then on.
  EXPECT_FALSE(state.generations->contains(id));
  EXPECT_EQ(request("POST", "/api/chats/nochat/resume").status, 404);
  EXPECT_FALSE(state.generations->contains("nochat"));
}

TEST_F(ChatsApi, CancelAndUnlockAnswerEveryIdAndIgnoreTheBody) {
  // With tracing switched on, a route that wrote a trace for an unknown chat would leave a file,
  // which the last two checks look for.
  home.env.set("QYX_TRACE", "1");
  const std::string before = sql("select count(*) from chats");
  for (const std::string id : {"nochat", "sp%20ace", "a.b"}) {
    auto c = request("POST", "/api/chats/" + id + "/cancel", "not json", "text/plain");
    EXPECT_EQ(c.status, 200) << id;
    EXPECT_EQ(c.body, R"({"cancelled":false,"ok":true})") << id;
    auto u = request("POST", "/api/chats/" + id + "/unlock", "[1]", "");
    EXPECT_EQ(u.status, 200) << id;
    // The id in the answer is the decoded one: "sp%20ace" in the path comes back as "sp ace".
    const std::string decoded = id == "sp%20ace" ? "sp ace" : id;
    // Parsing without exceptions turns a malformed body into a discarded value, which fails the
    // comparison and does not throw.
    EXPECT_EQ(json::parse(u.body, nullptr, false), (json{{"chat", decoded}, {"ok", true}})) << id;
  }
  EXPECT_EQ(sql("select count(*) from chats"), before);
  EXPECT_FALSE(std::filesystem::exists(store::trace_file_path("a.b")));
  EXPECT_FALSE(std::filesystem::exists(store::trace_file_path("sp ace")));
}

TEST_F(ChatsApi, StoreFailuresAreAnswered500) {
  use_fake_endpoint();
  // The chat is made before the failures are switched on, since storing it needs the very INSERT
  // that is about to fail.
  const std::string id = new_chat([](store::Chat& c) { c.messages = {{"user", "q", "t", {}, {}}}; });
  fail_writes("INSERT");
  auto created = request("POST", "/api/chats", "{}");
  EXPECT_EQ(created.status, 500);
  EXPECT_NE(created.body.find("disk full"), std::string::npos) << created.body;
  // Only the chat made above is there; the failed creation left no row.
  EXPECT_EQ(sql("select count(*) from chats"), "1");

  fail_writes("UPDATE");
  // Cancel answers 200 for an unknown id, but for a stored chat it has to write, so it reports the
  // failure just as resume does.
  for (const char* route : {"resume", "cancel"}) {
    auto r = request("POST", "/api/chats/" + id + "/" + route);
    EXPECT_EQ(r.status, 500) << route;
    EXPECT_NE(r.body.find("disk full"), std::string::npos) << route << ": " << r.body;
  }
  // The failed resume has given up its reservation, and the next check shows that it never got as
  // far as the model.
  EXPECT_FALSE(state.generations->contains(id));
  EXPECT_EQ(fake.total_hits(), 0);
}

TEST_F(ChatsApi, CreateNeverAnswersAnUnboundChatWhoseBindingFailed) {
  // An active profile is needed here: without one there is nothing to bind and no update that
  // could fail.
  save_profiles({profile("p", "http://127.0.0.1:9/v1", "mp")}, "p");
  // Creation inserts the chat first and binds the profile with an update. Failing updates alone
  // lets the insert through and breaks the second step.
  fail_writes("UPDATE");
  auto r = request("POST", "/api/chats", "{}");
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("disk full"), std::string::npos) << r.body;
}

}  // namespace

// The parts of the resume prompt that need no endpoint.
TEST(ResumePrompt, TheContextNoteIsCutAndFindsAUserEntry) {
  store::Chat c;
  c.state = std::string(7000, 'x');
  // The limit of 6000 covers the heading too: its 18 characters, line break included, leave room
  // for 5982 of the 7000.
  const std::string note = runner::resume_context_note(c);
  EXPECT_EQ(core::utf8_length(note), 6000u);  // characters, not bytes
  EXPECT_TRUE(note.starts_with("## СОСТОЯНИЕ ЧАТА\nxxx"));
  c.state.clear();
  // Each of these letters takes two bytes in UTF-8, so a cut by bytes would leave far fewer than
  // 6000 characters.
  for (int i = 0; i < 7000; ++i) c.state += "я";
  EXPECT_EQ(core::utf8_length(runner::resume_context_note(c)), 6000u);
  c.state = " \n ";
  // A blank state gives no note at all, not a heading with nothing under it.
  EXPECT_EQ(runner::resume_context_note(c), "");

  std::vector<agent::HistoryItem> only_answers{{"assistant", "a"}};
  // With no user entry to extend, the note becomes a user entry of its own at the end.
  runner::add_context_note(only_answers, "N");
  ASSERT_EQ(only_answers.size(), 2u);
  EXPECT_EQ(only_answers[1].role, "user");
  EXPECT_EQ(only_answers[1].content, "N");
  std::vector<agent::HistoryItem> h{{"user", "u1"}, {"user", "u2"}, {"assistant", "a"}};
  // The note joins the last user entry, here index 1, although an answer follows it; no entry is
  // added.
  runner::add_context_note(h, "N");
  EXPECT_EQ(h[1].content, "u2\n\nN");
  EXPECT_EQ(h.size(), 3u);
  // An empty note changes nothing, not even by adding the blank line that parts a note from the
  // text.
  runner::add_context_note(h, "");
  EXPECT_EQ(h[1].content, "u2\n\nN");
}
