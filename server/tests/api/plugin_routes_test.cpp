// The plugin routes through the server's own router on loopback: listing, audit, registry and
// reload over a real plugins folder; installs from folders, zip paths, links served by python's
// HTTP server and the registry; and the daemon's inject route with its token checks and a real
// chat turn against the scripted LLM endpoint.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "base/settings.hpp"
#include "common/core/digest.hpp"
#include "common/core/fs.hpp"
#include "hub/client_hub.hpp"
#include "hub/client_registry.hpp"
#include "plugins/manifest.hpp"
#include "plugins/plugin_manager.hpp"
#include "runner/turn_tasks.hpp"
#include "server/tests/api/chats_api_fixture.hpp"
#include "tests/fixtures/command_output.hpp"
#include "tests/fixtures/plugin_zip_server.hpp"
#include "tests/fixtures/scripted_client.hpp"
#include "tests/fixtures/temp_dir.hpp"

using namespace qyx;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fc = qyx::testing::fake_chat;
namespace fs = std::filesystem;

namespace {

// Base fixture for the route tests. The helpers write straight into the plugins folder or send
// HTTP to the running server, so a test can prepare state on disk and read the effect through a
// route, or the other way round.
class PluginRoutes : public qyx::testing::ChatsApi {
 protected:
  // Only the path is computed here; the folder is not created, which lets tests assert that
  // refused or read-only calls leave it absent.
  fs::path plugins() const { return base::resolve_data_dir() / "plugins"; }
  // A plugin folder under `plugins` holding this plugin.json text.
  void put(const std::string& folder, const std::string& manifest) {
    qyx::testing::write_text(plugins() / folder / "plugin.json", manifest);
  }
  // The extra fields are merged at the top level only: a key such as "enabled" is added, and one
  // that repeats a default, such as "name", replaces it whole.
  static json manifest(const std::string& id, json extra = json::object()) {
    json m = {{"id", id}, {"name", "N " + id}, {"version", "1.0"}, {"description", "d"}};
    m.update(extra);
    return m;
  }
  qyx::testing::HttpReply post(const std::string& path, const json& body) { return request("POST", path, body.dump()); }
  // Sends the request without the fixture's request helper, so the test alone decides the headers.
  // A nullopt token leaves the token header out, while an empty string sends it with an empty
  // value.
  qyx::testing::HttpReply inject(const json& body, std::optional<std::string> token) {
    std::vector<std::string> headers{"Content-Type: application/json"};
    if (token) headers.push_back("x-qyx-plugin-token: " + *token);
    return qyx::testing::http_request(server->port(), "POST", "/api/plugins/inject", body.dump(), headers);
  }
};

// The bodies are compared as raw text, so key names, key order and the empty arrays are all
// pinned. The last check shows that none of these four calls, the reload included, creates the
// plugins folder.
TEST_F(PluginRoutes, EmptyStateAnswersEmptyLists) {
  EXPECT_EQ(request("GET", "/api/plugins").body, R"({"plugins":[]})");
  EXPECT_EQ(request("GET", "/api/plugins/audit").body, R"({"items":[]})");
  EXPECT_EQ(request("GET", "/api/plugins/registry").body, R"({"items":[]})");
  EXPECT_EQ(request("POST", "/api/plugins/reload").body, R"({"ok":true,"plugins":[]})");
  EXPECT_FALSE(fs::exists(plugins()));
}

// Five folders are written out of order and two are listed: "c" is disabled, "a.b" has a dot in
// its id and "d" holds cut-off JSON. One bad folder must neither fail the request nor hide its
// neighbours.
TEST_F(PluginRoutes, ListingKeepsValidEnabledPluginsSortedById) {
  put("b-plug", manifest("b-plug").dump());
  // The innermost braces make one tool object and the next pair the array around it. The space in
  // the tool's name is deliberate: "my tool" has to come out as plugin_a_plug__my_tool.
  put("a_plug", manifest("a_plug", {{"tools", {{{"name", "my tool"}, {"command", "echo"}}}}}).dump());
  put("c", manifest("c", {{"enabled", false}}).dump());
  put("a.b", manifest("a.b").dump());
  put("d", "{\"id\": \"d\",");

  const json listed = get_json("/api/plugins");
  ASSERT_EQ(listed["plugins"].size(), 2u) << listed;
  const json& a = listed["plugins"][0];
  EXPECT_EQ(a["id"], "a_plug");
  EXPECT_EQ(listed["plugins"][1]["id"], "b-plug");
  std::vector<std::string> keys;
  for (const auto& [k, v] : a.items()) keys.push_back(k);
  // nlohmann's json iterates object keys in sorted order, so this compares the whole key set: a
  // field added to or dropped from the listing fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"active", "daemon", "description", "enabled", "id", "mcp", "name", "path",
                                            "tools", "version"}));
  EXPECT_EQ(a["tools"], json::array({"plugin_a_plug__my_tool"}));
  // A plugin without a daemon still has the key, with a null value.
  EXPECT_EQ(a["daemon"], nullptr);
  EXPECT_EQ(a["path"], (plugins() / "a_plug").string());
  // No active.json has been written yet, and without that file both listed plugins count as
  // active.
  EXPECT_EQ(a["active"], true);
  EXPECT_EQ(listed["plugins"][1]["active"], true);

  // An empty list is not the same as a missing file: now no plugin is active, yet both stay in the
  // listing, since being active and being enabled are separate things.
  qyx::testing::write_text(plugins() / "active.json", "[]");
  const json reloaded = json::parse(request("POST", "/api/plugins/reload").body);
  EXPECT_EQ(reloaded["ok"], true);
  ASSERT_EQ(reloaded["plugins"].size(), 2u);
  for (const auto& p : reloaded["plugins"]) EXPECT_EQ(p["active"], false) << p;
}

// The log holds n = 0 to 249, oldest first. The last 200 lines are 50 to 249, so the reversed
// answer starts at 249 and ends at 50.
TEST_F(PluginRoutes, AuditAnswersTheLast200LinesNewestFirst) {
  std::string log;
  for (int i = 0; i < 250; ++i) log += json{{"n", i}}.dump() + "\n";
  qyx::testing::write_text(plugins() / "audit.jsonl", log);
  json items = get_json("/api/plugins/audit")["items"];
  ASSERT_EQ(items.size(), 200u);
  EXPECT_EQ(items.front()["n"], 249);
  EXPECT_EQ(items.back()["n"], 50);

  // Ten damaged lines among the last 200 still count toward them.
  log.clear();
  for (int i = 0; i < 250; ++i) log += (i % 20 == 0 && i >= 50 ? std::string("{broken") : json{{"n", i}}.dump()) + "\r\n";
  qyx::testing::write_text(plugins() / "audit.jsonl", log);
  items = get_json("/api/plugins/audit")["items"];
  ASSERT_EQ(items.size(), 190u);
  EXPECT_EQ(items.front()["n"], 249);
  EXPECT_EQ(items.back()["n"], 50);

  // Valid JSON that is not an array is answered as an empty list, not as an error.
  qyx::testing::write_text(plugins() / "registry.json", "{}");
  EXPECT_EQ(request("GET", "/api/plugins/registry").body, R"({"items":[]})");
  // The items of an array pass through as they are: the unknown key "z" and even the bare number 5
  // are kept.
  qyx::testing::write_text(plugins() / "registry.json", R"([{"id":"x","z":1},5])");
  EXPECT_EQ(get_json("/api/plugins/registry")["items"], json::parse(R"([{"id":"x","z":1},5])"));
}

// Installs the same source twice under one id, first as a copy and then as a link, so the second
// half also covers replacing an installed plugin by a different kind of install.
TEST_F(PluginRoutes, InstallFromAFolderCopiesOrLinks) {
  const fs::path src = home / "src";
  qyx::testing::write_text(src / "plugin.json", manifest("pk", {{"tools", {{{"name", "t"}, {"command", "echo"}}}}}).dump());
  qyx::testing::write_text(src / "bin" / "run.sh", "echo\n");

  // The blanks around the path must be trimmed before it is looked up.
  auto r = post("/api/plugins/install", {{"target", "  " + src.string() + "  "}});
  ASSERT_EQ(r.status, 200) << r.body;
  const json copied = json::parse(r.body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : copied.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"daemon_pid", "id", "link", "local_tools", "mcp", "note", "ok", "path",
                                            "tools"}));
  EXPECT_EQ(copied["id"], "pk");
  EXPECT_EQ(copied["link"], false);
  EXPECT_EQ(copied["ok"], true);
  EXPECT_EQ(copied["note"], "manifest перечитывается на каждом раунде; новые tools доступны без перезапуска");
  EXPECT_EQ(copied["tools"], json::array({"plugin_pk__t"}));
  // The copy takes the whole folder with its subfolders, not just the manifest.
  EXPECT_TRUE(fs::exists(plugins() / "pk" / "bin" / "run.sh"));
  EXPECT_EQ(get_json("/api/plugins/audit")["items"][0]["event"], "install");
  // The install also records the id in active.json. Once that file exists it decides which plugins
  // are active, so a plugin missing from it would be listed as inactive.
  EXPECT_EQ(json::parse(qyx::testing::read_text(plugins() / "active.json")), json::array({"pk"}));

  r = post("/api/plugins/install", {{"target", src.string()}, {"link", true}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["link"], true);
  // A linked install stores the resolved path of the source in .source. Comparing with
  // fs::canonical keeps the check right when the temporary folder is itself reached through a
  // symlink.
  EXPECT_EQ(qyx::testing::read_text(plugins() / "pk" / ".source"), fs::canonical(src).string());
  // The earlier copy had bin/run.sh, so its absence shows that linking cleared the copy instead of
  // writing over it.
  EXPECT_FALSE(fs::exists(plugins() / "pk" / "bin"));
}

// Goes from refusals to accepted installs over one set of bundles and one registry file. The steps
// share the environment variables and the plugins folder, so their order matters: each group sets
// the variables it needs and removes the plugin left by the step before where a fresh install is
// to be checked.
TEST_F(PluginRoutes, InstallRefusalsAndFailures) {
  const fs::path zips = home / "zips";
  fs::create_directories(zips);
  // The server has to be built before the digest is taken: the test puts nothing into the folder
  // itself, and ok.zip is read from it just below.
  qyx::testing::ZipServer zip_server(zips);
  ASSERT_GT(zip_server.port, 0);
  const std::string ok_zip = zip_server.url("/ok.zip");
  const std::string digest = *core::sha256_file_hex(zips / "ok.zip");
  const fs::path key = home / "key.pem";
  qyx::testing::command_output("openssl genpkey -algorithm ed25519 -out '" + key.string() + "'");
  // The DER form of an Ed25519 public key ends with the 32 raw key bytes, hence the tail. In
  // base64 32 bytes give 44 characters and a 64-byte signature gives 88. The -w0 option leaves out
  // line breaks, so the size checks below hold exactly and catch a failed openssl call early.
  const std::string pub = qyx::testing::command_output("openssl pkey -in '" + key.string() +
                                                       "' -pubout -outform DER | tail -c 32 | base64 -w0");
  // A good signature of other bytes.
  qyx::testing::write_text(home / "other", "other");
  const std::string other_sig = qyx::testing::command_output("openssl pkeyutl -sign -rawin -inkey '" + key.string() +
                                                             "' -in '" + (home / "other").string() + "' | base64 -w0");
  ASSERT_EQ(pub.size(), 44u);
  ASSERT_EQ(other_sig.size(), 88u);
  // Both variables are cleared so that values from the developer's own environment cannot change
  // which refusal a case gets.
  home.env.unset("QYX_PLUGIN_PUBKEY");
  home.env.unset("QYX_PLUGIN_REQUIRE_SIGNATURE");
  // Nothing at all may be fetched from a refused link: the scripted endpoint counts requests.
  const std::string counted = fake.base_url() + "/bundle.zip";

  // The expected answer for an unchecked link. The direct install and the registry install must
  // give the same text, so it is written once.
  const std::string kAskForVerification =
      "архив плагина по ссылке — это код, который будет запущен: передайте sha256 (SHA-256 архива, 64 hex), "
      "signature (подпись Ed25519 в base64, ключ QYX_PLUGIN_PUBKEY) или allow_unsigned: true — согласие "
      "установить без проверки";
  struct Case {
    const char* what;
    std::string path;
    json body;
    int status;
    std::string text;  // a text ending in "…" is a prefix
  } cases[] = {
      {"no target", "/api/plugins/install", json::object(), 400, "target is required"},
      {"blank target", "/api/plugins/install", {{"target", " \t"}}, 400, "target is required"},
      {"no id", "/api/plugins/install_registry", json::object(), 400, "id is required"},
      {"zip path", "/api/plugins/install", {{"target", (zips / "ok.zip").string()}}, 500,
       "bundle: нет корректного plugin.json"},
      {"404 with sha256", "/api/plugins/install", {{"target", zip_server.url("/x.zip")}, {"sha256", digest}}, 502,
       "скачивание " + zip_server.url("/x.zip") + ": HTTP 404 Not Found"},
      {"wrong sha256", "/api/plugins/install", {{"target", ok_zip}, {"sha256", std::string(64, '0')}}, 500,
       "sha256 mismatch: got " + digest},
      {"unverified link", "/api/plugins/install", {{"target", counted}}, 400, kAskForVerification},
      {"unverified link, blank checks", "/api/plugins/install",
       {{"target", counted}, {"sha256", " "}, {"signature", "\n"}, {"allow_unsigned", false}}, 400,
       kAskForVerification},
      {"signature without a key", "/api/plugins/install", {{"target", ok_zip}, {"signature", other_sig}}, 500,
       "QYX_PLUGIN_PUBKEY не задан"},
      {"registry id not listed", "/api/plugins/install_registry", {{"id", " x "}}, 500, "плагин x не найден в registry"},
      // The catalogue's entry of a bare link is the same unchecked code: the page asks first.
      {"registry link unverified", "/api/plugins/install_registry", {{"id", "linked"}}, 400, kAskForVerification},
  };
  // Written before the loop because the registry cases read it: "linked" is found and then refused
  // for lack of a check, while " x " is trimmed to "x" and not found.
  qyx::testing::write_text(plugins() / "registry.json", json::array({{{"id", "linked"}, {"url", counted}}}).dump());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = post(c.path, c.body);
    EXPECT_EQ(r.status, c.status);
    if (c.text.ends_with("…"))
      EXPECT_EQ(r.body.rfind(c.text.substr(0, c.text.size() - std::string("…").size()), 0), 0u) << r.body;
    else
      EXPECT_EQ(r.body, c.text);
  }
  // The unverified links point at the scripted endpoint, so zero hits proves that the refusal
  // comes before any download and not after it.
  EXPECT_EQ(fake.total_hits(), 0);
  // The wrong digest case did download the archive, since its error quotes the digest it got.
  // Nothing of it may remain installed.
  EXPECT_FALSE(fs::exists(plugins() / "zipped"));

  {
    // The same request failed above for want of a key. With the key set it reaches the
    // verification itself, and as the signature is well formed it fails only because it belongs to
    // other bytes.
    home.env.set("QYX_PLUGIN_PUBKEY", pub);
    auto bad = post("/api/plugins/install", {{"target", ok_zip}, {"signature", other_sig}});
    EXPECT_EQ(bad.body, "plugin signature invalid");
    home.env.unset("QYX_PLUGIN_PUBKEY");
  }

  // The user's consent, or the requirement switched off, installs the link as it is.
  auto consented = post("/api/plugins/install", {{"target", ok_zip}, {"allow_unsigned", true}});
  ASSERT_EQ(consented.status, 200) << consented.body;
  EXPECT_EQ(json::parse(consented.body)["id"], "zipped");
  // Removed between installs so that the next check cannot pass on what the previous one left
  // behind.
  fs::remove_all(plugins() / "zipped");
  qyx::testing::write_text(plugins() / "registry.json", json::array({{{"id", "linked"}, {"url", ok_zip}}}).dump());
  auto from_catalogue = post("/api/plugins/install_registry", {{"id", "linked"}, {"allow_unsigned", true}});
  ASSERT_EQ(from_catalogue.status, 200) << from_catalogue.body;
  // Reads the manifest from disk, not from the answer, to see that the bundle was really unpacked
  // and that the plugin is enabled.
  EXPECT_EQ(plugins::load_plugin_manifest(plugins() / "zipped")->enabled, true);
  fs::remove_all(plugins() / "zipped");
  // Both spellings switch the requirement off, the upper-case one included. With it off, a bare
  // link installs without consent, digest or signature.
  for (const char* off : {"0", "FALSE"}) {
    home.env.set("QYX_PLUGIN_REQUIRE_SIGNATURE", off);
    auto r = post("/api/plugins/install", {{"target", ok_zip}});
    EXPECT_EQ(r.status, 200) << off << ": " << r.body;
  }
  // Switched on explicitly, the runtime's own rule still asks for a signature even with consent.
  home.env.set("QYX_PLUGIN_REQUIRE_SIGNATURE", "1");
  // Neither consent nor a correct digest can stand in for a signature while the requirement is on.
  // Both bodies would be enough with the variable unset.
  for (const json& body : {json{{"target", ok_zip}, {"allow_unsigned", true}}, json{{"target", ok_zip}, {"sha256", digest}}}) {
    auto r = post("/api/plugins/install", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "нужна подпись плагина (QYX_PLUGIN_REQUIRE_SIGNATURE=1): передайте signature — подпись "
                      "Ed25519 архива в base64, проверяемую ключом QYX_PLUGIN_PUBKEY");
  }

  // Registry entries: one without path or url, one with a relative path.
  qyx::testing::write_text(plugins() / "reg" / "plugin.json", manifest("reg").dump());
  qyx::testing::write_text(plugins() / "registry.json", R"([{"id":"bare"},{"id":"reg","path":" reg "}])");
  auto bare = post("/api/plugins/install_registry", {{"id", "bare"}});
  EXPECT_EQ(bare.status, 500);
  EXPECT_EQ(bare.body, "у bare нет path/url в registry");
  // The bundle is the plugin's own folder: the installer refuses to copy it onto itself.
  fs::rename(plugins() / "reg", home / "reg-src");
  qyx::testing::write_text(plugins() / "registry.json",
                           json::array({{{"id", "reg"}, {"path", (home / "reg-src").string()}}}).dump());
  auto reg = post("/api/plugins/install_registry", {{"id", "reg"}});
  ASSERT_EQ(reg.status, 200) << reg.body;
  EXPECT_EQ(json::parse(reg.body)["id"], "reg");
  EXPECT_TRUE(fs::exists(plugins() / "reg" / "plugin.json"));
}

// The same routes with the real hub, a desktop client played over HTTP answering its jobs.
class PluginSwitch : public PluginRoutes {
 protected:
  // The base set-up has already started a server. It is dropped and a new one is bound after the
  // hub is put into the state, because the router is built from that state. Port 0 lets the system
  // pick a free port, so the client can only be connected once the server is up.
  void SetUp() override {
    PluginRoutes::SetUp();
    server.reset();
    state.hub = std::make_shared<hub::ClientHub>(state.clients);
    auto srv = net::Server::bind(app::build_api_router(state), "127.0.0.1", 0);
    ASSERT_TRUE(srv) << srv.error();
    server = std::move(*srv);
    server->start();
    client = connect("c1");
    const auto end = std::chrono::steady_clock::now() + 10s;
    // Waits until the client is registered, as a job sent earlier would find no client to take it.
    // The wait is bounded and does not fail by itself; a client that never came shows up in the
    // tests' own checks.
    while (hub::list_clients(*state.clients).empty() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(10ms);
  }
  // The answer function captures the fixture and reads its two flags for each job, so a test can
  // change the client's behaviour between requests without connecting it again. Any client made
  // here must be gone before the fixture is.
  std::unique_ptr<qyx::testing::ScriptedClient> connect(const std::string& id) {
    return std::make_unique<qyx::testing::ScriptedClient>(
        "http://127.0.0.1:" + std::to_string(server->port()), id, "",
        qyx::testing::ScriptedClient::Script{.answer = [this](const json& job) -> json {
          // The refusal is an ordinary answer holding an "error" key: from the server's side the
          // job was delivered and answered, which is why it later shows up inside an "Ok".
          if (job["name"] == "local_tool_install" && refuse_tools) return {{"error", "диск полон"}};
          // A client of an earlier release knows no removal jobs.
          const std::string name = job["name"];
          if (old_client && name.ends_with("_remove")) return {{"error", "unknown local tool " + name}};
          // Echoes the asked names as removed, so the tests can follow them from the manifest
          // through the job to the route's answer.
          if (name.ends_with("_remove")) return {{"kept", json::array()}, {"ok", true}, {"removed", job["args"]["names"]}};
          return {{"ok", true}};
        }});
  }
  void TearDown() override {
    // The client must end here and not with the fixture's members: members are destroyed in
    // reverse order, so the flags its answer function reads would go before it.
    client.reset();
    if (state.clients) state.clients->closing.request_stop();
    PluginRoutes::TearDown();
  }
  // The jobs the client got since the last call: name and args.
  std::vector<json> new_jobs() {
    // Jobs are rebuilt with just args and name, so comparisons ignore whatever else a job carries.
    // Each call moves the mark to the end, so calling it and dropping the result is the way to
    // skip jobs that are of no interest.
    std::vector<json> out;
    const auto all = client->jobs();
    for (std::size_t i = seen; i < all.size(); ++i) out.push_back({{"args", all[i]["args"]}, {"name", all[i]["name"]}});
    seen = all.size();
    return out;
  }
  json chat_plugins(const std::string& chat) { return get_json("/api/chats/" + chat + "/plugins"); }
  bool daemon_running(const std::string& id) {
    // Asks the manager in-process with no hub, so the question itself sends nothing to the client
    // and does not disturb the job counts. An id missing from the list counts as not running.
    auto r = plugins::run_plugin_manager({{"action", "daemon_status"}}, nullptr, {});
    for (const auto& d : (*r)["daemons"])
      if (d["id"] == id) return d["running"] == true;
    return false;
  }

  std::unique_ptr<qyx::testing::ScriptedClient> client;
  // Atomic because the client answers on another thread while the test thread waits in a request
  // or changes the flags.
  std::atomic<bool> refuse_tools = false;
  std::atomic<bool> old_client = false;
  // The number of c1's jobs already handed out by new_jobs; it is an index into the client's full
  // job list, which only grows.
  std::size_t seen = 0;
};

// Follows one plugin through its life: installed by the model, set up by the user's switch,
// switched off and on, removed, then installed by the user. The job counts are the main evidence,
// so each stage has to consume its jobs through new_jobs before the next begins.
TEST_F(PluginSwitch, WhatTheModelInstalledIsListedOffAndTheUsersSwitchSetsItUpOnce) {
  const fs::path src = home / "helper-src";
  const json mcp_spec = {{"name", "srv"}, {"command", "node"}, {"args", {"s.js"}}};
  const json local_spec = {{"name", "lt"}, {"command", "echo hi"}, {"description", "d"}};
  qyx::testing::write_text(src / "plugin.json",
                           manifest("helper", {{"tools", {{{"name", "t"}, {"command", "echo"}}}},
                                               {"mcp", {mcp_spec}},
                                               {"local_tools", {local_spec}},
                                               {"daemon", {{"command", "sleep"}, {"args", {"30"}}}}})
                               .dump());
  // A bundle cannot speak for its installer.
  qyx::testing::write_text(src / ".install.json", R"({"by":"user","set_up":true})");
  const std::string chat = new_chat();

  // Calls the manager directly, as opposed to the install route. This is what makes the record say
  // "model"; the same bundle sent through the route near the end is recorded as "user".
  auto installed = plugins::run_plugin_manager({{"action", "install_bundle"}, {"target", src.string()}}, state.hub, {});
  ASSERT_TRUE(installed) << installed.error();
  ASSERT_EQ(new_jobs().size(), 1u);  // its MCP server, added switched off
  // The manifest declares a daemon, but the model's install must not start it.
  EXPECT_FALSE(daemon_running("helper"));

  // Listed in the pane as switched off, by the model; not among the chat's plugins.
  json listed = chat_plugins(chat);
  // A fresh plugin of the model's appears in one list only: it is in switched_off and not in
  // installed.
  EXPECT_EQ(listed["installed"], json::array());
  ASSERT_EQ(listed["switched_off"].size(), 1u) << listed;
  const json& off = listed["switched_off"][0];
  EXPECT_EQ(off["id"], "helper");
  EXPECT_EQ(off["enabled"], false);
  // The bundle shipped an .install.json saying "user", so "model" here proves that the file was
  // not carried over from the source.
  EXPECT_EQ(off["installed_by"], "model");
  EXPECT_EQ(off["linked"], false);
  EXPECT_EQ(off["mcp"], json::array({"srv"}));
  EXPECT_EQ(off["local_tools"], json::array({"plugin_helper__lt"}));
  EXPECT_EQ(off["tools"], json::array({"plugin_helper__t"}));
  // The record is the installer's, for the model's file action too.
  auto forged = plugins::run_plugin_manager(
      {{"action", "write_file"}, {"id", "helper"}, {"path", "./.install.json"}, {"content", R"({"by":"user"})"}},
      nullptr, {});
  // The path was written with a leading "./", so the refusal cannot rest on comparing the raw text
  // with the record's name.
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.error(), ".install.json ведёт установщик");
  // Nor can the model switch it on for the user.
  EXPECT_FALSE(plugins::run_plugin_manager({{"action", "enable"}, {"id", "helper"}}, state.hub, {}));
  // Neither the refused write nor the refused switch-on may reach the client.
  EXPECT_TRUE(new_jobs().empty());

  // The user's switch-on does what a user's install does: the MCP server as its manifest says
  // (on), the local tools installed, the daemon started. The client refuses the tools this time.
  refuse_tools = true;
  auto on = post("/api/plugins/enable", {{"id", " helper "}, {"enabled", true}});
  ASSERT_EQ(on.status, 200) << on.body;
  json answer = json::parse(on.body);
  EXPECT_EQ(answer["enabled"], true);
  // The outer "Ok" says that the client answered the job; the object inside is the client's own
  // reply, passed on unchanged.
  EXPECT_EQ(answer["mcp"], json::parse(R"([{"name":"srv","result":{"Ok":{"ok":true}}}])"));
  // A refusal by the client is also an "Ok" at the outer level, and the route still answers 200
  // with the plugin enabled. It does leave the set-up unfinished, which the later switch-on
  // depends on.
  EXPECT_EQ(answer["local_tools"], json::parse(R"([{"Ok":{"error":"диск полон"}}])"));
  EXPECT_TRUE(answer["daemon_pid"].is_number()) << answer;
  EXPECT_TRUE(daemon_running("helper"));
  // The manifest gave only a name, a command and args. The other fields are filled with empty
  // values before the job is sent, and the plugin's id is added so that the client knows the
  // owner.
  const json mcp_on = {{"args", {"s.js"}}, {"command", "node"}, {"enabled", true}, {"env", json::object()},
                       {"headers", json::object()}, {"name", "srv"}, {"plugin", "helper"}, {"transport", ""},
                       {"url", ""}};
  // The client gets the tool under its own name, "lt", while the listing above shows it as
  // plugin_helper__lt.
  const json tools_job = {{"files", {{{"name", "lt"},
                                      {"tool", {{"command", "echo hi"}, {"cwd", nullptr}, {"description", "d"},
                                                {"kind", "cmd"}, {"name", "lt"}}}}}},
                          {"plugin", "helper"}};
  // Compares the complete jobs and their order: the MCP server first, then the local tools.
  EXPECT_EQ(new_jobs(), (std::vector<json>{{{"args", mcp_on}, {"name", "local_mcp_add"}},
                                           {{"args", tools_job}, {"name", "local_tool_install"}}}));
  listed = chat_plugins(chat);
  EXPECT_EQ(listed["switched_off"], json::array());
  ASSERT_EQ(listed["installed"].size(), 1u);
  EXPECT_EQ(listed["installed"][0]["id"], "helper");

  // Switched off, its daemon stops and nothing is asked of the client; switched on again, the
  // set-up that did not reach its end runs again, and once it has, never more.
  auto off_again = post("/api/plugins/enable", {{"id", "helper"}, {"enabled", false}});
  ASSERT_EQ(off_again.status, 200) << off_again.body;
  // Switching off answers only these three keys: with no set-up work done there are no mcp or
  // local_tools results to report.
  EXPECT_EQ(json::parse(off_again.body), json::parse(R"({"enabled":false,"id":"helper","ok":true})"));
  EXPECT_FALSE(daemon_running("helper"));
  // The user's switching does not change who installed the plugin.
  EXPECT_EQ(chat_plugins(chat)["switched_off"][0]["installed_by"], "model");
  refuse_tools = false;
  ASSERT_EQ(post("/api/plugins/enable", {{"id", "helper"}, {"enabled", true}}).status, 200);
  // The repeated set-up runs from its start, not just from the part that failed: the MCP server is
  // sent again together with the local tools, which makes two jobs.
  EXPECT_EQ(new_jobs().size(), 2u);
  ASSERT_EQ(post("/api/plugins/enable", {{"id", "helper"}, {"enabled", false}}).status, 200);
  auto third = post("/api/plugins/enable", {{"id", "helper"}, {"enabled", true}});
  ASSERT_EQ(third.status, 200) << third.body;
  // The set-up is now complete, so the answer has no client results. The daemon still has to start
  // at each switch-on, as checked just below.
  EXPECT_EQ(json::parse(third.body), json::parse(R"({"enabled":true,"id":"helper","ok":true})"));
  EXPECT_TRUE(new_jobs().empty());
  EXPECT_TRUE(daemon_running("helper"));

  // Removal from the pane; ids that name no plugin.
  struct Case {
    std::string path;
    json body;
    int status;
    std::string text;
  } cases[] = {
      {"/api/plugins/enable", {{"id", "../etc"}, {"enabled", true}}, 400, "plugin_manager: нужен корректный id"},
      {"/api/plugins/enable", {{"id", "nosuch"}, {"enabled", true}}, 404, "плагин nosuch не установлен"},
      {"/api/plugins/remove", {{"id", "nosuch"}}, 404, "плагин nosuch не установлен"},
  };
  // A malformed id is a bad request (400), while a well-formed id with no plugin behind it is 404.
  // The path form "../etc" is turned down by the id check, before any lookup by that name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body.dump());
    auto r = post(c.path, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.text);
  }
  auto removed = post("/api/plugins/remove", {{"id", "helper"}});
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_FALSE(daemon_running("helper"));
  EXPECT_FALSE(fs::exists(plugins() / "helper"));
  EXPECT_EQ(chat_plugins(chat)["installed"], json::array());
  EXPECT_EQ(new_jobs().size(), 2u);  // its MCP server and local tools taken off the client

  // The user's own install is set up at once: switched off and on it asks the client nothing.
  ASSERT_EQ(post("/api/plugins/install", {{"target", src.string()}}).status, 200);
  EXPECT_EQ(new_jobs().size(), 2u);
  ASSERT_EQ(post("/api/plugins/enable", {{"id", "helper"}, {"enabled", false}}).status, 200);
  EXPECT_EQ(chat_plugins(chat)["switched_off"][0]["installed_by"], "user");
  ASSERT_EQ(post("/api/plugins/enable", {{"id", "helper"}, {"enabled", true}}).status, 200);
  EXPECT_TRUE(new_jobs().empty());
  ASSERT_EQ(post("/api/plugins/remove", {{"id", "helper"}}).status, 200);
}

// A removed plugin leaves nothing running: its daemon ends and the client is asked to take off
// the MCP servers and local tools it registered, naming the plugin, which the client noted at
// the set-up; what could not be taken off is said in the answer and the audit.
TEST_F(PluginSwitch, RemovalTakesWhatTheSetUpRegisteredOffTheClient) {
  // The bundle has two MCP servers, one started by a command and one reached by URL, and one local
  // tool. This gives three set-up jobs, one for each server and one for the tools, against two at
  // removal, where the servers' names travel together.
  const fs::path src = home / "helper-src";
  qyx::testing::write_text(
      src / "plugin.json",
      manifest("helper", {{"mcp", {{{"name", "srv"}, {"command", "node"}}, {{"name", "web"}, {"url", "http://h/mcp"}}}},
                          {"local_tools", {{{"name", "lt"}, {"command", "echo hi"}}}},
                          {"daemon", {{"command", "sleep"}, {"args", {"30"}}}}})
          .dump());
  auto installed = post("/api/plugins/install", {{"target", src.string()}});
  ASSERT_EQ(installed.status, 200) << installed.body;
  // The pid is kept now because after the removal there is no plugin left to ask for it.
  const json pid = json::parse(installed.body)["daemon_pid"];
  ASSERT_TRUE(pid.is_number()) << installed.body;
  std::vector<json> jobs = new_jobs();
  ASSERT_EQ(jobs.size(), 3u);
  for (const auto& j : jobs) EXPECT_EQ(j["args"]["plugin"], "helper") << j;

  auto removed = post("/api/plugins/remove", {{"id", "helper"}});
  ASSERT_EQ(removed.status, 200) << removed.body;
  // The inner objects are the scripted client's answers, so the "removed" lists also show which
  // names the server asked for.
  EXPECT_EQ(json::parse(removed.body),
            json::parse(R"({"id":"helper","local_tools":[{"Ok":{"kept":[],"ok":true,"removed":["lt"]}}],)"
                        R"("mcp":[{"Ok":{"kept":[],"ok":true,"removed":["srv","web"]}}],"ok":true,"removed":true})"));
  EXPECT_EQ(new_jobs(),
            (std::vector<json>{
                {{"args", {{"names", {"srv", "web"}}, {"plugin", "helper"}}}, {"name", "local_mcp_remove"}},
                {{"args", {{"names", {"lt"}}, {"plugin", "helper"}}}, {"name", "local_tool_remove"}}}));
  EXPECT_FALSE(daemon_running("helper"));
  // Signal 0 delivers nothing and only tests whether the pid exists. A child that has exited but
  // was not waited for still exists in this sense, so the check also needs the daemon to have been
  // reaped.
  EXPECT_NE(::kill(static_cast<pid_t>(pid.get<long>()), 0), 0);  // the process itself has ended
  EXPECT_FALSE(fs::exists(plugins() / "helper"));

  // A client that cannot take them off, and no client at all: removed all the same, and said.
  struct Case {
    const char* what;
    bool old;
    bool no_client;
    std::string left;
  } cases[] = {
      {"earlier client", true, false,
       "на клиенте остались MCP-серверы srv, web (unknown local tool local_mcp_remove); локальные инструменты lt "
       "(unknown local tool local_tool_remove): удалите их там сами (панель MCP, папка локальных инструментов "
       "клиента)"},
      {"no client", false, true,
       "клиент не подключён: MCP-серверы srv, web и локальные инструменты lt будут сняты с клиента, когда он "
       "подключится"},
  };
  // Each round installs the plugin afresh with a working client, then removes it under the case's
  // condition. The install always succeeds in full, so what is left behind comes from the removal
  // alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(post("/api/plugins/install", {{"target", src.string()}}).status, 200);
    // Drops the jobs of this install, and in the second round also the removal jobs that the first
    // round left unread.
    new_jobs();
    old_client = c.old;
    // A null hub plays the missing client even though c1 is still connected. The flag is put back
    // right after the call, before an assertion can leave the test early.
    auto r = plugins::run_plugin_manager({{"action", "remove"}, {"id", "helper"}}, c.no_client ? nullptr : state.hub, {});
    old_client = false;
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["removed"], true);
    EXPECT_EQ((*r).value("left", ""), c.left);
    EXPECT_FALSE(fs::exists(plugins() / "helper"));
    EXPECT_FALSE(daemon_running("helper"));
    // The audit answers newest first, so item 0 is the removal just made.
    EXPECT_EQ(get_json("/api/plugins/audit")["items"][0]["detail"], c.left);
  }
  // What no client got is asked of the next one that polls, and kept until a client has it.
  EXPECT_TRUE(fs::exists(plugins() / "takedowns.json"));
  // Also moves the mark to the end of c1's present jobs; the erase further down counts on it.
  EXPECT_TRUE(new_jobs().empty());
  auto next = connect("c2");
  const auto end = std::chrono::steady_clock::now() + 20s;
  // The file disappearing is the sign that the waiting removals were handed over, so the job lists
  // are read only after this.
  while (fs::exists(plugins() / "takedowns.json") && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(fs::exists(plugins() / "takedowns.json"));
  // c1's jobs are gathered first and in order, so the first "seen" entries are exactly its earlier
  // ones and can be cut off the front. With the clients in the other order the cut would take the
  // wrong jobs.
  std::vector<json> got;
  for (const auto* c : {client.get(), next.get()})
    for (const auto& j : c->jobs()) got.push_back({{"args", j["args"]}, {"name", j["name"]}});
  got.erase(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(seen));  // c1's earlier jobs
  // Either client may have taken either job.
  std::sort(got.begin(), got.end(), [](const json& a, const json& b) { return a["name"] < b["name"]; });
  // Each job appears once across both clients: a removal handed to both, or asked again, would
  // make the list longer.
  EXPECT_EQ(got, (std::vector<json>{
                     {{"args", {{"names", {"srv", "web"}}, {"plugin", "helper"}}}, {"name", "local_mcp_remove"}},
                     {{"args", {{"names", {"lt"}}, {"plugin", "helper"}}}, {"name", "local_tool_remove"}}}));
}

// Goes from ids that can have no token, through the call that creates one, to requests with the
// right token but a bad body. The order of the server's checks is visible in which error wins.
TEST_F(PluginRoutes, InjectRefusesBadIdsAndTokens) {
  const std::string chat_id = new_chat();
  // An id with dots, a slash, 65 characters or only blanks gets the same 401 and text as a wrong
  // token, so the caller cannot tell which of the two was at fault.
  for (const std::string& id : std::vector<std::string>{"..", "a/b", std::string(65, 'p'), "  "}) {
    SCOPED_TRACE(id);
    auto r = inject({{"plugin_id", id}, {"chat_id", chat_id}, {"message", "m"}}, "t");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "bad plugin token");
  }
  EXPECT_FALSE(fs::exists(plugins()));
  // A plugin that is not installed has no token, and nothing is made for it.
  auto unknown = inject({{"plugin_id", "nosuch"}, {"chat_id", chat_id}, {"message", "m"}}, "t");
  EXPECT_EQ(unknown.status, 401);
  EXPECT_EQ(unknown.body, "bad plugin token");
  EXPECT_FALSE(fs::exists(plugins() / "nosuch"));

  // The first call for an installed plugin makes its token and is refused.
  qyx::testing::write_text(plugins() / "p" / "plugin.json", R"({"id":"p","name":"p"})");
  // This refused call is needed: it creates the token file that the rest of the test reads.
  auto first = inject({{"plugin_id", "p"}, {"chat_id", chat_id}, {"message", "m"}}, "guess");
  EXPECT_EQ(first.status, 401);
  const fs::path token_file = plugins() / "p" / ".inject-token";
  const std::string token = qyx::testing::read_text(token_file);
  // The token is 32 lower-case hex digits. The size is checked too because an empty string would
  // pass the character check alone.
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
  struct stat st {};
  ASSERT_EQ(::stat(token_file.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode. What remains must be read and write for the
  // owner and nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Leaves chat_id out on purpose. With a bad token this body gets 401 and with a good one 400,
  // which shows that the token is checked first. The padded " p " must be trimmed to find the
  // plugin.
  const json body = {{"plugin_id", " p "}, {"message", "m"}};
  struct Case {
    std::optional<std::string> header;
    json body;
    int status;
    const char* text;
  } cases[] = {
      {std::nullopt, body, 401, "bad plugin token"},
      {token + "x", body, 401, "bad plugin token"},
      {token + "\xC3\xA9", body, 401, "bad plugin token"},
      {" \t" + token + "  ", body, 400, "chat_id is required"},
      {token, {{"plugin_id", "p"}, {"chat_id", "  "}, {"message", "m"}}, 400, "chat_id is required"},
      {token, {{"plugin_id", "p"}, {"chat_id", chat_id}, {"message", "  "}}, 400, "message is empty"},
      {token, {{"plugin_id", "p"}, {"chat_id", "nochat"}, {"message", "m"}}, 404, "chat not found"},
  };
  // The token must match in full: one extra character, ASCII or not, is refused, while blanks and
  // tabs around a right token are ignored.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump() + " " + c.header.value_or("(none)"));
    auto r = inject(c.body, c.header);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.text);
  }
  // No refused call may start a turn: the LLM endpoint was not asked and the chat has no messages,
  // not even the user's.
  EXPECT_EQ(fake.total_hits(), 0);
  EXPECT_EQ(chat(chat_id).messages.size(), 0u);
}

// Covers one long turn with a rival call during it, then two short turns with unusual endings, all
// in the same chat. A turn must be over before the next begins, or the inject would be refused
// with 409.
TEST_F(PluginRoutes, InjectRunsATurnAndAnswersItsText) {
  use_fake_endpoint();
  const std::string chat_id = new_chat();
  // The manifest names the chat, so the daemon may leave it out.
  put("p", manifest("p", {{"chat_id", " " + chat_id + " "}}).dump());
  // The empty token is refused, but the call makes the token file, so it has to come before the
  // read on the next line.
  EXPECT_EQ(inject({{"plugin_id", "p"}, {"message", "m"}}, "").status, 401);
  const std::string token = qyx::testing::read_text(plugins() / "p" / ".inject-token");

  // The one-second pause between "Hel" and "lo" keeps the turn running long enough for the second
  // inject to meet it.
  ASSERT_TRUE(fake.set_chat({fc::stream({fc::content("Hel"), fc::after(1.0, fc::content("lo")), fc::done()})}));
  qyx::testing::HttpReply answered;
  double answered_at = 0;
  // Inject blocks until the turn ends, so it runs on its own thread. Both results are written
  // there and read only after the join, which is why they need no lock.
  std::thread first([&] {
    answered = inject({{"plugin_id", "p"}, {"message", "  hi there "}}, token);
    // Uses the system clock, not the steady one used for deadlines, because the value is compared
    // with the time that the endpoint noted for the request.
    answered_at = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  });
  // A second inject while the turn runs is refused.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // Without this wait the two calls would race and either could be the one refused.
  while (!state.generations->contains(chat_id) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(state.generations->contains(chat_id));
  auto busy = inject({{"plugin_id", "p"}, {"chat_id", chat_id}, {"message", "again"}}, token);
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body, "generation already running in this chat");
  first.join();
  ASSERT_EQ(answered.status, 200) << answered.body;
  // The reply joins the streamed pieces, "Hel" and "lo". The chat_id comes back without the blanks
  // it has in the manifest.
  EXPECT_EQ(answered.body, json({{"chat_id", chat_id}, {"ok", true}, {"plugin_id", "p"}, {"reply", "Hello"}}).dump());
  // The answer follows the turn's end, not some later close of the stream: the last chunk
  // leaves the endpoint a second after the request came in.
  double asked_at = 0;
  // Only chat completion requests count; should there be several, the last one's time is kept.
  for (const auto& q : fake.requests())
    if (q["path"].get<std::string>().ends_with("/chat/completions")) asked_at = q["time"].get<double>();
  // For example, asked at 100.0 the last piece leaves at 101.0, and the answer must have arrived
  // before 103.0. The two seconds are slack for a slow machine.
  EXPECT_LT(answered_at - (asked_at + 1.0), 2.0);
  // The HTTP answer may come before the turn's task has fully finished, so the stored messages are
  // read only once the tasks are idle.
  ASSERT_TRUE(runner::turn_tasks().wait_idle(20s));
  const auto msgs = chat(chat_id).messages;
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].role, "user");
  // The user's text is stored with its blanks: blanks matter only for deciding that a message is
  // empty, not for what is kept.
  EXPECT_EQ(msgs[0].content, "  hi there ");
  EXPECT_EQ(msgs[1].role, "assistant");
  EXPECT_EQ(msgs[1].content, "Hello");

  // A turn of tool calls only answers an empty reply; a broken stream the text so far.
  struct Case {
    const char* what;
    // The scripted replies are used up in order by the requests of one turn. In the first case the
    // model calls a tool and then ends without text, so the turn needs two of them.
    std::vector<json> replies;
    const char* reply;
  } cases[] = {
      {"tools only", {fc::tool_calls(1), fc::stream({fc::done()})}, ""},
      {"broken", {fc::stream({fc::content("par"), fc::content("tial")}, "close")}, "partial"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(fake.set_chat(c.replies));
    auto r = inject({{"plugin_id", "p"}, {"chat_id", chat_id}, {"message", "go"}}, token);
    // Both endings still answer 200: neither an empty reply nor a broken stream is turned into an
    // HTTP error.
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json::parse(r.body)["reply"], c.reply);
    // Lets the turn finish before the next case replaces the script and injects into the same
    // chat.
    ASSERT_TRUE(runner::turn_tasks().wait_idle(20s));
  }
}

}  // namespace
