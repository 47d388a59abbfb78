// A model with a small window reading a large file through the real client: the request after
// the read still holds the user's task, the call and the head of the file, and with the
// answer's reserve it fits the window.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>

#include "agent/round_request.hpp"
#include "tests/e2e/client_hub_fixture.hpp"

using namespace qyx::testing;
using nlohmann::json;
using namespace std::chrono_literals;
namespace fc = qyx::testing::fake_chat;

namespace {

constexpr const char* kTask = "Найди в parser.txt, где разбирается заголовок, и исправь ошибку с кодировкой";

// Numbered lines of varied text, `bytes` long.
std::string file_text(std::size_t bytes) {
  std::string s;
  for (int i = 0; s.size() < bytes; ++i)
    s += "line " + std::to_string(i) + ": def parse_header_" + std::to_string(i * 13 % 997) + "(data): return data[" +
         std::to_string(i) + ":]\n";
  s.resize(bytes);
  return s;
}

struct SmallWindow : ClientHubFixture, ::testing::WithParamInterface<int> {
  void SetUp() override {
    server_env["QYX_CONTEXT_SIZE"] = std::to_string(GetParam());
    ClientHubFixture::SetUp();
  }
};

std::uint64_t counted_tokens(const json& body) {
  std::vector<json> tools = body.contains("tools") ? body["tools"].get<std::vector<json>>() : std::vector<json>{};
  return qyx::agent::estimate_prompt_tokens(body["messages"].get<std::vector<json>>(), tools);
}

TEST_P(SmallWindow, TheRequestAfterALargeReadHoldsTheTaskTheCallAndTheFilesHead) {
  const std::uint64_t window = static_cast<std::uint64_t>(GetParam());
  for (const std::size_t bytes : {16u * 1024, 200u * 1024}) {
    const std::string text = file_text(bytes);
    const fs::path file = project / ("parser_" + std::to_string(bytes) + ".txt");
    std::ofstream(file) << text;
    chat_id.clear();  // a chat of its own for each file
    json seen;
    tool_result("read_file", json{{"path", file.string()}}, kTask, &seen);

    std::vector<json> bodies;
    for (const auto& r : seen)
      if (r["path"].get<std::string>().ends_with("/chat/completions") && r["json"].value("stream", false))
        bodies.push_back(r["json"]);
    ASSERT_EQ(bodies.size(), 2u) << window << " " << bytes;  // the read, then the answer
    const json& after = bodies[1];
    const std::uint64_t reserve = qyx::agent::output_allowance(4096, std::nullopt, window);
    EXPECT_LE(counted_tokens(after) + reserve, window) << window << " " << bytes;

    bool task = false, call = false, head = false;
    std::string shape;
    for (const auto& m : after["messages"]) {
      const std::string content = m["content"].is_string() ? m["content"].get<std::string>() : std::string();
      shape += m["role"].get<std::string>() + "(" + std::to_string(content.size()) + " B" +
               (m.contains("tool_calls") ? ", call" : "") + ") ";
      EXPECT_EQ(content.find("file: /compacted-summary"), std::string::npos);
      if (m["role"] == "user" && content.find(kTask) != std::string::npos) task = true;
      if (m["role"] == "assistant" && m.contains("tool_calls") && m["tool_calls"][0]["id"] == "call_1") call = true;
      // The file's first line, as the client's answer carries it.
      if (m["role"] == "tool" && m.value("tool_call_id", "") == "call_1" &&
          content.find("line 0: def parse_header_0(data): return data[0:]") != std::string::npos)
        head = true;
    }
    EXPECT_TRUE(task) << shape;
    EXPECT_TRUE(call) << shape;
    EXPECT_TRUE(head) << shape;
    std::cout << "window " << window << ", file " << bytes / 1024 << " KB: " << counted_tokens(after) << "+" << reserve
              << " tokens, " << (after.contains("tools") ? after["tools"].size() : 0) << " tools; " << shape << "\n";
  }
}

INSTANTIATE_TEST_SUITE_P(Windows, SmallWindow, ::testing::Values(8192, 16384));

}  // namespace
