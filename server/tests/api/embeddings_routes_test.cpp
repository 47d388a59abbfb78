// POST /v1/embeddings through the server's own router on loopback: the real server as the
// embedding worker with the fixture model, the same model in process for large requests, and
// a scripted worker that fails.
#include <gtest/gtest.h>

#include "api/embeddings_routes.hpp"
#include "embed/embed_client.hpp"
#include "embed/model_cache.hpp"
#include "embed/model_hub.hpp"
#include "llm/tokenizer.hpp"
#include "server/tests/api/chats_api_fixture.hpp"
#include "tests/fixtures/build_paths.hpp"
#include "tests/fixtures/model_hub.hpp"

using namespace qyx;
using nlohmann::json;
using qyx::testing::ChatsApi;
namespace fs = std::filesystem;

namespace {

// The worker state belongs to the process and not to a test, so the worker is forgotten both
// before and after each one.
class EmbeddingsApi : public ChatsApi {
 protected:
  void SetUp() override {
    home.env.set(embed::kEmbedCacheEnv, (home.root() / "cache").string());
    home.env.set(embed::kEmbedHubEnv, model_hub.base_url());
    home.env.set("QYX_DIAG_LOG", (home.root() / "diag.log").string());
    // Values inherited from the caller's environment could change how the embedding runs, so they
    // are cleared.
    for (const char* v : {"QYX_EMBED_WORKER", "QYX_EMBED_CHILD", "QYX_EMBED_TOKEN", "SCRIPTED_WORKER_MODE"})
      home.env.unset(v);
    forget_worker();
    // The server's own program plays the worker; a test that wants another one replaces this path
    // before its first request.
    embed::embed_worker_state().program = qyx::testing::server_bin();
    ChatsApi::SetUp();
  }
  void TearDown() override {
    forget_worker();
    embed::embed_worker_state().program.clear();
    ChatsApi::TearDown();
  }
  // Forgets the worker; dropping its process slot ends it.
  static void forget_worker() {
    // The two mutexes are taken one after the other and never together: the inner block lets go of
    // the first before the second is locked.
    auto& st = embed::embed_worker_state();
    {
      std::lock_guard lk(st.info_mu);
      st.info.reset();
    }
    // Declared before the lock so that it is destroyed after it: the process is ended once the
    // mutex is free again.
    std::unique_ptr<proc::Child> old;
    std::lock_guard lk(st.process_mu);
    old = std::move(st.process);
  }
  qyx::testing::HttpReply post(const json& body) { return request("POST", "/v1/embeddings", body.dump()); }
  // The numbers are narrowed back to float, so they can be compared exactly with the vectors of a
  // direct call.
  static std::vector<float> floats(const json& embedding) {
    std::vector<float> out;
    for (const auto& v : embedding) out.push_back(static_cast<float>(v.get<double>()));
    return out;
  }

  qyx::testing::ModelHub model_hub{qyx::testing::embed_fixture_dir("plain")};
};

TEST_F(EmbeddingsApi, OneTextThroughTheWorker) {
  const auto r = post({{"input", "hello"}, {"model", "text-embedding-3-small"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const json j = json::parse(r.body);
  std::vector<std::string> keys;
  // The plain json type sorts its keys; the ordered one keeps them as they stand in the body,
  // which is what is checked.
  const auto in_order = nlohmann::ordered_json::parse(r.body);
  for (const auto& [k, v] : in_order.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"object", "model", "data", "usage"}));
  EXPECT_EQ(j["object"], "list");
  // The answer names the model that is served, not the one the request asked for.
  EXPECT_EQ(j["model"], "paraphrase-multilingual-MiniLM-L12-v2");
  ASSERT_EQ(j["data"].size(), 1u);
  EXPECT_EQ(j["data"][0]["object"], "embedding");
  EXPECT_EQ(j["data"][0]["index"], 0);
  // The same text sent past the route must give the same vector, bit for bit.
  const auto direct = embed::embed_via_worker({"hello"});
  ASSERT_TRUE(direct) << direct.error();
  EXPECT_EQ(floats(j["data"][0]["embedding"]), (*direct)[0]);
  const std::size_t n = llm::count_tokens("hello");
  EXPECT_EQ(j["usage"], (json{{"prompt_tokens", n}, {"total_tokens", n}}));
  EXPECT_TRUE(embed::embed_worker_info()) << "the worker answered";
}

TEST_F(EmbeddingsApi, ListsKeepTheirTextsUpTo2048) {
  home.env.set("QYX_EMBED_WORKER", "0");  // the same model in process
  // The number is dropped and the texts left are numbered anew: "b", third in the request, comes
  // back with index 1.
  const json mixed = json::parse(post({{"input", json::array({"a", 5, "b"})}}).body);
  ASSERT_EQ(mixed["data"].size(), 2u) << mixed.dump().substr(0, 300);
  EXPECT_EQ(mixed["data"][0]["index"], 0);
  EXPECT_EQ(mixed["data"][1]["index"], 1);
  const auto ab = embed::embed_via_worker({"a", "b"});
  ASSERT_TRUE(ab) << ab.error();
  EXPECT_EQ(floats(mixed["data"][1]["embedding"]), (*ab)[1]);

  json many = json::array();
  std::size_t tokens = 0;
  for (int i = 0; i < 3000; ++i) {
    const std::string t = "text number " + std::to_string(i);
    // Of the 3000 texts only the first 2048 are embedded, so only their tokens may count towards
    // the usage.
    if (i < 2048) tokens += llm::count_tokens(t);
    many.push_back(t);
  }
  const auto r = post({{"input", many}});
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
  const json big = json::parse(r.body);
  ASSERT_EQ(big["data"].size(), 2048u);
  EXPECT_EQ(big["data"][2047]["index"], 2047);
  EXPECT_EQ(big["usage"]["prompt_tokens"], tokens);
  EXPECT_EQ(big["usage"]["total_tokens"], tokens);
  // No worker info was recorded, so the switch to the in-process model held for the large request
  // too.
  EXPECT_FALSE(embed::embed_worker_info()) << "no worker was started";
}

TEST_F(EmbeddingsApi, RefusalsNeedNoModel) {
  struct Case {
    std::string body;
    int status;
    std::string text;
  } cases[] = {
      {R"({"input":[]})", 400, "input пуст"},
      {R"({"input":[1,2]})", 400, "input пуст"},
      {R"({"input":7})", 400, "input: нужен string или array"},
      {R"({"texts":["a"]})", 400, "input: нужен string или array"},
      {R"(["a"])", 400, "input: нужен string или array"},
      {R"({"input":null})", 400, "input: нужен string или array"},
  };
  // A list without a single text, such as [1,2], is refused like an empty one, while anything that
  // is neither a string nor a list gets the other message.
  for (const Case& c : cases) {
    const auto r = request("POST", "/v1/embeddings", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.text) << c.body;
  }
  const auto bad = request("POST", "/v1/embeddings", "{\"input\":");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(bad.body.starts_with("Failed to parse the request body as JSON")) << bad.body;
  const auto plain = request("POST", "/v1/embeddings", R"({"input":"a"})", "text/plain");
  EXPECT_EQ(plain.status, 415);
  EXPECT_EQ(plain.body, "Expected request with `Content-Type: application/json`");
  // None of the refusals got as far as asking a worker.
  EXPECT_FALSE(embed::embed_worker_info());
}

TEST_F(EmbeddingsApi, AWorkerThatFailsAfterItsRestartIs500WithItsText) {
  // Takes the place of the program set for every test; the two variables below tell the script to
  // fail and with what text.
  embed::embed_worker_state().program = fs::path(qyx::testing::source_dir()) / "tests/fixtures/scripted_embed_worker.py";
  home.env.set("SCRIPTED_WORKER_MODE", "fail500");
  home.env.set("SCRIPTED_WORKER_BODY", "model gone");
  const auto r = post({{"input", "hello"}});
  EXPECT_EQ(r.status, 500);
  // The worker's status line and body are both passed on, so the caller sees the cause.
  EXPECT_EQ(r.body, "embed worker HTTP 500 Internal Server Error: model gone");
}

}  // namespace
