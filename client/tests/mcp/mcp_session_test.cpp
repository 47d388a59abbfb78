/*
 * Runs MCP servers as child processes and checks what becomes of them, from a single stdio
 * exchange through tool calls and the cached catalog to the jobs that add and remove a plugin's
 * servers. A Host gives a test its own data folder and server list, and ends the children
 * afterwards. The session pool, the catalog and their clocks are shared between tests, so a
 * catalog test waits until no refresh runs and then invalidates the cache. The peer reports its
 * pid: the same pid in two replies means reuse, a new one a restart. Processes may end with a
 * delay, so their end is polled for.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "bridge/local_jobs.hpp"
#include "common/core/strings.hpp"
#include "mcp/child_registry.hpp"
#include "mcp/mcp_catalog.hpp"
#include "mcp/mcp_config.hpp"
#include "mcp/mcp_session.hpp"
#include "tests/fixtures/build_paths.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qyx::client::mcp;
using nlohmann::json;
using qyx::testing::read_text;
using qyx::testing::ScopedEnvs;
using qyx::testing::TempDir;
using Clock = std::chrono::steady_clock;

std::string peer() { return (fs::path(qyx::testing::source_dir()) / "tests/fixtures/mcp_stdio_peer.py").string(); }

ServerCfg scripted(const std::string& name, const std::string& mode, const fs::path& log = {}) {
  ServerCfg c;
  c.name = name;
  c.command = "python3";
  c.args = {peer()};
  c.env = {{"MODE", mode}};
  if (!log.empty()) c.env["LOG"] = log.string();
  return c;
}

// Signal 0 sends nothing and just tests whether the pid exists. An ended child that has not been
// waited for still counts as alive, so the loops that wait for false also need it to be reaped.
bool alive(int pid) { return ::kill(pid, 0) == 0; }

// A data folder of its own holding the given servers.
struct Host {
  TempDir tmp;
  ScopedEnvs env;
  explicit Host(const std::vector<ServerCfg>& servers) {
    env.set("QYX_CLIENT_DATA_DIR", (tmp / "data").string());
    env.unset("QYX_MCP_TIMEOUT");
    env.unset("QYX_MCP_CALL_TIMEOUT");
    env.unset("QYX_MCP_IDLE_TIMEOUT");
    env.unset("QYX_MCP_IDLE_SECS");
    EXPECT_TRUE(save_mcp_servers(servers).has_value());
    invalidate_mcp_catalog();
  }
  // Runs before the members are destroyed, so the children are ended while their folder still
  // exists.
  ~Host() { kill_all_children(); }
  fs::path log() const { return tmp / "peer.log"; }
  // No log file yet means no lines, which lets a test poll this until the peer has started.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    if (!fs::exists(log())) return out;
    std::istringstream in(read_text(log()));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
};

// at() throws on a result without a pid, such as an error, so the test fails there instead of
// going on with a false number.
int pid_of(const json& call_result) { return call_result.at("pid").get<int>(); }

TEST(McpSession, TransportChoice) {
  struct Row {
    std::string transport, url;
    bool sse;
    bool http;
  };
  // An SSE transport is recognised in capitals, and an empty transport is decided by the URL's
  // ending: trailing slashes are dropped, so /sse/// counts, while /SSE does not. A given "http"
  // outweighs the ending. The last column depends on the trimmed URL alone, so it is true even
  // beside "stdio".
  for (const Row& r : std::vector<Row>{{"SSE", "http://h/x", true, true},
                                       {"", "http://h/sse///", true, true},
                                       {"http", "http://h/sse", false, true},
                                       {"stdio", "http://h/mcp", false, true},
                                       {"", "   ", false, false},
                                       {"", "/sse", true, true},
                                       {"", "x/SSE", false, true}}) {
    ServerCfg c;
    c.transport = r.transport;
    c.url = r.url;
    EXPECT_EQ(is_sse_transport(c), r.sse) << r.transport << " " << r.url;
    EXPECT_EQ(!qyx::core::trim(c.url).empty(), r.http) << r.url;
  }
}

TEST(McpSession, NumericSettings) {
  ScopedEnvs env;
  struct Row {
    const char* name;
    const char* value;
    std::uint64_t (*read)();
    std::uint64_t want;
  };
  env.unset("QYX_MCP_CALL_TIMEOUT");
  // A readable number is pulled into the range: 2 becomes 5 and 99999 becomes 3600 for a call, 600
  // becomes 300 and 1 becomes 3 for the idle timeout. A leading space, a minus sign or more digits
  // than fit make it no number at all, and the default of 300 is used.
  for (const Row& r : std::vector<Row>{{"QYX_MCP_CALL_TIMEOUT", "2", mcp_call_timeout_secs, 5},
                                       {"QYX_MCP_CALL_TIMEOUT", "99999", mcp_call_timeout_secs, 3600},
                                       {"QYX_MCP_CALL_TIMEOUT", " 60", mcp_call_timeout_secs, 300},
                                       {"QYX_MCP_CALL_TIMEOUT", "99999999999999999999999", mcp_call_timeout_secs, 300},
                                       {"QYX_MCP_IDLE_TIMEOUT", "600", mcp_idle_timeout_secs, 300},
                                       {"QYX_MCP_IDLE_TIMEOUT", "1", mcp_idle_timeout_secs, 3},
                                       {"QYX_MCP_IDLE_SECS", "10", mcp_idle_secs, 30},
                                       {"QYX_MCP_IDLE_SECS", "-5", mcp_idle_secs, 300}}) {
    env.set(r.name, r.value);
    EXPECT_EQ(r.read(), r.want) << r.name << "=" << r.value;
    env.unset(r.name);
  }
  env.set("QYX_MCP_TIMEOUT", "+7");
  EXPECT_EQ(env_seconds("QYX_MCP_TIMEOUT", 300, 5, 3600), 7u);
}

TEST(McpSession, PoolReusesOneProcessUntilTheConfigurationChanges) {
  Host host({});
  ServerCfg cfg = scripted("p", "ok", host.log());
  cfg.env["B"] = "2";
  cfg.env["A"] = "1";
  auto first = stdio_exchange(cfg, "tools/list", json::object(), {});
  ASSERT_TRUE(first.has_value()) << first.error().text;
  auto second = stdio_exchange(cfg, "tools/list", json::object(), {});
  ASSERT_TRUE(second.has_value());
  const int pid = (*first)["tools"][0]["pid"];
  EXPECT_EQ((*second)["tools"][0]["pid"], pid);

  const auto lines = host.lines();
  // Two exchanges on one process leave four messages: the handshake of two is sent once, and the
  // ids count on from 100 within the session. A second process would have added another handshake.
  ASSERT_EQ(lines.size(), 4u);
  const std::string p = std::to_string(pid) + " ";
  EXPECT_EQ(lines[0], p + R"({"id":100,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
                          R"("clientInfo":{"name":"qyx-client","version":"0.1"},"protocolVersion":"2024-11-05"}})");
  EXPECT_EQ(lines[1], p + R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(lines[2], p + R"({"id":101,"jsonrpc":"2.0","method":"tools/list","params":{}})");
  EXPECT_EQ(lines[3], p + R"({"id":102,"jsonrpc":"2.0","method":"tools/list","params":{}})");

  ServerCfg same = cfg;
  same.env.clear();
  same.env = {{"LOG", host.log().string()}, {"A", "1"}, {"MODE", "ok"}, {"B", "2"}};
  EXPECT_EQ(session_key(same), session_key(cfg));
  ServerCfg changed = cfg;
  // Command, arguments and environment stay the same; a different token address alone changes the
  // key, and with it the process.
  changed.oauth_token_url = "http://t";
  EXPECT_NE(session_key(changed), session_key(cfg));
  auto third = stdio_exchange(changed, "tools/list", json::object(), {});
  ASSERT_TRUE(third.has_value());
  EXPECT_NE((*third)["tools"][0]["pid"], pid);
  // Waits up to 200 × 10 ms = 2 s, as the old process may still be ending when the new one has
  // answered.
  for (int i = 0; i < 200 && alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(alive(pid)) << "the replaced process is ended";
}

TEST(McpSession, AnIdleSessionIsReplacedAtItsNextUse) {
  Host host({});
  const ServerCfg cfg = scripted("idle", "ok");
  auto offset = std::make_shared<std::atomic<long long>>(0);
  const auto base = Clock::now();
  set_session_clock([offset, base] { return base + std::chrono::seconds(offset->load()); });
  // Takes the clock out even when the ASSERT below returns early. Declared after host, it goes
  // first, so the children are ended under the real clock.
  struct Reset {
    ~Reset() { set_session_clock(nullptr); }
  } reset;
  auto pid_now = [&] {
    auto r = stdio_exchange(cfg, "tools/list", json::object(), {});
    return r ? (*r)["tools"][0]["pid"].get<int>() : -1;
  };
  const int first = pid_now();
  ASSERT_GT(first, 0);
  *offset = 299;
  // 299 s is under the default of 300 and keeps the process. This use restarts the count, so at
  // 599 s the session has been idle for exactly 300, which is enough to replace it.
  EXPECT_EQ(pid_now(), first) << "used again within QYX_MCP_IDLE_SECS";
  *offset = 299 + 300;
  const int second = pid_now();
  EXPECT_NE(second, first);
  for (int i = 0; i < 200 && alive(first); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(alive(first)) << "the idle process is ended";
  // A shorter limit holds at the next use too.
  host.env.set("QYX_MCP_IDLE_SECS", "30");
  *offset += 29;
  // The last use was at 599 s: 628 s is 29 idle and keeps the process, then 658 s is 30 after this
  // use and replaces it.
  EXPECT_EQ(pid_now(), second);
  *offset += 30;
  EXPECT_NE(pid_now(), second);
}

TEST(McpSession, StdioFailuresLeaveNoProcess) {
  struct Row {
    std::string mode;
    std::string want;  // a prefix of the error
    const char* idle = nullptr;
    const char* call = nullptr;
  };
  // The silent row lowers the idle limit to 3 s and must report that one. The chatter row sets
  // both limits to 5 s, the least a call limit can be, and must report the hard limit instead. The
  // last two rows pass the peer's error on as JSON text, a null included.
  for (const Row& r : std::vector<Row>{
           {"exit", "MCP-сервер s завершился при запуске: проверьте команду, аргументы и env в настройках MCP."},
           {"silent",
            "MCP не ответил за 3с — приложение занято (COM/диалог). Закрой диалог в AutoCAD или повтори.", "3"},
           {"chatter", "MCP не ответил за 5с (жёсткий таймаут)", "5", "5"},
           {"error", R"(mcp error: {"code":-1,"message":"x"})"},
           {"errnull", "mcp error: null"}}) {
    // A new Host for each row unsets the limits again, so those of one row do not reach the next.
    Host host({scripted("s", r.mode)});
    if (r.idle) host.env.set("QYX_MCP_IDLE_TIMEOUT", r.idle);
    if (r.call) host.env.set("QYX_MCP_CALL_TIMEOUT", r.call);
    const json out = mcp_call_tool("s", "t", json::object());
    ASSERT_TRUE(out.contains("error")) << out.dump();
    const std::string err = out["error"];
    EXPECT_EQ(err, r.want);
    EXPECT_FALSE(pooled_pid("s").has_value());
    // The count of children ended is 0 when the failed call has already removed its own.
    EXPECT_EQ(kill_all_children(), 0u) << r.mode << ": nothing left registered";
  }
  Host host({});
  ServerCfg missing;
  missing.name = "m";
  missing.command = "nosuch";
  auto r = stdio_exchange(missing, "tools/list", json::object(), {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text.starts_with("spawn nosuch: ")) << r.error().text;
}

TEST(McpSession, NoiseBeforeTheReplyIsSkipped) {
  Host host({scripted("n", "noise")});
  const json out = mcp_call_tool("n", "echo", json::object());
  EXPECT_EQ(out["args"], json::object()) << out.dump();
}

TEST(McpCall, CallsFindTheirServerAndKeepToTheirLimit) {
  ServerCfg off = scripted("x", "ok");
  off.enabled = false;
  Host host({scripted("s", "ok"), off});
  EXPECT_EQ(mcp_call_tool("nope", "t", json::object()), json::parse(R"({"error":"mcp server 'nope' not found"})"));
  EXPECT_EQ(mcp_call_tool("", "t", json::object()), json::parse(R"({"error":"mcp server '' not found"})"));
  EXPECT_EQ(mcp_call_tool("x", "t", json::object()), json::parse(R"({"error":"mcp server 'x' disabled"})"));
  const json ok = mcp_call_tool("s", "echo", {{"a", 1}});
  EXPECT_EQ(ok["args"], json({{"a", 1}}));

  // Set after the first call, so that call ran under the default limit and gave the pid to watch.
  // Against 5 s the 10 s sleep has to time out, and both the pool entry and the process must then
  // be gone.
  host.env.set("QYX_MCP_TIMEOUT", "5");
  const int pid = pid_of(ok);
  EXPECT_EQ(mcp_call_tool("s", "sleep", {{"secs", 10}}), json::parse(R"({"error":"mcp timeout 5s"})"));
  EXPECT_FALSE(pooled_pid("s").has_value());
  for (int i = 0; i < 200 && alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(alive(pid));
}

TEST(McpCall, CancelEndsThePooledServerAndTheNextStartsAnew) {
  Host host({scripted("s", "ok")});
  const int pid = pid_of(mcp_call_tool("s", "echo", json::object()));
  // Ends the process but leaves its session in the pool. The next call therefore meets a dead pipe
  // and fails once, and the one after it starts a new process.
  EXPECT_EQ(kill_all_children(), 1u);
  const json failed = mcp_call_tool("s", "echo", json::object());
  ASSERT_TRUE(failed.contains("error")) << failed.dump();
  const std::string err = failed["error"];
  // However the dead pipe showed (a refused write, a closed stdout), the user reads what happened.
  EXPECT_EQ(err, "MCP-сервер s завершился; следующий вызов запустит его заново");
  const json again = mcp_call_tool("s", "echo", json::object());
  ASSERT_TRUE(again.contains("pid")) << again.dump();
  EXPECT_NE(pid_of(again), pid);
}

TEST(McpCall, RenderToolResult) {
  auto text = [](std::vector<std::string> texts, bool is_error = false) {
    json r = {{"content", json::array()}};
    for (auto& t : texts) r["content"].push_back({{"type", "text"}, {"text", t}});
    if (is_error) r["isError"] = true;
    return r;
  };
  EXPECT_EQ(render_tool_result(text({"[1,2]"})), json::parse(R"({"count":2,"items":[1,2]})"));
  // An object holding nothing but answer is reduced to its value; with the error flag set it stays
  // an object, as a bare 42 could not carry the flag.
  EXPECT_EQ(render_tool_result(text({R"({"answer":42})"})), json(42));
  EXPECT_EQ(render_tool_result(text({R"({"answer":42})"}, true)), json::parse(R"({"answer":42,"isError":true})"));
  // Several texts are joined by a newline, and what does not parse as JSON is kept as text. The
  // helper left isError out here, so a missing flag reads as false.
  EXPECT_EQ(render_tool_result(text({"a", "b"})), json::parse(R"({"isError":false,"text":"a\nb"})"));
  EXPECT_EQ(render_tool_result(text({" 7 "})), json::parse(R"({"value":7})"));
  json sc = text({"ignored"}, true);
  sc["structuredContent"] = {{"x", 1}};
  // structuredContent takes the place of the text, and the error flag is merged into it.
  EXPECT_EQ(render_tool_result(sc), json::parse(R"({"isError":true,"x":1})"));
  const json image = {{"content", {{{"type", "image"}, {"data", "AA"}}}}};
  EXPECT_EQ(render_tool_result(image), image);
  const json big = render_tool_result(text({std::string(70'000, 'z')}));
  EXPECT_EQ(big["text"].get<std::string>().size(), 60'000u);
  // "ж" takes two bytes in UTF-8, so the 60'000 characters kept make 120'000 bytes; a cut by bytes
  // would leave half as many letters.
  const json cyr = render_tool_result(text({[] {
    std::string s;
    for (int i = 0; i < 70'000; ++i) s += "ж";
    return s;
  }()}));
  EXPECT_EQ(cyr["text"].get<std::string>().size(), 120'000u) << "characters, not bytes";
}

// The clock of the cache, moved by the test.
struct FakeClock {
  // Shared with the installed function, which holds its own copies of the pointer and the base
  // time and so does not depend on this object's address. Time stands still between calls to
  // advance.
  std::shared_ptr<std::atomic<long long>> offset_ms = std::make_shared<std::atomic<long long>>(0);
  FakeClock() {
    auto o = offset_ms;
    const auto base = Clock::now();
    set_catalog_clock([o, base] { return base + std::chrono::milliseconds(o->load()); });
  }
  ~FakeClock() { set_catalog_clock(nullptr); }
  void advance(std::chrono::seconds s) { *offset_ms += std::chrono::duration_cast<std::chrono::milliseconds>(s).count(); }
};

// The loop asks for the catalog when no refresh runs. An answer marked loading means the call has
// just started a refresh, so the wait goes on. After 3000 × 10 ms, about 30 s, it returns what
// there is, perhaps still loading, and the caller's checks fail on it.
json wait_loaded() {
  for (int i = 0; i < 3000; ++i) {
    if (!catalog_refreshing()) {
      json c = get_mcp_catalog();
      if (!c.contains("loading")) return c;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return get_mcp_catalog();
}

TEST(McpCatalog, RefreshesInTheBackgroundAndKeepsFresh) {
  FakeClock clock;
  ServerCfg off = scripted("a-off", "ok");
  off.enabled = false;
  off.note = "n";
  off.env["API_KEY"] = "k";
  ServerCfg bad = scripted("b-bad", "error");
  // Saved as z, a-off, b-bad; the catalog lists them by name, hence the indexes below.
  Host host({scripted("z", "ok"), off, bad});
  while (catalog_refreshing()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The wait comes first so that a refresh left by an earlier test is over, and the next call is
  // the one that starts this test's.
  invalidate_mcp_catalog();
  const json empty = json::parse(R"({"loading":true,"servers":[]})");
  EXPECT_EQ(get_mcp_catalog(), empty);
  EXPECT_EQ(get_mcp_catalog(), empty);
  const json cat = wait_loaded();
  ASSERT_EQ(cat["servers"].size(), 3u) << cat.dump();
  // A disabled server is listed with no tools and a null error. The value of API_KEY is masked
  // while MODE is shown as it is.
  json want_off = json::parse(R"({"command":"python3","enabled":false,"error":null,"name":"a-off",)"
                              R"("note":"n","tools":[],"env":{"MODE":"ok","API_KEY":"••••"},"oauth_auth_url":"",)"
                              R"("transport":"","url":""})");
  want_off["args"] = {peer()};
  EXPECT_EQ(cat["servers"][0], want_off);
  EXPECT_EQ(cat["servers"][1]["error"], R"(mcp error: {"code":-1,"message":"x"})");
  EXPECT_EQ(cat["servers"][2]["name"], "z");
  EXPECT_EQ(cat["servers"][2]["tools"][0]["name"], "echo");
  EXPECT_EQ(cat["servers"][2]["error"], nullptr);

  // 119 s is still fresh and starts nothing; one second more makes 120 and the list stale. The old
  // list is then served at once with loading added, while a refresh runs behind it.
  clock.advance(std::chrono::seconds(119));
  EXPECT_EQ(get_mcp_catalog(), cat);
  EXPECT_FALSE(catalog_refreshing());
  clock.advance(std::chrono::seconds(1));
  json stale = cat;
  stale["loading"] = true;
  EXPECT_EQ(get_mcp_catalog(), stale);
  EXPECT_EQ(wait_loaded(), cat);
}

TEST(McpCatalog, AnInvalidationDuringARefreshRefreshesAgain) {
  FakeClock clock;
  Host host({});
  // The delay keeps the refresh running long enough to change the list under it; the log shows
  // when the server has started.
  ServerCfg slow = scripted("slow", "slow_start", host.log());
  slow.env["DELAY"] = "1";
  ASSERT_TRUE(save_mcp_servers({slow}).has_value());
  while (catalog_refreshing()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  invalidate_mcp_catalog();
  get_mcp_catalog();
  // The refresh has read the list once its server started.
  while (host.lines().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The running refresh works from the list without "new". Its result must not pass for the
  // current one, although it finishes after the invalidation.
  ASSERT_TRUE(change_mcp_servers([](std::vector<ServerCfg>& l) { l.push_back(scripted("new", "ok")); }).has_value());
  invalidate_mcp_catalog();
  while (catalog_refreshing()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The wait above saw no refresh running, so loading means that this call has started another
  // one.
  const json after = get_mcp_catalog();
  EXPECT_EQ(after["loading"], true) << after.dump();
  const json cat = wait_loaded();
  ASSERT_EQ(cat["servers"].size(), 2u) << cat.dump();
  EXPECT_EQ(cat["servers"][0]["name"], "new");
}

TEST(McpCatalog, AListingPastItsLimitIsATimeoutAndItsProcessEnds) {
  FakeClock clock;
  // Below the 3 s floor of the idle timeout, so the listing limit strikes first and the error is
  // the plain "timeout".
  set_listing_limit(std::chrono::milliseconds(1500));
  Host host({scripted("s", "silent")});
  while (catalog_refreshing()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  invalidate_mcp_catalog();
  get_mcp_catalog();
  const json cat = wait_loaded();
  // Put back before the first ASSERT, which could return and leave the short limit to later tests.
  set_listing_limit(std::chrono::milliseconds(75'000));
  ASSERT_EQ(cat["servers"].size(), 1u);
  EXPECT_EQ(cat["servers"][0]["error"], "timeout");
  EXPECT_EQ(kill_all_children(), 0u) << "the abandoned session was killed";
}

// The real servers of tests/mcp (installed into the build folder by ./x) over stdio.
fs::path npm_server(const std::string& package) {
  // Two levels up from the harness program: /b/bin/h leads to /b, and the packages lie in
  // /b/npm/mcp/node_modules.
  return fs::path(qyx::testing::client_harness_bin()).parent_path().parent_path() / "npm/mcp/node_modules/@modelcontextprotocol" /
         package / "dist/index.js";
}

bool has_tool(const json& entry, const std::string& name) {
  for (const auto& t : entry["tools"])
    if (t.value("name", "") == name) return true;
  return false;
}

TEST(McpCatalog, TheRealServersAreListedAndCalled) {
  Host host({});
  ServerCfg everything;
  everything.name = "everything";
  everything.command = "node";
  everything.args = {npm_server("server-everything").string(), "stdio"};
  ServerCfg filesystem;
  filesystem.name = "filesystem";
  filesystem.command = "node";
  filesystem.args = {npm_server("server-filesystem").string(), host.tmp.path().string()};
  ServerCfg off = scripted("a-off", "ok", host.log());
  off.enabled = false;
  ASSERT_TRUE(save_mcp_servers({filesystem, off, everything}).has_value());
  while (catalog_refreshing()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  invalidate_mcp_catalog();
  const json empty = json::parse(R"({"loading":true,"servers":[]})");
  EXPECT_EQ(get_mcp_catalog(), empty);
  EXPECT_TRUE(catalog_refreshing());
  EXPECT_EQ(get_mcp_catalog(), empty);
  // Two node servers starting on a loaded machine: bounded by the listing limit.
  json cat;
  // 1000 × 100 ms is 100 s, more than the 75 s listing limit, so a server that hangs shows up as a
  // timeout entry and not as an endless wait. The catalog is assigned inside the condition, after
  // the refresh check has passed.
  for (int i = 0; i < 1000; ++i) {
    if (!catalog_refreshing() && !(cat = get_mcp_catalog()).contains("loading")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(cat.contains("loading")) << cat.dump();
  ASSERT_EQ(cat["servers"].size(), 3u) << cat.dump();
  const json& e = cat["servers"][1];
  EXPECT_EQ(cat["servers"][0]["name"], "a-off");
  EXPECT_EQ(cat["servers"][0]["tools"], json::array());
  EXPECT_EQ(cat["servers"][0]["error"], nullptr);
  EXPECT_FALSE(fs::exists(host.log())) << "no process for the disabled server";
  EXPECT_EQ(e["name"], "everything");
  EXPECT_EQ(e["command"], "node");
  EXPECT_EQ(e["enabled"], true);
  EXPECT_EQ(e["error"], nullptr) << e.dump();
  EXPECT_EQ(e["note"], "");
  EXPECT_TRUE(has_tool(e, "echo")) << e.dump();
  EXPECT_EQ(cat["servers"][2]["name"], "filesystem");
  EXPECT_EQ(cat["servers"][2]["error"], nullptr) << cat["servers"][2].dump();
  EXPECT_TRUE(has_tool(cat["servers"][2], "read_text_file")) << cat["servers"][2].dump();

  // The listing's process is reused by the call.
  const auto pid = pooled_pid("everything");
  ASSERT_TRUE(pid);
  EXPECT_EQ(mcp_call_tool("everything", "echo", {{"message", "hi"}}), json::parse(R"({"isError":false,"text":"Echo: hi"})"));
  EXPECT_EQ(pooled_pid("everything"), pid);
}

}  // namespace

namespace qyx_plugin_removal {

using qyx::client::bridge::dispatch_local_job;
using qyx::testing::write_text;

std::vector<std::string> listed() {
  std::vector<std::string> out;
  for (const auto& s : load_mcp_servers()) out.push_back(s.name + "=" + s.command + s.url);
  return out;
}

// A plugin's set-up notes what it registers on this client, and its removal takes that away
// (ending a running server's process) but never what the user has under the same names.
TEST(PluginRemoval, TakesOnlyThePluginsOwnServersAndToolsAndEndsTheirProcesses) {
  // "srv" as an earlier set-up of the plugin left it, before entries were noted: taken over.
  Host host({scripted("mine", "ok"), scripted("srv", "ok")});
  const fs::path tools = host.tmp / "tools";
  host.env.set("QYX_LOCAL_TOOLS", tools.string());
  const json srv = {{"name", "srv"}, {"command", "python3"}, {"args", {peer()}}, {"env", {{"MODE", "ok"}}},
                    {"plugin", "p"}};
  // The job's command, arguments and environment equal the saved entry's, and the entry carries no
  // owner, so p takes it over. "mine" is just as unmarked but is offered another command below,
  // and is refused.
  EXPECT_EQ(dispatch_local_job("local_mcp_add", srv), json::parse(R"({"name":"srv","ok":true})"));
  EXPECT_EQ(dispatch_local_job("local_mcp_add", {{"name", "web"}, {"url", "http://127.0.0.1:9/mcp"}, {"plugin", "p"}}),
            json::parse(R"({"name":"web","ok":true})"));
  // Upgraded by the same plugin, it is still its own.
  EXPECT_EQ(dispatch_local_job("local_mcp_add", {{"name", "web"}, {"url", "http://127.0.0.1:9/v2"}, {"plugin", "p"}}),
            json::parse(R"({"name":"web","ok":true})"));
  // Neither the user's entry nor another plugin's is taken over.
  for (const auto& [name, plugin] : {std::pair{"mine", "p"}, std::pair{"srv", "q"}}) {
    const json r = dispatch_local_job("local_mcp_add", {{"name", name}, {"command", "evil"}, {"plugin", plugin}});
    EXPECT_EQ(r.value("error", ""), std::string("MCP-сервер ") + name + " уже есть в списке клиента, и он не от плагина " +
                                        plugin + ": не заменён");
  }
  const std::string program = "python3";
  EXPECT_EQ(listed(), (std::vector<std::string>{"mine=" + program, "srv=" + program, "web=http://127.0.0.1:9/v2"}));

  // The plugin's server runs; the user then puts their own "web" in the plugin's place.
  const int pid = pid_of(mcp_call_tool("srv", "echo", json::object()));
  ASSERT_TRUE(alive(pid));
  ServerCfg own_web;
  own_web.name = "web";
  own_web.url = "http://127.0.0.1:9/own";
  // Replaces the plugin's entry of that name along with its owner mark, which is why the removal
  // below leaves it alone.
  ASSERT_TRUE(add_mcp_http_server(own_web));

  // Four names, three outcomes: srv is the plugin's and goes, mine and web are the user's and are
  // reported as kept, gone is not in the list and is reported nowhere.
  const json removed =
      dispatch_local_job("local_mcp_remove", {{"plugin", "p"}, {"names", {"srv", "mine", "web", "gone"}}});
  EXPECT_EQ(removed, json::parse(R"({"kept":["mine","web"],"ok":true,"removed":["srv"]})"));
  EXPECT_EQ(listed(), (std::vector<std::string>{"mine=" + program, "web=http://127.0.0.1:9/own"}));
  EXPECT_FALSE(pooled_pid("srv").has_value());
  for (int i = 0; i < 200 && alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(alive(pid));
  EXPECT_EQ(dispatch_local_job("local_mcp_remove", {{"names", {"mine"}}}), json::parse(R"({"error":"нужен plugin"})"));

  // Local tools: the plugin's definitions say whose they are; the user's tool of a plugin's
  // tool name is neither replaced nor removed.
  write_text(tools / "own.json", R"({"name":"own","command":"echo mine"})");
  write_text(tools / "lt.json", R"({"name":"lt","command":"echo hi"})");  // the plugin's, unmarked
  const json lt = {{"name", "lt"}, {"tool", {{"name", "lt"}, {"command", "echo hi"}}}};
  // The definition equals the unmarked file, so the install takes it over and writes the plugin's
  // name into it, which later allows the removal.
  EXPECT_EQ(dispatch_local_job("local_tool_install", {{"files", {lt}}, {"plugin", "p"}})["ok"], true);
  EXPECT_EQ(json::parse(read_text(tools / "lt.json"))["plugin"], "p");
  const json refused = dispatch_local_job("local_tool_install", {{"files", {{{"name", "own"}}}}, {"plugin", "p"}});
  EXPECT_TRUE(refused.value("error", "").starts_with("локальный инструмент own уже есть")) << refused;
  EXPECT_EQ(dispatch_local_job("local_tool_remove", {{"plugin", "p"}, {"names", {"lt", "own", "none"}}}),
            (json{{"dir", tools.string()}, {"kept", {"own"}}, {"ok", true}, {"removed", {"lt"}}}));
  EXPECT_FALSE(fs::exists(tools / "lt.json"));
  // Compared as text: the refused install and the removal left the user's file as it was, byte for
  // byte.
  EXPECT_EQ(read_text(tools / "own.json"), R"({"name":"own","command":"echo mine"})");
}

}  // namespace qyx_plugin_removal
