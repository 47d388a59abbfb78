// The chats API's list, archive, record-edit, fork, import, queue, inject and chat-file routes
// through the server's own router on loopback, with a real store read back by sqlite3.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "agent/injected_messages.hpp"
#include "agent/chat_images.hpp"
#include "agent/tool_output_store.hpp"
#include "common/core/json_read.hpp"
#include "common/core/strings.hpp"
#include "server/tests/api/chats_api_fixture.hpp"
#include "store/chat_lists.hpp"

using namespace qyx;
using namespace std::chrono_literals;
using nlohmann::json;
using qyx::testing::ChatsApi;
namespace fc = qyx::testing::fake_chat;

namespace {

// Walks through the life of stored chats: listing, archiving, editing, forking, importing,
// queueing and injecting text. A test usually builds a chat in the store, changes it through a
// route, and then looks at the answer, the stored chat and sometimes the database rows, so that a
// correct answer over a wrong write is noticed. Refused requests are followed by a check that
// nothing was changed or created. Tests with a running turn send it from a second thread, because
// the test itself has to act while the turn is open.
std::vector<store::Message> messages(int n) {
  std::vector<store::Message> out;
  for (int i = 0; i < n; ++i) out.push_back({i % 2 ? "assistant" : "user", "m" + std::to_string(i), "t", {}, {}});
  return out;
}

// A json object iterates in sorted key order, so the expected lists are alphabetical whatever
// order the server wrote.
std::vector<std::string> keys(const json& j) {
  std::vector<std::string> out;
  for (auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

// Keeps the order of the answer, since the tests check the sorting with it.
std::vector<std::string> ids_of(const json& list) {
  std::vector<std::string> out;
  for (auto& c : list["chats"]) out.push_back(c["id"]);
  return out;
}

class ChatLists : public ChatsApi {
 protected:
  // The argument is appended to the path: "/archived" reads the archive, nothing reads the live
  // list.
  json list(const std::string& which = "") { return get_json("/api/chats" + which); }
  std::string count_chats() { return sql("select count(*) from chats"); }
  // Waits until the chat's registry entry is there (or gone).
  bool wait_registered(const std::string& id, bool registered) {
    for (int i = 0; i < 2000; ++i) {
      if (state.generations->contains(id) == registered) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

// The pinned chat leads although its time is years older. The rest run from newest to oldest,
// where a missing fraction counts as zero: .999, .100200300, .100200, .100, then the whole second.
TEST_F(ChatLists, ListsShowSummariesInOrderAndTheRunningFlag) {
  EXPECT_EQ(request("GET", "/api/chats").body, R"({"chats":[]})");
  EXPECT_EQ(request("GET", "/api/chats/archived").body, R"({"chats":[]})");

  // Times within one second, written with 0, 3, 6 and 9 fraction digits.
  const std::vector<std::string> times = {"2026-03-01T10:00:00+00:00", "2026-03-01T10:00:00.100+00:00",
                                          "2026-03-01T10:00:00.100200+00:00", "2026-03-01T10:00:00.100200300+00:00",
                                          "2026-03-01T10:00:00.999+00:00"};
  std::vector<std::string> made;
  for (const auto& t : times) made.push_back(new_chat([&](store::Chat& c) { c.updated_at = t; }));
  const std::string pinned = new_chat([](store::Chat& c) {
    c.pinned = true;
    c.updated_at = "2020-01-01T00:00:00+00:00";
    c.messages = messages(3);
    c.parent_id = "p1";
  });
  json live = list();
  EXPECT_EQ(ids_of(live), (std::vector<std::string>{pinned, made[4], made[3], made[2], made[1], made[0]}));
  const json& first = live["chats"][0];
  EXPECT_EQ(keys(first), (std::vector<std::string>{"active", "id", "msg_count", "parent_id", "pinned", "project_path",
                                                   "tag", "title", "updated_at"}));
  EXPECT_EQ(first["msg_count"], 3);
  EXPECT_EQ(first["parent_id"], "p1");
  EXPECT_EQ(first["tag"], "");

  // A turn that hangs in the endpoint is active until it ends.
  use_fake_endpoint();
  // The long pause keeps the turn open while the list is read. The turn is ended by the cancel
  // below, not by the scripted text.
  ASSERT_TRUE(fake.set_chat({fc::stream({fc::pause(60), fc::content("late"), fc::done()})}));
  std::thread sender([&] { (void)request("POST", "/api/chats/" + made[0] + "/send", R"({"message":"q"})"); });
  ASSERT_TRUE(wait_registered(made[0], true));
  // The list is held first: a range over a member of a temporary outlives the temporary.
  const json running = list();
  // The flag must be true for this one chat and false for the other five, so a flag set for the
  // whole list would fail.
  for (auto& c : running["chats"]) EXPECT_EQ(c["active"], c["id"] == made[0]) << c;
  EXPECT_EQ(request("POST", "/api/chats/" + made[0] + "/cancel").status, 200);
  sender.join();
  // The sender's return does not by itself show that the registry entry is gone, so that is
  // awaited before the flags are read again.
  ASSERT_TRUE(wait_registered(made[0], false));
  const json ended = list();
  for (auto& c : ended["chats"]) EXPECT_EQ(c["active"], false) << c;

  // Archived chats are only in the archive list, without the running flag.
  ASSERT_EQ(request("DELETE", "/api/chats/" + pinned).status, 200);
  EXPECT_EQ(list()["chats"].size(), 5u);
  json archived = list("/archived");
  ASSERT_EQ(ids_of(archived), std::vector<std::string>{pinned});
  // The same fields as in the live list, except "active".
  EXPECT_EQ(keys(archived["chats"][0]), (std::vector<std::string>{"id", "msg_count", "parent_id", "pinned",
                                                                   "project_path", "tag", "title", "updated_at"}));
  EXPECT_EQ(archived["chats"][0]["pinned"], true);
}

TEST_F(ChatLists, ArchiveRestoreAndClear) {
  const std::string id = new_chat([](store::Chat& c) {
    c.messages = messages(4);
    c.pending = "p";
    c.history_summary = "s";
    c.history_anchor = 2;
    c.tool_events = {json{{"kind", "call"}, {"turn", 0}}};
    c.todos = {json{{"text", "do"}}};
    c.resume_messages = {json{{"role", "user"}, {"content", "q"}}};
  });
  // The body and its content type are ignored on this route; neither leads to a refusal.
  auto del = request("DELETE", "/api/chats/" + id, "ignored", "text/plain");
  EXPECT_EQ(del.body, R"({"archived":true,"ok":true})");
  EXPECT_TRUE(list()["chats"].empty());
  EXPECT_EQ(list("/archived")["chats"][0]["msg_count"], 4);
  EXPECT_FALSE(chat(id).archived_at.empty());

  auto restored = request("POST", "/api/chats/" + id + "/restore");
  EXPECT_EQ(json::parse(restored.body), (json{{"id", id}, {"ok", true}, {"title", "c"}}));
  EXPECT_EQ(chat(id).archived_at, "");
  EXPECT_EQ(ids_of(list()), std::vector<std::string>{id});

  // Taken after the restore and before the clear, as the reference for the fields that clearing
  // has to keep.
  const store::Chat before = chat(id);
  EXPECT_EQ(request("POST", "/api/chats/" + id + "/clear").body, R"({"ok":true})");
  json full = get_json("/api/chats/" + id);
  EXPECT_TRUE(full["messages"].empty());
  EXPECT_EQ(full["pending"], "");
  EXPECT_EQ(full["history_summary"], "");
  EXPECT_EQ(full["history_anchor"], 0);
  EXPECT_EQ(full["tool_events"], json(before.tool_events));
  EXPECT_EQ(full["todos"], json(before.todos));
  EXPECT_EQ(full["resume_messages"], json(before.resume_messages));
  EXPECT_EQ(full["can_resume"], true);
  // Reads the rows themselves, so messages merely hidden from the answer would be noticed.
  EXPECT_EQ(sql("select count(*) from messages where chat_id='" + id + "'"), "0");

  for (const char* route : {"/restore", "/clear"}) {
    auto r = request("POST", std::string("/api/chats/ffffffff") + route);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "chat not found");
  }
  EXPECT_EQ(request("DELETE", "/api/chats/ffffffff").body, "chat not found");
  // One chat before and after: archiving and clearing did not delete it, and the requests for
  // unknown ids created none.
  EXPECT_EQ(count_chats(), "1");
}

// Titles and tags are trimmed, and an empty result is allowed. A long tag is shortened to whole
// characters, so no two-byte letter is cut in half.
TEST_F(ChatLists, RenamePinAndTag) {
  const std::string id = new_chat();
  const std::string other = new_chat();
  struct Case {
    std::string route, body;
    int status;
    std::string answer;  // whole body
  } cases[] = {
      {"rename", R"({"title":"  a  "})", 200, R"({"ok":true,"title":"a"})"},
      {"rename", R"({"title":"   "})", 200, R"({"ok":true,"title":""})"},
      {"tag", R"({"tag":" )" + std::string("жжжжжжжжжжжжжжжжжжжжжжжжжжжжжж") + R"( "})", 200,
       R"({"ok":true,"tag":")" + std::string("жжжжжжжжжжжжжжжжжжжжжжжж") + R"("})"},
      {"tag", R"({"tag":""})", 200, R"({"ok":true,"tag":""})"},
      {"pin", R"({"pinned":true})", 200, R"({"ok":true,"pinned":true})"},
  };
  // The rows run in order on the same chat, and later ones overwrite earlier ones. At the end
  // title and tag are empty and the pin is set, which the query below shows as "||1".
  for (const auto& c : cases) {
    auto r = request("PATCH", "/api/chats/" + id + "/" + c.route, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.answer) << c.body;
  }
  EXPECT_EQ(chat(id).title, "");
  EXPECT_EQ(sql("select title || '|' || tag || '|' || pinned from chats where id='" + id + "'"), "||1");

  // Types are strict: the text "true" is no boolean and 1 is no tag, and a rename needs its title.
  for (const auto& [route, body] : std::vector<std::pair<std::string, std::string>>{
           {"rename", "{}"}, {"pin", R"({"pinned":"true"})"}, {"tag", R"({"tag":1})"}}) {
    auto r = request("PATCH", "/api/chats/" + id + "/" + route, body);
    EXPECT_EQ(r.status, 422) << route;
  }
  EXPECT_EQ(request("PATCH", "/api/chats/ffffffff/pin", R"({"pinned":true})").status, 404);

  // Pin, tag and rename are no activity in the chat: its list time and its place stay.
  ASSERT_TRUE(store::update_chat(*state.store, other, [](store::Chat& c) {
    c.pinned = true;
    c.updated_at = "2099-01-01T00:00:00+00:00";
  }));
  ASSERT_TRUE(store::update_chat(*state.store, id, [](store::Chat& c) { c.updated_at = "2000-01-01T00:00:00+00:00"; }));
  ASSERT_EQ(ids_of(list()), (std::vector<std::string>{other, id}));
  for (const auto& [route, body] : std::vector<std::pair<std::string, std::string>>{
           {"pin", R"({"pinned":true})"}, {"tag", R"({"tag":"t"})"}, {"rename", R"({"title":"b"})"}, {"pin", R"({"pinned":false})"}}) {
    ASSERT_EQ(request("PATCH", "/api/chats/" + id + "/" + route, body).status, 200) << route;
    EXPECT_EQ(chat(id).updated_at, "2000-01-01T00:00:00+00:00") << route << " " << body;
    EXPECT_EQ(sql("select updated_at from chats where id='" + id + "'"), "2000-01-01T00:00:00+00:00") << route;
  }
  EXPECT_EQ(ids_of(list()), (std::vector<std::string>{other, id}));
}

// Deleting message N removes it and all that follow, so 4 out of 10 leaves 4 and removes 6. Of the
// tool events, those with a whole turn number of 4 or more go. Turn 2 stays, and so do entries
// whose turn is missing, negative, fractional or text, or that are no object at all.
TEST_F(ChatLists, MessageDeletionCutsTheHistoryAndItsTurns) {
  const json events = json::array({json{{"turn", 2}}, json{{"turn", 4}}, json{{"turn", 6}}, json{{"name", "x"}},
                                   json{{"turn", -1}}, json{{"turn", 2.5}}, json{{"turn", "3"}}, json("text")});
  // Each deletion changes its chat, so every case starts from a fresh one with the same content.
  auto make = [&] {
    return new_chat([&](store::Chat& c) {
      c.messages = messages(10);
      c.tool_events = {events.begin(), events.end()};
      c.pending = "p";
      c.resume_messages = {json{{"role", "user"}}};
    });
  };
  const std::string id = make();
  auto r = request("DELETE", "/api/chats/" + id + "/messages/4");
  EXPECT_EQ(r.body, R"({"messages":4,"ok":true,"removed":6})");
  store::Chat c = chat(id);
  ASSERT_EQ(c.messages.size(), 4u);
  EXPECT_EQ(c.messages[3].content, "m3");
  EXPECT_EQ(json(c.tool_events), json::array({events[0], events[3], events[4], events[5], events[6], events[7]}));
  // Pending text and resume messages belong to a turn the cut may have removed, so they are
  // dropped with it.
  EXPECT_EQ(c.pending, "");
  EXPECT_TRUE(c.resume_messages.empty());

  // Deleting the last answer leaves a chat that ends in the user's message and has nothing to
  // resume: no turn starts by itself; sending again is the user's choice.
  const std::string answered = make();
  // Messages alternate from user at 0, so number 9 is the last answer and m8, from the user,
  // becomes the end.
  ASSERT_EQ(request("DELETE", "/api/chats/" + answered + "/messages/9").status, 200);
  EXPECT_EQ(chat(answered).messages.back().role, "user");
  const json view = json::parse(request("GET", "/api/chats/" + answered).body);
  EXPECT_EQ(view["can_resume"], false);
  EXPECT_EQ(view["pending"], "");
  EXPECT_EQ(json::parse(request("GET", "/api/chats/" + answered + "/meta").body)["can_resume"], false);
  EXPECT_EQ(request("POST", "/api/chats/" + answered + "/resume", "{}").status, 400);

  const std::string all = make();
  EXPECT_EQ(request("DELETE", "/api/chats/" + all + "/messages/0").body, R"({"messages":0,"ok":true,"removed":10})");
  const std::string whole = make();
  const store::Chat before = chat(whole);
  // The valid numbers are 0 to 9. A number equal to the message count is refused and the chat
  // stays as it was.
  auto out = request("DELETE", "/api/chats/" + whole + "/messages/10");
  EXPECT_EQ(out.status, 400);
  EXPECT_EQ(out.body, "message seq out of range");
  EXPECT_EQ(chat(whole), before);
  // A part of the URL that is no number is refused while the URL is read, and the message names
  // the parameter, the value and the expected type.
  auto bad = request("DELETE", "/api/chats/" + whole + "/messages/abc");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(bad.body.starts_with("Invalid URL: ")) << bad.body;
  for (const char* part : {"`seq`", "abc", "u64"}) EXPECT_NE(bad.body.find(part), std::string::npos) << bad.body;

  rt::CancelOwner running;
  // Reserving the id makes the chat look busy without starting a real turn. The deletion must
  // answer 409 and leave the chat untouched, because a turn could still be writing to it.
  ASSERT_TRUE(state.generations->reserve(whole, running.cell()));
  auto busy = request("DELETE", "/api/chats/" + whole + "/messages/2");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body, "generation already running");
  state.generations->remove(whole);
  EXPECT_EQ(chat(whole), before);

  // The summary goes only when the cut reaches into what it covers.
  for (const auto& [seq, kept] : std::vector<std::pair<int, bool>>{{5, false}, {9, true}}) {
    const std::string a = new_chat([](store::Chat& ch) {
      ch.messages = messages(12);
      ch.history_anchor = 8;
      ch.history_summary = "S";
    });
    ASSERT_EQ(request("DELETE", "/api/chats/" + a + "/messages/" + std::to_string(seq)).status, 200);
    EXPECT_EQ(chat(a).history_anchor, kept ? 8u : 0u) << seq;
    EXPECT_EQ(chat(a).history_summary, kept ? "S" : "") << seq;
  }
}

TEST_F(ChatLists, ForkCopiesUnderANewIdAndRefusalsCreateNothing) {
  const std::string src = new_chat([](store::Chat& c) {
    c.title = "Новый чат";
    c.messages = messages(10);
    c.tool_events = {json{{"turn", 8}}, json{{"kind", "x"}}};
    c.pinned = true;
    c.history_anchor = 4;
    c.history_summary = "S";
    c.pending = "p";
    c.tag = "t";
    c.yolo_enabled = true;
    c.todos = {json{{"text", "do"}}};
    c.resume_messages = {json{{"role", "user"}, {"content", "m9"}}};
  });
  auto r = request("POST", "/api/chats/" + src + "/fork", "{}");
  ASSERT_EQ(r.status, 200) << r.body;
  json answer = json::parse(r.body);
  const std::string fork = answer["id"];
  EXPECT_EQ(answer, (json{{"id", fork}, {"ok", true}, {"title", "Новый чат (fork)"}}));
  EXPECT_EQ(fork.size(), 8u);
  // The new id must consist of 8 lower-case hex digits.
  EXPECT_EQ(fork.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(fork, src);
  store::Chat f = chat(fork), s = chat(src);
  EXPECT_EQ(f.messages, s.messages);
  EXPECT_EQ(f.tool_events, s.tool_events);
  EXPECT_FALSE(f.pinned);
  EXPECT_EQ(f.history_anchor, 0u);
  EXPECT_EQ(f.history_summary, "");
  EXPECT_EQ(f.pending, "");
  EXPECT_EQ(f.tag, "t");
  EXPECT_TRUE(f.yolo_enabled);
  EXPECT_EQ(f.todos, s.todos);
  // A copy starts no turn by itself.
  EXPECT_TRUE(f.resume_messages.empty());
  // Set on the copy only. Its history can end in an unanswered user message, which must not set
  // off a turn.
  EXPECT_TRUE(f.resume_blocked);
  EXPECT_FALSE(s.resume_blocked);
  EXPECT_TRUE(s.pinned);
  EXPECT_EQ(s.pending, "p");

  // Forking a fork does not add the suffix a second time.
  auto again = request("POST", "/api/chats/" + fork + "/fork", "{}");
  EXPECT_EQ(json::parse(again.body)["title"], "Новый чат (fork)");

  // Here the number is inclusive: 3 keeps messages 0 to 3, which makes 4. A number past the end
  // keeps all 10, whereas deletion refuses such a number.
  for (const auto& [seq, kept] : std::vector<std::pair<int, std::size_t>>{{3, 4}, {9, 10}, {99, 10}}) {
    auto cut = request("POST", "/api/chats/" + src + "/fork", json{{"seq", seq}}.dump());
    ASSERT_EQ(cut.status, 200);
    EXPECT_EQ(chat(json::parse(cut.body)["id"]).messages.size(), kept) << seq;
  }
  // An explicit null is accepted, like leaving the field out.
  ASSERT_EQ(request("POST", "/api/chats/" + src + "/fork", R"({"seq":null})").status, 200);

  ASSERT_TRUE(store::update_chat(*state.store, src, [](store::Chat& c) { c.archived = true; }));
  auto archived = request("POST", "/api/chats/" + src + "/fork", "{}");
  EXPECT_TRUE(chat(json::parse(archived.body)["id"]).archived);

  // Counted after the successful forks, so any further chat would have to come from one of the
  // refused requests below.
  const std::string count = count_chats();
  EXPECT_EQ(request("POST", "/api/chats/" + src + "/fork", R"({"seq":"3"})").status, 422);
  EXPECT_EQ(request("POST", "/api/chats/" + src + "/fork", R"({"seq":-1})").status, 422);
  EXPECT_EQ(request("POST", "/api/chats/" + src + "/fork", "{}", "").status, 415);
  EXPECT_EQ(request("POST", "/api/chats/ffffffff/fork", "{}").status, 404);
  EXPECT_EQ(count_chats(), count);
}

TEST_F(ChatLists, YoloAndSuperMode) {
  const std::string id = new_chat([](store::Chat& c) { c.project_path = "/w/proj"; });
  EXPECT_EQ(request("GET", "/api/chats/" + id + "/yolo").body, R"({"enabled":false,"super":false})");
  EXPECT_EQ(request("POST", "/api/chats/" + id + "/yolo", R"({"enabled":true})").body, R"({"enabled":true,"ok":true})");
  json meta = get_json("/api/chats/" + id + "/meta");
  EXPECT_EQ(meta["yolo_enabled"], true);
  // Yolo does not switch super mode on.
  EXPECT_EQ(meta["super_mode"], false);
  EXPECT_EQ(request("POST", "/api/chats/" + id + "/yolo", "{}").status, 422);
  EXPECT_EQ(request("POST", "/api/chats/" + id + "/yolo", R"({"enabled":"true"})").status, 422);

  // The rows share one chat and build on each other. Without a path the chat's own project is
  // used, and " /p " is trimmed and stored. Switching off without a path keeps the stored /p,
  // while switching on with a blank or null path goes back to the chat's project.
  struct Case {
    std::string body;
    std::string answer;
  } cases[] = {
      {R"({"enabled":true})", R"({"enabled":true,"ok":true,"project_path":"/w/proj"})"},
      {R"({"enabled":true,"project_path":" /p "})", R"({"enabled":true,"ok":true,"project_path":"/p"})"},
      {R"({"enabled":false})", R"({"enabled":false,"ok":true,"project_path":"/p"})"},
      {R"({"enabled":true,"project_path":"   "})", R"({"enabled":true,"ok":true,"project_path":"/w/proj"})"},
      {R"({"enabled":true,"project_path":null})", R"({"enabled":true,"ok":true,"project_path":"/w/proj"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(request("POST", "/api/chats/" + id + "/super", c.body).body, c.answer) << c.body;
  EXPECT_EQ(request("GET", "/api/chats/" + id + "/super").body, R"({"enabled":true,"project_path":"/w/proj"})");
  // Joins flag and path into one text, so "1/w/proj" is the flag 1 followed by the stored path.
  EXPECT_EQ(sql("select super_mode || super_project_path from chats where id='" + id + "'"), "1/w/proj");
  EXPECT_EQ(request("GET", "/api/chats/" + id + "/yolo").body, R"({"enabled":true,"super":true})");
  EXPECT_EQ(request("POST", "/api/chats/" + id + "/super", R"({"project_path":"/x"})").status, 422);

  // A chat without a project can still enter super mode; its path is then empty.
  const std::string bare = new_chat();
  EXPECT_EQ(request("POST", "/api/chats/" + bare + "/super", R"({"enabled":true})").body,
            R"({"enabled":true,"ok":true,"project_path":""})");
  EXPECT_EQ(request("GET", "/api/chats/ffffffff/super").status, 404);
  EXPECT_EQ(request("GET", "/api/chats/ffffffff/yolo").status, 404);
}

// The limit is checked against the whole new list. 200 entries pass, and with 201 the request is
// refused and the earlier 200 stay.
TEST_F(ChatLists, QueueIsReplacedWholeWithinItsLimit) {
  const std::string id = new_chat();
  json many = json::array();
  for (int i = 0; i < 200; ++i) many.push_back(json{{"text", "q" + std::to_string(i)}});
  EXPECT_EQ(request("PUT", "/api/chats/" + id + "/queue", json{{"items", many}}.dump()).body, R"({"count":200,"ok":true})");
  EXPECT_EQ(sql("select count(*) from queue where chat_id='" + id + "'"), "200");
  many.push_back(json{{"text", "over"}});
  auto over = request("PUT", "/api/chats/" + id + "/queue", json{{"items", many}}.dump());
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body, "queue too large (max 200)");
  EXPECT_EQ(get_json("/api/chats/" + id + "/queue")["items"].size(), 200u);

  // Shows what the queue does with uneven input. The bare text "x" is dropped, the unknown field
  // disappears, and the text "true" does not set force.
  const json items = json::array({json{{"text", "a"}, {"images", {"data:x"}}, {"force", true}, {"created_at", "c"}, {"x", 1}},
                                  "x", json{{"force", "true"}}});
  EXPECT_EQ(request("PUT", "/api/chats/" + id + "/queue", json{{"items", items}}.dump()).body, R"({"count":2,"ok":true})");
  // The number stored is the place in the request, so dropping entry 1 leaves 0 and 2. The
  // creation time is stored too, although the queue answer below does not return it.
  EXPECT_EQ(sql("select group_concat(seq || ':' || force || ':' || created_at, ',') from queue where chat_id='" + id + "'"),
            "0:1:c,2:0:");
  EXPECT_EQ(get_json("/api/chats/" + id + "/queue"),
            (json{{"chat", id},
                  {"items", json::array({json{{"force", true}, {"images", {"data:x"}}, {"text", "a"}},
                                         json{{"force", false}, {"images", json::array()}, {"text", ""}}})}}));

  // Reading the queue of an unknown chat gives an empty list, while writing it gives 404.
  EXPECT_EQ(get_json("/api/chats/nochat/queue"), (json{{"chat", "nochat"}, {"items", json::array()}}));
  EXPECT_EQ(request("PUT", "/api/chats/nochat/queue", R"({"items":[]})").status, 404);
  EXPECT_EQ(request("PUT", "/api/chats/" + id + "/queue", R"({"items":{}})").status, 422);
  // A body without items counts as an empty list and therefore empties the queue.
  EXPECT_EQ(request("PUT", "/api/chats/" + id + "/queue", "{}").body, R"({"count":0,"ok":true})");

  // A refused write keeps the old queue and answers the store's text.
  ASSERT_EQ(request("PUT", "/api/chats/" + id + "/queue", json{{"items", items}}.dump()).status, 200);
  // The trigger makes each insert into the queue fail. The two old entries must survive, so
  // removing the old queue and writing the new one have to succeed or fail together.
  ASSERT_EQ(sql("CREATE TRIGGER no_queue BEFORE INSERT ON queue BEGIN SELECT RAISE(ABORT, 'queue full'); END;"), "");
  auto refused = request("PUT", "/api/chats/" + id + "/queue", R"({"items":[{"text":"new"}]})");
  EXPECT_EQ(refused.status, 500);
  EXPECT_NE(refused.body.find("queue full"), std::string::npos) << refused.body;
  EXPECT_EQ(get_json("/api/chats/" + id + "/queue")["items"].size(), 2u);
}

// The size limit counts characters, not bytes: 200,000 two-byte letters pass, and one more is
// refused.
TEST_F(ChatLists, InjectBuildsTheMessageAndKeepsTheNewestTwenty) {
  const std::string id = new_chat();
  auto post = [&](const json& body) { return request("POST", "/api/chats/" + id + "/inject", body.dump()); };
  EXPECT_EQ(post(json{{"text", "  "}}).body, "empty inject");
  std::string big;
  for (int i = 0; i < 200'000; ++i) big += "я";
  EXPECT_EQ(post(json{{"text", big}}).body, R"({"inject":true,"ok":true,"pending":true})");
  auto too_big = post(json{{"text", big + "я"}});
  EXPECT_EQ(too_big.status, 400);
  EXPECT_EQ(too_big.body, "inject too large");
  // Taking the messages also removes them. One entry shows that the refused text was not stored,
  // and the next step starts from an empty list.
  EXPECT_EQ(agent::take_injected_messages(id).size(), 1u);

  ASSERT_EQ(post(json{{"images", {"a", "/api/b"}}}).status, 200);
  // Without text the message begins with the line break that precedes the first image link.
  EXPECT_EQ(agent::take_injected_messages(id), std::vector<std::string>{"\n![изображение](a)\n![изображение](/api/b)"});
  json ten = json::array();
  for (int i = 0; i < 10; ++i) ten.push_back("i" + std::to_string(i));
  ASSERT_EQ(post(json{{"text", " t "}, {"images", ten}}).status, 200);
  const auto taken = agent::take_injected_messages(id);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_TRUE(taken[0].starts_with("t\n![изображение](i0)"));
  // Only the first 8 of the ten images are used, i0 to i7, and the text before them is trimmed.
  EXPECT_TRUE(taken[0].ends_with("(i7)"));
  std::size_t links = 0;
  for (auto p = taken[0].find("\n![изображение]("); p != std::string::npos; p = taken[0].find("\n![изображение](", p + 1)) ++links;
  EXPECT_EQ(links, 8u);

  // 21 messages are one too many, so the oldest, "0", is dropped and 1 to 20 remain in the order
  // they were sent.
  for (int i = 0; i < 21; ++i) ASSERT_EQ(post(json{{"text", std::to_string(i)}}).status, 200);
  std::vector<std::string> want;
  for (int i = 1; i < 21; ++i) want.push_back(std::to_string(i));
  EXPECT_EQ(agent::take_injected_messages(id), want);

  auto unknown = request("POST", "/api/chats/ffffffff/inject", R"({"text":"x"})");
  EXPECT_EQ(unknown.status, 404);
  // The refusal must come before anything is stored, or text would be left waiting under an id
  // that has no chat.
  EXPECT_FALSE(agent::injected_message_map().has_texts("ffffffff"));
  EXPECT_EQ(request("POST", "/api/chats/" + id + "/inject", R"({"images":[1]})").status, 422);
}

// The first reply pauses and then calls a tool, which makes the turn send a second request. Text
// injected during the pause must be missing from the first request and present in the second.
TEST_F(ChatLists, AnInjectReachesTheRunningTurnsNextRequest) {
  use_fake_endpoint();
  ASSERT_TRUE(fake.set_chat({fc::stream({fc::pause(2), fc::tool(0, "c1", "tool_0", "{}"), fc::done()}), fc::answer({"ok"})}));
  const std::string id = new_chat();
  std::thread sender([&] { (void)request("POST", "/api/chats/" + id + "/send", R"({"message":"q"})"); });
  // Waits until the first request has reached the endpoint. An earlier inject could already be
  // part of that request and would prove nothing.
  for (int i = 0; i < 2000 && fake.hits("POST", "/v1/chat/completions") == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(request("POST", "/api/chats/" + id + "/inject", R"({"text":"вброс"})").status, 200);
  sender.join();
  std::vector<std::string> bodies;
  for (auto& r : fake.requests())
    if (r["path"] == "/v1/chat/completions") bodies.push_back(r["json"].dump());
  ASSERT_GE(bodies.size(), 2u);
  EXPECT_EQ(bodies[0].find("вброс"), std::string::npos);
  EXPECT_NE(bodies[1].find("вброс"), std::string::npos);
  // The turn has taken the text, so it will not be delivered a second time.
  EXPECT_FALSE(agent::injected_message_map().has_texts(id));
}

// An import always gets its own id and fresh times. Messages and other content come from the
// document, but flags, pending text, summary, temperature and model snapshot are reset, and the
// stored chat with the old id is left alone.
TEST_F(ChatLists, ImportMakesANewChatFromTheDocumentsContent) {
  const std::string stored = new_chat([](store::Chat& c) { c.messages = messages(2); });
  const store::Chat before = chat(stored);
  json doc = store::chat_to_json(before);
  // These fields are set to values a new chat would not have, so that any of them carried over
  // becomes visible.
  doc["title"] = " T ";
  doc["pinned"] = true;
  doc["archived"] = true;
  doc["archived_at"] = "2020-01-01T00:00:00+00:00";
  doc["super_mode"] = true;
  doc["yolo_enabled"] = true;
  doc["pending"] = "p";
  doc["history_anchor"] = 1;
  doc["history_summary"] = "S";
  doc["temperature"] = 0.3;
  doc["llm_snapshot"] = json{{"name", "x"}};
  doc["created_at"] = doc["updated_at"] = "2020-01-01T00:00:00+00:00";
  auto r = request("POST", "/api/chats/import", json{{"chat", doc}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  json made = json::parse(r.body);
  EXPECT_NE(made["id"], stored);
  // The answer must match what was stored, not just what was sent.
  EXPECT_EQ(made, store::chat_to_json(chat(made["id"])));
  EXPECT_EQ(made["title"], "T");
  EXPECT_EQ(made["messages"], doc["messages"]);
  for (const char* off : {"pinned", "archived", "super_mode", "yolo_enabled"}) EXPECT_EQ(made[off], false) << off;
  EXPECT_EQ(made["pending"], "");
  EXPECT_EQ(made["history_anchor"], 0);
  EXPECT_EQ(made["history_summary"], "");
  EXPECT_TRUE(made["temperature"].is_null());
  EXPECT_TRUE(made["llm_snapshot"].is_null());
  EXPECT_EQ(made["archived_at"], "");
  EXPECT_NE(made["created_at"], "2020-01-01T00:00:00+00:00");
  EXPECT_EQ(made["created_at"], made["updated_at"]);
  EXPECT_EQ(chat(stored), before);

  doc["title"] = "  ";
  EXPECT_EQ(json::parse(request("POST", "/api/chats/import", json{{"chat", doc}}.dump()).body)["title"], "Новый чат");

  const std::string count = count_chats();
  json no_time = doc;
  no_time.erase("updated_at");
  // Three ways to be no export: a missing field, a null chat and no chat at all. The text around
  // the parser's reason is the same for all of them.
  for (const json& body : {json{{"chat", no_time}}, json{{"chat", nullptr}}, json::object()}) {
    auto refused = request("POST", "/api/chats/import", body.dump());
    EXPECT_EQ(refused.status, 400) << body;
    EXPECT_TRUE(refused.body.starts_with("Файл не похож на экспорт чата: ")) << refused.body;
    EXPECT_TRUE(refused.body.ends_with(". Выберите JSON, сохранённый через «Экспорт JSON».")) << refused.body;
  }
  EXPECT_EQ(request("POST", "/api/chats/import", json{{"chat", no_time}}.dump()).body,
            "Файл не похож на экспорт чата: нет поля `updated_at`. Выберите JSON, сохранённый через «Экспорт JSON».");
  EXPECT_EQ(count_chats(), count);
}

TEST_F(ChatLists, ExportThenImportKeepsTheContent) {
  const std::string id = new_chat([](store::Chat& c) {
    c.title = "Отчёт";
    c.messages = messages(3);
    c.todos = {json{{"text", "do"}}};
    c.kanban = json{{"cards", json::array({json{{"id", "1"}}})}, {"name", "b"}};
    c.tag = "t";
    c.llm_profile = "p";
    c.mcp_servers = {"m"};
    c.tool_packs = {"git"};
    c.stats = json{{"turns", 3}};
    // The arguments are JSON inside a string. They must come back as that same string and not as
    // an object.
    c.tool_events = {json{{"kind", "call"}, {"turn", 0}, {"arguments", "{\"a\":1}"}}};
  });
  auto exported = request("GET", "/api/chats/" + id + "/export?format=json");
  ASSERT_EQ(exported.status, 200);
  // The exported text is put into the request unchanged, without being parsed and written again,
  // so exactly what a user would save is what gets imported.
  auto r = request("POST", "/api/chats/import", "{\"chat\":" + exported.body + "}");
  ASSERT_EQ(r.status, 200) << r.body;
  const store::Chat a = chat(id), b = chat(json::parse(r.body)["id"]);
  EXPECT_EQ(b.title, a.title);
  EXPECT_EQ(b.messages, a.messages);
  EXPECT_EQ(b.todos, a.todos);
  EXPECT_EQ(b.kanban, a.kanban);
  EXPECT_EQ(b.tag, a.tag);
  EXPECT_EQ(b.llm_profile, a.llm_profile);
  EXPECT_EQ(b.mcp_servers, a.mcp_servers);
  EXPECT_EQ(b.tool_packs, a.tool_packs);
  EXPECT_EQ(b.stats, a.stats);
  EXPECT_EQ(b.tool_events, a.tool_events);
}

TEST_F(ChatLists, KanbanBoard) {
  const std::string id = new_chat();
  json board = get_json("/api/chats/" + id + "/kanban");
  EXPECT_EQ(board["cards"], json::array());
  ASSERT_EQ(board["columns"].size(), 3u);
  EXPECT_EQ(board["columns"][1], (json{{"id", "doing"}, {"title", "В работе"}}));
  // The default board with its three columns is made up for the answer only; reading it stores
  // nothing.
  EXPECT_TRUE(chat(id).kanban.is_null());

  EXPECT_EQ(request("PUT", "/api/chats/" + id + "/kanban", R"({"cards":[]})").body, R"({"ok":true})");
  // A saved board comes back exactly as sent. The default columns are not added to it, and unknown
  // fields such as "z" below are kept.
  EXPECT_EQ(request("GET", "/api/chats/" + id + "/kanban").body, R"({"cards":[]})");
  const json extra = {{"cards", json::array({json{{"id", "1"}, {"column", "todo"}}})}, {"name", "board"}, {"z", {1, 2}}};
  ASSERT_EQ(request("PUT", "/api/chats/" + id + "/kanban", extra.dump()).status, 200);
  EXPECT_EQ(get_json("/api/chats/" + id + "/kanban"), extra);

  // The one demand on a board is that it is an object with "cards" as an array. A refused board
  // leaves the saved one in place.
  for (const char* bad : {R"({"columns":[],"cards":{}})", "[]", "null"}) {
    auto r = request("PUT", "/api/chats/" + id + "/kanban", bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, "boards must have cards[]") << bad;
  }
  EXPECT_EQ(get_json("/api/chats/" + id + "/kanban"), extra);
  // The chat is looked up before the board is checked: the same body gives 400 for a chat that
  // exists.
  EXPECT_EQ(request("PUT", "/api/chats/ffffffff/kanban", "null").status, 404);
  EXPECT_EQ(request("PUT", "/api/chats/" + id + "/kanban", R"({"cards":[]})", "text/plain").status, 415);
}

TEST_F(ChatLists, ChatImagesAndToolOutputs) {
  const std::filesystem::path project = home / "proj";
  const std::string id = new_chat([&](store::Chat& c) { c.project_path = project.string(); });
  std::filesystem::create_directories(project / ".qyximages");
  // The lengths are given because the data contains a zero byte, where a plain literal would end.
  // The body must come back byte for byte, line breaks included.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\r\n\xff", 4);
  for (const char* name : {"shot.PNG", "shot.jpeg", "shot.jpg", "s.webp", "s.gif", ".png", "noext"})
    qyx::testing::write_text(project / ".qyximages" / name, png);

  // Names with two dots in a row, a slash, a backslash or a colon are refused before any file is
  // looked for, also when they are URL-encoded. The type follows the extension in either case;
  // ".png" and "noext" have no extension and are sent as plain bytes.
  struct Case {
    std::string name;
    int status;
    std::string type_or_text;
  } cases[] = {
      {"..", 400, "bad image name"},          {"a..b.png", 400, "bad image name"}, {"x%2Fy.png", 400, "bad image name"},
      {"x%5Cy.png", 400, "bad image name"},   {"C:x.png", 400, "bad image name"},  {"none.png", 404, "image not found"},
      {"shot.PNG", 200, "image/png"},         {"shot.jpeg", 200, "image/jpeg"},    {"shot.jpg", 200, "image/jpeg"},
      {"s.webp", 200, "image/webp"},          {"s.gif", 200, "image/gif"},         {".png", 200, "application/octet-stream"},
      {"noext", 200, "application/octet-stream"},
  };
  for (const auto& c : cases) {
    auto r = request("GET", "/api/chats/" + id + "/images/" + c.name);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.status == 200) {
      EXPECT_EQ(r.header("content-type"), c.type_or_text) << c.name;
      EXPECT_EQ(r.header("cache-control"), "no-cache") << c.name;
      EXPECT_EQ(r.body, png) << c.name;
    } else {
      EXPECT_EQ(r.body, c.type_or_text) << c.name;
    }
  }
  EXPECT_EQ(request("GET", "/api/chats/ffffffff/images/shot.PNG").body, "chat not found");

  // Without a project the images come from the chat's own folder under the data folder, never
  // from the server's current folder.
  const std::string bare = new_chat();
  const auto cwd = std::filesystem::current_path();
  std::filesystem::create_directories(home / "cwd" / ".qyximages");
  // A decoy in what will be the current folder: reading images from there would return "CWD"
  // instead of "HERE".
  qyx::testing::write_text(home / "cwd" / ".qyximages" / "here.png", "CWD");
  const auto own = agent::chat_images_dir("", bare);
  EXPECT_EQ(agent::chat_images_dir(chat(bare).project_path, chat(bare).id), own) << chat(bare).project_path;
  EXPECT_EQ(own, base::resolve_data_dir() / "chat_images" / agent::safe_file_part(bare));
  std::filesystem::create_directories(own);
  qyx::testing::write_text(own / "here.png", "HERE");
  // The server shares this process's working folder. It is changed for a single request and put
  // back before the result is checked.
  std::filesystem::current_path(home / "cwd");
  auto here = request("GET", "/api/chats/" + bare + "/images/here.png");
  std::filesystem::current_path(cwd);
  EXPECT_EQ(here.body, "HERE");
  // The folder belongs to one chat, so another chat without a project does not find the same
  // image.
  const std::string other = new_chat();
  EXPECT_EQ(request("GET", "/api/chats/" + other + "/images/here.png").status, 404);

  // A pruned output's url answers "not found".
  {
    auto gone = agent::store_tool_output("prunechat", "run", "c9", R"({"b":2})");
    ASSERT_TRUE(gone);
    // With 0 as the limit, even the output stored just above is removed.
    EXPECT_GE(agent::prune_tool_outputs(base::resolve_data_dir(), 0), 1u);
    auto r = request("GET", gone->url);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "tool output not found");
  }

  // Tool outputs: the url handed out by the store serves its file; the chat is not looked up.
  auto stored = agent::store_tool_output("nochat", "run", "c1", R"({"a":1})");
  ASSERT_TRUE(stored);
  auto out = request("GET", stored->url);
  EXPECT_EQ(out.status, 200) << stored->url;
  EXPECT_EQ(out.body, R"({"a":1})");
  EXPECT_EQ(out.header("content-type"), "application/json; charset=utf-8");
  const std::filesystem::path dir = base::resolve_data_dir() / "tool_outputs" / "c";
  std::filesystem::create_directories(dir);
  // Here the extension is case-sensitive, unlike for images: only result.json is served as JSON,
  // while result.JSON and a file simply named "json" are text.
  for (const char* f : {"result.json", "result.JSON", "json", "run.log"}) qyx::testing::write_text(dir / f, "a\r\nb");
  struct Out {
    std::string path;
    int status;
    std::string type_or_text;
  } outs[] = {
      {"c/result.json", 200, "application/json; charset=utf-8"}, {"c/result.JSON", 200, "text/plain; charset=utf-8"},
      {"c/json", 200, "text/plain; charset=utf-8"},              {"c/run.log", 200, "text/plain; charset=utf-8"},
      {"c/x%2Fy", 400, "bad path"},                              {"..%2Fx/f", 400, "bad path"},
      {"c:d/run.log", 400, "bad path"},                          {"c/run:log", 400, "bad path"},
      {"c/missing.log", 404, "tool output not found"},
  };
  for (const auto& o : outs) {
    auto r = request("GET", "/api/tool-outputs/" + o.path);
    EXPECT_EQ(r.status, o.status) << o.path;
    if (o.status == 200) {
      EXPECT_EQ(r.header("content-type"), o.type_or_text) << o.path;
      // Cutting off the first two characters, "c/", leaves the bare file name that the header must
      // carry.
      EXPECT_EQ(r.header("content-disposition"), "inline; filename='" + o.path.substr(2) + "'") << o.path;
      EXPECT_EQ(r.body, "a\r\nb") << o.path;
    } else {
      EXPECT_EQ(r.body, o.type_or_text) << o.path;
    }
  }
}

// Both kinds of write are made to fail, then the routes that change a chat are called in turn.
// Each must answer 500 with the database's own message, so a lost change is not mistaken for a
// saved one.
TEST_F(ChatLists, StoreFailuresAreNeverAnsweredAsSuccess) {
  const std::string id = new_chat([](store::Chat& c) { c.messages = messages(4); });
  const store::Chat before = chat(id);
  fail_writes("UPDATE");
  fail_writes("INSERT");
  struct Case {
    std::string method, path, body;
  } cases[] = {
      {"DELETE", "/api/chats/" + id, ""},
      {"POST", "/api/chats/" + id + "/restore", ""},
      {"POST", "/api/chats/" + id + "/clear", ""},
      {"PATCH", "/api/chats/" + id + "/rename", R"({"title":"x"})"},
      {"PATCH", "/api/chats/" + id + "/pin", R"({"pinned":true})"},
      {"PATCH", "/api/chats/" + id + "/tag", R"({"tag":"x"})"},
      {"POST", "/api/chats/" + id + "/yolo", R"({"enabled":true})"},
      {"POST", "/api/chats/" + id + "/super", R"({"enabled":true})"},
      {"PUT", "/api/chats/" + id + "/kanban", R"({"cards":[]})"},
      {"DELETE", "/api/chats/" + id + "/messages/1", ""},
      {"POST", "/api/chats/" + id + "/fork", "{}"},
      {"POST", "/api/chats/import", json{{"chat", store::chat_to_json(before)}}.dump()},
  };
  for (const auto& c : cases) {
    auto r = request(c.method, c.path, c.body);
    EXPECT_EQ(r.status, 500) << c.method << " " << c.path;
    EXPECT_NE(r.body.find("disk full"), std::string::npos) << c.path << ": " << r.body;
  }
  // Fork and import insert new rows, so the count shows that neither left a partial chat behind.
  EXPECT_EQ(count_chats(), "1");
  EXPECT_EQ(chat(id), before);

  // The lists read the summary columns of chats: without one, their statement fails.
  ASSERT_EQ(sql("DROP INDEX idx_chats_list; ALTER TABLE chats DROP COLUMN msg_count"), "");
  for (const char* path : {"/api/chats", "/api/chats/archived"}) {
    auto r = request("GET", path);
    EXPECT_EQ(r.status, 500) << path;
    EXPECT_NE(r.body.find("msg_count"), std::string::npos) << r.body;
  }
}

}  // namespace
