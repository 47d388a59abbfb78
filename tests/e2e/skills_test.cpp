// The skills of the real server: the skill tree route on a fresh skills root (read with curl),
// and the built-in skills in a turn through the scripted endpoint: the prompt's skill index,
// a chosen skill kept by the chat and sent with the next turn, the skill tool, the use count.
#include <gtest/gtest.h>

#include <thread>

#include "common/core/json_read.hpp"
#include "tests/fixtures/build_paths.hpp"
#include "tests/fixtures/command_output.hpp"
#include "tests/fixtures/fake_llm.hpp"
#include "tests/fixtures/sse_reader.hpp"
#include "tests/fixtures/temp_dir.hpp"

using namespace qyx::testing;
using nlohmann::json;
using namespace std::chrono_literals;
namespace fc = qyx::testing::fake_chat;

namespace {

// Runs the real server binary against a scripted model endpoint and checks how skills are listed,
// chosen and shown to the model. SetUp starts a server for each test with its environment pointing
// at the endpoint, so the endpoint has to be up first. One test reads the skill tree over HTTP;
// the other sends messages with turn() and then reads llm_bodies() to see what the model was sent.
// The endpoint's recorded requests add up over a test, so a second turn's bodies follow the
// first's.
struct ServerSkills : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(fake.ok()) << fake.error();
    auto env = isolated_env(t.path(), port);
    env["QYX_LLM_API_BASE"] = fake.api_base();
    env["QYX_LLM_API_KEY"] = "k";
    env["QYX_LLM_MODEL"] = "m1";
    server = ServerProcess::start(env, {}, server_bin());
    ASSERT_TRUE(server);
    ASSERT_TRUE(server->wait_ready()) << server->out() << server->err();
  }
  fs::path skills() const { return t.path() / "h" / "data" / "skills"; }
  // The -w format puts the status on a line of its own after the body, so the split is at the last
  // newline: `{"ok":true}`, newline, `200` gives {200, `{"ok":true}`}. The path stands inside
  // single quotes in a shell command and must not contain one.
  std::pair<int, std::string> curl(const std::string& path_and_query) {
    const std::string out = command_output("curl -s -g -w '\\n%{http_code}' 'http://127.0.0.1:" + std::to_string(port) +
                                           path_and_query + "'");
    const auto nl = out.rfind('\n');
    return {std::atoi(out.substr(nl + 1).c_str()), out.substr(0, nl)};
  }
  // A null body sends an empty request without a content type, while json::object() sends `{}`. A
  // reply that isn't JSON comes back as a JSON string, so plain text can still be compared.
  json call(const std::string& method, const std::string& path, const json& body = nullptr) {
    auto r = body.is_null() ? http_request(port, method, path, "")
                            : http_request(port, method, path, body.dump(), {"Content-Type: application/json"});
    EXPECT_EQ(r.status, 200) << method << " " << path << ": " << r.body;
    auto v = qyx::core::parse_json(r.body);
    return v ? *v : json(r.body);
  }
  // The `done` event alone isn't enough: the chat may still be active for a moment, so the meta
  // view is polled until it is idle. A reply without `active` counts as still active. A failed
  // ASSERT here leaves only this helper, and the test goes on.
  void turn(const std::string& id, const std::string& message) {
    readers.push_back(std::make_unique<SseReader>(port, "/api/chats/" + id + "/send", json{{"message", message}}.dump()));
    ASSERT_TRUE(readers.back()->wait_event("done", 60s)) << readers.back()->body();
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      auto v = qyx::core::parse_json(http_request(port, "GET", "/api/chats/" + id + "/meta").body);
      if (v && !v->value("active", true)) return;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "turn still active";
  }
  std::vector<json> llm_bodies() {
    std::vector<json> out;
    for (const auto& r : fake.requests())
      if (r["path"].get<std::string>().ends_with("/chat/completions") && r["json"].value("stream", true))
        out.push_back(r["json"]);  // the turn's streamed rounds, not its planner's request
    return out;
  }

  // Members are destroyed in reverse order: the readers first, then the server, and only then the
  // endpoint and the directory it was using.
  TempDir t;
  int port = free_port();
  FakeLlm fake;
  std::unique_ptr<ServerProcess> server;
  std::vector<std::unique_ptr<SseReader>> readers;
};

std::vector<std::string> names_of(const json& group) {
  std::vector<std::string> out;
  for (const auto& s : group["skills"]) out.push_back(s["name"]);
  return out;
}

}  // namespace

TEST_F(ServerSkills, TheTreeOfAFreshRootHoldsTheBuiltIns) {
  auto [status, body] = curl("/api/skills/tree");
  ASSERT_EQ(status, 200) << body;
  const json tree = json::parse(body);
  // Checked on the raw text because the parsed object sorts its keys and would hide the order in
  // which the server wrote them.
  EXPECT_EQ(body.substr(0, body.find("\"tree\"")), R"({"ok":true,"project":null,"total":5,)");
  ASSERT_EQ(tree["tree"].size(), 2u);
  EXPECT_EQ(tree["tree"][0]["category"], "cad");
  EXPECT_EQ(tree["tree"][0]["label"], "CAD/BIM");
  EXPECT_EQ(names_of(tree["tree"][0]), std::vector<std::string>{"autocad"});
  EXPECT_EQ(tree["tree"][1]["category"], "general");
  EXPECT_EQ(tree["tree"][1]["label"], "Общие");
  EXPECT_EQ(names_of(tree["tree"][1]), (std::vector<std::string>{"egm", "marketing", "spec-kit", "ub-mode"}));
  std::vector<std::string> keys;
  // These keys come out alphabetically whatever the server sent, so this checks which fields
  // exist; the raw search below checks that `hash` is written first.
  for (auto it = tree["tree"][0]["skills"][0].begin(); it != tree["tree"][0]["skills"][0].end(); ++it)
    keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"hash", "name", "priority", "project", "related", "scope", "short", "tags"}));
  EXPECT_NE(body.find(R"({"category":"cad","label":"CAD/BIM","skills":[{"hash":")"), std::string::npos) << body;

  // Added while the server runs, and the next request has to see it. The total goes from 5 to 6
  // but the groups stay at 2, so the file's own category opens no third group.
  write_text(skills() / "user" / "promo" / "SKILL.md", "---\nname: promo\ncategory: marketing\n---\nbody\n");
  // A project of two encoded spaces counts as no project.
  const json more = json::parse(curl("/api/skills/tree?project=%20%20").second);
  EXPECT_EQ(more["total"], 6);
  EXPECT_EQ(more["tree"].size(), 2u);
  EXPECT_TRUE(more["project"].is_null());

  auto [twice, message] = curl("/api/skills/tree?project=a&project=b");
  EXPECT_EQ(twice, 400);
  EXPECT_EQ(message, "Failed to deserialize query string: duplicate field `project`");
}

TEST_F(ServerSkills, TheBuiltInsReachATurn) {
  // The first turn uses one reply and the second uses two, the tool call and then the closing
  // answer.
  ASSERT_TRUE(fake.set_chat({fc::answer({"первый"}),
                             fc::stream({fc::tool(0, "call_1", "skill", R"({"name":"egm"})"), fc::done()}),
                             fc::answer({"второй"})}));
  const std::string id = call("POST", "/api/chats", json::object())["id"];
  turn(id, "привет");
  auto bodies = llm_bodies();
  ASSERT_EQ(bodies.size(), 1u);
  const std::string system = bodies[0]["messages"][0]["content"];
  for (const char* line : {"- autocad — AutoCAD — MCP/COM, ESC, слои, проверка, сохранение\n",
                           "- egm — EGM — дизайн с контекстом, ревью свежими Goldfish-субагентами\n",
                           "- marketing — Маркетинг", "- spec-kit — Spec-Kit native", "- ub-mode — Follow the reduced"})
    EXPECT_NE(system.find(line), std::string::npos) << line << "\n" << system;
  // A turn with no chosen skill must leave no count behind.
  EXPECT_FALSE(fs::exists(skills() / "skill_stats.json"));

  // The unknown name is dropped without failing the request, and the GET below shows that the chat
  // kept the rest.
  EXPECT_EQ(call("PATCH", "/api/chats/" + id + "/params", {{"skills", {"egm", "nope"}}})["skills"], json({"egm"}));
  EXPECT_EQ(call("GET", "/api/chats/" + id)["skills"], json({"egm"}));

  turn(id, "сделай дизайн");
  bodies = llm_bodies();
  // One body from the first turn plus two rounds of the second: index 1 carries the chosen skill,
  // index 2 the tool's answer.
  ASSERT_EQ(bodies.size(), 3u);
  const std::string marker = "Adapted for QYX: EGM is a method skill, not a separate tool harness.";
  EXPECT_NE(bodies[1].dump().find(marker), std::string::npos) << bodies[1].dump();
  // The skill tool's answer carries the body too.
  const json& messages = bodies[2]["messages"];
  const json& last = messages.back();
  EXPECT_EQ(last["role"], "tool");
  EXPECT_NE(last["content"].get<std::string>().find(marker), std::string::npos) << last.dump();
  EXPECT_NE(last["content"].get<std::string>().find("\"name\":\"egm\""), std::string::npos) << last.dump();
  // The send with egm active counted one use.
  const auto stats = json::parse(read_text(skills() / "skill_stats.json"));
  // The tool call for the same skill in that turn adds nothing, so the count is 1 and not 2.
  EXPECT_EQ(stats["uses"], json({{"egm", 1}}));
}
