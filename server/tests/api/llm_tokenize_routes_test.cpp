// POST /api/llm/tokenize against the fake endpoint standing in for a chat's llama.cpp server.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "api/llm_tokenize_routes.hpp"
#include "store/chat_ops.hpp"
#include "tests/fixtures/fake_llm.hpp"
#include "tests/fixtures/temp_dir.hpp"

using namespace qyx;
using nlohmann::json;
using qyx::testing::FakeLlm;

namespace {

// Exercises `handle_llm_tokenize` by calling it directly with built requests, with no server in
// between. The fixture opens a chat store in a temporary folder and creates one chat; a test then
// writes a base address into that chat, posts text, and checks both the answer and what the fake
// endpoint recorded. The base has to be set before the call, because the handler finds the model
// server through the chat. Characters are counted as UTF-8 bytes that are not continuation bytes.
std::size_t chars_of(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

json tokenize_route(json reply) {
  reply["method"] = "POST";
  reply["path"] = "/tokenize";
  return {{"routes", json::array({reply})}};
}

}  // namespace

class LlmTokenizeRoute : public ::testing::Test {
 protected:
  qyx::testing::TempHome t;
  FakeLlm fake{tokenize_route({{"json", {{"tokens", {11, 22, 33}}}}})};
  api::AppState state;
  std::string chat_id;

  void SetUp() override {
    // Clears settings inherited from the shell, so that a developer's own configuration cannot
    // change the result.
    for (const char* v : {"QYX_LLM_API_BASE", "QYX_LLM_API_KEY", "QYX_LLM_MODEL", "QYX_CONTEXT_SIZE", "QYX_DATA_DIR",
                          "QYX_TRACE_DIR", "QYX_DIAG_LOG"})
      t.env.unset(v);
    t.env.set("APPDATA", (t / "appdata").string());
    auto s = store::open_chat_store(t / "d");
    ASSERT_TRUE(s) << s.error();
    state.store = *s;
    chat_id = store::create_chat(*state.store, "c", "").value().id;
    ASSERT_TRUE(fake.ok()) << fake.error();
  }

  void give_base(const std::string& base) {
    ASSERT_TRUE(store::update_chat(*state.store, chat_id, [&](store::Chat& chat) {
      chat.llm_snapshot = json{{"name", "local"}, {"apiBase", base}, {"model", "m"}};
    }));
  }

  net::Response call(const std::string& body, bool json_type = true) {
    auto req = net::make_request("POST", "/api/llm/tokenize", body);
    if (json_type) req.headers.set("Content-Type", "application/json");
    return api::handle_llm_tokenize(state, req);
  }
  // Expects 200 even for failures, because this route reports them as `ok` false with an `error`
  // in the body. Refused request bodies have other statuses and go through `call` instead.
  std::string tokenize(const std::string& text, const std::string& id = {}) {
    auto r = call(json{{"chat_id", id.empty() ? chat_id : id}, {"text", text}}.dump());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, "application/json");
    return r.body;
  }
};

TEST_F(LlmTokenizeRoute, AsksTheRootOfALocalBaseAndCountsItsTokens) {
  struct {
    const char* base;  // after "http://<host>:<port>"
    const char* host;
  } bases[] = {{"/v1/", "127.0.0.1"}, {"/v1", "127.0.0.1"}, {"//v1/v1//", "127.0.0.1"}, {"", "127.0.0.1"},
               {"/v1", "localhost"}};
  for (auto& b : bases) {
    // Each base must account for exactly one request, so the record of the previous round has to
    // go first.
    fake.reset();
    give_base("http://" + std::string(b.host) + ":" + std::to_string(fake.port()) + b.base);
    // The 3 is the length of the scripted list 11, 22, 33; the ids themselves play no part.
    EXPECT_EQ(tokenize("Привет, мир"), R"({"ok":true,"tokens":3})") << b.base;
    json reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 1u) << b.base;
    EXPECT_EQ(reqs[0]["path"], "/tokenize") << b.base;
    EXPECT_EQ(reqs[0]["json"], json({{"content", "Привет, мир"}})) << b.base;
  }
  EXPECT_EQ(api::llama_server_root("http://h:1/v1/v1/"), "http://h:1");
  EXPECT_EQ(api::llama_server_root("http://h:1/api/v1"), "http://h:1/api");
  // Only a whole trailing `v1` segment is dropped, so `v1x` loses just its slash.
  EXPECT_EQ(api::llama_server_root("http://h:1/v1x/"), "http://h:1/v1x");
}

TEST_F(LlmTokenizeRoute, AnswersOfTheServer) {
  give_base(fake.base_url() + "/v1");
  // A 200 reply without a usable token list counts as zero tokens, while an HTTP error status is a
  // failure even when its body carries a list, as the 404 row does.
  struct Case {
    const char* name;
    json reply;
    const char* want;
  } cases[] = {
      {"tokens as text", {{"json", {{"tokens", "1 2 3"}}}}, R"({"ok":true,"tokens":0})"},
      {"not JSON", {{"body", "three"}}, R"({"ok":true,"tokens":0})"},
      {"no tokens member", {{"json", {{"n", 3}}}}, R"({"ok":true,"tokens":0})"},
      {"an array", {{"json", {1, 2}}}, R"({"ok":true,"tokens":0})"},
      {"empty list", {{"json", {{"tokens", json::array()}}}}, R"({"ok":true,"tokens":0})"},
      {"404", {{"status", 404}, {"json", {{"tokens", {1}}}}}, R"({"error":"HTTP 404 Not Found","ok":false})"},
      {"500", {{"status", 500}}, R"({"error":"HTTP 500 Internal Server Error","ok":false})"},
  };
  for (auto& c : cases) {
    ASSERT_TRUE(fake.set_script(tokenize_route(c.reply)));
    EXPECT_EQ(tokenize("x"), c.want) << c.name;
  }
}

TEST_F(LlmTokenizeRoute, SendsTheFirst200000Characters) {
  give_base(fake.base_url() + "/v1");
  std::string text;
  for (int i = 0; i < 25'000; ++i) text += "абвгдxyz¤😀";  // 10 characters of 1 to 4 bytes
  ASSERT_EQ(chars_of(text), 250'000u);
  EXPECT_EQ(tokenize(text), R"({"ok":true,"tokens":3})");
  json reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const std::string sent = reqs[0]["json"]["content"].get<std::string>();
  // 200,000 characters are 20,000 whole repeats of the ten, 380,000 bytes at 19 bytes each. A
  // limit counted in bytes would stop far earlier.
  EXPECT_EQ(chars_of(sent), 200'000u);
  EXPECT_EQ(sent, text.substr(0, sent.size()));
  EXPECT_TRUE(sent.ends_with("😀"));
}

TEST_F(LlmTokenizeRoute, FailuresBeforeAndOnTheWay) {
  EXPECT_EQ(tokenize("x", "nochat"), R"({"error":"chat not found","ok":false})");

  // 127.1 is this machine, but the base does not say so in the words looked for.
  give_base("http://127.1:" + std::to_string(fake.port()) + "/v1");
  EXPECT_EQ(tokenize("x"), R"({"error":"live tokenizer only for local llama.cpp","ok":false})");
  // Neither the unknown chat nor the refused base may lead to a connection.
  EXPECT_EQ(fake.total_hits(), 0);

  // Nothing listens on this port, so the connection fails; only the presence of a message is
  // checked, not its wording.
  give_base("http://127.0.0.1:" + std::to_string(qyx::testing::free_port()) + "/v1");
  json refused = json::parse(tokenize("x"));
  EXPECT_EQ(refused["ok"], false);
  EXPECT_FALSE(refused["error"].get<std::string>().empty());

  give_base(fake.base_url() + "/v1");
  ASSERT_TRUE(fake.set_script(tokenize_route({{"delay", 5}, {"json", {{"tokens", {1}}}}})));
  auto start = std::chrono::steady_clock::now();
  json slow = json::parse(tokenize("x"));
  // The fake holds its reply for 5 seconds, so finishing before 4.9 shows that the handler gave up
  // by itself. The prefix below leaves the exact milliseconds open.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4900));
  EXPECT_EQ(slow["ok"], false);
  EXPECT_TRUE(slow["error"].get<std::string>().starts_with("Operation timed out after 4")) << slow.dump();
}

TEST_F(LlmTokenizeRoute, BodiesTheJsonExtractionRefuses) {
  // Three kinds of refusal are kept apart: 422 for valid JSON of the wrong shape, 400 for text
  // that is not JSON, and 415 when the content type is absent.
  auto missing = call(R"({"text":"x"})");
  EXPECT_EQ(missing.status, 422);
  EXPECT_TRUE(missing.body.starts_with("Failed to deserialize the JSON body into the target type")) << missing.body;
  EXPECT_NE(missing.body.find("chat_id"), std::string::npos) << missing.body;
  EXPECT_EQ(call(R"({"chat_id":"x","text":5})").status, 422);
  EXPECT_EQ(call(R"({"chat_id":"x"})").status, 422);
  EXPECT_EQ(call("{").status, 400);
  EXPECT_EQ(call(R"({"chat_id":"x","text":"y"})", false).status, 415);
  EXPECT_EQ(fake.total_hits(), 0);
}
