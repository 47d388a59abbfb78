// Keys the server holds stay masked when the endpoint echoes them: the environment's key, a
// stored profile's key and a chat's own endpoint key, each quoted back by the scripted endpoint
// in a 401, appear in no file under the temporary home and data folders (zips opened), in no
// answer of the routes that show logs, chats, traces and reports, in no event stream and in
// neither of the server's output streams.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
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

const std::string kEnvKey = "sk-envKEY-1111aaaa";
const std::string kProfileKey = "sk-profKEY-2222bbbb";
const std::string kChatKey = "sk-chatKEY-3333cccc";

struct SecretEcho : ::testing::Test {
  void SetUp() override { ASSERT_TRUE(fake.ok()) << fake.error(); }

  void start(std::map<std::string, std::string> extra) {
    port = free_port();
    auto env = isolated_env(t.path(), port);
    for (auto& [k, v] : extra) env[k] = v;
    server = ServerProcess::start(env, {}, server_bin());
    ASSERT_TRUE(server);
    ASSERT_TRUE(server->wait_ready()) << server->out() << server->err();
  }
  void stop() {
    server->child().kill_tree(SIGTERM);
    ASSERT_TRUE(server->wait_exit(30s));
    outputs += server->out() + "\n" + server->err() + "\n";
  }
  HttpReply post(const std::string& path, const json& body) {
    return http_request(port, "POST", path, body.dump(), {"Content-Type: application/json"});
  }
  std::string get(const std::string& path) {
    auto r = http_request(port, "GET", path);
    answers += path + " -> " + std::to_string(r.status) + "\n" + r.body + "\n";
    return r.body;
  }
  std::string new_chat() {
    auto v = qyx::core::parse_json(post("/api/chats", json::object()).body);
    return v && v->contains("id") ? (*v)["id"].get<std::string>() : std::string();
  }
  // The endpoint answers 401 quoting `key`; a turn of a new chat runs into it.
  void refused_turn(const std::string& id, const std::string& key) {
    const std::string body = R"({"error":{"message":"invalid api key )" + key + R"(","type":"invalid_request_error"}})";
    ASSERT_TRUE(fake.set_chat(std::vector<json>(8, fc::status(401, body))));
    SseReader r(port, "/api/chats/" + id + "/send", json{{"message", "привет"}}.dump());
    // A refused key ends the turn after its retries, with the stream's closing event.
    ASSERT_TRUE(r.wait_event("terminal", 120s)) << r.body();
    streams += r.body() + "\n";
    // What the page does with a failed turn's note: it reports it as a UI error.
    post("/api/client_errors", {{"kind", "turn"}, {"message", r.body()}});
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      auto v = qyx::core::parse_json(http_request(port, "GET", "/api/chats/" + id + "/meta").body);
      if (v && !v->value("active", true)) break;
      std::this_thread::sleep_for(20ms);
    }
    chats.push_back(id);
  }
  // Everything the routes show about the chats so far.
  void read_routes() {
    get("/api/logs?tail=100000");
    get("/api/chats");
    for (const auto& id : chats)
      for (const char* tail : {"", "/meta", "/trace", "/trace/report", "/llm"}) get("/api/chats/" + id + tail);
    get("/api/traces/report");
    get("/api/llm/profiles");
    auto report = post("/api/support/report", json::object());
    answers += "support -> " + std::to_string(report.status) + "\n" + report.body + "\n";
  }
  // Each file under the temporary folder, and each member of each zip in it, that holds one of
  // `needles`, one line each ("<needle> <file>"), then "searched <number of files>". The two
  // stores that keep the keys on purpose (the profiles file, the chat store with a chat's own
  // endpoint) are left out; the routes that show chats are searched instead.
  std::string files_holding(const std::vector<std::string>& needles) {
    std::string args;
    for (const auto& n : needles) args += " '" + n + "'";
    return command_output(
        "python3 -c \"import os,sys,zipfile\n"
        "keys=[k.encode() for k in sys.argv[2:]]; n=0\n"
        "stores={'llm_profiles.json','chats.sqlite3','chats.sqlite3-wal','chats.sqlite3-shm'}\n"
        "def look(name,b):\n"
        "  for k in keys:\n"
        "    if k in b: print(k.decode(), name)\n"
        "for d,_,fs in os.walk(sys.argv[1]):\n"
        "  for f in fs:\n"
        "    p=os.path.join(d,f)\n"
        "    if os.path.islink(p) or not os.path.isfile(p) or os.path.basename(p) in stores: continue\n"
        "    n+=1; look(p,open(p,'rb').read())\n"
        "    if zipfile.is_zipfile(p):\n"
        "      z=zipfile.ZipFile(p)\n"
        "      for m in z.namelist(): n+=1; look(p+'!'+m,z.read(m))\n"
        "print('searched', n)\" '" + t.path().string() + "'" + args);
  }

  TempDir t;
  int port = 0;
  FakeLlm fake;
  std::unique_ptr<ServerProcess> server;
  std::vector<std::string> chats;
  std::string answers, streams, outputs;
};

}  // namespace

TEST_F(SecretEcho, EchoedKeysAppearNowhere) {
  // A stored profile's key, then a chat's own endpoint key.
  start({});
  ASSERT_EQ(post("/api/llm/profiles", {{"name", "p1"}, {"apiBase", fake.api_base()}, {"model", "m1"}, {"apiKey", kProfileKey}})
                .status,
            200);
  ASSERT_EQ(post("/api/llm/active", {{"name", "p1"}}).status, 200);
  refused_turn(new_chat(), kProfileKey);
  const std::string own = new_chat();
  auto set = post("/api/chats/" + own + "/llm",
                  {{"config", {{"apiBase", fake.api_base()}, {"model", "m1"}, {"apiKey", kChatKey}}}});
  ASSERT_EQ(set.status, 200) << set.body;
  refused_turn(own, kChatKey);
  read_routes();
  stop();

  // The environment's key, in a later run over the same folders.
  start({{"QYX_LLM_API_BASE", fake.api_base()}, {"QYX_LLM_API_KEY", kEnvKey}, {"QYX_LLM_MODEL", "m1"}});
  refused_turn(new_chat(), kEnvKey);
  read_routes();
  stop();

  // Each key did reach the endpoint, and its echo reached the log masked.
  std::string sent;
  for (const auto& r : fake.requests()) sent += r["headers"].value("authorization", std::string()) + "\n";
  const std::string found = files_holding({kProfileKey, kChatKey, kEnvKey, "invalid api key [REDACTED]"});
  EXPECT_NE(found.find("invalid api key [REDACTED] "), std::string::npos) << found;
  for (const std::string& key : {kProfileKey, kChatKey, kEnvKey}) {
    EXPECT_NE(sent.find("Bearer " + key), std::string::npos) << key;
    EXPECT_EQ(found.find(key), std::string::npos) << found;
    EXPECT_EQ(answers.find(key), std::string::npos) << key << " in a route's answer";
    EXPECT_EQ(streams.find(key), std::string::npos) << key << " in an event stream";
    EXPECT_EQ(outputs.find(key), std::string::npos) << key << " in the server's output";
  }
  EXPECT_NE(streams.find("invalid api key [REDACTED]"), std::string::npos) << streams;
}
