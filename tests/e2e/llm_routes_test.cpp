// LLM configuration and profile routes of the real server.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "common/core/json_read.hpp"
#include "tests/fixtures/fake_llm.hpp"
#include "tests/fixtures/sse_reader.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/fixtures/build_paths.hpp"

using namespace qyx::testing;
using nlohmann::json;

namespace {

// Each test starts a real server process on a free port over a fresh temporary directory, then
// drives it by HTTP and by reading or writing files under h/data. SetUp has to succeed before the
// helpers are of use, because post and data share the port and directory that the process was
// started with. Tests also write JSON files while the server runs and expect later requests to
// reflect them. The restart test swaps both server and port but keeps the directory, so what
// survives must have come from disk.
struct LlmRoutes : ::testing::Test {
  TempDir t;
  int port = free_port();
  std::unique_ptr<ServerProcess> server;
  void SetUp() override {
    server = ServerProcess::start(isolated_env(t.path(), port), {}, qyx::testing::server_bin());
    // Both the condition and the failure message check the pointer first, so a start that yields
    // null is reported as a failure instead of being dereferenced.
    ASSERT_TRUE(server && server->wait_ready()) << (server ? server->err() : "");
  }
  HttpReply post(const std::string& path, const std::string& body) {
    return http_request(port, "POST", path, body, {"Content-Type: application/json"});
  }
  // An unparsable reply becomes a null json. Looking up a key in it gives null again, so the
  // caller's comparison fails and the test doesn't crash.
  json body(const HttpReply& r) {
    auto v = qyx::core::parse_json(r.body);
    return v ? *v : json();
  }
  std::filesystem::path data() { return t / "h/data"; }
};

// The mask keeps just the nine permission bits: a regular file with mode 0100600 comes out as
// 0600.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

}  // namespace

TEST_F(LlmRoutes, ConfigRoundTrip) {
  auto g = http_request(port, "GET", "/api/config");
  // Comparing the raw text pins the key order and the absence of spaces as well as the default
  // values.
  EXPECT_EQ(g.body, R"({"api_base":"","configured":false,"context_size":131072,"model":"echo","provider":"echo"})");
  // This marker shows two things later: a refused save leaves the file byte for byte as it was,
  // and an accepted save replaces the content without merging, so "old" disappears.
  write_text(data() / "config.json", R"({"old":1})");
  // A key of two blanks counts as missing. In the accepted request below, " k1 " is stored as "k1"
  // and " m " as "m".
  auto bad = post("/api/config", R"({"api_key":"  "})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "api_key is required");
  EXPECT_EQ(read_text(data() / "config.json"), R"({"old":1})");
  auto ok = post("/api/config", R"({"api_key":" k1 ","model":" m "})");
  EXPECT_EQ(ok.body, R"({"ok":true})");
  std::string file = read_text(data() / "config.json");
  auto parsed = *qyx::core::parse_json(file);
  EXPECT_EQ(parsed["api_key"], "k1");
  EXPECT_EQ(parsed["model"], "m");
  EXPECT_FALSE(parsed.contains("old"));
  // The layout is checked on the raw text because parsing would hide it: two-space indent,
  // api_base first although the request did not send it, and no newline at the end.
  EXPECT_TRUE(file.starts_with("{\n  \"api_base\": ")) << file;
  EXPECT_NE(file.back(), '\n');
  EXPECT_EQ(mode_of(data() / "config.json"), 0600u);
  auto g2 = body(http_request(port, "GET", "/api/config"));
  EXPECT_EQ(g2["configured"], true);
  EXPECT_EQ(g2["provider"], "config");
  // Searching the whole dump catches the key under whatever field name it might appear.
  EXPECT_EQ(g2.dump().find("k1"), std::string::npos);
}

TEST_F(LlmRoutes, BodyRefusals) {
  for (const char* path : {"/api/config", "/api/llm/active", "/api/llm/profiles"}) {
    // No header is passed here, so even the valid body "{}" gets 415. With the header, the cut-off
    // body "{" gets 400, so the two refusals stay distinct.
    auto no_type = http_request(port, "POST", path, "{}");
    EXPECT_EQ(no_type.status, 415) << path;
    EXPECT_EQ(no_type.body, "Expected request with `Content-Type: application/json`");
    auto broken = post(path, "{");
    EXPECT_EQ(broken.status, 400) << path;
    EXPECT_TRUE(broken.body.starts_with("Failed to parse the request body as JSON")) << broken.body;
  }
  // This body is valid JSON of the right type but lacks a required field, which is the third kind
  // of refusal: 422 with the field named.
  auto missing = post("/api/llm/active", "{}");
  EXPECT_EQ(missing.status, 422);
  EXPECT_TRUE(missing.body.starts_with("Failed to deserialize the JSON body into the target type")) << missing.body;
  EXPECT_NE(missing.body.find("missing field `name`"), std::string::npos) << missing.body;
}

TEST_F(LlmRoutes, ProfilesNeverAnswerKeys) {
  auto saved = post("/api/llm/profiles", R"({"name":"fast","apiBase":"http://127.0.0.1:9","apiKey":"s3cret"})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  auto j = body(saved);
  EXPECT_EQ(j["active"], "fast");
  // The request gave only name, address and key. The base had no path and gains "/v1", the other
  // numbers are defaults, and the key is reduced to an empty string plus hasKey.
  auto p = j["profiles"][0];
  EXPECT_EQ(p["apiBase"], "http://127.0.0.1:9/v1");
  EXPECT_EQ(p["apiKey"], "");
  EXPECT_EQ(p["hasKey"], true);
  EXPECT_EQ(p["maxContextTokens"], 131072);
  EXPECT_EQ(p["temperature"], 0.6);
  EXPECT_EQ(p["maxTokens"], 4096);
  EXPECT_EQ(p["topP"], 1.0);
  EXPECT_EQ(p["compactRatio"], 0.6);
  // The entries of a braced list run from left to right, so the reads of /api/config and
  // /api/admin/clients come after the attempt to activate an unknown profile. That attempt must
  // answer 200 too.
  std::vector<HttpReply> answers = {saved, http_request(port, "GET", "/api/admin/llm/profiles"),
                                    http_request(port, "GET", "/api/llm/profiles"), post("/api/llm/active", R"({"name":"ghost"})"),
                                    http_request(port, "GET", "/api/config"), http_request(port, "GET", "/api/admin/clients")};
  for (auto& a : answers) {
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body.find("s3cret"), std::string::npos) << a.body;
  }
  // The key has to be present on disk. Without this check, the searches above would also pass if
  // the server had simply lost it.
  EXPECT_NE(read_text(data() / "llm_profiles.json").find("s3cret"), std::string::npos);
  EXPECT_EQ(mode_of(data() / "llm_profiles.json"), 0600u);
  EXPECT_EQ(mode_of(data()), 0700u);

  post("/api/llm/profiles", R"({"name":"deep","apiBase":"http://h"})");
  // With "fast" removed, the one remaining profile must be the active one, so deletion may not
  // leave the name of a deleted profile behind.
  auto del = body(http_request(port, "DELETE", "/api/llm/profiles/fast"));
  EXPECT_EQ(del["active"], "deep");
  EXPECT_EQ(del["profiles"].size(), 1u);
  auto admin = body(http_request(port, "GET", "/api/admin/clients"));
  EXPECT_EQ(admin, (json{{"clients", json::object()}, {"profiles", {"deep"}}}));
}

TEST_F(LlmRoutes, ListingProbesOnlyLocalProfiles) {
  // /props answers 404 here, so the expected 6000 has to come from the context_length that
  // /v1/models gives for model "q".
  qyx::testing::FakeLlm fake(json{{"routes", {{{"path", "/v1/models"}, {"json", {{"data", {{{"id", "q"}, {"context_length", 6000}}}}}}},
                                              {{"path", "/props"}, {"status", 404}}}}});
  qyx::testing::FakeLlm silent(json{{"routes", {{{"status", 404}}}}});
  // The three profiles cover a local endpoint that reports a context size, a local one that
  // answers 404, and a remote one on a range reserved for documentation. All three must still be
  // listed.
  write_text(data() / "llm_profiles.json",
             json{{"profiles",
                   {{{"name", "loc"}, {"apiBase", fake.base_url() + "/v1"}, {"model", "q"}},
                    {{"name", "none"}, {"apiBase", silent.base_url() + "/v1"}, {"model", "q"}},
                    {{"name", "remote"}, {"apiBase", "http://192.0.2.1:1/v1"}}}},
                  {"active", "loc"}}
                 .dump());
  auto j = body(http_request(port, "GET", "/api/llm/profiles"));
  ASSERT_EQ(j["profiles"].size(), 3u) << j.dump();
  EXPECT_EQ(j["profiles"][0]["runtimeContext"], 6000);
  EXPECT_FALSE(j["profiles"][1].contains("runtimeContext"));
  EXPECT_FALSE(j["profiles"][2].contains("runtimeContext"));
  // This is a lower bound because the number of probes is not part of the rule; one hit proves
  // that the endpoint was asked.
  EXPECT_GE(fake.hits("GET", "/v1/models"), 1);
}

// The start-up pass gives chats without an LLM snapshot the active profile's and leaves each
// chat's time (its last activity, which orders the list) and every chat with a snapshot alone.
TEST_F(LlmRoutes, SnapshotsGivenAtStartKeepChatTimesAndOrder) {
  std::vector<std::string> ids;
  for (const char* title : {"первый", "второй", "третий"}) {
    auto made = body(post("/api/chats", json{{"title", title}}.dump()));
    ASSERT_TRUE(made.contains("id")) << made.dump();
    ids.push_back(made["id"]);
  }
  // The profile file appears only after the first three chats exist, so the fourth chat is the one
  // that gets a snapshot on creation, with model "old".
  write_text(data() / "llm_profiles.json",
             json{{"profiles", {{{"name", "p"}, {"apiBase", "http://127.0.0.1:9/v1"}, {"model", "old"}}}}, {"active", "p"}}.dump());
  auto snapped = body(post("/api/chats", R"({"title":"со снимком"})"));
  const std::string with_snapshot = snapped["id"];
  ASSERT_EQ(body(http_request(port, "GET", "/api/chats/" + with_snapshot))["llm_snapshot"]["model"], "old");
  // Changing the model now makes the source of each snapshot visible after the restart: "new" was
  // filled in at start, "old" was kept.
  write_text(data() / "llm_profiles.json",
             json{{"profiles", {{{"name", "p"}, {"apiBase", "http://127.0.0.1:9/v1"}, {"model", "new"}}}}, {"active", "p"}}.dump());
  const json listed = body(http_request(port, "GET", "/api/chats"));
  ASSERT_EQ(listed["chats"].size(), 4u) << listed.dump();

  // The old process must have exited before the next one starts, since both use the same
  // directory. The port member is updated before the start because the request helpers read it.
  server->child().kill_tree(SIGTERM);
  ASSERT_TRUE(server->wait_exit());
  port = free_port();
  server = ServerProcess::start(isolated_env(t.path(), port), {}, qyx::testing::server_bin());
  ASSERT_TRUE(server && server->wait_ready()) << (server ? server->err() : "");

  // The whole listing is compared with the one taken before the restart, so a changed time or
  // order in any of the four chats fails here.
  EXPECT_EQ(body(http_request(port, "GET", "/api/chats")), listed);
  for (const std::string& id : ids) {
    const json chat = body(http_request(port, "GET", "/api/chats/" + id));
    EXPECT_EQ(chat["llm_snapshot"]["model"], "new") << chat.dump();
    EXPECT_EQ(chat["llm_profile"], "p");
  }
  EXPECT_EQ(body(http_request(port, "GET", "/api/chats/" + with_snapshot))["llm_snapshot"]["model"], "old");
}

// Without an endpoint the answer quotes what the user wrote, not the blocks the server appends
// to the message it sends (the prompt brief).
TEST_F(LlmRoutes, EchoQuotesOnlyTheUsersText) {
  const std::string id = body(post("/api/chats", R"({"title":"эхо"})"))["id"];
  SseReader reader(port, "/api/chats/" + id + "/send", json{{"message", "проверка эха"}}.dump());
  // The chat is read only after "done", when it should hold the user's message at index 0 and the
  // answer at index 1.
  ASSERT_TRUE(reader.wait_event("done", std::chrono::seconds(60))) << reader.body();
  const json chat = body(http_request(port, "GET", "/api/chats/" + id));
  ASSERT_EQ(chat["messages"].size(), 2u) << chat.dump();
  EXPECT_EQ(chat["messages"][1]["content"],
            "Эхо-режим (LLM не настроен): вы написали «проверка эха». Задайте профиль в llm_profiles.json или QYX_LLM_API_KEY.");
}
