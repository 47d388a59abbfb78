// POST /api/chats/{id}/context/index through the server's router: the installed recall with
// the warm-up query, answered unchanged, and the summary route reading what it wrote.
#include <gtest/gtest.h>

#include "embed/context_recall.hpp"
#include "runner/plan_services.hpp"
#include "store/context_index_file.hpp"
#include "server/tests/api/chats_api_fixture.hpp"

namespace qyx::testing {
namespace {

TEST_F(ChatsApi, WarmUpRecallsThroughTheInstalledService) {
  std::vector<std::pair<std::string, std::size_t>> calls;
  // The services are shared by the whole process, so the installed set is kept to be put back
  // later.
  runner::PlanServices saved = runner::plan_services();
  runner::PlanServices plan = saved;
  plan.index_chat_context = [&](const store::Chat& chat, std::string_view q, std::size_t limit, std::stop_token stop) {
    calls.emplace_back(std::string(q), limit);
    // Returns one vector per text, each of length 1 (0.36 + 0.64), so no model has to be loaded.
    embed::TextEmbedder model = [](const std::vector<std::string>& texts) {
      return std::expected<std::vector<std::vector<float>>, std::string>(
          std::vector<std::vector<float>>(texts.size(), std::vector<float>{0.6f, 0.8f}));
    };
    return embed::index_chat_context(chat, q, limit, stop, model);
  };
  runner::install_plan_services(plan);

  for (const char* id : {"ffff0000", "..%2Fx"}) {
    auto miss = request("POST", std::string("/api/chats/") + id + "/context/index", "");
    EXPECT_EQ(miss.status, 404) << id;
    EXPECT_EQ(miss.body, "chat not found") << id;
  }
  // Both ids are refused before the service is called, and no index folder is made for them.
  EXPECT_TRUE(calls.empty());
  EXPECT_FALSE(std::filesystem::exists(base::resolve_data_dir() / "context_index"));

  const std::string id = new_chat([](store::Chat& c) {
    for (int i = 0; i < 8; ++i) c.messages.push_back({.role = "user", .content = "message number " + std::to_string(i) + " about the warmup context index"});
  });
  auto warm = request("POST", "/api/chats/" + id + "/context/index", "");
  // Put back before the first assertion: a failing one leaves the test, and the installed function
  // refers to the local list of calls.
  runner::install_plan_services(saved);
  ASSERT_EQ(warm.status, 200) << warm.body;
  json answer = json::parse(warm.body);
  EXPECT_EQ(calls, (std::vector<std::pair<std::string, std::size_t>>{{"warmup context index", 4}}));
  EXPECT_EQ(answer["source"], "onnx");
  // Of the eight messages six are indexed, and the limit of 4 cuts only the chunks returned.
  EXPECT_EQ(answer["indexed"], 6);
  EXPECT_EQ(answer["chunks"].size(), 4u);
  EXPECT_EQ(answer["engine"], store::kEmbedEngineLabel);

  // The summary's source is the engine label, while the warm-up's own source is "onnx".
  json summary = get_json("/api/chats/" + id + "/context/index");
  EXPECT_EQ(summary["entries"], 6);
  EXPECT_EQ(summary["model"], store::kContextIndexModel);
  EXPECT_EQ(summary["source"], store::kEmbedEngineLabel);
}

}  // namespace
}  // namespace qyx::testing
