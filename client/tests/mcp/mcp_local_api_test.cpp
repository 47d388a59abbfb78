/*
 * Drives the local MCP routes and checks both their answers and the list they leave in
 * mcp_servers.json. Most tests hand requests straight to a router, while one serves the routes on
 * a loopback port and uses curl, so that exact bodies and status codes are seen as a client gets
 * them. Each fixture points the data folder into a temporary directory before it mounts the
 * routes. That file is the shared state: the tests seed it, post changes and read it back.
 */
#include "mcp/mcp_local_api.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/core/strings.hpp"
#include "mcp/mcp_config.hpp"
#include "tests/fixtures/command_output.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace {

using namespace qyx::client::mcp;
using nlohmann::json;
using qyx::testing::read_text;
using qyx::testing::ScopedEnvs;
using qyx::testing::TempDir;
using qyx::testing::write_text;
namespace net = qyx::net;

// Calls the router without a socket. Members are destroyed in reverse order, so the environment
// object goes before the temporary folder it refers to.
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
    // Needed because a JSON route answers 415 to a body of another type, as the curl test shows.
    req.headers.add("Content-Type", "application/json");
    // There is no connection to take a peer address from, so a loopback one is filled in by hand.
    req.peer = net::PeerAddr{"127.0.0.1", 50000};
    return router.handle(std::move(req));
  }
  // Reads the raw file rather than load_mcp_servers(), so keys that the loader's type may not
  // hold, such as "note", can be checked too.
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

  // Two entries are called "d". Saving and enabling change the first and leave the second alone,
  // and a key the request does not mention, here "note", survives the edit.
  EXPECT_EQ(api.post("/api/local/mcp", {{"name", "d"}, {"command", "three"}}).status, 200);
  EXPECT_EQ(api.post("/api/local/mcp/enable", {{"name", "d"}, {"enabled", false}}).status, 200);
  json s = api.stored();
  EXPECT_EQ(s[0]["command"], "three");
  EXPECT_EQ(s[0]["note"], "kept");
  EXPECT_EQ(s[0]["enabled"], false);
  EXPECT_EQ(s[1]["command"], "two");
  EXPECT_EQ(s[1]["enabled"], true);
  // An edit as the page sends it (no `enabled`) switches the entry on; an explicit false keeps it off.
  EXPECT_EQ(api.post("/api/local/mcp", {{"name", "d"}, {"command", "three"}, {"args", json::array()}, {"env", json::object()}})
                .status,
            200);
  EXPECT_EQ(api.stored()[0]["enabled"], true);
  EXPECT_EQ(api.post("/api/local/mcp", {{"name", "d"}, {"enabled", false}}).status, 200);
  EXPECT_EQ(api.stored()[0]["enabled"], false);
  EXPECT_EQ(api.stored()[0]["note"], "kept");

  // The page's edit of an HTTP server: its url shown as the command, a masked secret sent back.
  EXPECT_EQ(api.post("/api/local/mcp", {{"name", "h"},
                                        {"command", "http://h/mcp"},
                                        {"args", json::array()},
                                        {"env", {{"API_TOKEN", "••••"}, {"PLAIN", "q"}}}})
                .status,
            200);
  // Index 2 still holds "h", after the two "d" entries: edits happen in place and the servers
  // added above come later in the list.
  const auto h = load_mcp_servers()[2];
  EXPECT_EQ(h.url, "http://h/mcp");
  EXPECT_EQ(h.command, "");
  EXPECT_EQ(h.transport, "http");
  EXPECT_EQ(h.headers.at("X"), "1");
  EXPECT_EQ(h.oauth_auth_url, "http://a");
  // The mask sent back means unchanged, so the stored value is kept, while PLAIN goes from "p" to
  // "q". Storing the mask literally would destroy the secret at the first edit.
  EXPECT_EQ(h.env.at("API_TOKEN"), "secret");
  EXPECT_EQ(h.env.at("PLAIN"), "q");

  const std::string before = read_text(api.file());
  auto unknown = api.post("/api/local/mcp/enable", {{"name", "zz"}, {"enabled", true}});
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body, "server not found");
  EXPECT_EQ(read_text(api.file()), before);
  // A request without the required field is a 422; a well-formed one naming an unknown server is a
  // 400.
  EXPECT_EQ(api.post("/api/local/mcp/enable", {{"name", "d"}}).status, 422);

  EXPECT_EQ(json::parse(api.post("/api/local/mcp/delete", {{"name", "d"}}).body), json::parse(R"({"ok":true})"));
  EXPECT_EQ(json::parse(api.post("/api/local/mcp/delete", {{"name", "nope"}}).body), json::parse(R"({"ok":true})"));
  s = api.stored();
  // Unlike an edit, a delete removes both entries named "d". Of the three seeded and two added,
  // that leaves three; deleting an unknown name changes nothing and still answers ok.
  ASSERT_EQ(s.size(), 3u);
  for (const auto& e : s) EXPECT_NE(e["name"], "d");

  EXPECT_EQ(json::parse(api.post("/api/local/mcp/call", {{"server", "nope"}, {"tool", "t"}}).body),
            json::parse(R"({"error":"mcp server 'nope' not found"})"));
}

// A folder the client cannot write into, also when the tests run as root (then immutable).
struct Unwritable {
  std::filesystem::path dir;
  // Permission bits do not stop root, so the choice between chmod and the immutable flag hangs on
  // the effective user.
  bool root = ::geteuid() == 0;
  bool ok = false;
  explicit Unwritable(std::filesystem::path d) : dir(std::move(d)) {
    std::filesystem::create_directories(dir);
    // Setting the flag can fail, for instance on a file system without support for it, so a test
    // has to check ok before it relies on the lock.
    ok = root ? std::system(("chattr +i '" + dir.string() + "' 2>/dev/null").c_str()) == 0
              : ::chmod(dir.c_str(), 0500) == 0;
  }
  // Must run before the temporary folder is removed, so declare this object after the one that
  // owns the folder.
  ~Unwritable() {
    if (root) (void)std::system(("chattr -i '" + dir.string() + "' 2>/dev/null").c_str());
    else ::chmod(dir.c_str(), 0700);
  }
};

// The routes served on a loopback port and reached with curl.
struct OverHttp : Api {
  std::unique_ptr<net::Server> server;
  std::string base;
  OverHttp() {
    auto r = std::make_shared<net::Router>();
    mount_mcp_local_api(*r, 47800);
    // Port 0 lets the system pick a free port, so the address can be built only after the bind.
    server = std::move(net::Server::bind(r, "127.0.0.1", 0).value());
    server->start();
    base = "http://127.0.0.1:" + std::to_string(server->port());
  }
  ~OverHttp() { server->stop(); }
  // The body, a line feed and the status.
  std::string run(const std::string& args) const {
    return qyx::testing::command_output("curl -s -m 30 -w '\\n%{http_code}' -H 'Host: localhost:47800' " + args);
  }
  // The body is placed between single quotes for the shell, so it must not contain one itself.
  std::string post(const std::string& path, const std::string& body) const {
    return run("-H 'Content-Type: application/json' -d '" + body + "' " + base + path);
  }
};

TEST(McpLocalApi, TheRoutesOverLoopbackHttp) {
  OverHttp api;
  write_text(api.file(),
             R"([{"name":"off","command":"nosuch-program","enabled":false,"note":"n","env":{"MAX_TOKEN":"","API_KEY":"k"}}])");
  auto run = [&](const std::string& args) { return api.run(args); };
  auto post = [&](const std::string& path, const std::string& body) { return api.post(path, body); };
  const std::string& base = api.base;
  // The first request does not wait for the catalogue: it answers at once with an empty list
  // marked as loading, and the loop below polls for the result.
  EXPECT_EQ(run(base + "/api/local/mcp"), "{\"loading\":true,\"servers\":[]}\n200");
  // The refresh lists the disabled entry without starting anything.
  std::string listed;
  // At most 300 rounds with pauses of 50 ms, about 15 s besides the requests themselves.
  for (int i = 0; i < 300 && !qyx::core::contains(listed, "\"servers\":[{"); ++i) {
    listed = run(base + "/api/local/mcp");
    if (qyx::core::contains(listed, "loading")) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Cuts off the status line that curl appended, leaving the JSON body.
  const json cat = json::parse(listed.substr(0, listed.rfind('\n')));
  ASSERT_EQ(cat["servers"].size(), 1u) << listed;
  EXPECT_EQ(cat["servers"][0]["enabled"], false);
  EXPECT_EQ(cat["servers"][0]["tools"], json::array());
  EXPECT_EQ(cat["servers"][0]["error"], nullptr);
  EXPECT_EQ(cat["servers"][0]["command"], "nosuch-program");
  // Only a credential that has a value is masked: a missing token shows as missing.
  EXPECT_EQ(cat["servers"][0]["env"], json::parse(R"({"API_KEY":"••••","MAX_TOKEN":""})"));

  EXPECT_EQ(post("/api/local/mcp", R"({"name":"  a  ","command":"uvx"})"), "{\"name\":\"a\",\"ok\":true}\n200");
  // Every change drops the catalogue before it answers.
  EXPECT_EQ(run(base + "/api/local/mcp"), "{\"loading\":true,\"servers\":[]}\n200");
  EXPECT_EQ(post("/api/local/mcp/enable", R"({"name":"zz","enabled":true})"), "server not found\n400");
  const std::string no_enabled = post("/api/local/mcp/enable", R"({"name":"a"})");
  EXPECT_TRUE(no_enabled.starts_with("Failed to deserialize the JSON body into the target type: ")) << no_enabled;
  EXPECT_TRUE(no_enabled.ends_with("\n422")) << no_enabled;
  EXPECT_EQ(post("/api/local/mcp/enable", R"({"name":"a","enabled":false})"), "{\"ok\":true}\n200");
  EXPECT_EQ(post("/api/local/mcp/call", R"({"server":"a","tool":"t"})"), "{\"error\":\"mcp server 'a' disabled\"}\n200");
  EXPECT_EQ(post("/api/local/mcp/delete", R"({"name":"a"})"), "{\"ok\":true}\n200");
  // With -d and no header curl declares a form, so the route refuses the body by its type before
  // looking for a name in it.
  EXPECT_EQ(run("-d '{}' " + base + "/api/local/mcp/delete"), "Expected request with `Content-Type: application/json`\n415");
  // The address is quoted because ? is special to the shell. It has a state but no code, and the
  // error page still comes with status 200.
  EXPECT_EQ(run("'" + base + "/oauth/callback?state=x'"), "<h3>OAuth error</h3><p>code/state отсутствуют</p>\n200");
  EXPECT_EQ(api.stored().size(), 1u);
}

TEST(McpLocalApi, AListThatDoesNotReadIsSaidBesideTheCatalogue) {
  Api api;
  // Uses EXPECT because an ASSERT cannot stand in a lambda that returns a value.
  auto listed = [&] {
    auto req = net::make_request("GET", "/api/local/mcp", "");
    req.peer = net::PeerAddr{"127.0.0.1", 50000};
    auto r = api.router.handle(std::move(req));
    EXPECT_EQ(r.status, 200);
    return json::parse(r.body);
  };
  const std::string head = "mcp_servers.json повреждён (" + api.file().string() + "): ";
  const std::string tail = " — его записи не читаются; исправьте или удалите файл";
  // The columns can be counted in the texts: the bracket after the stray comma is character 29 of
  // the first, and the brace closing the object without a name is character 16 of the second.
  for (const auto& [text, reason] : std::vector<std::pair<std::string, std::string>>{
           {R"([{"name":"a","command":"c"},])", "trailing comma at line 1 column 29"},
           {R"([{"command":"c"}])", "missing field `name` at line 1 column 16"}}) {
    SCOPED_TRACE(text);
    write_text(api.file(), text);
    const json cat = listed();
    EXPECT_EQ(cat["error"], head + reason + tail) << cat;
    EXPECT_EQ(cat["servers"], json::array());
    // Listing must not rewrite a file it cannot read, or the user's entries would be lost.
    EXPECT_EQ(read_text(api.file()), text);
  }
  // The same router serves this, so the error must go away once the file reads again, without a
  // restart.
  write_text(api.file(), "[]");
  EXPECT_FALSE(listed().contains("error"));
}

TEST(McpLocalApi, ASaveIntoAnUnwritableFolderAnswers400WithTheSystemsText) {
  Api api;
  write_text(api.file(), R"([{"name":"k","command":"keep"}])");
  const std::string before = read_text(api.file());
  // The list is written before the folder is locked. As the later object, the lock is released
  // before the folder is cleaned up.
  Unwritable lock(api.tmp / "data");
  ASSERT_TRUE(lock.ok);
  auto r = api.post("/api/local/mcp", {{"name", "a"}, {"command", "uvx"}});
  EXPECT_EQ(r.status, 400);
  // The refusal differs by method: the immutable flag gives EPERM, missing write permission
  // EACCES.
  EXPECT_TRUE(qyx::core::contains(r.body, std::strerror(lock.root ? EPERM : EACCES))) << r.body;
  EXPECT_EQ(api.post("/api/local/mcp/delete", {{"name", "k"}}).status, 400);
  EXPECT_EQ(read_text(api.file()), before);

  // A data folder under a file cannot be made at all.
  write_text(api.tmp / "blocker", "x");
  // The routes are already mounted, so this works because the data folder is looked up again for
  // each request. A path that goes through a regular file fails with ENOTDIR, for root as well.
  api.env.set("QYX_CLIENT_DATA_DIR", (api.tmp / "blocker/data").string());
  r = api.post("/api/local/mcp", {{"name", "a"}, {"command", "uvx"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(qyx::core::contains(r.body, std::strerror(ENOTDIR))) << r.body;
}

}  // namespace
