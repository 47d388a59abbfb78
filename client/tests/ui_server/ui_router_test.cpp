// The UI port's route table in process: the router's rules, the asset table, the config script,
// info and the client log, the local access rule with its Host and Origin checks, the desktop
// actions with a recorder in place of xdg-open, and the end of serving.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "common/net/http_server.hpp"
#include "common/platform/host.hpp"
#include "common/platform/shell_open.hpp"
#include "tests/fixtures/build_paths.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "ui_server/local_access.hpp"
#include "ui_server/ui_assets.hpp"
#include "ui_server/ui_server.hpp"

namespace qyx::client::ui_server {
namespace {

namespace fs = std::filesystem;
using qyx::testing::read_text;
using qyx::testing::write_text;

// The port the router is told it serves on; nothing listens on it here. The default server address
// uses 47801, so an answer that mixes up the two ports fails its comparison.
constexpr std::uint16_t kPort = 47800;

// Reads in binary, so assets compare byte for byte. A file that cannot be opened gives an empty
// string, not an error.
std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
fs::path assets_dir() { return fs::path(qyx::testing::source_dir()) / "client/assets"; }

// The options are filled by position: server address, port, exec switch. A fourth, the bind
// address, may follow; left out as here, info reports 0.0.0.0.
std::shared_ptr<net::Router> router(bool local_exec = true, std::string server_url = "http://127.0.0.1:47801") {
  return local_api_router({std::move(server_url), kPort, local_exec});
}

// The defaults describe a GET from loopback without a Host header. Some tests name members and
// others fill them by position, so the order of the members matters.
struct Call {
  std::string method = "GET";
  std::string target;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // An empty optional leaves the request without any peer address, which is a different case from
  // an address off this machine.
  std::optional<std::string> peer = "127.0.0.1";
};

// Hands a built request straight to the router, without a socket. The peer is whatever the test
// says it is, which lets one process play a LAN browser as well as a local page.
net::Response call(const net::Router& r, const Call& c) {
  auto req = net::make_request(c.method, c.target, c.body);
  for (const auto& [k, v] : c.headers) req.headers.add(k, v);
  if (c.peer) req.peer = net::PeerAddr{*c.peer, 50000};
  return r.handle(std::move(req));
}
net::Response post_json(const net::Router& r, const std::string& target, const std::string& body,
                        std::vector<std::pair<std::string, std::string>> headers = {},
                        std::optional<std::string> peer = "127.0.0.1") {
  // Added after the caller's headers, so these cases get past the content type check; the client
  // log answers 415 to text/plain.
  headers.emplace_back("Content-Type", "application/json");
  return call(r, {"POST", target, body, std::move(headers), std::move(peer)});
}

// A recorder xdg-open first on PATH: it writes its argument count and its first argument.
struct Recorder {
  // Declared before env and so destroyed after it: the directory that PATH points into outlives
  // the change to PATH.
  qyx::testing::TempDir dir;
  qyx::testing::ScopedEnvs env;
  // The script writes count before arg, so once arg exists the count is complete. script_tail runs
  // after both, which lets a test choose the exit status, as with "exit 4", and still have the
  // call recorded.
  explicit Recorder(const std::string& script_tail = "") {
    fs::create_directories(dir / "bin");
    write_text(dir / "bin/xdg-open", "#!/bin/sh\ncd \"" + (dir / "cwd").string() + "\" 2>/dev/null\nprintf '%s' \"$#\" > \"" +
                                         (dir / "count").string() + "\"\nprintf '%s' \"$1\" > \"" +
                                         (dir / "arg").string() + "\"\n" + script_tail);
    fs::create_directories(dir / "cwd");
    // A written file has no execute permission of its own; without this the recorder could not be
    // started by name.
    fs::permissions(dir / "bin/xdg-open", fs::perms::owner_all);
    // Put in front, not in place of the old value: the recorder is found first and other programs
    // stay reachable. A second Recorder made later goes ahead of an earlier one.
    env.set("PATH", (dir / "bin").string() + ":" + std::getenv("PATH"));
  }
  // The recorder runs detached: wait for its files.
  bool wait() {
    // Polls for up to 200 times 10 ms, about two seconds, and stops as soon as the file is there.
    // The response can arrive before the script has run, so reading arg() without this would race.
    for (int i = 0; i < 200 && !fs::exists(dir / "arg"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return fs::exists(dir / "arg");
  }
  std::string arg() { return read_text(dir / "arg"); }
  std::string count() { return read_text(dir / "count"); }
  // Needed between cases: a file left by the previous one would satisfy wait() at once and show
  // the old argument. Removing a file that is not there is no error, so the first case may call it
  // too.
  void clear() {
    fs::remove(dir / "arg");
    fs::remove(dir / "count");
  }
};

TEST(UiRouter, UnknownPathsWrongMethodsAndRefusedBodies) {
  auto r = router();
  // The path is known but GET is not its method, hence 405; a path with no route gives 404, as in
  // the loop below.
  auto exec = call(*r, {.target = "/api/local/exec"});
  EXPECT_EQ(exec.status, 405);
  // Near misses of real routes: the index answers only at "/", case counts, the vendor prefix
  // needs a name after it, and admin.html is in the asset table yet has no route here.
  for (const char* p : {"/nope", "/index.html", "/App.js", "/vendor", "/vendor/", "/admin.html", "/config.js/x"}) {
    auto res = call(*r, {.target = p});
    EXPECT_EQ(res.status, 404) << p;
    EXPECT_EQ(res.body, "") << p;
  }
  // A guarded route without a peer address is a fault of the server, not a refusal.
  EXPECT_EQ(post_json(*r, "/api/local/open_url", R"({"url":"https://e.x/"})", {}, std::nullopt).status, 500);
  // An oversized body never reaches a handler.
  EXPECT_EQ(post_json(*r, "/api/local/clientlog", std::string(3u << 20, ' ')).status, 413);
}

TEST(UiRouter, AssetsAreTheFilesBytesWithTheirTypes) {
  // Counts the rows of the table's source file, leaving out blank lines and those that start with
  // #. A row that is in the file but not in ui_asset_table(), or the reverse, makes the two sizes
  // differ.
  std::size_t listed = 0;
  {
    std::ifstream tsv(assets_dir() / "asset_table.tsv");
    for (std::string line; std::getline(tsv, line);)
      if (!line.empty() && line[0] != '#') ++listed;
  }
  ASSERT_EQ(ui_asset_table().size(), listed);
  auto r = router();
  // file is relative to the assets directory and need not resemble the target: /favicon.ico serves
  // favicon.png. With no_store false the response must carry no Cache-Control header at all.
  struct Row {
    const char* target;
    fs::path file;
    const char* type;
    bool no_store;
  } rows[] = {
      {"/", "index.html", "text/html; charset=utf-8", true},
      {"/app.js", "app.js", "application/javascript; charset=utf-8", true},
      {"/js/core.js", "js/core.js", "text/javascript", true},
      {"/js/links.js", "js/links.js", "text/javascript", true},
      {"/style.css", "style.css", "text/css; charset=utf-8", true},
      {"/icon.svg", "icon.svg", "image/svg+xml; charset=utf-8", false},
      {"/favicon.ico", "favicon.png", "image/png", false},
      {"/vendor/katex/fonts/KaTeX_Main-Regular.woff2", "node_modules/katex/dist/fonts/KaTeX_Main-Regular.woff2", "font/woff2", true},
      {"/vendor/katex/katex.min.css", "node_modules/katex/dist/katex.min.css", "text/css; charset=utf-8", true},
      {"/vendor/mermaid/mermaid.min.js", "node_modules/mermaid/dist/mermaid.min.js", "application/javascript; charset=utf-8", true},
      {"/vendor/marked/marked.umd.js", "node_modules/marked/lib/marked.umd.js", "application/javascript; charset=utf-8", true},
  };
  for (const auto& row : rows) {
    auto res = call(*r, {.target = row.target});
    EXPECT_EQ(res.status, 200) << row.target;
    // Compared inside EXPECT_TRUE because a failing EXPECT_EQ would print both bodies, which run
    // to megabytes for mermaid; the size is printed instead.
    EXPECT_TRUE(res.body == file_bytes(assets_dir() / row.file)) << row.target << " " << res.body.size();
    EXPECT_EQ(res.content_type, row.type) << row.target;
    // The cast gives both branches of the conditional one type; a string literal and nullopt have
    // none in common.
    EXPECT_EQ(res.headers.get("Cache-Control"), row.no_store ? std::optional<std::string_view>("no-store") : std::nullopt)
        << row.target;
  }
  // A fixed length, independent of the file on disk: the rows above compare the response only with
  // whatever that file holds now.
  EXPECT_EQ(call(*r, {.target = "/vendor/katex/fonts/KaTeX_Main-Regular.woff2"}).body.size(), 26272u);
  // Printed for information only. The size in the text is a literal, and nothing fails when the
  // two differ.
  std::printf("mermaid.min.js: %zu bytes (the table names 3572661)\n",
              call(*r, {.target = "/vendor/mermaid/mermaid.min.js"}).body.size());

  // Names and extensions compare exactly; unknown vendor names answer empty.
  const std::pair<const char*, const char*> empty[] = {
      {"/vendor/KATEX/KATEX.MIN.CSS", "application/octet-stream"},
      {"/vendor/nothing/here.js", "application/javascript; charset=utf-8"},
      {"/vendor/katex/fonts/x.ttf", "font/ttf"},
      {"/vendor/noext", "application/octet-stream"},
      {"/js/nothing.js", "application/javascript; charset=utf-8"},
  };
  // An unknown name still answers 200 with no-store, and its type follows from the extension
  // alone. The match is exact there too: .CSS in capitals falls back to application/octet-stream,
  // just like a name without an extension.
  for (const auto& [target, type] : empty) {
    auto res = call(*r, {.target = target});
    EXPECT_EQ(res.status, 200) << target;
    EXPECT_EQ(res.body, "") << target;
    EXPECT_EQ(res.content_type, type) << target;
    EXPECT_EQ(res.headers.get("Cache-Control"), "no-store") << target;
  }
  // Table names have no leading slash and match case exactly; a name that is not found gives an
  // empty result.
  EXPECT_EQ(find_ui_asset("App.js"), "");
  EXPECT_EQ(find_ui_asset("/app.js"), "");
  EXPECT_EQ(find_ui_asset("admin.html"), file_bytes(assets_dir() / "admin.html"));
}

TEST(UiRouter, ConfigScriptFollowsTheHostForALoopbackBase) {
  const std::string def = "http://127.0.0.1:47801";
  const struct {
    std::optional<std::string> host;
    std::string base;
    std::string want;
  } rows[] = {
      {"192.168.1.20:47800", def, "http://192.168.1.20:47801"},
      {"localhost:47800", def, "http://localhost:47801"},
      {std::nullopt, def, def},
      {":47800", def, def},
      {"h\xc3\xa9st:47800", def, def},
      {"box\x7f:1", def, def},
      {"any.host:47800", "http://10.0.0.7:9000", "http://10.0.0.7:9000"},
      {"[::1]:47800", def, "http://[::1]:47801"},
      {"[::1]", def, "http://[::1]:47801"},
      {"box", "http://localhost:5000", "http://box:5000"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(config_script(row.host, row.base), "window.QYX_SERVER = \"" + row.want + "\";") << row.host.value_or("-");

  const std::pair<std::string, std::string> literals[] = {
      {"a\"b", R"("a\"b")"}, {"a\\b", R"("a\\b")"}, {"a\tb", R"("a\tb")"}, {"a\rb", R"("a\rb")"},
      {"a\nb", R"("a\nb")"}, {std::string("a\0b", 3), R"("a\0b")"}, {"a\x1b" "b", R"("a\u{1b}b")"},
      {"я", "\"я\""}, {"a\xff", "\"a\xef\xbf\xbd\""},
  };
  // None of these inputs is a loopback address, so the Host value is not put in and only the
  // quoting shows.
  for (const auto& [in, want] : literals)
    EXPECT_EQ(config_script("localhost:1", in), "window.QYX_SERVER = " + want + ";") << want;
  // The client's id, when it has one, names the page as the client that served it.
  EXPECT_EQ(config_script("box:47800", def, "client-0a1b2c3d"),
            "window.QYX_SERVER = \"http://box:47801\";\nwindow.QYX_CLIENT_ID = \"client-0a1b2c3d\";");
  // An empty id counts as no id: the second assignment is left out, not written with an empty
  // string.
  EXPECT_EQ(config_script("box:47800", def, ""), "window.QYX_SERVER = \"http://box:47801\";");

  auto r = router();
  // The query string plays no part in finding the route, and the Host header reaches
  // config_script() through the handler.
  auto res = call(*r, {.target = "/config.js?v=ui40", .headers = {{"Host", "192.168.1.20:47800"}}});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "window.QYX_SERVER = \"http://192.168.1.20:47801\";");
  EXPECT_EQ(res.content_type, "application/javascript; charset=utf-8");
  EXPECT_EQ(res.headers.get("Cache-Control"), "no-store");
  // Not guarded: a LAN browser loads it with any Host.
  EXPECT_EQ(call(*r, {.target = "/config.js", .peer = "10.0.0.5"}).status, 200);
}

TEST(UiRouter, InfoNamesTheMachineTheSwitchAndTheTools) {
  qyx::testing::TempDir tmp;
  qyx::testing::ScopedEnvs env;
  // Points the tool lookup at an empty directory, so the tools of the machine running the test
  // cannot appear in the answer.
  env.set("QYX_LOCAL_TOOLS", (tmp / "tools").string());
  fs::create_directories(tmp / "tools");
  env.set("COMPUTERNAME", "box");
  // Asks as another machine on purpose: info is open to any peer, unlike the guarded local routes.
  auto info = [](const net::Router& r) { return nlohmann::json::parse(call(r, {.target = "/api/local/info", .peer = "10.0.0.5"}).body); };
  auto r = router();
  auto j = info(*r);
  // Parsed objects compare without regard to the order of their keys, so this fixes the members
  // and their values only.
  EXPECT_EQ(j, (nlohmann::json{{"bind", "0.0.0.0:47800"}, {"exec_enabled", true}, {"gui", "http://box:47800/"}, {"host", "box"},
                               {"os", "linux"}, {"tools", nlohmann::json::array()}, {"tools_dir", (tmp / "tools").string()}}));
  // Compares the raw text, which also fixes the key order. rfind with position 0 can match only at
  // the start, so a result of 0 means the body begins with this prefix.
  EXPECT_EQ(call(*r, {.target = "/api/local/info"}).body.rfind(R"({"bind":"0.0.0.0:47800","exec_enabled":true,"gui":"http://box:47800/","host":"box","os":"linux",)", 0), 0u);
  // The address the port really listens on, an IPv6 one in brackets.
  for (const auto& [bind, shown] : {std::pair{"127.0.0.1", "127.0.0.1:47800"}, std::pair{"::", "[::]:47800"}})
    EXPECT_EQ(info(*local_api_router({"http://127.0.0.1:47801", kPort, true, bind}))["bind"], shown) << bind;

  write_text(tmp / "tools/a.json", R"({"name":"alpha","command":"echo hi"})");
  // The same router as before shows a tool file written after it was made, so tools are read on
  // each request, not once at start.
  j = info(*r);
  ASSERT_EQ(j["tools"].size(), 1u);
  // The file gave only a name and a command; the empty description and the kind "cmd" are filled
  // in.
  EXPECT_EQ(j["tools"][0].dump(), R"({"command":"echo hi","description":"","kind":"cmd","name":"alpha"})");

  // Set but empty is taken as it stands, giving an empty host and a gui address without a name.
  // Only an unset variable falls back to the system host name, and then to "host".
  env.set("COMPUTERNAME", "");
  j = info(*router(false));
  EXPECT_EQ(j["host"], "");
  EXPECT_EQ(j["gui"], "http://:47800/");
  EXPECT_EQ(j["exec_enabled"], false);
  env.unset("COMPUTERNAME");
  EXPECT_EQ(info(*r)["host"], platform::system_host_name().value_or("host"));
}

TEST(UiRouter, ClientLogLinesAreTaggedCutAndMasked) {
  qyx::testing::TempDir tmp;
  qyx::testing::ScopedEnvs env;
  // Sends the log into the temporary directory. The docs directory is not created here, so the
  // first line logged has to create it.
  env.set("QYX_DOCUMENTS_DIR", (tmp / "docs").string());
  auto r = router();
  const auto log = tmp / "docs/qyx_agent.log";
  // Goes through call() and not post_json(), because one case below must send a different
  // Content-Type.
  auto post = [&](const std::string& body, const char* type = "application/json") {
    return call(*r, {"POST", "/api/local/clientlog", body, {{"Content-Type", type}}, "127.0.0.1"});
  };
  // A source of blanks counts as none and is logged as "ui". The newline in the message comes out
  // as a backslash and an n, so the entry stays on one line.
  auto res = post(R"({"source":"  ","message":"a\nb"})");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"ok":true})");
  std::string text = read_text(log);
  EXPECT_TRUE(text.ends_with("] UI ui a\\nb\n")) << text;
  // What stands between the brackets is not compared; only the opening bracket and the tail of the
  // line are.
  EXPECT_EQ(text.rfind("[", 0), 0u);

  // One message is one line: a forged line stays inside it; a long one is cut.
  EXPECT_EQ(post(R"({"source":"s\r1","message":"hello\n2026-12-17T23:59:59Z [ERROR] FORGED\u0007\t."})").status, 200);
  EXPECT_TRUE(read_text(log).ends_with("] UI s\\r1 hello\\n2026-12-17T23:59:59Z [ERROR] FORGED\\x07\\t.\n"))
      << read_text(log);
  // One MiB is within the body limit, so the handler gets it and cuts the message itself: 8192
  // characters are kept and an ellipsis marks the cut.
  EXPECT_EQ(post(nlohmann::json{{"message", std::string(1 << 20, 'm')}}.dump()).status, 200);
  EXPECT_TRUE(read_text(log).ends_with("] UI ui " + std::string(8192, 'm') + "…\n"));
  // Another machine, or a page that names another host, writes nothing.
  const auto kept = read_text(log);
  EXPECT_EQ(call(*r, {"POST", "/api/local/clientlog", R"({"message":"x"})", {{"Content-Type", "application/json"}}, "10.0.0.5"})
                .status,
            403);
  EXPECT_EQ(call(*r, {"POST", "/api/local/clientlog", R"({"message":"x"})",
                      {{"Content-Type", "application/json"}, {"Host", "evil.example:47800"}}, "127.0.0.1"})
                .status,
            403);
  // The status alone would not show that the line was kept out; the unchanged file does.
  EXPECT_EQ(read_text(log), kept);

  // Each of these letters takes two bytes in UTF-8. Of 100 letters 80 are kept, which is 160
  // bytes, so the limit on the source counts characters and never splits one. Unlike a message, a
  // cut source gets no ellipsis.
  std::string cyr;
  for (int i = 0; i < 100; ++i) cyr += "ж";
  std::string cut;
  for (int i = 0; i < 80; ++i) cut += "ж";
  EXPECT_EQ(post(R"({"source":")" + cyr + R"(","message":"m"})").status, 200);
  EXPECT_TRUE(read_text(log).ends_with("] UI " + cut + " m\n"));
  // Neither member is required: the source becomes "ui" and the message is empty, which leaves a
  // space at the end of the line.
  EXPECT_EQ(post("{}").status, 200);
  EXPECT_TRUE(read_text(log).ends_with("] UI ui \n"));
  // The mask covers the value of token up to the next &; the parameter after it stays readable.
  EXPECT_EQ(post(R"({"message":"url?token=abc&x=1"})").status, 200);
  EXPECT_TRUE(read_text(log).ends_with("] UI ui url?token=[REDACTED]&x=1\n")) << read_text(log);

  // Refused before the handler: nothing more is logged.
  const auto before = read_text(log);
  EXPECT_EQ(post(R"({"message":"x"})", "text/plain").status, 415);
  // A repeated key, a number for a string and a byte that is not UTF-8 are all refused. Integer
  // division checks only that the status is some 4xx, leaving the exact code open.
  EXPECT_EQ(post(R"({"message":"x","message":"y"})").status / 100, 4);
  EXPECT_EQ(post(R"({"message":1})").status / 100, 4);
  EXPECT_EQ(post("{\"message\":\"\xff\"}").status / 100, 4);
  EXPECT_EQ(read_text(log), before);

  // An unwritable log still answers ok.
  env.set("QYX_DOCUMENTS_DIR", "/proc/self/nowhere");
  // Nothing can be created under /proc/self, so the write has to fail. The router was made before
  // the variable changed, which shows the log path is looked up for each message.
  EXPECT_EQ(post(R"({"message":"lost"})").body, R"({"ok":true})");
}

TEST(LocalAccess, LoopbackPeersOnly) {
  const std::pair<const char*, bool> rows[] = {
      {"127.0.0.1", true}, {"127.0.0.2", true}, {"127.255.255.254", true}, {"::1", true},
      {"::ffff:127.0.0.1", false}, {"::", false}, {"10.0.0.5", false}, {"192.168.1.20", false}, {"fe80::1", false},
      {"fe80::1%2", false},
  };
  for (const auto& [ip, local] : rows) {
    auto req = net::make_request("GET", "/");
    req.peer = net::PeerAddr{ip, 1234};
    EXPECT_EQ(is_local_peer(req), local) << ip;
  }
  // A request without a peer address is not local: a missing address must never open a guarded
  // route.
  EXPECT_FALSE(is_local_peer(net::make_request("GET", "/")));
}

TEST(LocalAccess, GuardedRoutesCheckPeerHostAndOrigin) {
  Recorder rec;
  auto r = router();
  const std::string P = std::to_string(kPort);
  // The machine's own name is accepted as a Host too. If the system gives none, that row simply
  // repeats the localhost one.
  const std::string me = platform::system_host_name().value_or("localhost");
  using H = std::vector<std::pair<std::string, std::string>>;
  // A refusal names the rule that refused it: the peer off this machine, or the Host or Origin
  // of a loopback request that names another server.
  const std::string peer_rule = "local open url: loopback only", host_rule = "local open url: host not allowed",
                    origin_rule = "local open url: origin not allowed";
  // Host may be absent; if present it must name this machine with the port 47800, so a bare
  // "localhost" is refused like a wrong port. Origin may be absent as well; if present it needs
  // http, a local name and the same port, but not the same spelling as Host: [::1] with an Origin
  // of localhost passes.
  const struct {
    std::string peer;
    H headers;
    std::string refusal;  // empty: passes
  } rows[] = {
      {"127.0.0.1", {{"Host", "localhost:" + P}}, ""},
      {"127.0.0.1", {{"Host", "127.0.0.1:" + P}, {"Origin", "http://127.0.0.1:" + P}}, ""},
      {"::1", {{"Host", "[::1]:" + P}, {"Origin", "http://localhost:" + P}}, ""},
      {"127.0.0.1", {{"Host", me + ":" + P}}, ""},
      {"127.0.0.1", {}, ""},
      {"10.0.0.5", {{"Host", "localhost:" + P}}, peer_rule},
      {"::ffff:127.0.0.1", {{"Host", "localhost:" + P}}, peer_rule},
      {"127.0.0.1", {{"Host", "evil.example:" + P}}, host_rule},
      {"127.0.0.1", {{"Host", "127.0.0.1:1"}}, host_rule},
      {"127.0.0.1", {{"Host", "localhost"}}, host_rule},
      {"127.0.0.1", {{"Host", "localhost:" + P}, {"Origin", "null"}}, origin_rule},
      {"127.0.0.1", {{"Host", "localhost:" + P}, {"Origin", "http://127.0.0.1:1"}}, origin_rule},
      {"127.0.0.1", {{"Host", "localhost:" + P}, {"Origin", "http://evil.example:" + P}}, origin_rule},
      {"127.0.0.1", {{"Host", "localhost:" + P}, {"Origin", "https://localhost:" + P}}, origin_rule},
  };
  for (const auto& row : rows) {
    rec.clear();
    auto res = post_json(*r, "/api/local/open_url", R"({"url":"https://e.x/"})", row.headers, row.peer);
    std::string what = row.peer;
    for (const auto& [k, v] : row.headers) what += " " + k + "=" + v;
    if (row.refusal.empty()) {
      EXPECT_EQ(res.status, 200) << what << " " << res.body;
      // Waiting also keeps a slow recorder from leaving its file during a later row, where it
      // would look like that row's call.
      EXPECT_TRUE(rec.wait()) << what;
    } else {
      EXPECT_EQ(res.status, 403) << what;
      EXPECT_EQ(res.body, row.refusal) << what;
      EXPECT_EQ(res.content_type, "text/plain; charset=utf-8");
    }
  }
  rec.clear();
  const H evil = {{"Host", "evil.example:" + P}};
  // Each group of routes words its refusal with its own prefix, while the rule named after the
  // colon stays the same.
  EXPECT_EQ(post_json(*r, "/api/local/open_path", R"({"path":"/"})", evil).body, "local path open: host not allowed");
  for (const char* p : {"/api/local/mcp", "/api/local/mcp/call", "/api/local/mcp/delete", "/api/local/mcp/oauth/start",
                        "/api/local/mcp/oauth/exchange", "/api/local/mcp/enable"}) {
    // The same "{}" gets 422 from some of these routes when Host is right, so 403 shows that the
    // access rule comes before any look at the body.
    auto res = post_json(*r, p, "{}", evil);
    EXPECT_EQ(res.status, 403) << p;
    EXPECT_EQ(res.body, "local API: host not allowed") << p;
  }
  // This request breaks both the peer and the Host rule, and the answer names the peer: that check
  // comes first.
  EXPECT_EQ(call(*r, {.target = "/api/local/mcp", .headers = evil, .peer = "10.0.0.5"}).body, "local API: loopback only");
  // A local peer reaches the handlers: a body without its required members is refused there.
  for (const char* p : {"/api/local/mcp/call", "/api/local/mcp/delete", "/api/local/mcp/enable"})
    EXPECT_EQ(post_json(*r, p, "{}", {{"Host", "localhost:" + P}}).status, 422) << p;
  // Reads stay open to any peer and Host.
  for (const char* p : {"/", "/config.js", "/api/local/info", "/oauth/callback?code=1&state=2"})
    EXPECT_NE(call(*r, {.target = p, .headers = evil, .peer = "10.0.0.5"}).status, 403) << p;
  // Covers everything since the last clear(): no request after the table, refused or only reading,
  // started the opener.
  EXPECT_FALSE(fs::exists(rec.dir / "arg"));
}

TEST(DesktopActions, OpenUrlHandsTheTrimmedAddressOverAsOneArgument) {
  Recorder rec;
  auto r = router();
  // The second address is full of shell syntax and must arrive unchanged as a single argument,
  // which holds only if no shell parses it on the way.
  const std::pair<std::string, std::string> opened[] = {
      {R"(  https://e.x/?a=1&b=2 )", "https://e.x/?a=1&b=2"},
      {R"(http://e.x/;|$(touch m)`touch m`'"q")", R"(http://e.x/;|$(touch m)`touch m`'"q")"},
  };
  for (const auto& [url, want] : opened) {
    rec.clear();
    auto res = post_json(*r, "/api/local/open_url", nlohmann::json{{"url", url}}.dump());
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, R"({"ok":true})");
    ASSERT_TRUE(rec.wait());
    EXPECT_EQ(rec.count(), "1");
    EXPECT_EQ(rec.arg(), want);
  }
  // The recorder works in cwd, so a touch m run from there would have left this file.
  EXPECT_FALSE(fs::exists(rec.dir / "cwd/m"));
  rec.clear();
  for (const char* url : {"HTTP://x", "ftp://x", "", "   "}) {
    auto res = post_json(*r, "/api/local/open_url", nlohmann::json{{"url", url}}.dump());
    EXPECT_EQ(res.status, 400) << url;
    EXPECT_EQ(res.body, "ожидается http(s) URL") << url;
  }
  EXPECT_EQ(post_json(*r, "/api/local/open_url", "{}").status / 100, 4);
  EXPECT_FALSE(fs::exists(rec.dir / "arg"));

  // This directory is never created, so the opener cannot be found. A failure to start is still
  // reported in the response, with the system's error text, although the opener runs detached.
  rec.env.set("PATH", (rec.dir / "empty").string());
  auto res = post_json(*r, "/api/local/open_url", R"({"url":"https://e.x/"})");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "xdg-open: No such file or directory");
}

TEST(DesktopActions, OpenPathConvertsFileAddressesAndReportsTheKind) {
  Recorder rec;
  qyx::testing::TempDir tmp;
  const std::string d = tmp.path().string();
  write_text(tmp / "f.txt", "x");
  // The link tests that kind follows it to the directory, while the path in the answer stays the
  // link's own.
  fs::create_directory_symlink(tmp.path(), tmp / "link");
  auto r = router();
  const struct {
    std::string path;
    int status;
    std::string body;
  } rows[] = {
      {"file://" + d, 200, R"({"kind":"dir","ok":true,"path":")" + d + R"("})"},
      {"file:////" + d, 200, R"({"kind":"dir","ok":true,"path":")" + d + R"("})"},
      {"  " + d + "/f.txt ", 200, R"({"kind":"file","ok":true,"path":")" + d + R"(/f.txt"})"},
      {d + "/link", 200, R"({"kind":"dir","ok":true,"path":")" + d + R"(/link"})"},
      {d + "/a%20b", 404, "не найдено: " + d + "/a%20b"},
      {"FILE:///" + d, 404, "не найдено: FILE:///" + d},
      {"   ", 400, "пустой path"},
  };
  for (const auto& row : rows) {
    rec.clear();
    auto res = post_json(*r, "/api/local/open_path", nlohmann::json{{"path", row.path}}.dump());
    EXPECT_EQ(res.status, row.status) << row.path;
    EXPECT_EQ(res.body, row.body) << row.path;
    if (row.status == 200) {
      ASSERT_TRUE(rec.wait());
      // The opener gets the converted path, the same one the response reports, not the address
      // that was sent.
      EXPECT_EQ(rec.arg(), nlohmann::json::parse(res.body)["path"]);
    }
  }
  // Made second, so its script comes before the other recorder's on PATH. An opener that starts
  // but exits at once with an error turns the answer into a 500 that names the status.
  Recorder failing("exit 4\n");
  auto res = post_json(*r, "/api/local/open_path", nlohmann::json{{"path", d}}.dump());
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "xdg-open: exit status 4");
}

TEST(UiServe, EveryEndOfServingEndsTheProcessWithOne) {
  qyx::testing::TempDir tmp;
  qyx::testing::ScopedEnv docs("QYX_DOCUMENTS_DIR", (tmp / "docs").c_str());
  auto r = std::shared_ptr<const net::Router>(router());
  // serve stands in for the accept loop. A plain return is logged as a warning and an error as an
  // error with its text, yet both must end in exit code 1.
  struct Row {
    std::function<std::expected<void, std::string>(net::Server&)> serve;
    std::string line;
  } rows[] = {
      {[](net::Server&) -> std::expected<void, std::string> { return {}; }, "[qyx-client] WARN UI server завершился\n"},
      {[](net::Server&) -> std::expected<void, std::string> { return std::unexpected("accept: boom"); },
       "[qyx-client] ERROR UI server упал: accept: boom\n"},
  };
  for (const auto& row : rows) {
    std::vector<int> codes;
    UiServeHooks hooks;
    hooks.serve = row.serve;
    // Records the code and returns where the real exit would end the test process. Comparing the
    // whole vector later shows that exit was called exactly once.
    hooks.exit = [&](int code) { codes.push_back(code); };
    ::testing::internal::CaptureStderr();
    // Only serve and exit are replaced here, and port 0 lets the system pick a free port, so the
    // test cannot collide with a running client.
    run_ui_server("127.0.0.1:0", r, hooks);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), row.line);
    EXPECT_EQ(codes, std::vector<int>{1});
  }

  // A bind that keeps failing: every attempt made, the last error named, exit 1.
  int attempts = 0;
  std::vector<int> codes;
  UiServeHooks hooks;
  // Always fails and numbers its error, so the final message shows which attempt it came from. The
  // host arrives without the brackets of "[::1]:4711", while the log line prints the address as it
  // was given.
  hooks.bind = [&](std::shared_ptr<const net::Router>, const std::string& host,
                   std::uint16_t port) -> std::expected<std::unique_ptr<net::Server>, std::string> {
    ++attempts;
    EXPECT_EQ(host, "::1");
    EXPECT_EQ(port, 4711);
    return std::unexpected("Address already in use #" + std::to_string(attempts));
  };
  hooks.exit = [&](int code) { codes.push_back(code); };
  // Shortens the wait between attempts; with 50 of them the test would otherwise last as long as
  // the default pauses add up to.
  hooks.pause = std::chrono::milliseconds(1);
  ::testing::internal::CaptureStderr();
  run_ui_server("[::1]:4711", r, hooks);
  // The capture holds this one line for all 50 attempts: earlier failures print nothing, and #50
  // shows that the last error is the one reported.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[qyx-client] ERROR не удалось занять UI-порт [::1]:4711: Address already in use #50\n");
  EXPECT_EQ(attempts, 50);
  EXPECT_EQ(codes, std::vector<int>{1});
}

}  // namespace
}  // namespace qyx::client::ui_server
