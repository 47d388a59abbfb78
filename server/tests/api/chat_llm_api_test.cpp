// The chat's LLM choice through the server's own router on loopback: the three states POST
// moves a chat between, the key an own configuration keeps, the per-client profile list, and
// GET's view with the probed context size. Real profile and client files in the temporary data
// folder; the scripted endpoint records what reached it.
#include <gtest/gtest.h>

#include "llm/llm_settings.hpp"
#include "llm/tokenizer.hpp"
#include "ops/client_access.hpp"
#include "server/tests/api/chats_api_fixture.hpp"

using namespace qyx;
using nlohmann::json;

namespace {

using qyx::testing::ChatsApi;

// Adds thin helpers to the shared chats fixture. post_llm hands back the raw reply, so a test can
// look at refusals as well as successes, while get_llm already expects a 200 and returns only the
// parsed body.
struct ChatLlm : ChatsApi {
  // An empty client sends no X-QYX-Client header at all, which is how the tests act as a caller
  // that doesn't name itself.
  qyx::testing::HttpReply post_llm(const std::string& id, const json& body, const std::string& client = {}) {
    std::vector<std::string> headers = {"Content-Type: application/json"};
    if (!client.empty()) headers.push_back("X-QYX-Client: " + client);
    return qyx::testing::http_request(server->port(), "POST", "/api/chats/" + id + "/llm", body.dump(), headers);
  }
  // The status check is non-fatal and parsing runs with exceptions off, so a non-JSON body gives a
  // discarded value instead of throwing out of the test.
  json get_llm(const std::string& id, const std::string& client = {}) {
    std::vector<std::string> headers;
    if (!client.empty()) headers.push_back("X-QYX-Client: " + client);
    auto r = qyx::testing::http_request(server->port(), "GET", "/api/chats/" + id + "/llm", "", headers);
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
  }
  // Loads the whole map, replaces one client's profile list and saves it all back, so entries
  // already on disk for other clients survive.
  static void allow(const std::string& client, std::vector<std::string> profiles) {
    ops::AccessMap all = ops::load_client_access();
    all[client].llm_profiles = std::move(profiles);
    EXPECT_TRUE(ops::save_client_access(all));
  }
  // A profile's JSON form with another context size.
  json config_of(const llm::Profile& p) { return llm::profile_to_json(p); }
};

// The steps build on each other: each chat carries the state left by the previous post into the
// next one, so reordering them changes what is being tested.
TEST_F(ChatLlm, PostMovesTheChatBetweenItsThreeStates) {
  const llm::Profile a = profile("a", fake.api_base(), "ma");
  save_profiles({a, profile("b", fake.api_base(), "mb")}, "a");
  // Stats start as an array so that the exact comparison after the first successful post shows the
  // old value replaced by a fresh two-key object.
  const std::string id = new_chat([](store::Chat& c) { c.stats = json::array({1}); });

  // The whole chat is compared before and after, so a refused post that changed even one field
  // would fail.
  store::Chat before = chat(id);
  auto r = post_llm(id, {{"profile", "nope"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "профиль не найден");
  EXPECT_EQ(chat(id), before);

  r = post_llm(id, {{"profile", "a"}});
  ASSERT_EQ(r.status, 200) << r.body;
  json j = json::parse(r.body);
  // The reply is compared whole, so an extra key fails too. Its snapshot flag is false although
  // the chat does hold llm_snapshot, as the next check shows; the flag doesn't report whether that
  // field is present.
  EXPECT_EQ(j, json({{"custom", false}, {"max_context", 128000}, {"ok", true}, {"profile", "a"}, {"snapshot", false}}));
  store::Chat c = chat(id);
  EXPECT_EQ(*c.llm_snapshot, llm::profile_to_json(a));
  EXPECT_FALSE(c.llm_custom);
  EXPECT_FALSE(c.llm_context_custom);
  EXPECT_EQ(c.stats, json({{"ctx_limit", 128000}, {"ctx_tokenizer", llm::kTokenizerLabel}}));

  // A name of only spaces counts as empty, and an empty name without a config drops both the
  // profile and the stored snapshot.
  r = post_llm(id, {{"profile", "  "}});
  EXPECT_EQ(json::parse(r.body)["profile"], "");
  c = chat(id);
  EXPECT_EQ(c.llm_profile, "");
  EXPECT_FALSE(c.llm_snapshot);

  // Own configurations.
  const std::string plain = fake.base_url();
  // With both names blank, the configuration gets the default label, used for the chat's profile
  // and the snapshot's name alike. The base is given without a version path and is stored with
  // "/v1" appended.
  r = post_llm(id, {{"profile", ""}, {"config", {{"name", ""}, {"apiBase", plain}, {"model", "m"}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["profile"], "Чат: свой");
  EXPECT_EQ(json::parse(r.body)["custom"], true);
  c = chat(id);
  EXPECT_EQ(c.llm_profile, "Чат: свой");
  EXPECT_EQ((*c.llm_snapshot)["apiBase"], plain + "/v1");
  EXPECT_EQ((*c.llm_snapshot)["name"], "Чат: свой");
  EXPECT_TRUE(c.llm_custom);
  EXPECT_TRUE(c.llm_context_custom);

  // A new chat has no snapshot to fill gaps from, so a config lacking its name or its apiBase is
  // refused, and the chat stays as it was.
  const std::string fresh = new_chat();
  before = chat(fresh);
  r = post_llm(fresh, {{"profile", ""}, {"config", {{"apiBase", plain}, {"model", "m"}}}});
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(r.body.starts_with("config: ")) << r.body;
  r = post_llm(fresh, {{"profile", ""}, {"config", {{"name", "n"}, {"model", "m"}}}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "config: нужны apiBase и model");
  EXPECT_EQ(chat(fresh), before);

  // A difference of 1e-10 in temperature, another key or another name doesn't make the
  // configuration custom; a context size of 64000 instead of a's does, and sets both flags.
  json same = config_of(a);
  same["temperature"] = a.temperature + 1e-10;
  same["apiKey"] = "other";
  same["name"] = "renamed";
  r = post_llm(fresh, {{"profile", "a"}, {"config", same}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["custom"], false);
  EXPECT_FALSE(chat(fresh).llm_custom);
  EXPECT_FALSE(chat(fresh).llm_context_custom);
  json wider = config_of(a);
  wider["maxContextTokens"] = 64000;
  ASSERT_EQ(post_llm(fresh, {{"profile", "a"}, {"config", wider}}).status, 200);
  EXPECT_TRUE(chat(fresh).llm_custom);
  EXPECT_TRUE(chat(fresh).llm_context_custom);

  // "label" matches no saved profile. Without a config such a name is refused, as "nope" was, but
  // with one it becomes the label and fills the blank config name.
  r = post_llm(fresh, {{"profile", "label"}, {"config", {{"name", ""}, {"apiBase", plain}, {"model", "m"}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  c = chat(fresh);
  EXPECT_EQ(c.llm_profile, "label");
  EXPECT_EQ((*c.llm_snapshot)["name"], "label");
  EXPECT_EQ((*c.llm_snapshot)["apiKey"], "");  // built over {}, not over the earlier snapshot
  EXPECT_TRUE(c.llm_custom);
  EXPECT_TRUE(c.llm_context_custom);

  // A client limited to "a" cannot name "b", with or without a config.
  allow("only-a", {"a"});
  // "b" exists, yet the limited client gets the same text as for a missing profile, and the chat
  // is left untouched.
  before = chat(fresh);
  EXPECT_EQ(post_llm(fresh, {{"profile", "b"}}, "only-a").body, "профиль не найден");
  EXPECT_EQ(post_llm(fresh, {{"profile", "b"}, {"config", {{"model", "x"}}}}, "only-a").status, 400);
  EXPECT_EQ(chat(fresh), before);
  EXPECT_EQ(post_llm(fresh, {{"profile", "a"}}, "only-a").status, 200);
  EXPECT_EQ(post_llm("ffffffff", {{"profile", "a"}}).status, 404);
}

TEST_F(ChatLlm, AnInheritedKeyStaysOnlyWithItsBase) {
  // Both bases are on the fake server, so the probe reaches it and is recorded even when the path
  // changes to /v2.
  const std::string B = fake.api_base();
  const std::string other = fake.base_url() + "/v2";
  const llm::Profile a = profile("a", B, "ma");
  save_profiles({a}, "a");
  // Each row changes the base, the key or both against a chat whose snapshot holds key "k". A
  // trailing slash still counts as the same base. No key expected means an empty apiKey in the
  // snapshot and no authorization header on the wire.
  struct Case {
    const char* name;
    json config;
    std::optional<std::string> key;
  } cases[] = {
      {"blank key, same base", {{"apiKey", "  "}, {"apiBase", B + "/"}}, "k"},
      {"blank key, other base", {{"apiKey", "  "}, {"apiBase", other}}, std::nullopt},
      {"no key, same base", {{"apiBase", B}}, "k"},
      {"no key, other base", {{"apiBase", other}}, std::nullopt},
      {"new key", {{"apiKey", "n"}, {"apiBase", other}}, "n"},
  };
  // A new chat per row keeps one row's resulting snapshot from becoming the next row's starting
  // point.
  for (const auto& c : cases) {
    const std::string id = new_chat([&](store::Chat& ch) {
      ch.llm_profile = "a";
      ch.llm_snapshot = llm::profile_to_json(a);
    });
    auto r = post_llm(id, {{"profile", ""}, {"config", c.config}});
    ASSERT_EQ(r.status, 200) << c.name << ": " << r.body;
    EXPECT_EQ((*chat(id).llm_snapshot)["apiKey"], c.key.value_or("")) << c.name;
    // Resetting just before the probe lets the request count of exactly one refer to the probe
    // alone.
    ASSERT_TRUE(fake.reset());
    auto probe = request("POST", "/api/chats/" + id + "/llm/probe", "{}");
    ASSERT_EQ(probe.status, 200);
    const json reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 1u) << c.name;
    const json& headers = reqs[0]["headers"];
    if (c.key)
      EXPECT_EQ(headers.value("authorization", ""), "Bearer " + *c.key) << c.name;
    else
      EXPECT_FALSE(headers.contains("authorization")) << c.name;
  }
}

TEST_F(ChatLlm, GetShowsTheEndpointAndTheClientsProfiles) {
  // The chat has no profile yet, so the model and base in the view come from these variables. This
  // [::1] base reads as not configured, unlike the fake endpoint's base used further down.
  home.env.set("QYX_LLM_API_BASE", "http://[::1]:9/v1");
  home.env.set("QYX_LLM_MODEL", "gm");
  const std::string id = new_chat();
  json j = get_llm(id);
  // Pins the number of fields in the view. It has to run before the lookups below, because
  // operator[] on a non-const json object inserts a missing key as null and would change the size.
  EXPECT_EQ(j.size(), 14u);
  EXPECT_EQ(j["profile"], "");
  EXPECT_EQ(j["snapshot"], false);
  EXPECT_EQ(j["custom"], false);
  EXPECT_EQ(j["context_custom"], false);
  EXPECT_EQ(j["model"], "gm");
  EXPECT_EQ(j["api_base"], "http://[::1]:9/v1");
  EXPECT_EQ(j["configured"], false);
  for (const char* k : {"temperature", "max_tokens", "top_p", "compact_ratio"}) EXPECT_EQ(j[k], nullptr) << k;
  EXPECT_EQ(j["profiles"], json::array());
  // A GET without a client header is enough to create the "anonymous" entry.
  EXPECT_TRUE(ops::load_client_access().contains("anonymous"));

  // The model list reports 32768 for "mc", the model of profile c, and must be in place before
  // that profile is chosen.
  ASSERT_TRUE(fake.set_script({{"routes",
                                {{{"method", "GET"},
                                  {"path", "/v1/models"},
                                  {"json", {{"data", {{{"id", "mc"}, {"context_length", 32768}}}}}}}}}}));
  llm::Profile c = profile("c", fake.api_base(), "mc");
  c.apiKey = "";
  c.temperature = 0.3;
  save_profiles({c, profile("a", fake.api_base(), "ma"), profile("b", fake.api_base(), "mb")}, "c");
  allow("cb", {"b"});
  allow("all", {"*"});
  allow("none", {});
  // Only a list naming profiles narrows the view: "*", an empty list and a client not seen before
  // all yield every profile. They were saved as c, a, b but come back as a, b, c.
  EXPECT_EQ(get_llm(id, "cb")["profiles"], json({"b"}));
  for (const char* client : {"all", "none", "unknown"}) EXPECT_EQ(get_llm(id, client)["profiles"], json({"a", "b", "c"})) << client;
  // Merely asking for the view registered this client.
  EXPECT_TRUE(ops::load_client_access().contains("unknown"));

  ASSERT_EQ(post_llm(id, {{"profile", "c"}}).status, 200);
  j = get_llm(id);
  EXPECT_EQ(j["active"], "c");
  // The scripted length replaces the 128000 seen in the first test, and the chat's ctx_limit
  // agrees with it.
  EXPECT_EQ(j["max_context"], 32768);
  EXPECT_EQ(j["configured"], true);  // no key, but on this machine
  EXPECT_EQ(j["temperature"], 0.3);
  EXPECT_EQ(j["max_tokens"], 4096);
  EXPECT_EQ(chat(id).stats["ctx_limit"], 32768);
  // Uses request directly, since get_llm would fail on any status but 200.
  EXPECT_EQ(request("GET", "/api/chats/ffffffff/llm").status, 404);
}

}  // namespace
