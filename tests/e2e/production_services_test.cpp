// The replaceable services of the real server as a turn meets them: each answers through the
// real implementation, seen in what only that one can give (the index engine's BM25 reply, the
// shard verification, a request to the configured backend on loopback, the planner's request,
// the sub-agent's own model call, the skill catalogue and its use statistics).
#include <gtest/gtest.h>

#include <string>

#include "common/core/json_read.hpp"
#include "tests/e2e/client_hub_fixture.hpp"

using namespace qyx::testing;
using nlohmann::json;

namespace {

struct ProductionServices : ClientHubFixture {
  ProductionServices() {
    const std::string fake_url = "http://127.0.0.1:" + std::to_string(fake.port());
    server_env = {{"QYX_SEARX_URL", fake_url + "/searx"},
                  {"QYX_DEEPSEEK_API_KEY", "k-loopback"},
                  {"QYX_DEEPSEEK_SEARCH_URL", fake_url + "/deepseek-search"},
                  {"QYX_DEEPSEEK_FETCH_URL", fake_url + "/deepseek-fetch"},
                  {"SRC_ENDPOINT", fake_url + "/sg"},
                  {"QYX_ZOEKT_URL", fake_url + "/zoekt"}};
  }

  json tool_json(const std::string& tool, const json& args, json* seen = nullptr) {
    const std::string text = tool_result(tool, args, "сделай", seen);
    auto v = qyx::core::parse_json(text);
    EXPECT_TRUE(v && v->is_object()) << tool << ": " << text;
    return v && v->is_object() ? *v : json::object();
  }

  static bool saw_path(const json& seen, std::string_view prefix) {
    for (const auto& r : seen)
      if (r["path"].get<std::string>().starts_with(prefix)) return true;
    return false;
  }

  // A chat-completions request with a message of `role` holding `needle`.
  static bool saw_message(const json& seen, const std::string& role, std::string_view needle) {
    for (const auto& r : seen) {
      if (!r["path"].get<std::string>().ends_with("/chat/completions") || !r["json"].is_object()) continue;
      for (const auto& m : r["json"]["messages"])
        if (m["role"] == role && m["content"].is_string() &&
            m["content"].get<std::string>().find(needle) != std::string::npos)
          return true;
    }
    return false;
  }
};

TEST_F(ProductionServices, TheIndexToolsRunTheIndexLibrary) {
  write_text(project / "zoo" / "stripes.py", "\"\"\"Zebra stripes.\"\"\"\n\ndef zebra():\n    pass\n");
  write_text(project / "zoo" / "herd.py", "import zoo.stripes\n# zebra zebra herd\ndef count():\n    pass\n");
  write_text(project / "docs" / "zebra.md", "# Zebra\nzebra notes\n");

  // Index operations: the build, the engine's ranked query, the module graph, the health check.
  json built = tool_json("aoci_build", json::object());
  EXPECT_EQ(built["files"], 3) << built.dump();
  json found = tool_json("aoci_query", {{"query", "zebra"}, {"limit", 3}});
  ASSERT_EQ(found["results"].size(), 3u) << found.dump();
  EXPECT_EQ(found["scoring"].is_null(), false) << found.dump();
  for (const auto& hit : found["results"]) {
    const double score = hit["score"].get<double>();
    EXPECT_NE(score, static_cast<double>(static_cast<long long>(score))) << "a word count, not BM25: " << found.dump();
  }
  json graph = tool_json("aoci_graph", {{"target", "zoo/herd.py"}, {"direction", "deps"}});
  EXPECT_NE(graph.dump().find("zoo/stripes.py"), std::string::npos) << graph.dump();
  json health = tool_json("aoci_health", json::object());
  EXPECT_EQ(health["chunks"]["source"], "chunks.shards") << health.dump();

  // Index pack operations: shard verification and the chunk reader.
  json verified = tool_json("aoci_verify", json::object());
  EXPECT_EQ(verified["ok"], true) << verified.dump();
  EXPECT_EQ(verified["manifest"], true) << verified.dump();
  json chunks = tool_json("aoci_chunks", {{"files", {"zoo/herd.py"}}});
  EXPECT_NE(chunks.dump().find("zebra zebra herd"), std::string::npos) << chunks.dump();
}

TEST_F(ProductionServices, OutwardServicesAskTheirConfiguredBackends) {
  json seen;
  tool_result("web_search", {{"query", "zebra"}}, "сделай", &seen);
  EXPECT_TRUE(saw_path(seen, "/searx")) << seen.dump();
  EXPECT_TRUE(saw_path(seen, "/deepseek-search")) << seen.dump();

  // The page itself is out of reach, so the provider fetch is asked for it.
  const std::string page = "http://127.0.0.1:" + std::to_string(free_port()) + "/page";
  tool_result("web_fetch", {{"url", page}}, "сделай", &seen);
  EXPECT_TRUE(saw_path(seen, "/deepseek-fetch")) << seen.dump();

  tool_result("sourcegraph_status", json::object(), "сделай", &seen);
  EXPECT_TRUE(saw_path(seen, "/sg/healthz")) << seen.dump();
  EXPECT_TRUE(saw_path(seen, "/zoekt/")) << seen.dump();
}

TEST_F(ProductionServices, TurnServicesAreTheServersOwn) {
  // The turn planner asks the chat's model with its planning instruction.
  json seen;
  tool_result("self_tune", {{"reason", "проверка"}}, "сделай", &seen);
  EXPECT_TRUE(saw_message(seen, "system", "Ты — планировщик параметров")) << seen.dump();

  // Prompt services: the skill catalogue reaches the system prompt; plan services count a use
  // of the chat's skill.
  EXPECT_TRUE(saw_message(seen, "system", "- egm — EGM")) << seen.dump();
  auto patched = http_request(port, "PATCH", "/api/chats/" + chat_id + "/params", json{{"skills", {"egm"}}}.dump(),
                              {"Content-Type: application/json"});
  ASSERT_EQ(patched.status, 200) << patched.body;
  tool_result("aoci_health", json::object());
  const fs::path stats = t.path() / "h" / "data" / "skills" / "skill_stats.json";
  ASSERT_TRUE(fs::exists(stats));
  EXPECT_EQ(json::parse(read_text(stats))["uses"]["egm"], 1);

  // The sub-agent runner plays the child's own turn against the same model.
  const std::string probe = "PROBE_SUBAGENT_7";
  ASSERT_TRUE(fake.set_chat({fake_chat::stream({fake_chat::tool(0, "call_1", "spawn_subagent",
                                                                json{{"prompt", probe + " проверь"}}.dump()),
                                                fake_chat::done()}),
                             fake_chat::answer({"готово"}), fake_chat::answer({"готово"})}));
  SseReader reader(port, "/api/chats/" + chat_id + "/send", json{{"message", "запусти"}}.dump());
  ASSERT_TRUE(reader.wait_event("done", 60s)) << reader.body();
  EXPECT_NE(tool_message("call_1").find("\"ok\":true"), std::string::npos) << tool_message("call_1");
  EXPECT_TRUE(poll_until([&] { return saw_message(fake.requests(), "user", probe); }, 60s)) << fake.requests().dump();
}

}  // namespace
