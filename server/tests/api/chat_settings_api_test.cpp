// The per-chat settings routes through the server's own router on loopback: parameters, tool
// choices, web search, compaction and duplicate clean-up, the brief, the context view and the
// project binding, and what each change route answers when the store refuses the write.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "agent/prompt_services.hpp"
#include "base/settings.hpp"
#include "catalog/fit_tool_schemas.hpp"
#include "common/core/strings.hpp"
#include "common/rt/cancel_cell.hpp"
#include "context/compact_policy.hpp"
#include "llm/llm_settings.hpp"
#include "llm/tokenizer.hpp"
#include "runner/turn_plan.hpp"
#include "runner/turn_wiring.hpp"
#include "server/tests/api/chats_api_fixture.hpp"

using namespace qyx;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fc = qyx::testing::fake_chat;
namespace fs = std::filesystem;

namespace {

using qyx::testing::ChatsApi;

// Two calls with the same arguments build equal messages, since the other fields are fixed. The
// duplicate clean-up tests rely on that to make repeats.
store::Message msg(std::string role, std::string content) {
  return store::Message{std::move(role), std::move(content), "t", {}, std::nullopt};
}

// The skill catalogue a test lists, put back as it was afterwards.
struct ScopedSkills {
  // Copied by its initializer before the constructor body installs anything, so the destructor
  // puts back what was there before the test.
  agent::PromptServices saved = agent::prompt_services();
  explicit ScopedSkills(std::vector<std::string> names) {
    agent::PromptServices s = saved;
    // Captures the names by copy, because the installed function is called long after the
    // constructor has returned. Each entry gets a name and empty fields, and the argument is
    // ignored.
    s.load_skill_catalog = [names](std::string_view) {
      std::vector<agent::SkillEntry> out;
      for (const auto& n : names) out.push_back(agent::SkillEntry{n, "", "", {}, {}});
      return out;
    };
    agent::install_prompt_services(std::move(s));
  }
  // Also runs when an ASSERT leaves the test early, so a changed catalogue does not reach the next
  // test.
  ~ScopedSkills() { agent::install_prompt_services(saved); }
};

// Shows three outcomes of a parameter: a value in range is stored, a number or word out of range
// clears the stored value and still answers 200, and a value of the wrong JSON type is refused
// with 422.
TEST_F(ChatsApi, ParamsStoreAcceptedValuesAndUnsetTheRest) {
  ScopedSkills skills({"s1"});
  const std::string id = new_chat([](store::Chat& c) {
    c.temperature = 1.0;
    c.max_tokens = 500;
    c.reasoning_effort = "low";
    c.system_prompt = "sp";
  });
  auto patch = [&](const std::string& body) { return request("PATCH", "/api/chats/" + id + "/params", body); };

  // want is expected under key both in the reply and in the stored chat, with nullptr for an unset
  // value. Skills are filtered by the installed catalogue but repeats stay: s1, nope, s1 becomes
  // s1, s1.
  struct Case {
    std::string body, key;
    json want;
  } cases[] = {
      {R"({"temperature":2})", "temperature", 2.0},
      {R"({"temperature":0})", "temperature", 0.0},
      {R"({"temperature":2.0001})", "temperature", nullptr},
      {R"({"temperature":-0.1})", "temperature", nullptr},
      {R"({"max_tokens":200000})", "max_tokens", 200000},
      {R"({"max_tokens":1})", "max_tokens", 1},
      {R"({"max_tokens":200001})", "max_tokens", nullptr},
      {R"({"max_tokens":0})", "max_tokens", nullptr},
      {R"({"reasoning_effort":"high"})", "reasoning_effort", "high"},
      {R"({"reasoning_effort":"High"})", "reasoning_effort", nullptr},
      {R"({"skills":["s1","nope","s1"]})", "skills", {"s1", "s1"}},
      {R"({"auto_tune":false})", "auto_tune", false},
  };
  // The cases run in order against one chat, so their order matters. Temperature 0 is stored
  // first, and 2.0001 must then turn it into null; from an unset value, null would prove nothing.
  for (const auto& c : cases) {
    auto r = patch(c.body);
    ASSERT_EQ(r.status, 200) << c.body << ": " << r.body;
    const json j = json::parse(r.body);
    EXPECT_EQ(j[c.key], c.want) << c.body;
    // Read back through the store, so a reply that only echoes the request would not pass.
    const json stored = store::chat_to_json(chat(id));
    EXPECT_EQ(stored[c.key], c.want) << c.body;
  }

  // The letter takes two bytes in UTF-8, so 9000 of them are 18000 bytes. The cut has to leave
  // 8000 characters (16000 bytes), which shows that the limit counts characters.
  auto keys = json::parse(patch(R"({"system_prompt":")" + [] {
                                  std::string s;
                                  for (int i = 0; i < 9000; ++i) s += "я";
                                  return s;
                                }() + "\"}").body);
  // A json object walks its keys in sorted order, so the expected list is alphabetical. Comparing
  // whole lists also catches a key added to the reply.
  std::vector<std::string> names;
  for (auto it = keys.begin(); it != keys.end(); ++it) names.push_back(it.key());
  EXPECT_EQ(names, (std::vector<std::string>{"auto_tune", "max_tokens", "ok", "reasoning_effort", "skills",
                                             "system_prompt", "temperature"}));
  EXPECT_EQ(core::utf8_length(keys["system_prompt"].get<std::string>()), 8000u);
  EXPECT_EQ(chat(id).system_prompt, keys["system_prompt"]);

  // null unsets only its own key; {} moves only updated_at.
  ASSERT_EQ(patch(R"({"temperature":1.5,"max_tokens":7})").status, 200);
  store::Chat before = chat(id);
  ASSERT_EQ(patch(R"({"temperature":null})").status, 200);
  store::Chat after = chat(id);
  EXPECT_FALSE(after.temperature);
  // The two fields that may differ are levelled first, so one comparison of the whole chat proves
  // that nothing else moved, max_tokens 7 included.
  after.temperature = before.temperature;
  after.updated_at = before.updated_at;
  EXPECT_EQ(after, before);

  before = chat(id);
  // Waiting longer than one second puts the next write into a later second; otherwise both times
  // could read the same and the check below would fail by chance.
  std::this_thread::sleep_for(1100ms);  // the stored time has whole seconds
  ASSERT_EQ(patch("{}").status, 200);
  after = chat(id);
  EXPECT_NE(after.updated_at, before.updated_at);
  after.updated_at = before.updated_at;
  EXPECT_EQ(after, before);

  before = chat(id);
  // Text in place of a number is a malformed body, not an out-of-range value: it answers 422 and
  // leaves the stored temperature alone instead of clearing it.
  auto bad = patch(R"({"temperature":"1"})");
  EXPECT_EQ(bad.status, 422);
  EXPECT_EQ(chat(id), before);
  EXPECT_EQ(request("PATCH", "/api/chats/ffffffff/params", "{}").status, 404);
}

// Covers the pack, MCP server, plugin and web search routes on one chat. The steps build on each
// other, since later checks read what earlier requests stored.
TEST_F(ChatsApi, ToolChoicesAreStoredAsSent) {
  const std::string id = new_chat();
  const std::string base = "/api/chats/" + id;
  const json tools = get_json(base + "/tools");
  EXPECT_EQ(tools["packs"], json::array());
  // Compared as an array, so the order of the packs counts as well as their names.
  EXPECT_EQ(tools["available"], json({"core", "code", "git", "web", "docs", "data", "ops", "ui", "fem", "mcp", "spec",
                                      "coord", "memory", "search", "stores"}));

  ASSERT_EQ(request("POST", base + "/tools", R"({"packs":["git","git"]})").body, R"({"ok":true,"packs":["git","git"]})");
  // One unknown name refuses the whole list: core is valid, but Git fails on its capital letter,
  // and the earlier git, git stays stored.
  auto refused = request("POST", base + "/tools", R"({"packs":["core","Git"]})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "неизвестный pack");
  EXPECT_EQ(chat(id).tool_packs, (std::vector<std::string>{"git", "git"}));
  // Both the chat and the pack are wrong here, and the missing chat decides the answer: 404, not
  // 400.
  auto unknown = request("POST", "/api/chats/ffffffff/tools", R"({"packs":["Git"]})");
  EXPECT_EQ(unknown.status, 404);
  // A body without the route's key names the key and changes nothing.
  for (const auto& [route, body, key] :
       {std::tuple{"/tools", R"({"tool_packs":["git"]})", "packs"}, {"/tools", "{}", "packs"},
        {"/plugins", R"({"plugins":"x"})", "active"}, {"/mcp", R"({"mcp":["a"]})", "servers"}}) {
    // A snapshot of the whole chat, taken anew for each body, so a miss that touched any other
    // field would show too.
    const auto before_miss = chat(id);
    auto miss = request("POST", base + route, body);
    EXPECT_EQ(miss.status, 400) << route << " " << body;
    EXPECT_EQ(miss.body, "missing field `" + std::string(key) + "`");
    EXPECT_EQ(chat(id), before_miss) << route;
  }
  // An empty list is a valid choice that clears the packs, unlike a body in which the key is
  // missing.
  EXPECT_EQ(request("POST", base + "/tools", R"({"packs":[]})").body, R"({"ok":true,"packs":[]})");

  // Neither server is set up in this test, yet both names are kept in the order sent: this route
  // does not check them against a list as the pack route does.
  EXPECT_EQ(request("POST", base + "/mcp", R"({"servers":["nope","x"]})").body, R"({"ok":true,"servers":["nope","x"]})");
  EXPECT_EQ(chat(id).mcp_servers, (std::vector<std::string>{"nope", "x"}));

  // The server-wide list: the installed ids without active.json, then the file's ids.
  const fs::path plugins = base::resolve_data_dir() / "plugins";
  // p1 fills the optional parts of a manifest and p2 gives only its id, so the listing is checked
  // with and without them.
  qyx::testing::write_text(plugins / "p1" / "plugin.json",
                           R"({"id":"p1","name":"P","version":"1","tools":[{"name":"t x","command":"echo"}],)"
                           R"("mcp":[{"name":"srv","command":"c"}],"daemon":{"command":"d"}})");
  qyx::testing::write_text(plugins / "p2" / "plugin.json", R"({"id":"p2"})");
  // The chat has made no choice yet, so its active list is the server-wide one.
  json listed = get_json(base + "/plugins");
  EXPECT_EQ(listed["active"], json({"p1", "p2"}));
  ASSERT_EQ(listed["installed"].size(), 2u);
  // The entry is a digest of the manifest: a missing description becomes empty text, the daemon
  // shrinks to its command and the MCP servers to their names. Tool "t x" of p1 is listed as
  // plugin_p1__t_x, with the space replaced.
  EXPECT_EQ(listed["installed"][0],
            json({{"active", true}, {"daemon", "d"}, {"description", ""}, {"enabled", true}, {"id", "p1"},
                  {"mcp", {"srv"}}, {"name", "P"}, {"path", (plugins / "p1").string()}, {"tools", {"plugin_p1__t_x"}},
                  {"version", "1"}}));
  EXPECT_EQ(listed["installed"][1]["daemon"], nullptr);
  qyx::testing::write_text(plugins / "active.json", R"(["p2"])");
  EXPECT_EQ(get_json(base + "/plugins")["active"], json({"p2"}));
  // Only installed plugins are kept; an id of none (or a path) is refused and nothing changes.
  for (const char* bad : {R"({"active":["p1","../../etc"]})", R"({"active":["nosuch"]})"}) {
    auto refused = request("POST", base + "/plugins", bad);
    EXPECT_EQ(refused.status, 400) << bad;
    EXPECT_TRUE(refused.body.starts_with("active: плагин ")) << refused.body;
    EXPECT_TRUE(refused.body.ends_with(" не установлен")) << refused.body;
  }
  // Still unset after both refusals, which is a different state from the empty list stored below.
  EXPECT_FALSE(chat(id).active_plugins);
  EXPECT_EQ(request("POST", base + "/plugins", R"({"active":["p2"]})").body, R"({"active":["p2"],"ok":true})");
  EXPECT_EQ(request("POST", base + "/plugins", R"({"active":[]})").body, R"({"active":[],"ok":true})");
  listed = get_json(base + "/plugins");
  // An empty choice means no plugins for this chat and does not fall back to the server-wide list.
  EXPECT_EQ(listed["active"], json::array());
  // The flag on an installed entry follows active.json, not the chat: p2 stays active here
  // although the chat has just chosen none.
  EXPECT_EQ(listed["installed"][1]["active"], true);

  // Here a missing key answers 422, not the 400 of the list routes above, and web search keeps the
  // value true that a new chat starts with.
  EXPECT_EQ(request("POST", base + "/websearch", "{}").status, 422);
  EXPECT_TRUE(chat(id).web_search);
  const std::string was = chat(id).updated_at;
  // Needed for the last check: updated_at has whole seconds, so a faster change could leave the
  // same text.
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(request("POST", base + "/websearch", R"({"enabled":false})").body, R"({"ok":true,"web_search":false})");
  EXPECT_FALSE(chat(id).web_search);
  EXPECT_NE(chat(id).updated_at, was);
}

// SetUp has unset the key and this test sets none, so the summary is built from the messages
// themselves without asking a model.
TEST_F(ChatsApi, CompactWithoutAKeyUsesTheExcerptAtOnce) {
  home.env.set("QYX_LLM_API_BASE", "http://[::1]:9/v1");  // not this machine by the rule, and closed
  home.env.set("QYX_LLM_MODEL", "m");
  const std::string id = new_chat([](store::Chat& c) {
    c.messages = {msg("user", "вопрос"), msg("reasoning", "думаю"), msg("assistant", "ответ")};
  });
  // A chat without messages gets this plain text instead of a JSON reply.
  EXPECT_EQ(request("POST", "/api/chats/" + new_chat() + "/compact").body, "nothing to compact");
  const auto started = std::chrono::steady_clock::now();
  // The body is not JSON and the request still succeeds, so the route does not depend on what is
  // sent.
  auto r = request("POST", "/api/chats/" + id + "/compact", "ignored", "text/plain");
  ASSERT_EQ(r.status, 200) << r.body;
  // The time bound shows that the reply did not wait for a connection attempt to run out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  // The reasoning message is left out of the excerpt but still counted by the anchor, which is 3
  // for three messages.
  EXPECT_EQ(json::parse(r.body), json({{"anchor", 3}, {"ok", true}, {"summary", "[user] вопрос\n[assistant] ответ"}}));
  store::Chat c = chat(id);
  ASSERT_EQ(c.messages.size(), 4u);
  // The summary is also appended as a message with its own role. It lands at index 3, just where
  // the anchor points, so the three older messages lie before the anchor.
  EXPECT_EQ(c.messages[3].role, "compact");
  EXPECT_EQ(c.history_anchor, 3u);
  EXPECT_EQ(c.history_summary, "[user] вопрос\n[assistant] ответ");
}

TEST_F(ChatsApi, CompactAsksTheChatsModelAndASecondOneSkipsTheFirst) {
  use_fake_endpoint();
  // One scripted reply for each of the two compactions, used in this order. The spaces around the
  // first one check that the summary is trimmed.
  ASSERT_TRUE(fake.set_chat({fc::plain_json({{"choices", {{{"message", {{"content", " first "}}}}}}}),
                             fc::plain_json({{"choices", {{{"message", {{"content", "second"}}}}}}})}));
  const std::string id = new_chat([](store::Chat& c) { c.messages = {msg("user", "q"), msg("assistant", "a")}; });
  EXPECT_EQ(json::parse(request("POST", "/api/chats/" + id + "/compact").body)["summary"], "first");
  // The chat now holds q, a and the first compact message, so the anchor is 3 again.
  auto second = json::parse(request("POST", "/api/chats/" + id + "/compact").body);
  EXPECT_EQ(second, json({{"anchor", 3}, {"ok", true}, {"summary", "second"}}));
  const json reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The second request carries the two original messages and not the "first" summary, so summaries
  // are not summed up again. Each line sent to the model ends in a newline, while the excerpt used
  // without a key has none at its end.
  EXPECT_EQ(reqs[1]["json"]["messages"][1]["content"], "[user] q\n[assistant] a\n");
  EXPECT_EQ(reqs[1]["headers"]["authorization"], "Bearer k");
  EXPECT_EQ(reqs[1]["json"]["model"], "m1");
  EXPECT_EQ(chat(id).history_summary, "second");
}

// Only a message that repeats the one right before it is removed: of q, q, a, q the second goes,
// and the last stays because an answer stands between.
TEST_F(ChatsApi, DcpRemovesRepeatsAndLowersTheAnchor) {
  const std::string id = new_chat([](store::Chat& c) {
    c.messages = {msg("user", "q"), msg("user", "q"), msg("assistant", "a"), msg("user", "q")};
  });
  EXPECT_EQ(request("POST", "/api/chats/" + id + "/dcp").body, R"({"messages":3,"ok":true,"removed":1})");
  EXPECT_EQ(chat(id).messages.size(), 3u);
  const std::string anchored = new_chat([](store::Chat& c) {
    // Gives user 0, assistant 0, user 1, assistant 1, user 2, assistant 2; the two inserts then
    // put a copy right behind user 0 and user 1, at indexes 1 and 4.
    for (int i = 0; i < 6; ++i) c.messages.push_back(msg(i % 2 ? "assistant" : "user", std::to_string(i / 2)));
    c.messages.insert(c.messages.begin() + 1, msg("user", "0"));
    c.messages.insert(c.messages.begin() + 4, msg("user", "1"));  // 8 messages, two repeats
    c.history_anchor = 7;
  });
  EXPECT_EQ(request("POST", "/api/chats/" + anchored + "/dcp").body, R"({"messages":6,"ok":true,"removed":2})");
  // Both repeats lay before the anchor, so it drops from 7 to 5 and still points at the last
  // assistant message.
  EXPECT_EQ(chat(anchored).history_anchor, 5u);
  EXPECT_EQ(request("POST", "/api/chats/ffffffff/dcp").status, 404);
}

TEST_F(ChatsApi, TheBriefAnswersWithoutAClient) {
  // These keys have to be present in each reply, and further ones would not fail the test.
  const std::vector<std::string> keys = {"all_mcp_scores", "block", "hidden_tools", "items", "mcp_servers", "ok",
                                         "packs", "project", "skill", "skills", "unused_skills"};
  for (const char* body : {R"({"message":"x"})", R"({"message":""})", R"({"message":"x","project":null})"}) {
    auto r = request("POST", "/api/brief", body);
    ASSERT_EQ(r.status, 200) << body << ": " << r.body;
    const json j = json::parse(r.body);
    for (const auto& k : keys) EXPECT_TRUE(j.contains(k)) << body << " lacks " << k;
    EXPECT_EQ(j["ok"], true);
  }
  // Leaving the project out and sending null give the same reply, byte for byte.
  EXPECT_EQ(request("POST", "/api/brief", R"({"message":"x"})").body,
            request("POST", "/api/brief", R"({"message":"x","project":null})").body);
  // The message may be empty, as above, but its key may not be missing.
  EXPECT_EQ(request("POST", "/api/brief", "{}").status, 422);
}

// Expected sizes come from the runner, catalogue and tokenizer functions where possible, so the
// test keeps holding when the prompt or the tools change.
TEST_F(ChatsApi, TheContextViewCountsWhatTheNextTurnWouldSend) {
  home.env.set("QYX_LLM_API_BASE", "http://127.0.0.1:" + std::to_string(qyx::testing::free_port()) + "/v1");
  home.env.set("QYX_LLM_MODEL", "m-view");
  const std::string empty = new_chat();
  json v = get_json("/api/chats/" + empty + "/context");
  EXPECT_EQ(v["history"], json({{"anchor", 0}, {"chars", 0}, {"messages", 0}, {"tokens", 0}}));
  EXPECT_EQ(v["chat"], empty);
  EXPECT_EQ(v["model"], "m-view");
  EXPECT_EQ(v["ok"], true);
  EXPECT_EQ(v["compaction"], json({{"anchor", 0}, {"summary_chars", 0}}));
  // Lengths in the view are characters, not bytes, hence utf8_length rather than size.
  const std::size_t base_chars = core::utf8_length(runner::base_system_prompt());
  EXPECT_EQ(v["system_chars"], base_chars);
  // A fresh chat is shown the tools its first send will offer: the packs of a message naming none.
  const auto first = runner::heuristic_plan("", {});
  // Builds the tool list from the plan of an empty message, with its packs merged with no choice
  // of the chat; the view has to match it in count and in characters.
  const auto tools =
      runner::turn_deps().tool_list(nullptr, first.mcp_servers, runner::merge_turn_packs(first.tool_packs, nullptr), {}, 0);
  EXPECT_EQ(v["schema"]["tools"], tools->defs.size());
  EXPECT_EQ(v["schema"]["chars"], catalog::count_json_tokens(tools->defs).first);

  const std::string full = new_chat([](store::Chat& c) {
    c.messages = {msg("user", "привет"), msg("assistant", "ok")};
    // Deliberately past the end of the two messages, to see how the view treats an anchor that
    // points nowhere.
    c.history_anchor = 9;
    c.state = "st";
    c.system_prompt = "мой";
    c.history_summary = "сводка";
    c.todos = {json{{"id", "1"}, {"content", "дело"}}};
  });
  // Kept to show at the end that looking at the context writes nothing, not even a corrected
  // anchor.
  store::Chat before = chat(full);
  v = get_json("/api/chats/" + full + "/context");
  EXPECT_EQ(v["history"]["messages"], 0);
  // The history part limits the anchor to the message count, 2, which leaves no messages to send;
  // the compaction part below still reports the stored 9.
  EXPECT_EQ(v["history"]["anchor"], 2);
  EXPECT_EQ(v["compaction"], json({{"anchor", 9}, {"summary_chars", 6}}));
  // The chat's own prompt adds its 3 characters, not its 6 bytes, and the stored summary is not
  // counted here.
  EXPECT_EQ(v["system_chars"], base_chars + 3);
  EXPECT_EQ(v["tail"]["state_chars"], 2);
  EXPECT_GT(v["tail"]["todo_chars"], 0);
  EXPECT_EQ(chat(full), before);

  // With the anchor back at 0 both messages count again.
  ASSERT_TRUE(store::update_chat(*state.store, full, [](store::Chat& c) { c.history_anchor = 0; }));
  v = get_json("/api/chats/" + full + "/context");
  EXPECT_EQ(v["history"]["messages"], 2);
  // Role names count along with the text: user 4, привет 6, assistant 9 and ok 2 make 21
  // characters. The token count below adds 8 for the two messages.
  EXPECT_EQ(v["history"]["chars"], 4 + 6 + 9 + 2);
  EXPECT_EQ(v["history"]["tokens"], llm::count_tokens("user") + llm::count_tokens("привет") +
                                        llm::count_tokens("assistant") + llm::count_tokens("ok") + 8);

  // The view works while a turn of the chat is registered.
  ASSERT_TRUE(state.generations->reserve(full, std::make_shared<rt::CancelCell>()));
  EXPECT_EQ(request("GET", "/api/chats/" + full + "/context").status, 200);
  state.generations->remove(full);
  EXPECT_EQ(request("GET", "/api/chats/ffffffff/context").status, 404);
}

// Three profiles cover where the limit comes from: near is probed, far cannot be reached and uses
// its profile, and tiny has a context smaller than the usual reserve.
TEST_F(ChatsApi, TheContextLimitAndReserveFollowTheProbeAndMaxTokens) {
  ASSERT_TRUE(fake.set_script({{"routes",
                                {{{"method", "GET"},
                                  {"path", "/v1/models"},
                                  {"json", {{"data", {{{"id", "mv"}, {"context_length", 32768}}}}}}}}}}));
  const std::string closed = "http://127.0.0.1:" + std::to_string(qyx::testing::free_port()) + "/v1";
  save_profiles({profile("near", fake.api_base(), "mv"), profile("far", closed, "mf"), profile("tiny", closed, "mt", 300)},
                "near");
  // Makes a new chat for each view, so one profile or max_tokens does not carry over into the
  // next.
  auto view_of = [&](const std::string& profile_name, std::optional<std::uint32_t> max_tokens) {
    const std::string id = new_chat([&](store::Chat& c) {
      c.llm_profile = profile_name;
      c.max_tokens = max_tokens;
    });
    return get_json("/api/chats/" + id + "/context");
  };
  // Computes the expected budget with the same policy function that compaction uses, so the test
  // pins the inputs, context and reserve, and not the formula.
  auto budget_of = [](std::string base, std::string model, std::uint64_t context, std::uint64_t reserve) {
    llm::LlmSettings s;
    s.source = "p";
    s.api_base = std::move(base);
    s.model = std::move(model);
    s.api_key = "k";
    s.context_size = context;
    const auto b = context::resolve_compact_policy(s, reserve);
    return json({{"retain", b.retain_tokens}, {"summary_max", b.summary_max_tokens}, {"threshold", b.threshold_tokens}});
  };
  json v = view_of("near", 1000);
  // The profile near says 128000 by default, but the models route reports 32768 for mv, and the
  // reported size wins. The chat's max_tokens, 1000, becomes the reserve.
  EXPECT_EQ(v["context_limit"], 32768);
  EXPECT_EQ(v["compact"], budget_of(fake.api_base(), "mv", 32768, 1000));
  v = view_of("far", std::nullopt);
  EXPECT_EQ(v["context_limit"], 128000);
  // Without max_tokens the reserve is 4096.
  EXPECT_EQ(v["compact"], budget_of(closed, "mf", 128000, 4096));
  v = view_of("tiny", std::nullopt);
  EXPECT_EQ(v["context_limit"], 300);
  // A reserve of 4096 would exceed the whole context of 300 tokens, so 256 is expected instead.
  EXPECT_EQ(v["compact"], budget_of(closed, "mt", 300, 256));
}

TEST_F(ChatsApi, TheProjectIsCleanedAndInspected) {
  const std::string id = new_chat();
  const std::string path = "/api/chats/" + id + "/project";
  const fs::path folder = home / "proj";
  qyx::testing::write_text(folder / "a.txt", "x");

  // Spaces outside the quotes and then the quotes themselves are stripped, so a path pasted from a
  // shell is stored as the bare folder.
  auto r = request("PATCH", path, json({{"project_path", "  '" + folder.string() + "'  "}}).dump());
  ASSERT_EQ(r.status, 200) << r.body;
  json j = json::parse(r.body);
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["project_path"], folder.string());
  EXPECT_EQ(j["agent_init"]["state"], "no_harness");
  EXPECT_EQ(j["agent_init"]["note"], "git будет создан; GitLab — при наличии токена");
  EXPECT_EQ(chat(id).project_path, folder.string());

  // An absolute path that does not exist is still stored with a normal reply; only agent_init
  // reports it as invalid.
  j = json::parse(request("PATCH", path, R"({"project_path":"/no/such/X"})").body);
  EXPECT_EQ(j["project_path"], "/no/such/X");
  EXPECT_EQ(j["agent_init"], json({{"error", "project path не найден"}, {"needs_confirm", false}, {"state", "invalid"}}));
  // A relative folder would be taken against the server's working folder: refused, kept as it was.
  for (const char* relative : {R"({"project_path":"\"X'"})", R"({"project_path":"  'X'  "})", R"({"project_path":"../.."})"}) {
    auto refused = request("PATCH", path, relative);
    EXPECT_EQ(refused.status, 400) << relative;
    EXPECT_TRUE(refused.body.starts_with("project: нужен абсолютный путь")) << refused.body;
  }
  EXPECT_EQ(chat(id).project_path, "/no/such/X");
  EXPECT_EQ(request("PATCH", path, "{}").status, 422);
  EXPECT_EQ(chat(id).project_path, "/no/such/X");

  // Still bound to the missing folder, so init reports the error in its reply body.
  auto init = request("POST", path + "/init", "{}");
  EXPECT_EQ(init.body, R"({"error":"project path не найден","ok":false})");
  // Binds the real folder again, which the plan below needs.
  ASSERT_EQ(request("PATCH", path, json({{"project_path", folder.string()}}).dump()).status, 200);
  j = json::parse(request("POST", path + "/init", "{}").body);
  EXPECT_EQ(j["ok"], true);
  // Without confirm the route only returns its plan and asks for consent.
  EXPECT_EQ(j["needs_confirm"], true);
  EXPECT_EQ(j["plan"]["state"], "no_harness");
  // The folder still has its single entry, a.txt, so asking for the plan created nothing in it.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
  EXPECT_EQ(request("POST", "/api/chats/ffffffff/project/init", R"({"confirm":true})").status, 404);
}

TEST_F(ChatsApi, EveryChangeRouteAnswersTheStoresRefusal) {
  use_fake_endpoint();
  // The equal messages give compact some text to sum up and dcp a repeat to remove, so both routes
  // get as far as writing.
  const std::string id = new_chat([](store::Chat& c) { c.messages = {msg("user", "q"), msg("user", "q")}; });
  // A single reply is enough, as compact is the only route in the table that asks the model.
  ASSERT_TRUE(fake.set_chat({fc::plain_json({{"choices", {{{"message", {{"content", "s"}}}}}}})}));
  const store::Chat before = chat(id);
  // Has to follow new_chat, whose change is itself an update and would be refused too.
  fail_writes("UPDATE");
  const std::string base = "/api/chats/" + id;
  struct Case {
    std::string method, path, body;
  } cases[] = {
      {"PATCH", base + "/params", R"({"temperature":1})"},
      {"POST", base + "/llm", R"({"profile":""})"},
      {"POST", base + "/mcp", R"({"servers":["a"]})"},
      {"POST", base + "/plugins", R"({"active":[]})"},
      {"POST", base + "/tools", R"({"packs":["git"]})"},
      {"POST", base + "/websearch", R"({"enabled":false})"},
      {"POST", base + "/compact", ""},
      {"POST", base + "/dcp", ""},
      {"PATCH", base + "/project", R"({"project_path":"/x"})"},
  };
  // The bodies are valid, so each request passes its own checks and fails only at the write. The
  // store's text has to reach the client with a 500.
  for (const auto& c : cases) {
    auto r = request(c.method, c.path, c.body);
    EXPECT_EQ(r.status, 500) << c.path;
    EXPECT_NE(r.body.find("disk full"), std::string::npos) << c.path << ": " << r.body;
  }
  // Reading still works, as only updates are refused, and the chat is equal to the snapshot in
  // full.
  EXPECT_EQ(chat(id), before);
}

}  // namespace

// Names that become keys or file content have a bound: one byte past it is refused and stored
// nowhere, the bound itself is kept.
TEST_F(ChatsApi, NamesPastTheirBoundAreRefused) {
  // Parentheses select the constructor that takes a count and a character. The letter is one byte,
  // so the lengths are exactly 256 and 257 bytes.
  const std::string at(256, 'n'), past(257, 'n');
  const std::string refused = "name: длиннее 256 байт";
  struct Case {
    const char* path;
    json body;
  };
  // The three routes share one refusal text. The import body carries its JSON as a string, and the
  // name to check is a key inside it.
  for (const auto& [path, body] : {Case{"/api/mcp/servers", {{"name", past}, {"command", "c"}}},
                                   Case{"/api/mcp/import", {{"text", json{{"mcpServers", {{past, {{"command", "c"}}}}}}.dump()}}},
                                   Case{"/api/skills/feedback", {{"name", past}, {"helpful", true}}}}) {
    auto r = request("POST", path, body.dump());
    EXPECT_EQ(r.status, 400) << path << ": " << r.body;
    EXPECT_EQ(r.body, refused) << path;
  }
  // Has to come before the next request, so that the list is searched while it can hold only what
  // the refused requests left.
  EXPECT_EQ(request("GET", "/api/mcp/servers").body.find(past), std::string::npos);
  EXPECT_EQ(request("POST", "/api/mcp/servers", json{{"name", at}, {"command", "c"}}.dump()).status, 200);
  // A longer name would also contain these 256 letters, but the search above has already ruled
  // that out.
  EXPECT_NE(request("GET", "/api/mcp/servers").body.find(at), std::string::npos);

  for (const char* header : {"X-QYX-Client", "X-QYX-Client-Name"}) {
    // Calls http_request directly, because the fixture's request sends no header besides the
    // content type.
    auto r = qyx::testing::http_request(server->port(), "POST", "/api/client/register", "{}",
                          {"Content-Type: application/json", std::string(header) + ": " + past});
    EXPECT_EQ(r.status, 400) << header;
    EXPECT_EQ(r.body, std::string(header) + ": длиннее 256 байт");
  }
  EXPECT_EQ(request("GET", "/api/admin/clients").body.find(past), std::string::npos);
}
