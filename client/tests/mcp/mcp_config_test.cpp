/*
 * Tests the MCP server list from both ends: saving or adding through the API and reading the raw
 * JSON, or writing raw JSON and loading it. Each test first builds a DataDir, which points the
 * environment at a temporary folder, because the load, save and add calls take no path and find
 * their file through it. The same environment supplies the values for %NAME% references, so tests
 * change it between calls to see when expansion happens. It belongs to the whole process, so the
 * DataDir has to exist before the first call.
 */
#include "mcp/mcp_config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "bridge/local_jobs.hpp"
#include "common/core/strings.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qyx::client::mcp;
using nlohmann::json;
using qyx::testing::read_text;
using qyx::testing::ScopedEnvs;
using qyx::testing::TempDir;
using qyx::testing::write_text;

// Permission bits only. A path that cannot be examined gives 0, which equals none of the expected
// modes, so a missing file fails the check.
unsigned mode_of(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// A client data folder of its own and a diagnostic log to read the WARN lines from.
struct DataDir {
  // Declared before env, so the folder outlives the variables that point into it.
  TempDir tmp;
  ScopedEnvs env;
  // The data folder is two levels deep and is not created here, so the code under test has to make
  // both. The two unset variables keep the machine's own values out of the expected paths.
  DataDir() {
    env.set("QYX_CLIENT_DATA_DIR", (tmp / "data/client").string());
    env.set("QYX_DOCUMENTS_DIR", (tmp / "docs").string());
    env.unset("LOCALAPPDATA");
    env.unset("QYX_REPOS");
  }
  fs::path file() const { return tmp / "data/client/mcp_servers.json"; }
  std::string text() const { return read_text(file()); }
  // No log file reads as an empty log, so a test can search it whether or not anything was
  // written.
  std::string log() const { return fs::exists(tmp / "docs/qyx_agent.log") ? read_text(tmp / "docs/qyx_agent.log") : ""; }
};

// Keeps the order and the duplicates, as tests check both.
std::vector<std::string> names(const std::vector<ServerCfg>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.name);
  return out;
}

// The members of a stored entry in the order they are written.
const std::vector<std::string> kMembers = {
    "name",           "command",         "args",        "env",           "url",
    "transport",      "headers",         "oauth_token_url", "oauth_client_id", "oauth_client_secret",
    "oauth_scope",    "oauth_auth_url",  "oauth_redirect_uri", "enabled",   "note"};

TEST(McpConfig, FirstUseWritesTheDefaultListAndLaterReadsExpandIt) {
  DataDir d;
  const auto first = load_mcp_servers();
  EXPECT_EQ(names(first), (std::vector<std::string>{"autocad", "tekla", "revit", "max", "robot"}));
  // The load that creates the file returns the defaults as written, with references unexpanded;
  // only the later loads below expand them.
  EXPECT_EQ(first[1].command, "%LOCALAPPDATA%/QyxMcp/tekla-mcp/tekla-mcp");
  EXPECT_EQ(first[2].note, "Revit MCP (bundle). Нужен worker add-in в Revit.");
  EXPECT_EQ(first[0].args, (std::vector<std::string>{"--from", "autocad-mcp-pro", "autocad-mcp"}));
  EXPECT_EQ(first[0].env.at("AUTOCAD_MCP_BACKEND"), "ezdxf");
  // Variables with empty values stay in the list, as names for the user to fill in.
  EXPECT_EQ(first[3].env, (std::map<std::string, std::string>{{"MAX_OWNER_ID", ""}, {"MAX_SESSION_ID", ""}, {"MAX_TOKEN", ""}}));
  EXPECT_EQ((std::vector<bool>{first[0].enabled, first[1].enabled, first[2].enabled, first[3].enabled, first[4].enabled}),
            (std::vector<bool>{false, false, false, false, false}));
  EXPECT_EQ(first[4].args[2], "%QYX_REPOS%/QYX_MCP/servers/robot-mcp");
  EXPECT_EQ(first[4].note, "Robot Structural Analysis MCP. Нужен uv и QYX_REPOS (по умолчанию ~/repos).");

  const std::string text = d.text();
  ASSERT_FALSE(text.empty());
  // The file ends at the bracket, with no newline after it.
  EXPECT_EQ(text.back(), ']');
  EXPECT_EQ(text.substr(0, 14), "[\n  {\n    \"nam");
  // Plain nlohmann json sorts its keys; the ordered kind keeps them as they stand in the file,
  // which the comparison with kMembers needs.
  const auto doc = nlohmann::ordered_json::parse(text);
  ASSERT_EQ(doc.size(), 5u);
  for (const auto& e : doc) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : e.items()) keys.push_back(k);
    EXPECT_EQ(keys, kMembers);
  }
  // Both new folders are open to their owner only, the parent as well as the last one.
  EXPECT_EQ(mode_of(d.tmp / "data/client"), 0700u);
  EXPECT_EQ(mode_of(d.tmp / "data"), 0700u);
  EXPECT_EQ(mode_of(d.file()), 0600u);

  // Unset, the folders are this machine's own; set, the variables' values.
  d.env.set("HOME", "/h");
  d.env.set("XDG_DATA_HOME", "/x");
  // With LOCALAPPDATA unset the reference falls back to XDG_DATA_HOME, here /x; with QYX_REPOS
  // unset it falls back to repos under HOME, here /h/repos.
  const auto unset = load_mcp_servers();
  EXPECT_EQ(unset[1].command, "/x/QyxMcp/tekla-mcp/tekla-mcp");
  EXPECT_EQ(unset[4].args[2], "/h/repos/QYX_MCP/servers/robot-mcp");
  d.env.set("LOCALAPPDATA", "/L");
  const auto second = load_mcp_servers();
  EXPECT_EQ(second[1].command, "/L/QyxMcp/tekla-mcp/tekla-mcp");
  // References are expanded in environment values too, not just in commands and arguments.
  EXPECT_EQ(second[1].env.at("TEKLA_MCP_CONFIG_DIR"), "/L/QyxMcp/tekla-mcp/config");
  EXPECT_EQ(d.text(), text);  // reading expands the copies, never the file
}

TEST(McpConfig, EmptyAndUnreadableFilesReadEmptyAndStay) {
  DataDir d;
  fs::create_directories(d.file().parent_path());
  // An empty list is a valid one: the defaults are written when the file is missing, not when it
  // has no entries.
  write_text(d.file(), " [] ");
  EXPECT_TRUE(load_mcp_servers().empty());
  EXPECT_EQ(d.text(), " [] ");
  ASSERT_TRUE(save_mcp_servers({}));
  EXPECT_EQ(d.text(), "[]");

  // Each text breaks one rule: a repeated key, a null or a wrong type, a missing name, text after
  // the array, no array at all, nothing at all, or bytes that are not UTF-8.
  const std::string unreadable[] = {
      R"([{"name":"a","name":"b"}])",       R"([{"name":"a","note":null}])",   R"([{"name":"a","command":1}])",
      R"([{"name":"a","args":["x",2]}])",   R"([{"name":"a","env":{"K":1}}])", R"([{"command":"x"}])",
      R"([{"name":"a"}] x)",                R"({"name":"a"})",                 "",
      R"([{"name":"a","headers":{"K":null}}])", "[{\"name\":\"\xff\"}]",
  };
  for (const auto& text : unreadable) {
    write_text(d.file(), text);
    // One bad entry empties the whole list, and the file stays byte for byte, so a typing slip
    // costs the user nothing.
    EXPECT_TRUE(load_mcp_servers().empty()) << text;
    EXPECT_EQ(d.text(), text);
  }
  // An unknown member does not make the file unreadable, whatever its value holds; the known ones
  // beside it still count.
  write_text(d.file(), R"([{"name":"a","later":{"x":[1,null]},"enabled":false}])");
  const auto list = load_mcp_servers();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(list[0].enabled);
}

TEST(McpConfig, AChangeKeepsAnUnreadableFileAsBad) {
  DataDir d;
  fs::create_directories(d.file().parent_path());
  write_text(d.file(), R"([{"command":"no name"}])");
  // Reading leaves such a file alone, but a change has to overwrite it, so the old text moves to
  // .bad first. The new list then holds just the added server, without the defaults.
  auto saved = add_mcp_stdio_server("mine", "cmd", {}, {}, true);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(read_text(d.tmp / "data/client/mcp_servers.json.bad"), R"([{"command":"no name"}])");
  EXPECT_EQ(names(load_mcp_servers()), (std::vector<std::string>{"mine"}));
  EXPECT_TRUE(qyx::core::contains(d.log(), "WARN MCP configuration")) << d.log();
}

TEST(McpConfig, ExpandEnvRefsInOnePass) {
  DataDir d;
  d.env.unset("A");
  d.env.set("B", "v");
  // A value that looks like a reference itself, to show that results are not scanned again.
  d.env.set("C", "%B%");
  EXPECT_EQ(expand_env_refs("100%"), "100%");
  // A is unset, so its first percent sign and letter stay as text, and the second percent sign is
  // free to open %B%: "%A" and "v" give "%Av".
  EXPECT_EQ(expand_env_refs("%A%B%"), "%Av");
  d.env.set("HOME", "/home/u");
  EXPECT_EQ(expand_env_refs("%QYX_REPOS%/x"), "/home/u/repos/x");
  // Names are matched with their letter case.
  EXPECT_EQ(expand_env_refs("%qyx_repos%"), "%qyx_repos%");
  EXPECT_EQ(expand_env_refs("%C%"), "%B%");
  EXPECT_EQ(expand_env_refs("%%B%"), "%v");
  // Set but empty counts as set, so the fallback to HOME is not used.
  d.env.set("QYX_REPOS", "");
  EXPECT_EQ(expand_env_refs("%QYX_REPOS%"), "");
  // A value that is not valid UTF-8 is not put in; the reference stays as it was.
  d.env.set("BAD", "\xff");
  EXPECT_EQ(expand_env_refs("%BAD%"), "%BAD%");
}

TEST(McpConfig, AddersUpdateOrReplaceEntriesAndWriteTheFileAsItWas) {
  DataDir d;
  write_text(d.tmp / "seed", "");
  ServerCfg kept;
  kept.name = "dup";
  kept.command = "old";
  kept.url = "http://keep";
  kept.transport = "sse";
  kept.headers = {{"H", "1"}};
  kept.oauth_client_id = "cid";
  kept.note = "my note";
  // Two entries share a name, with another between them, so the test can tell which one a change
  // touches and where it ends up.
  ServerCfg other = kept;
  other.note = "second of the name";
  ServerCfg tail;
  tail.name = "tail";
  tail.command = "%LOCALAPPDATA%\\x.exe";
  ASSERT_TRUE(save_mcp_servers({kept, tail, other}));

  // The name is trimmed, and the first entry that has it is updated in place: command, arguments,
  // environment and enabled change, the rest stays. The second "dup" is untouched.
  ASSERT_EQ(add_mcp_stdio_server(" dup ", "new", {"a"}, {{"E", "%LOCALAPPDATA%"}}, false).value_or("?"), "dup");
  // Set only after the add, so "/L" below proves that the reference itself was stored; a value
  // expanded at the add would hold the fallback path.
  d.env.set("LOCALAPPDATA", "/L");
  auto list = load_mcp_servers();
  ASSERT_EQ(names(list), (std::vector<std::string>{"dup", "tail", "dup"}));
  EXPECT_EQ(list[0].command, "new");
  EXPECT_EQ(list[0].args, std::vector<std::string>{"a"});
  EXPECT_EQ(list[0].env.at("E"), "/L");
  EXPECT_FALSE(list[0].enabled);
  EXPECT_EQ(list[0].url, "http://keep");
  EXPECT_EQ(list[0].transport, "sse");
  EXPECT_EQ(list[0].headers, kept.headers);
  EXPECT_EQ(list[0].oauth_client_id, "cid");
  EXPECT_EQ(list[0].note, "my note");
  EXPECT_EQ(list[2].command, "old");
  // The add rewrote the whole file, yet the entry it did not touch keeps its reference. The
  // doubled backslash is JSON's escape for one.
  EXPECT_TRUE(qyx::core::contains(d.text(), R"("%LOCALAPPDATA%\\x.exe")")) << d.text();

  ServerCfg http;
  http.name = "dup";
  http.url = "http://new/mcp";
  http.transport = "http";
  // This adder replaces instead of updating: both "dup" entries go and the new one is appended, so
  // dup, tail, dup becomes tail, dup and the old note is lost.
  ASSERT_EQ(add_mcp_http_server(http).value_or("?"), "dup");
  list = load_mcp_servers();
  ASSERT_EQ(names(list), (std::vector<std::string>{"tail", "dup"}));
  EXPECT_EQ(list[1].url, "http://new/mcp");
  EXPECT_EQ(list[1].note, "");

  // An empty name is made from the package argument: "@scope/server-files" gives "files".
  ASSERT_EQ(add_mcp_stdio_server("", "npx", {"-y", "@scope/server-files"}, {}, true).value_or("?"), "files");
  EXPECT_EQ(names(load_mcp_servers()).back(), "files");
}

TEST(McpConfig, LocalMcpAddStoresTheTrimmedUrlAsNameAndUrl) {
  DataDir d;
  ASSERT_TRUE(save_mcp_servers({}));
  // No name is given, so the trimmed address serves as one. The text "false" is not a boolean and
  // leaves the server enabled, and the header with a number as its value is dropped.
  const json r = qyx::client::bridge::dispatch_local_job(
      "local_mcp_add", {{"url", "  http://h/mcp  "}, {"enabled", "false"}, {"headers", {{"X", "1"}, {"n", 2}}}});
  EXPECT_EQ(r, json::parse(R"({"name":"http://h/mcp","ok":true})"));
  const auto list = load_mcp_servers();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].url, "http://h/mcp");
  EXPECT_EQ(list[0].transport, "http");
  EXPECT_EQ(list[0].command, "");
  EXPECT_TRUE(list[0].enabled);
  EXPECT_EQ(list[0].headers, (std::map<std::string, std::string>{{"X", "1"}}));
}

TEST(McpConfig, SaveFailuresComeBackAsTheSystemText) {
  DataDir d;
  // A plain file takes the place of a parent folder, so the data folder cannot be created under
  // it.
  write_text(d.tmp / "data", "a file where the folder should be");
  auto r = add_mcp_stdio_server("x", "cmd", {}, {}, true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(qyx::core::contains(r.error(), "Not a directory")) << r.error();
  EXPECT_TRUE(load_mcp_servers().size() == 5);  // the default list still comes back
}

TEST(McpConfig, ConcurrentAddsLoseNothing) {
  DataDir d;
  ASSERT_TRUE(save_mcp_servers({}));
  std::vector<std::jthread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([t] {
      // All 100 names differ, because an add under a known name would update that entry and not
      // lengthen the list. If two adds could read the same list before either saved, one entry
      // would vanish and the count fall short.
      for (int i = 0; i < 50; ++i) (void)add_mcp_stdio_server("s" + std::to_string(t) + "-" + std::to_string(i), "c", {}, {}, true);
    });
  // Destroying a jthread joins it, so both writers have finished before the count.
  threads.clear();
  EXPECT_EQ(load_mcp_servers().size(), 100u);
}

TEST(McpConfig, ClientSecretIsSealedInTheFile) {
  DataDir d;
  ServerCfg s;
  s.name = "x";
  s.oauth_client_secret = "s3cr3t";
  ServerCfg empty;
  empty.name = "e";
  ASSERT_TRUE(save_mcp_servers({s, empty}));
  EXPECT_FALSE(qyx::core::contains(d.text(), "s3cr3t"));
  const auto stored = json::parse(d.text());
  EXPECT_TRUE(stored[0]["oauth_client_secret"].get<std::string>().starts_with("qyx-sealed:v1:"));
  // An empty secret is stored as empty, not sealed.
  EXPECT_EQ(stored[1]["oauth_client_secret"], "");
  EXPECT_EQ(load_mcp_servers()[0].oauth_client_secret, "s3cr3t");
  EXPECT_EQ(mode_of(d.tmp / "data/client/mcp_secret.key"), 0600u);
  EXPECT_EQ(mode_of(d.file()), 0600u);

  // A value typed in by hand reads as it is and is sealed at the next change.
  write_text(d.file(), R"([{"name":"typed","oauth_client_secret":"plain-1"}])");
  EXPECT_EQ(load_mcp_servers()[0].oauth_client_secret, "plain-1");
  // Adding a different server is enough, since each change writes the whole list again.
  ASSERT_TRUE(add_mcp_stdio_server("other", "c", {}, {}, true));
  EXPECT_FALSE(qyx::core::contains(d.text(), "plain-1"));
  EXPECT_EQ(load_mcp_servers()[0].oauth_client_secret, "plain-1");

  // Under another key (a file from elsewhere) the secret is empty and the log names the server only.
  const std::string sealed_text = d.text();
  // The order matters: the key goes, the next save makes another, and only then does the text
  // sealed under the old key come back.
  fs::remove(d.tmp / "data/client/mcp_secret.key");
  ASSERT_TRUE(save_mcp_servers({s}));  // a fresh key
  write_text(d.file(), sealed_text);
  const auto list = load_mcp_servers();
  // The entry itself still loads; it only loses its secret.
  EXPECT_EQ(list[0].oauth_client_secret, "");
  const std::string log = d.log();
  EXPECT_TRUE(qyx::core::contains(log, "WARN MCP server typed: stored OAuth client secret cannot be opened")) << log;
  EXPECT_FALSE(qyx::core::contains(log, "qyx-sealed"));
  EXPECT_FALSE(qyx::core::contains(log, "s3cr3t"));
}

}  // namespace
