// Approvals in a whole chat turn over real HTTP: the scripted model asks for a risky command,
// the page's stream carries the approval event, and POST /api/approvals/{token} decides it.
#include <gtest/gtest.h>

#include "api/approval_routes.hpp"
#include "api/chat_turn_routes.hpp"
#include "base/settings.hpp"
#include "common/net/http_server.hpp"
#include "runner/turn_tasks.hpp"
#include "runner/turn_wiring.hpp"
#include "store/chat_ops.hpp"
#include "tests/fixtures/fake_llm.hpp"
#include "tests/fixtures/loopback_turn.hpp"
#include "tests/fixtures/scripted_hub.hpp"
#include "tests/fixtures/sse_reader.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tools/approvals.hpp"

using namespace qyx;
using namespace std::chrono_literals;
using nlohmann::json;
using qyx::testing::ScopedEnv;
namespace fc = qyx::testing::fake_chat;

namespace {

// Each test plays one chat turn in which the scripted model calls local_exec with a risky command.
// The test follows the turn through the page's event stream and answers over HTTP like the page
// does, so what it checks is events, replies and the jobs the hub got.
class ApprovalTurn : public ::testing::Test, protected qyx::testing::LoopbackTurn, protected qyx::testing::TurnRoutes {
 protected:
  ApprovalTurn() : LoopbackTurn("", {"QYX_YOLO"}) { home.env.set("QYX_APPROVALS", "1"); }
  void SetUp() override {
    ASSERT_TRUE(ready()) << setup_error();
    point_default_model_at_fake();
    // The chat's project folder is what the command later gets as its cwd, which
    // AllowedCommandRuns compares.
    ASSERT_TRUE(store::update_chat(*store, chat_id, [&](store::Chat& c) { c.project_path = (tmp / "proj").string(); }));
    std::filesystem::create_directories(tmp / "proj");
    hub->answer("local_mcp_catalog", json{{"loading", false}, {"servers", json::array()}});
    // The hub could answer local_exec in every test, so a count of zero after a refusal means the
    // job was never sent.
    hub->answer("local_exec", json{{"code", 0}, {"ok", true}, {"stdout", "removed"}});
    // The handler gets a default AppState, so a decision finds the waiting call by its token
    // alone.
    auto started = start_routes(store, [](net::Router& router) {
      router.post("/api/approvals/{token}", [](net::Request& r) { return api::post_approval(api::AppState{}, r); });
    });
    ASSERT_TRUE(started.has_value());
  }
  // The order matters: readers leave, running turns get up to 20 s to end, and only then does the
  // server go. A time-out fails the test but still resets the server.
  void TearDown() override {
    leave_readers();
    EXPECT_TRUE(runner::turn_tasks().wait_idle(20s));
    server.reset();
  }
  // Two model replies are scripted: the first stream calls the tool, the second is the plain
  // answer the model gives once it has the tool's result. The command goes through json so that
  // quotes in it stay valid. EXPECT is used because gtest's ASSERT cannot return from a function
  // with a result.
  qyx::testing::SseReader& send_risky(const std::string& cmd) {
    const std::string args = json{{"cmd", cmd}}.dump();
    EXPECT_TRUE(fake.set_chat({fc::stream({fc::tool(0, "call_1", "local_exec", args), fc::done()}), fc::answer({"готово"})}));
    return open("/api/chats/" + chat_id + "/send", json{{"message", "удали"}}.dump());
  }
  qyx::testing::HttpReply decide(const std::string& token, const std::string& body) {
    return post("/api/approvals/" + token, body);
  }
  // Empty when no tool_result came, so a search in it fails with a message instead of reading an
  // empty optional.
  std::string tool_result(qyx::testing::SseReader& r) {
    auto ev = r.last("tool_result");
    return ev ? ev->data.dump() : std::string();
  }

  const qyx::testing::TempDir& tmp = home.dir;
};

TEST_F(ApprovalTurn, RefusalReachesTheModelAndTheTokenIsAnsweredOnce) {
  auto& r = send_risky("Remove-Item -Recurse x");
  ASSERT_TRUE(r.wait_event("approval"));
  auto ev = r.last("approval");
  ASSERT_TRUE(ev);
  const std::string token = ev->data.value("token", "");
  ASSERT_EQ(token.size(), 32u);
  EXPECT_EQ(ev->data, (json{{"command", "Remove-Item -Recurse x"},
                            {"reason", "опасная команда: remove-item -recurse"},
                            {"token", token},
                            {"tool", "local_exec"},
                            {"type", "approval"}}));

  // A string is not taken for a boolean. The rejected body must not use up the token: the next
  // call with the same token still gets ok true.
  EXPECT_EQ(decide(token, R"({"allow":"yes"})").status, 422);
  auto first = decide(token, R"({"allow":false})");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(json::parse(first.body), (json{{"allow", false}, {"ok", true}}));
  // The first decision took the entry away, so the repeat echoes its allow value but reports ok
  // false.
  EXPECT_EQ(json::parse(decide(token, R"({"allow":false})").body), (json{{"allow", false}, {"ok", false}}));
  ASSERT_TRUE(r.wait_event("done"));
  EXPECT_NE(tool_result(r).find("отклонено пользователем: опасная команда: remove-item -recurse"), std::string::npos)
      << tool_result(r);
  EXPECT_EQ(hub->count("local_exec"), 0u);
}

TEST_F(ApprovalTurn, AllowedCommandRuns) {
  auto& r = send_risky("rm -rf build");
  ASSERT_TRUE(r.wait_event("approval"));
  const std::string token = r.last("approval")->data["token"];
  EXPECT_EQ(json::parse(decide(token, R"({"allow":true})").body), (json{{"allow", true}, {"ok", true}}));
  ASSERT_TRUE(r.wait_event("done"));
  // ASSERT, because back() below must not be called on an empty list.
  ASSERT_EQ(hub->count("local_exec"), 1u);
  EXPECT_EQ(hub->jobs().back().args["cmd"], "rm -rf build");
  EXPECT_EQ(hub->jobs().back().args["cwd"], (tmp / "proj").string());
  EXPECT_EQ(tools::pending_approvals(), 0u);
}

TEST_F(ApprovalTurn, YoloSendsNoEvent) {
  // Set before the message is sent, since the turn starts with it. Nobody decides in this test, so
  // the turn has to reach done without asking.
  ScopedEnv on("QYX_YOLO", "1");
  auto& r = send_risky("rm -rf build");
  ASSERT_TRUE(r.wait_event("done"));
  EXPECT_FALSE(r.last("approval"));
  EXPECT_EQ(hub->count("local_exec"), 1u);
}

}  // namespace
