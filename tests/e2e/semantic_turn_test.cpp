// A chat turn's searches by meaning through the real server and client: the automatic one at the
// turn's start and the model's own semantic_search for the same text, against an OpenAI-style
// embeddings endpoint on loopback that keeps the inputs of every request.
#include <gtest/gtest.h>

#include <mutex>

#include "common/net/http_server.hpp"
#include "tests/e2e/client_hub_fixture.hpp"

using namespace qyx::testing;
using nlohmann::json;

namespace {

class CountingEmbeddings {
 public:
  CountingEmbeddings() {
    qyx::net::Router router;
    router.fallback([this](qyx::net::Request& req) {
      const json body = json::parse(req.body, nullptr, false);
      const json input = body.is_object() && body.contains("input") ? body["input"] : json::array();
      json data = json::array();
      for (const json& text : input) {
        // A vector of the text's bytes, so that texts differ and every length is the same.
        std::vector<float> v(8, 0.0f);
        const std::string s = text.is_string() ? text.get<std::string>() : std::string();
        for (std::size_t i = 0; i < s.size(); ++i) v[i % v.size()] += static_cast<unsigned char>(s[i]) / 255.0f;
        data.push_back({{"embedding", v}});
      }
      std::lock_guard lock(mu_);
      inputs_.push_back(input);
      return qyx::net::Response::json(200, {{"data", data}});
    });
    auto s = qyx::net::Server::bind(std::make_shared<qyx::net::Router>(std::move(router)), "127.0.0.1", 0);
    if (s) {
      server_ = std::move(*s);
      server_->start();
    }
  }
  bool up() const { return server_ != nullptr; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_->port()) + "/v1/embeddings"; }
  // The inputs of each request taken, in order.
  std::vector<json> inputs() {
    std::lock_guard lock(mu_);
    return inputs_;
  }

 private:
  std::mutex mu_;
  std::vector<json> inputs_;
  std::unique_ptr<qyx::net::Server> server_;
};

struct SemanticTurn : ClientHubFixture {
  SemanticTurn() {
    server_env["QYX_EMBED_URL"] = embeddings.url();
    server_env["QYX_EMBED_MODEL"] = "e1";
  }
  CountingEmbeddings embeddings;
};

TEST_F(SemanticTurn, TheQueryIsEmbeddedOnceATurn) {
  ASSERT_TRUE(embeddings.up());
  ASSERT_TRUE(wait_clients(3));
  write_text(project / "geom/circle.py", "def circle_area(r):\n    return 3.14159 * r * r\n");
  write_text(project / "geom/square.py", "def square_area(a):\n    return a * a\n");
  write_text(project / "io/read.py", "def read_numbers(path):\n    return [float(x) for x in open(path)]\n");
  write_text(project / "io/write.py", "def write_numbers(path, xs):\n    open(path, 'w').write(' '.join(map(str, xs)))\n");
  const std::string text = "where is the circle area computed";
  json seen;
  const std::string result = tool_result("semantic_search", {{"query", text}}, text, &seen);
  const json hits = json::parse(result, nullptr, false);
  ASSERT_TRUE(hits.is_object() && hits.contains("results")) << result;
  EXPECT_FALSE(hits["results"].empty()) << result;
  // The automatic search at the turn's start found the chunks too: its lines reached the model.
  std::string first_prompt;
  for (const json& r : seen)
    if (r["path"].get<std::string>().ends_with("/chat/completions")) {
      first_prompt = r["json"]["messages"].dump();
      break;
    }
  EXPECT_NE(first_prompt.find("SEMANTIC:"), std::string::npos) << first_prompt;

  // One request for the query and one for the batch of chunks; the model's search for the same
  // text asks nothing more.
  const std::vector<json> inputs = embeddings.inputs();
  ASSERT_EQ(inputs.size(), 2u) << json(inputs).dump();
  ASSERT_EQ(inputs[0].size(), 1u) << json(inputs).dump();
  EXPECT_EQ(inputs[1].size(), 4u) << json(inputs).dump();
}

}  // namespace
