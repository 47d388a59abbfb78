#include "mcp/mcp_local_api.hpp"

#include <gtest/gtest.h>

#include "mcp/mcp_config.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace {

using namespace qyx::client::mcp;
using nlohmann::json;
using qyx::testing::read_text;
using qyx::testing::ScopedEnvs;
using qyx::testing::TempDir;
using qyx::testing::write_text;
namespace net = qyx::net;

struct Api {
  TempDir tmp;
  ScopedEnvs env;
  net::Router router;
  Api() {
    env.set("QYX_CLIENT_DATA_DIR", (tmp / "data").string());
    mount_mcp_local_api(router, 47800);
  }
  std::filesystem::path file() const { return tmp / "data/mcp_servers.json"; }
  net::Response post(const std::string& path, const json& body) {
    auto req = net::make_request("POST", path, body.dump());
    req.headers.add("Content-Type", "application/json");
    req.peer = net::PeerAddr{"127.0.0.1", 50000};
    return router.handle(std::move(req));
  }
  json stored() const { return json::parse(read_text(file())); }
};

TEST(McpLocalApi, SaveDeleteAndEnableChangeTheList) {
  Api api;
  write_text(api.file(), R"([{"name":"d","command":"one","note":"kept"},{"name":"d","command":"two"},
    {"name":"h","url":"http://h/mcp","transport":"http","headers":{"X":"1"},"oauth_auth_url":"http://a",
     "env":{"API_TOKEN":"secret","PLAIN":"p"}}])");
  auto r = api.post("/api/local/mcp", {{"name", "  a  "}, {"command", "uvx"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body), json::parse(R"({"name":"a","ok":true})"));
  EXPECT_EQ(json::parse(api.post("/api/local/mcp", {{"name", " "}, {"url", " http://u/mcp "}}).body)["name"],
            "http://u/mcp");

  EXPECT_EQ(api.post("/api/local/mcp", {{"name", "d"}, {"command", "three"}}).status, 200);
  EXPECT_EQ(api.post("/api/local/mcp/enable", {{"name", "d"}, {"enabled", false}}).status, 200);
  json s = api.stored();
  EXPECT_EQ(s[0]["command"], "three");
  EXPECT_EQ(s[0]["note"], "kept");
  EXPECT_EQ(s[0]["enabled"], false);
  EXPECT_EQ(s[1]["command"], "two");
  EXPECT_EQ(s[1]["enabled"], true);

  // The page's edit of an HTTP server: its url shown as the command, a masked secret sent back.
  EXPECT_EQ(api.post("/api/local/mcp", {{"name", "h"},
                                        {"command", "http://h/mcp"},
                                        {"args", json::array()},
                                        {"env", {{"API_TOKEN", "••••"}, {"PLAIN", "q"}}}})
                .status,
            200);
  const auto h = load_mcp_servers()[2];
  EXPECT_EQ(h.url, "http://h/mcp");
  EXPECT_EQ(h.command, "");
  EXPECT_EQ(h.transport, "http");
  EXPECT_EQ(h.headers.at("X"), "1");
  EXPECT_EQ(h.oauth_auth_url, "http://a");
  EXPECT_EQ(h.env.at("API_TOKEN"), "secret");
  EXPECT_EQ(h.env.at("PLAIN"), "q");

  const std::string before = read_text(api.file());
  auto unknown = api.post("/api/local/mcp/enable", {{"name", "zz"}, {"enabled", true}});
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body, "server not found");
  EXPECT_EQ(read_text(api.file()), before);
  EXPECT_EQ(api.post("/api/local/mcp/enable", {{"name", "d"}}).status, 422);

  EXPECT_EQ(json::parse(api.post("/api/local/mcp/delete", {{"name", "d"}}).body), json::parse(R"({"ok":true})"));
  EXPECT_EQ(json::parse(api.post("/api/local/mcp/delete", {{"name", "nope"}}).body), json::parse(R"({"ok":true})"));
  s = api.stored();
  ASSERT_EQ(s.size(), 3u);
  for (const auto& e : s) EXPECT_NE(e["name"], "d");

  EXPECT_EQ(json::parse(api.post("/api/local/mcp/call", {{"server", "nope"}, {"tool", "t"}}).body),
            json::parse(R"({"error":"mcp server 'nope' not found"})"));
}

TEST(McpLocalApi, AFailedSaveAnswers400WithItsText) {
  Api api;
  write_text(api.tmp / "blocker", "x");
  api.env.set("QYX_CLIENT_DATA_DIR", (api.tmp / "blocker/data").string());
  auto r = api.post("/api/local/mcp", {{"name", "a"}, {"command", "uvx"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_FALSE(r.body.empty());
}

}  // namespace
