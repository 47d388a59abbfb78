// The real qyx-server binary on loopback: start-up, files, modes and settings.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <cctype>


#include "common/core/json_read.hpp"
#include "common/core/json_write.hpp"
#include "tests/fixtures/build_paths.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/fixtures/tools_entry_check.hpp"

using namespace qyx::testing;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Launches the server binary as a child process, with an environment confined to a temporary
// folder, and judges it from outside by its output, exit code, files and their modes. The fixture
// keeps one port and one environment map for the whole test; a test edits the map first and then
// calls start or start_ready, since the map is handed over at launch. Tests that inspect the
// database with the sqlite3 tool, or start again on the same port, first drop the server handle.
// run_cli returns only the command's output, so a pipe that cannot be opened looks like an empty
// answer.
std::string run_cli(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

unsigned mode_of(const fs::path& p) {
  // The braces zero the struct, so a path that cannot be read gives mode 0 and fails the
  // comparison with 0700 or 0600.
  struct stat st {};
  ::stat(p.c_str(), &st);
  // The mask drops the file type and the special bits: a folder's 040700 becomes 0700.
  return st.st_mode & 0777;
}

// Members are built in declaration order, so t and port must stay above env, which is computed
// from both. They are destroyed in reverse, so the server handle goes before the temporary folder.
struct ServerTest : ::testing::Test {
  TempDir t;
  int port = free_port();
  std::map<std::string, std::string> env = isolated_env(t.path(), port);
  std::unique_ptr<ServerProcess> server;

  // Does not wait for readiness, so tests that expect the process to end by itself call it
  // directly; the others go through start_ready.
  void start(const std::vector<std::string>& args = {}, const fs::path& bin = qyx::testing::server_bin()) {
    // In the test's folder: a blank data folder means the folder the server starts in.
    server = ServerProcess::start(env, args, bin, t.path());
    ASSERT_TRUE(server);
  }
  void start_ready(const fs::path& bin = qyx::testing::server_bin()) {
    start({}, bin);
    ASSERT_TRUE(server->wait_ready()) << server->out() << server->err();
  }
  // A copy of the binary in its own folder, so a ports.json can lie beside it.
  fs::path private_binary() {
    fs::path bin = t / "app/qyx-server";
    fs::create_directories(bin.parent_path());
    fs::copy_file(qyx::testing::server_bin(), bin);
    // Replaces the mode with exactly 0700, whatever the built binary had.
    fs::permissions(bin, fs::perms::owner_all);
    return bin;
  }
};

}  // namespace

TEST_F(ServerTest, StartLineLogAndSystemTrace) {
  start_ready();
  std::string d = (t / "d").string();
  // Compared as a whole, so one more line on standard output would fail the test.
  EXPECT_EQ(server->out(), "qyx-server 0.3.60 on http://127.0.0.1:" + std::to_string(port) + "  (data: " + d + ")\n");
  std::string log = read_text(t / "h/data/logs/server.log");
  EXPECT_NE(log.find("[INFO] start version=0.3.60 port=" + std::to_string(port) + " data_dir=" + d), std::string::npos) << log;
  // QYX_HOME and QYX_DATA_DIR both set: the chat store is in the one, the rest in the other.
  EXPECT_NE(log.find("[INFO] data folder (token, logs, settings, skills, traces): " + (t / "h/data").string() +
                     "; chat store: " + d + "/chats.sqlite3\n"),
            std::string::npos) << log;
  EXPECT_TRUE(fs::exists(t / "d/chats.sqlite3"));
  std::string sys = read_text(t / "h/data/traces/system.jsonl");
  ASSERT_FALSE(sys.empty());
  EXPECT_EQ(std::count(sys.begin(), sys.end(), '\n'), 1);
  // No blank anywhere in the record means compact JSON, and also that no value holds a space.
  EXPECT_EQ(sys.find(' '), std::string::npos);
  auto line = *qyx::core::parse_json(sys);
  std::vector<std::string> keys;
  for (auto& [k, v] : line.items()) keys.push_back(k);
  // The full key list is compared, so an added key fails as well as a missing one. The check on
  // the raw text below it also fixes data_dir as the first key in the file.
  EXPECT_EQ(keys, (std::vector<std::string>{"data_dir", "kind", "pid", "port", "ts", "version"}));
  EXPECT_TRUE(sys.starts_with("{\"data_dir\":"));
  EXPECT_EQ(line["kind"], "server_start");
  EXPECT_EQ(line["port"], port);
  EXPECT_EQ(line["pid"], server->child().pid());
  EXPECT_TRUE(line["ts"].get<std::string>().ends_with("+00:00"));
  // Files at rest are private.
  EXPECT_EQ(mode_of(t / "d"), 0700u);
  EXPECT_EQ(mode_of(t / "d/chats.sqlite3"), 0600u);
  EXPECT_EQ(mode_of(t / "h/data/logs"), 0700u);
}

TEST_F(ServerTest, DatabaseSchemaIsCreatedAndReopened) {
  start_ready();
  server.reset();
  std::string db = (t / "d/chats.sqlite3").string();
  // Leaves out SQLite's own objects and whatever has "search" in its name; the rest must match
  // exactly, so a new table or index has to be added to the expected list.
  std::string names = run_cli("sqlite3 '" + db +
                              "' \"SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' AND name NOT LIKE '%search%'"
                              " ORDER BY name\"");
  EXPECT_EQ(names, "chats\nidx_chats_ledger\nidx_chats_list\nidx_chats_pending\nidx_chats_updated\nmessages\nqueue\n");
  EXPECT_EQ(run_cli("sqlite3 '" + db + "' \"SELECT value FROM search_state WHERE key='complete'\""), "1\n");
  // WAL mode is stored in the database file, so a separate sqlite3 process sees what the server
  // chose.
  EXPECT_EQ(run_cli("sqlite3 '" + db + "' 'PRAGMA journal_mode'"), "wal\n");
  // A row put in by hand between two starts: it survives only if the second start keeps the
  // existing tables.
  run_cli("sqlite3 '" + db + "' \"INSERT INTO chats(id,title,created_at,updated_at,doc) VALUES('x','X','t','t','{}')\"");
  start_ready();
  server.reset();
  EXPECT_EQ(run_cli("sqlite3 '" + db + "' 'SELECT id FROM chats'"), "x\n");
}

TEST_F(ServerTest, DataFolderThatCannotBeCreatedEndsTheStart) {
  // A plain file stands where a parent folder is needed, so creating blocker/sub fails for every
  // user, root included.
  write_text(t / "blocker", "file");
  env["QYX_DATA_DIR"] = (t / "blocker/sub").string();
  start();
  EXPECT_EQ(server->wait_exit(), 1);
  EXPECT_TRUE(server->err().starts_with("Error: ")) << server->err();
}

TEST_F(ServerTest, SettingsFromPortsFileAndEnvironment) {
  fs::path bin = private_binary();
  int p2 = free_port();
  // The port is a string with blanks around the digits and is still accepted here. The relative
  // folders land beside the binary, not in t.path(), where the process starts.
  write_text(bin.parent_path() / "ports.json",
             json{{"api_port", " " + std::to_string(p2) + " "}, {"data_dir", "state"}, {"home_dir", "home"}}.dump());
  env.erase("QYX_DATA_DIR");
  env.erase("QYX_HOME");
  env["QYX_PORT"] = " " + std::to_string(port);  // a blank before the digits: not taken
  start_ready(bin);
  std::string state = (bin.parent_path() / "state").string();
  EXPECT_EQ(server->out(), "qyx-server 0.3.60 on http://127.0.0.1:" + std::to_string(p2) + "  (data: " + state + ")\n");
  EXPECT_TRUE(fs::exists(bin.parent_path() / "state/chats.sqlite3"));
  // QYX_HOME came from home_dir: logs go under it, the database stays in the start-up folder.
  EXPECT_TRUE(fs::exists(bin.parent_path() / "home/data/logs/server.log"));
  server.reset();

  // Valid JSON but not an object, so it supplies no settings and the environment's port is used. A
  // leading plus sign is accepted there.
  write_text(bin.parent_path() / "ports.json", "[1,2,3]");
  env["QYX_PORT"] = "+" + std::to_string(port);
  // Set but empty: the start line then shows nothing after "data:".
  env["QYX_DATA_DIR"] = "";
  start_ready(bin);
  EXPECT_EQ(server->out(), "qyx-server 0.3.60 on http://127.0.0.1:" + std::to_string(port) + "  (data: )\n");
}

TEST_F(ServerTest, PortsFileHomeDirIsWhereTheBootCheckLooks) {
  fs::path bin = private_binary();
  write_text(bin.parent_path() / "ports.json", R"({"home_dir": "home"})");
  // The state lies only under the home_dir from ports.json, so the count can rise only if that
  // folder is the one consulted.
  write_text(bin.parent_path() / "home/update-state.json", R"({"pending_version":"0.3.60","boot_attempts":0})");
  env.erase("QYX_HOME");
  env["QYX_BOOT_CRASH"] = "1";
  start({}, bin);
  EXPECT_EQ(server->wait_exit(), 101);
  EXPECT_EQ(server->err(), "AC11: simulated crash before confirm_boot (attempt recorded)\n");
  auto s = *qyx::core::parse_json(read_text(bin.parent_path() / "home/update-state.json"));
  // The count went from 0 to 1 on disk although the process ended with 101, so the attempt is
  // saved before the crash.
  EXPECT_EQ(s["boot_attempts"], 1);
}

TEST_F(ServerTest, BootCrashHookOnlyForExactlyOne) {
  write_text(t / "h/update-state.json", R"({"pending_version":"0.3.60","boot_attempts":0,"other":[1]})");
  env["QYX_BOOT_CRASH"] = "true";
  start_ready();
  server.reset();
  auto s = *qyx::core::parse_json(read_text(t / "h/update-state.json"));
  // An ordinary start counts its attempt too, and the next check shows that keys such as "other"
  // survive the rewrite.
  EXPECT_EQ(s["boot_attempts"], 1);
  EXPECT_EQ(s["other"], json::array({1}));
}

TEST_F(ServerTest, DumpToolsPrintsTheCatalogueAndTouchesNothing) {
  start({"--dump-tools"});
  EXPECT_EQ(server->wait_exit(), 0);
  const std::string out = server->out();
  // One compact array and one line break.
  ASSERT_TRUE(out.ends_with("]\n")) << out.substr(0, 200);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
  auto parsed = qyx::core::parse_json(out);
  ASSERT_TRUE(parsed && parsed->is_array());
  // Writing the parsed array again must give the same bytes, which rules out stray blanks and a
  // different key order.
  EXPECT_EQ(qyx::core::json_compact(*parsed) + "\n", out);

  std::vector<std::string> names;
  for (const auto& d : *parsed) names.push_back(d["function"]["name"]);
  ASSERT_EQ(names.size(), 203u);
  EXPECT_EQ(names.front(), "adr_create");
  EXPECT_EQ(names.back(), "xml_parse");
  // Strictly less, so this proves both the sorting and the absence of duplicates.
  for (std::size_t i = 1; i < names.size(); ++i) EXPECT_LT(names[i - 1], names[i]) << i;
  for (const char* withheld : {"local_fs", "docs_grep", "docs_read", "list_tools", "spec_status", "use_skill", "grep_files",
                               "search_files", "encode_base64", "decode_base64", "uuid_generate", "search_symbols",
                               "list_available_tools", "check_url", "aoci_build", "ast_grep_search"})
    EXPECT_EQ(std::count(names.begin(), names.end(), withheld), 0) << withheld;
  EXPECT_EQ(std::count(names.begin(), names.end(), "plugin_manager"), 1);
  for (const auto& n : names) EXPECT_EQ(n.find("__"), std::string::npos) << n;  // no MCP server's tool

  // Not compacted: whole descriptions, property descriptions kept.
  auto def_of = [&](const std::string& name) {
    // The position in names is also the position in the array. The name asked for must be in the
    // list, or the index runs past the end.
    return (*parsed)[std::find(names.begin(), names.end(), name) - names.begin()]["function"];
  };
  // size() counts bytes, not characters.
  EXPECT_EQ(def_of("take_screenshot")["description"].get<std::string>().size(), 427u);
  EXPECT_EQ(def_of("plugin_manager")["parameters"]["properties"]["url"]["description"], "URL zip-архива плагина");
  expect_valid_tools_entries(*parsed);

  // Neither the data folder nor the home folder may appear: the dump ends before either is
  // created.
  EXPECT_FALSE(fs::exists(t / "d"));
  EXPECT_FALSE(fs::exists(t / "h"));
}

TEST_F(ServerTest, LegacyStoresAreArchivedUnlessKept) {
  write_text(t / "d/specs.json", "{}");
  write_text(t / "d/handoffs.json", "{}");
  // A folder with a store's name: it must stay where it is, while the plain files are moved.
  fs::create_directories(t / "d/nexus.json");
  env["QYX_KEEP_LEGACY"] = "1";
  start_ready();
  server.reset();
  EXPECT_TRUE(fs::exists(t / "d/specs.json"));
  // Only the "1" of the first start kept the files; "yes" does not count as keeping.
  env["QYX_KEEP_LEGACY"] = "yes";
  start_ready();
  EXPECT_FALSE(fs::exists(t / "d/specs.json"));
  EXPECT_FALSE(fs::exists(t / "d/handoffs.json"));
  EXPECT_TRUE(fs::is_directory(t / "d/nexus.json"));
  // specs.YYYYMMDD-HHMMSS.json
  auto archived_name = [](const std::string& n) {
    // "specs." fills 0 to 5, the date 6 to 13, the dash 14, the time 15 to 20 and ".json" 21 to
    // 25, which makes 26 characters.
    if (n.size() != 26 || !n.starts_with("specs.") || !n.ends_with(".json") || n[14] != '-') return false;
    for (std::size_t i = 6; i < 21; ++i)
      if (i != 14 && !std::isdigit(static_cast<unsigned char>(n[i]))) return false;
    return true;
  };
  bool found = false;
  for (auto& e : fs::directory_iterator(t / "d/legacy")) found |= archived_name(e.path().filename().string());
  EXPECT_TRUE(found);
  std::string log = read_text(t / "h/data/logs/server.log");
  // The expected text stops after "specs." because the time in the name is not known to the test.
  EXPECT_NE(log.find("[INFO] legacy store archived: " + (t / "d/specs.json").string() + " -> " + (t / "d/legacy/specs.").string()),
            std::string::npos)
      << log;
}
