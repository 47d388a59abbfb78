// The vision request against the scripted endpoint over real HTTP: the body it sends, the URL
// it builds and every failure text.
#include <gtest/gtest.h>

#include "agent/vision.hpp"
#include "common/core/json_write.hpp"
#include "tests/fixtures/fake_llm.hpp"
#include "tests/fixtures/temp_dir.hpp"

using namespace qyx;
using nlohmann::json;
using qyx::testing::FakeLlm;
namespace fc = qyx::testing::fake_chat;

namespace {

// Drives request_vision_description against FakeLlm, which gets its replies before a call and
// afterwards reports what it received. A reply scripted with set_chat must therefore be in place
// before the request it serves. The cases run from a good answer through replies with missing or
// odd fields to HTTP errors, broken JSON and a refused connection. The result is either the answer
// text or an error text whose beginning tells at which stage the request failed.
llm::LlmSettings vision_llm(std::string base) {
  llm::LlmSettings s;
  s.api_base = std::move(base);
  s.model = "vision-model";
  s.api_key = "sk-test";
  return s;
}

// Builds the smallest chat completion, one choice whose message holds the content. The content is
// a json value and not a string, so a test can also send null or an array in its place.
json answer(json content) { return fc::plain_json({{"choices", {{{"message", {{"content", std::move(content)}}}}}}}); }

const std::vector<std::string> kImages = {"data:image/png;base64,iVBORw0KGgo=", "https://example.test/cat.jpg"};

}  // namespace

TEST(VisionRequest, SendsOneUserMessageWithTextThenImagesAndTrimsTheAnswer) {
  FakeLlm fake;
  ASSERT_TRUE(fake.ok()) << fake.error();
  // The leading blanks include a no-break space, so trimming has to know more than ASCII
  // whitespace.
  ASSERT_TRUE(fake.set_chat({answer(" \u00a0Кот на диване.\n")}));

  // The extra slashes must be dropped before the path is added: the request below has to arrive at
  // /v1/chat/completions.
  auto r = agent::request_vision_description(vision_llm(fake.api_base() + "///"), kImages, "Опиши картинку");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "Кот на диване.");

  // The answer's usage is handed back, so the request can be counted.
  json with_usage = answer("ok");
  // The reply's body sits under "json" in the script entry, so the usage object is added there,
  // next to the choices.
  with_usage["json"]["usage"] = fc::usage_object(70, 9);
  ASSERT_TRUE(fake.set_chat({with_usage}));
  std::optional<llm::LlmUsage> usage;
  ASSERT_TRUE(agent::request_vision_description(vision_llm(fake.api_base()), kImages, "p", {}, &usage));
  ASSERT_TRUE(usage);
  EXPECT_EQ((*usage)["prompt_tokens"], 70);
  // Forgets the two requests made so far, so that exactly one is left to inspect. The reply is
  // then scripted again.
  ASSERT_TRUE(fake.reset());
  ASSERT_TRUE(fake.set_chat({answer(" \u00a0Кот на диване.\n")}));
  ASSERT_TRUE(agent::request_vision_description(vision_llm(fake.api_base() + "///"), kImages, "Опиши картинку"));

  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_EQ(reqs[0]["path"], "/v1/chat/completions");
  EXPECT_EQ(reqs[0]["headers"]["authorization"], "Bearer sk-test");
  // Position matters inside the content array: the text comes first, then the images in the order
  // given. Object keys have no order in this comparison, which is why the raw body is compared as
  // well.
  const json expected = {
      {"max_tokens", 1200},
      {"messages",
       {{{"role", "user"},
         {"content",
          {{{"type", "text"}, {"text", "Опиши картинку"}},
           {{"type", "image_url"}, {"image_url", {{"url", kImages[0]}}}},
           {{"type", "image_url"}, {"image_url", {{"url", kImages[1]}}}}}}}}},
      {"model", "vision-model"},
      {"stream", false}};
  EXPECT_EQ(reqs[0]["json"], expected);
  // Compact, keys in byte order.
  EXPECT_EQ(reqs[0]["body"], core::json_compact(expected));
}

// A 200 reply with valid JSON but no usable text is a success with an empty answer, even when the
// body is an array. An HTTP error reports the status line alone, so the endpoint's "bad key" does
// not appear in it. A body that is empty or no JSON is a parse error.
TEST(VisionRequest, AnswersAndFailuresOfTheEndpoint) {
  FakeLlm fake;
  ASSERT_TRUE(fake.ok()) << fake.error();
  struct Case {
    json reply;
    bool ok;
    std::string text;  // the answer, or the error's beginning
    // False for the parse errors, where the JSON parser's own wording follows the fixed beginning
    // and is not compared.
    bool whole = true;  // the error text is exactly `text`
  };
  const std::vector<Case> cases = {
      {answer(" x "), true, "x"},
      {fc::plain_json(json::object()), true, ""},
      {fc::plain_json({{"choices", json::array()}}), true, ""},
      {fc::plain_json({{"choices", {{{"message", json::object()}}}}}), true, ""},
      {answer(json::array({"x"})), true, ""},
      {answer(nullptr), true, ""},
      {fc::plain_json(json::array({1})), true, ""},
      {fc::status(401, "{\"error\":\"bad key\"}"), false, "vision http: 401 Unauthorized"},
      {fc::status(503, ""), false, "vision http: 503 Service Unavailable"},
      {fc::status(599, "x"), false, "vision http: 599 <unknown status code>"},
      {fc::status(200, "not json"), false, "vision json: ", false},
      {fc::status(200, ""), false, "vision json: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.dump());
    ASSERT_TRUE(fake.set_chat({c.reply}));
    auto r = agent::request_vision_description(vision_llm(fake.api_base()), {"https://example.test/a.png"}, "p");
    // Only one of the value and the error exists, so the message must choose the one that is
    // there.
    ASSERT_EQ(r.has_value(), c.ok) << (r ? *r : r.error());
    if (c.ok) {
      EXPECT_EQ(*r, c.text);
    } else if (c.whole) {
      EXPECT_EQ(r.error(), c.text);
    } else {
      EXPECT_TRUE(r.error().starts_with(c.text)) << r.error();
      EXPECT_GT(r.error().size(), c.text.size()) << "the parser's message follows";
    }
  }
}

// Uses a port taken from free_port with no server started on it. The prefix "vision: " differs
// from "vision http: " because no HTTP status was ever received.
TEST(VisionRequest, RefusedConnectionIsATransportFailure) {
  const std::string base = "http://127.0.0.1:" + std::to_string(qyx::testing::free_port()) + "/v1";
  auto r = agent::request_vision_description(vision_llm(base), kImages, "p");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("vision: ")) << r.error();
  EXPECT_GT(r.error().size(), std::string("vision: ").size());
}

// An answer is scripted although none should be fetched, so a needless request would show both as
// returned text and in the hit count.
TEST(VisionRequest, NoImagesMakeNoRequest) {
  FakeLlm fake;
  ASSERT_TRUE(fake.ok()) << fake.error();
  ASSERT_TRUE(fake.set_chat({answer("should not be asked")}));
  auto r = agent::request_vision_description(vision_llm(fake.api_base()), {}, "p");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "");
  EXPECT_EQ(fake.total_hits(), 0);
}
