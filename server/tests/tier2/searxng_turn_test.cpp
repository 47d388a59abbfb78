// A chat turn waiting in searxng_restart's poll of the service, beside a second chat whose
// turn streams to its end meanwhile; cancelling the first ends its wait at once. It polls the
// service's fixed address, so it runs under the lock of the heavy tests.
#include <gtest/gtest.h>

#include <chrono>

#include "runner/turn_tasks.hpp"
#include "store/chat_ops.hpp"
#include "tests/fixtures/fake_llm.hpp"
#include "tests/fixtures/loopback_turn.hpp"
#include "tests/fixtures/sse_reader.hpp"

namespace qyx {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fc = qyx::testing::fake_chat;

class SearxngFixedPortTurn : public ::testing::Test,
                             protected qyx::testing::LoopbackTurn,
                             protected qyx::testing::TurnRoutes {
 protected:
  SearxngFixedPortTurn() : LoopbackTurn("a", {"QYX_YOLO"}) {}
  void SetUp() override {
    ASSERT_TRUE(ready()) << setup_error();
    point_default_model_at_fake();
    hub->answer("local_mcp_catalog", json{{"loading", false}, {"servers", json::array()}});
    hub->answer("local_exec", json{{"code", 0}, {"ok", true}, {"stdout", "searxng\n"}});
    ASSERT_TRUE(start_routes(store).has_value());
  }
  void TearDown() override {
    leave_readers();
    EXPECT_TRUE(runner::turn_tasks().wait_idle(20s));
    server.reset();
  }
};

TEST_F(SearxngFixedPortTurn, AnotherChatStreamsWhileOneWaitsAndACancelEndsTheWait) {
  ASSERT_TRUE(qyx::testing::port_is_free(8085));
  auto other = qyx::testing::new_chat(store, "b");
  ASSERT_TRUE(other) << other.error();
  ASSERT_TRUE(fake.set_chat({fc::stream({fc::tool(0, "call_1", "searxng_restart", "{}"), fc::done()}),
                             fc::answer({"другой ", "чат"}), fc::answer({"готово"})}));
  auto& waiting = open("/api/chats/" + chat_id + "/send", json{{"message", "перезапусти searxng"}}.dump());
  // The restart ran on the client; the poll of a service that is not there has begun.
  ASSERT_TRUE(hub->wait_count("local_exec", 1, 30s));
  EXPECT_EQ(hub->jobs().back().args["cmd"], "docker restart searxng");

  auto& streaming = open("/api/chats/" + other->id + "/send", json{{"message", "привет"}}.dump());
  ASSERT_TRUE(streaming.wait_event("done"));
  EXPECT_NE(streaming.body().find("чат"), std::string::npos) << streaming.body();
  EXPECT_FALSE(waiting.last("done")) << "the restart's poll takes a minute at least";

  const auto cancelled_at = std::chrono::steady_clock::now();
  EXPECT_EQ(post("/api/chats/" + chat_id + "/cancel").status, 200);
  // A stopped turn ends its stream with "terminal".
  ASSERT_TRUE(waiting.wait_event("terminal", 20s)) << waiting.body();
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 20s);
}

}  // namespace
}  // namespace qyx
