// Discovery and test routes of the real server against the fake endpoint.
#include <gtest/gtest.h>

#include "common/core/json_read.hpp"
#include "tests/fixtures/fake_llm.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/fixtures/build_paths.hpp"

using namespace qyx::testing;
using nlohmann::json;

namespace {

// Checks how the real server finds and describes model endpoints, and which profiles and keys it
// lets a client see. Fake endpoints answer with model lists built by models(), and each test
// compares the server's JSON with what they served. Environment settings must be set before
// start(), which hands them to the new process; definition, profile and access files may be
// written while the server runs, and the next request reflects them.
json models(std::initializer_list<json> ids) {
  json data = json::array();
  for (auto& id : ids) data.push_back(json{{"id", id}});
  return json{{"data", data}};
}

struct Discovery : ::testing::Test {
  TempDir t;
  int port = free_port();
  // The initialiser uses the directory and the port, so both must stay declared above it.
  std::map<std::string, std::string> env = isolated_env(t.path(), port);
  std::unique_ptr<ServerProcess> server;
  void start() {
    server = ServerProcess::start(env, {}, qyx::testing::server_bin());
    ASSERT_TRUE(server && server->wait_ready()) << (server ? server->err() : "");
  }
  // Expects status 200; a body that does not parse comes back as null.
  json get(const std::string& path, const std::vector<std::string>& headers = {}) {
    auto r = http_request(port, "GET", path, {}, headers);
    EXPECT_EQ(r.status, 200) << path << " " << r.body;
    auto v = qyx::core::parse_json(r.body);
    return v ? *v : json();
  }
  // The status is not checked, because some tests post requests that are meant to be refused. A
  // body that is not JSON comes back as a string, so it shows in a failed comparison.
  json post(const std::string& path, const json& body) {
    auto r = http_request(port, "POST", path, body.dump(), {"Content-Type: application/json"});
    auto v = qyx::core::parse_json(r.body);
    return v ? *v : json(r.body);
  }
  void profiles(const json& j) { write_text(t / "h/data/llm_profiles.json", j.dump()); }
};

}  // namespace

TEST_F(Discovery, AutodetectFindsTheHostedCandidateWithoutAKey) {
  // The 5 among the ids is not a string and must be left out of the models found.
  FakeLlm hosted(json{{"routes", {{{"path", "/deepseek/v1/models"}, {"json", models({"m1", 5, "m2"})}}}}});
  env["QYX_HOSTED_LLM_BASE"] = hosted.base_url() + "/deepseek/v1";
  start();
  // Only the hosted candidate is this test's: a local port may answer for another test.
  auto hosted_only = [&] {
    json out = json::array();
    json all = get("/api/llm/autodetect");
    for (auto& c : all["candidates"])
      if (c["source"] == "deepseek") out.push_back(c);
    return out;
  };
  auto found = hosted_only();
  ASSERT_EQ(found.size(), 1u) << found.dump();
  auto c = found[0];
  EXPECT_EQ(c["models"], (json{"m1", "m2"}));
  EXPECT_EQ(c["model"], "m1");
  // The endpoint serves only a model list and no context size, so the size is reported as 0.
  EXPECT_EQ(c["context"], 0);
  for (auto& r : hosted.requests()) EXPECT_FALSE(r["headers"].contains("authorization"));
  // This answer still carries a valid model list, but with status 401 the candidate must
  // disappear.
  hosted.set_script({{"routes", {{{"status", 401}, {"json", models({"x"})}}}}});
  EXPECT_EQ(hosted_only(), json::array());
}

TEST_F(Discovery, AutodetectOnTheLlamaPort) {
  // The test needs this fixed port for its own endpoint, so a port already in use skips it instead
  // of failing it.
  if (!port_is_free(8080)) GTEST_SKIP() << "port 8080 is taken on this machine";
  // Both places for the context size are filled, with different values: the nested 4096 must win
  // over the outer 1.
  FakeLlm local(json{{"routes",
                  {{{"path", "/v1/models"}, {"json", models({"m1", "m2"})}},
                   {{"path", "/props"}, {"json", {{"default_generation_settings", {{"n_ctx", 4096}}}, {"n_ctx", 1}}}}}}},
                8080);
  start();
  auto j = get("/api/llm/autodetect");
  ASSERT_EQ(j["candidates"].size(), 1u) << j.dump();
  EXPECT_EQ(j["candidates"][0].dump(),
            R"({"api_base":"http://127.0.0.1:8080/v1","context":4096,"model":"m1","models":["m1","m2"],"source":"local"})");
  local.set_script({{"routes", {{{"path", "/v1/models"}, {"json", models({"m1"})}}, {{"path", "/props"}, {"json", {{"n_ctx", -3}}}}}}});
  // A negative size is not passed on but reported as 0.
  EXPECT_EQ(get("/api/llm/autodetect")["candidates"][0]["context"], 0);
}

TEST_F(Discovery, CustomDefinitionNeverShowsKeys) {
  start();
  EXPECT_EQ(get("/api/llm/custom").dump(), R"({"config":null,"hasKey":false,"ok":true})");
  // The secrets stand under four differently spelled fields, and none of their values may appear
  // in the answer.
  write_text(t / "h/data/custom-llm.json", R"({"name":"c","apiBase":"http://x","apiKey":"k1","api_key":"k2","password":"p","model":"m","maxContextTokens":65536,"authToken":"t1"})");
  auto j = get("/api/llm/custom");
  EXPECT_EQ(j["config"]["source"], (t / "h/data/custom-llm.json").string());
  EXPECT_EQ(j["config"]["model"], "m");
  // The flag stays false although the definition has keys inside; it turns true below, once the
  // separate key file exists.
  EXPECT_EQ(j["config"]["hasKey"], false);
  EXPECT_EQ(j.dump().find("k1"), std::string::npos);
  // The quotes are part of the search, since a bare p occurs in ordinary field names.
  EXPECT_EQ(j.dump().find("\"p\""), std::string::npos);
  EXPECT_EQ(j.dump().find("t1"), std::string::npos);
  EXPECT_EQ(j["config"]["maxContextTokens"], 65536);  // a count, not a credential
  write_text(t / "h/data/secrets/custom-llm.key", "secret-key\n");
  write_text(t / "arr.json", "[1,2]");
  // The old server has to go first: the new one uses the same port, and start() replaces the
  // pointer only after the new process has been launched.
  server.reset();
  env["QYX_CUSTOM_LLM_JSON"] = (t / "arr.json").string();
  start();
  auto a = get("/api/llm/custom");
  // A definition that is not an object is returned as it is, so the key flag is read beside it and
  // not inside it.
  EXPECT_EQ(a["config"], json::array({1, 2}));
  EXPECT_EQ(a["hasKey"], true);
  EXPECT_EQ(a.dump().find("secret-key"), std::string::npos);
}

TEST_F(Discovery, LocalListingAndProfileTest) {
  FakeLlm fake(json{{"routes", {{{"path", "/v1/models"}, {"json", models({"q"})}}, {{"path", "/props"}, {"json", {{"n_ctx", 2048}}}}}}});
  // The trailing slash is kept in the reported url but must not be doubled in api_base.
  env["QYX_LOCAL_LLM"] = fake.base_url() + "/";
  start();
  auto l = get("/api/llm/local");
  EXPECT_EQ(l["ok"], true) << l.dump();
  EXPECT_EQ(l["url"], fake.base_url() + "/");
  EXPECT_EQ(l["api_base"], fake.base_url() + "/v1");
  // With no nested settings in the answer, the outer n_ctx is used.
  EXPECT_EQ(l["context"], 2048);

  EXPECT_EQ(post("/api/llm/test", json::object()).dump(), R"({"error":"нет профиля","ok":false})");
  profiles({{"profiles", {{{"name", "a"}, {"apiBase", fake.base_url()}, {"apiKey", "sk"}}}}, {"active", ""}});
  fake.set_script({{"routes", {{{"status", 401}, {"json", {{"error", "no"}}}}}}});
  // A null name with an empty active name falls back to the first profile. The error text is built
  // from the status, not from the endpoint's body.
  auto tr = post("/api/llm/test", {{"name", nullptr}});
  EXPECT_EQ(tr["ok"], false);
  EXPECT_EQ(tr["status"], 401);
  EXPECT_EQ(tr["error"], "HTTP 401 Unauthorized");
  EXPECT_EQ(tr["profile"], "a");
  EXPECT_EQ(tr["api_base"], fake.base_url());
  // Neither the requested name nor the active one exists here, and the only profile is not used in
  // their place.
  profiles({{"profiles", {{{"name", "a"}, {"apiBase", fake.base_url()}}}}, {"active", "gone"}});
  EXPECT_EQ(post("/api/llm/test", {{"name", "zzz"}})["error"], "нет профиля");
}

TEST_F(Discovery, AvailableProfilesFollowTheClientsAccess) {
  start();
  profiles({{"profiles", {{{"name", "fast"}, {"apiKey", "sk"}}, {{"name", "deep"}}}}, {"active", "fast"}});
  auto all = get("/api/llm/available");
  // A request without client headers is anonymous, and with no access file yet it sees both
  // profiles.
  EXPECT_EQ(all["client"], "anonymous");
  EXPECT_EQ(all["profiles"].size(), 2u);
  EXPECT_EQ(all.dump().find("\"sk\""), std::string::npos);
  // A list of names limits pc1 to one profile, while the star gives pc2 both.
  write_text(t / "h/data/clients_access.json", R"({"clients":{"pc1":{"llm_profiles":["deep"]},"pc2":{"llm_profiles":["*"]}}})");
  std::string long_ua(400, 'u');
  auto one = get("/api/llm/available", {"X-QYX-Client: pc1", "X-QYX-Client-Name: Office", "User-Agent: " + long_ua});
  EXPECT_EQ(one["client"], "pc1");
  ASSERT_EQ(one["profiles"].size(), 1u);
  EXPECT_EQ(one["profiles"][0]["name"], "deep");
  // The active name is reported as set, even though pc1's own list does not contain that profile.
  EXPECT_EQ(one["active"], "fast");
  EXPECT_EQ(get("/api/llm/available", {"X-QYX-Client: pc2"})["profiles"].size(), 2u);
  // A control character makes the id invalid, and the request is then treated as anonymous.
  EXPECT_EQ(get("/api/llm/available", {"X-QYX-Client: bad\x01id"})["client"], "anonymous");
  // The server writes what it learned of the client into the same access file, so the rights set
  // there must survive the update. The 400-character user agent is cut to 300.
  auto access = *qyx::core::parse_json(read_text(t / "h/data/clients_access.json"));
  auto pc1 = access["clients"]["pc1"];
  EXPECT_EQ(pc1["name"], "Office");
  EXPECT_EQ(pc1["user_agent"].get<std::string>().size(), 300u);
  EXPECT_EQ(pc1["llm_profiles"], json{"deep"});
  EXPECT_TRUE(pc1["last_seen"].get<std::string>().ends_with("+00:00"));
}
