// The plugins folder on a real temporary data folder: discovery, the active list, the plugin
// list, the registry, the audit log, the id and path checks, and concurrent changes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include "common/core/fs.hpp"
#include "common/core/json_read.hpp"
#include "common/core/strings.hpp"
#include "plugins/plugin_services.hpp"
#include "plugins/plugin_state.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace qyx::plugins {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Tests the functions that keep plugins on disk: finding them, storing the active list, reading
// the registry, writing the audit log, and checking ids and paths. A temporary folder per test is
// put into QYX_DATA_DIR, and install() writes a plugin.json straight into its plugins folder, so a
// test sets up its state as files and then asks the code for its view of them. Folder name and
// manifest are passed separately because the id may differ from the folder. The data member comes
// first, as the variable declared after it takes its path.
struct PluginFolder : ::testing::Test {
  testing::TempDir data;
  testing::ScopedEnv home{"QYX_HOME", nullptr};
  testing::ScopedEnv dir{"QYX_DATA_DIR", data.path().string().c_str()};
  fs::path plugins() const { return data.path() / "plugins"; }
  fs::path install(const std::string& folder, json manifest) {
    const auto d = plugins() / folder;
    testing::write_text(d / "plugin.json", manifest.dump());
    return d;
  }
  static std::vector<std::string> ids(const std::vector<InstalledPlugin>& ps) {
    std::vector<std::string> out;
    for (const auto& p : ps) out.push_back(p.manifest.id);
    return out;
  }
};

TEST_F(PluginFolder, DiscoveryFollowsSourcesAndSkipsWhatIsNoPlugin) {
  // The plugins folder does not exist yet, and that must give empty lists and no error.
  EXPECT_TRUE(discover_plugins().empty());
  EXPECT_TRUE(load_active_plugins().empty());
  EXPECT_EQ(plugins_to_json(), json::array());

  install("zeta", {{"id", "zeta"}});
  // Folder name and id differ here, and the result must carry the id.
  install("b-folder", {{"id", "Alpha"}});
  // Two folders share one id, and discovery keeps both.
  install("dup1", {{"id", "dup"}, {"name", "one"}});
  install("dup2", {{"id", "dup"}, {"name", "two"}});
  install("off", {{"id", "off"}, {"enabled", false}});
  install("invalid", {{"id", "a.b"}});
  // Linked: the target holds the manifest; `.source` ends in a line end.
  const auto target = data.path() / "src" / "linked";
  testing::write_text(target / "plugin.json", json{{"id", "linked"}}.dump());
  testing::write_text(plugins() / "linked" / ".source", target.string() + "\n");
  // A `.source` naming a folder without plugin.json: the entry's own manifest.
  install("fallback", {{"id", "fallback"}});
  testing::write_text(plugins() / "fallback" / ".source", (data.path() / "nowhere").string());
  // A target with an invalid manifest: absent, no fallback.
  install("badtarget", {{"id", "badtarget"}});
  testing::write_text(data.path() / "src" / "bad" / "plugin.json", "{\"id\":");
  testing::write_text(plugins() / "badtarget" / ".source", (data.path() / "src" / "bad").string());
  // Plain files are no plugins, the active list's write temporaries among them.
  testing::write_text(plugins() / ".active.json.tmp123", "{\"id\":\"tmp\"}");
  testing::write_text(plugins() / "plugin.json", "{\"id\":\"root\"}");

  const auto found = discover_plugins();
  // Six of the nine plugin folders remain: off is disabled, invalid has a dot in its id, and
  // badtarget leads to a broken manifest.
  EXPECT_EQ(ids(found), (std::vector<std::string>{"Alpha", "dup", "dup", "fallback", "linked", "zeta"}));
  for (const auto& p : found)
    if (p.manifest.id == "linked") EXPECT_EQ(p.dir, target);
  // Disabled: not discovered, still resolved.
  EXPECT_EQ(*resolve_plugin_dir("off"), plugins() / "off");
  EXPECT_EQ(*resolve_plugin_dir("linked"), target);
  EXPECT_EQ(resolve_plugin_dir("x").error(), "плагин x не установлен");
  // A real plugin lies at that place, so the refusal comes from the form of the id and not from a
  // missing folder.
  EXPECT_FALSE(resolve_plugin_dir("../src/linked"));

  // No cache: a change is seen at the next call.
  install("zeta", {{"id", "zeta"}, {"enabled", false}});
  EXPECT_EQ(ids(discover_plugins()).back(), "linked");
}

TEST_F(PluginFolder, ActiveListAndPluginRecords) {
  install("a", {{"id", "a"},
                {"name", "A"},
                {"version", "1"},
                {"description", "d"},
                {"tools", {{{"name", "run it"}, {"command", "c"}}}},
                {"local_tools", {{{"name", "l"}, {"command", "c"}}}},
                {"mcp", {{{"name", "srv"}}}},
                {"daemon", {{"command", "dmn"}}}});
  install("b", {{"id", "b"}});
  const std::vector<std::string> all{"a", "b"};
  EXPECT_EQ(load_active_plugins(), all);  // missing
  // An object, a cut-off text and a list with a non-string are all treated like a missing file.
  // One bad element voids the whole list: ["a",5] gives both plugins and not just "a".
  for (const char* text : {"{\"a\":1}", "[\"a\",", "[\"a\",5]"}) {
    testing::write_text(plugins() / "active.json", text);
    EXPECT_EQ(load_active_plugins(), all) << text;
  }
  // The list is stored as given, so an id without a plugin and a repeated id both survive the
  // round trip.
  ASSERT_TRUE(save_active_plugins({"ghost", "b", "b"}));
  EXPECT_EQ(load_active_plugins(), (std::vector<std::string>{"ghost", "b", "b"}));
  EXPECT_EQ(testing::read_text(plugins() / "active.json"), "[\n  \"ghost\",\n  \"b\",\n  \"b\"\n]");
  EXPECT_EQ(remove_plugin_id({"b", "x", "b"}, "b"), std::vector<std::string>{"x"});

  const json list = plugins_to_json();
  ASSERT_EQ(list.size(), 2u);
  // The record is a summary: servers shrink to their names and the daemon to its command. The tool
  // appears under its exported name, where the space of "run it" has become an underscore, and the
  // local tool is left out. active is false because the saved list names just ghost and b.
  EXPECT_EQ(list[0], (json{{"active", false},
                           {"daemon", "dmn"},
                           {"description", "d"},
                           {"enabled", true},
                           {"id", "a"},
                           {"mcp", {"srv"}},
                           {"name", "A"},
                           {"path", (plugins() / "a").string()},
                           {"tools", {"plugin_a__run_it"}},
                           {"version", "1"}}));
  EXPECT_EQ(list[1]["active"], true);
  EXPECT_EQ(list[1]["daemon"], nullptr);

  ASSERT_TRUE(save_active_plugins({}));
  EXPECT_EQ(testing::read_text(plugins() / "active.json"), "[]");
  // A saved empty list means that no plugin is active, whereas the missing file above meant all of
  // them.
  EXPECT_TRUE(load_active_plugins().empty());
}

TEST_F(PluginFolder, ActiveListWriteFailure) {
  // A folder where the file goes.
  testing::write_text(plugins() / "active.json" / "x", "");
  const auto in_the_way = save_active_plugins({"a"});
  ASSERT_FALSE(in_the_way);
  EXPECT_TRUE(in_the_way.error().starts_with("active plugins: ")) << in_the_way.error();
  fs::remove_all(plugins() / "active.json");
  // Permission bits do not bind root, so the write below would succeed and the case would prove
  // nothing.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into a read-only folder";
  fs::create_directories(plugins());
  fs::permissions(plugins(), fs::perms::owner_read | fs::perms::owner_exec);
  const auto r = save_active_plugins({"a"});
  // The rights come back before the first ASSERT can leave the test, because removing the
  // temporary folder needs them too.
  fs::permissions(plugins(), fs::perms::owner_all);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("active plugins: ")) << r.error();
  EXPECT_NE(r.error().find("Permission denied"), std::string::npos) << r.error();
  EXPECT_FALSE(fs::exists(plugins() / "active.json"));
}

TEST_F(PluginFolder, RegistryLookup) {
  EXPECT_TRUE(load_plugin_registry().empty());  // none anywhere: the data folder, unreadable
  // A single object is no registry, even when it looks like a valid entry.
  testing::write_text(plugins() / "registry.json", R"({"id":"x"})");
  EXPECT_TRUE(load_plugin_registry().empty());
  testing::write_text(plugins() / "registry.json", "not json");
  EXPECT_TRUE(load_plugin_registry().empty());
  testing::write_text(plugins() / "registry.json",
                      R"([{"id":5,"url":"n"},"text",{"id":"x","url":"first"},{"id":"x","url":"second"}])");
  EXPECT_EQ(plugin_registry_path(), plugins() / "registry.json");
  const auto entries = load_plugin_registry();
  // Loading checks the outer array but not its elements, so the number and the plain text entry
  // stay in. It is the lookup that has to pass over them.
  ASSERT_EQ(entries.size(), 4u);
  // Of two entries with the same id the first wins.
  EXPECT_EQ(find_registry_entry(entries, "x")->at("url"), "first");
  // The id 5 in the file is a number and does not match the text "5"; the next line shows that
  // case matters as well.
  EXPECT_FALSE(find_registry_entry(entries, "5"));
  EXPECT_FALSE(find_registry_entry(entries, "X"));
}

TEST_F(PluginFolder, AuditLinesAreWholeAndCut) {
  append_plugin_audit("install", "p", std::string(600, 'z'));
  const auto lines = read_plugin_audit(10);
  ASSERT_EQ(lines.size(), 1u);
  // 600 characters went in, and the detail is cut at 500.
  EXPECT_EQ(lines[0]["detail"], std::string(500, 'z'));
  EXPECT_EQ(lines[0]["event"], "install");
  EXPECT_EQ(lines[0]["id"], "p");
  EXPECT_TRUE(lines[0]["ts"].get<std::string>().ends_with("+00:00"));
  // Characters, not bytes, are counted.
  std::string cyrillic;
  // This letter takes two bytes in UTF-8, so the text has 1200 bytes; a cut at 500 bytes would
  // leave 250 letters.
  for (int i = 0; i < 600; ++i) cyrillic += "я";
  append_plugin_audit("remove", "p", cyrillic);
  const auto cyr = read_plugin_audit(1);
  EXPECT_EQ(core::utf8_length(cyr.at(0)["detail"].get<std::string>()), 500u);

  constexpr int kLines = 300;
  auto writer = [](const char* who) {
    // Two threads append lines of more than 200 bytes at once, so a line written in pieces could
    // be mixed with one from the other thread.
    for (int i = 0; i < kLines; ++i) append_plugin_audit("daemon_start", who, "pid=" + std::string(200, 'q'));
  };
  std::thread t1(writer, "one"), t2(writer, "two");
  t1.join();
  t2.join();
  const std::string log = testing::read_text(plugin_audit_path());
  std::size_t start = 0, count = 0;
  // Walks the raw file instead of using the reader, which skips broken lines and would hide a
  // damaged one. A line has to end in a newline and parse by itself.
  while (start < log.size()) {
    const auto nl = log.find('\n', start);
    ASSERT_NE(nl, std::string::npos);
    EXPECT_TRUE(core::parse_json(std::string_view(log).substr(start, nl - start)));
    start = nl + 1;
    ++count;
  }
  // Two entries from the cutting checks plus 300 from each thread make 602.
  EXPECT_EQ(count, 2u + 2 * kLines);
  // Newest first; broken and empty lines are skipped but count toward the caller's limit.
  const std::string text = "{\"n\":1}\nbroken\n{\"n\":2}\r\n\n{\"n\":3}\n";
  // Seen from the end the lines are n=3, an empty one, n=2, broken and n=1. A limit of 2 covers
  // n=3 and the empty line and gives one entry, 4 reaches broken and gives two, and 5 gives all
  // three. The carriage return after n=2 does no harm.
  EXPECT_EQ(parse_plugin_audit(text, 2), (std::vector<json>{{{"n", 3}}}));
  EXPECT_EQ(parse_plugin_audit(text, 4), (std::vector<json>{{{"n", 3}}, {{"n", 2}}}));
  EXPECT_EQ(parse_plugin_audit(text, 5), (std::vector<json>{{{"n", 3}}, {{"n", 2}}, {{"n", 1}}}));
}

TEST_F(PluginFolder, PathAndIdChecks) {
  const auto plugin = install("p", {{"id", "p"}});
  fs::create_directories(plugin / "sub");
  // Three links with different ends: out leaves the plugin, in stays inside it, and dangling names
  // a place outside that does not exist.
  fs::create_directory_symlink(data.path(), plugin / "out");
  fs::create_directory_symlink(plugin / "sub", plugin / "in");
  fs::create_symlink(data.path() / "later", plugin / "dangling");
  struct Case {
    const char* rel;
    const char* error;  // nullptr: accepted
  };
  // Two refusals are told apart. The first is for text that is wrong by itself: blank, absolute or
  // with two dots in it, even as in a/..b. The second is for a path that leaves the plugin through
  // a drive letter or a link. Backslashes count as separators, and a target that does not exist
  // yet is accepted, as new/file shows.
  const Case cases[] = {
      {"a\\b", nullptr},        {"  sub/x.txt ", nullptr},       {"in/x", nullptr},
      {"..\\x", "некорректный path"}, {"/x", "некорректный path"}, {"\\x", "некорректный path"},
      {"   ", "некорректный path"},   {"a/..b", "некорректный path"}, {"", "некорректный path"},
      {"C:x", "path вне плагина"},    {"c:/x", "path вне плагина"},  {"out/secret", "path вне плагина"},
      {"out", "path вне плагина"},    {"dangling", "path вне плагина"}, {"dangling/x", "path вне плагина"},
      {"new/file", nullptr},
  };
  for (const auto& c : cases) {
    const auto r = validate_plugin_path(plugin, c.rel);
    if (c.error) {
      // A success is turned into a word, because error() must not be read when there is a value.
      EXPECT_EQ(r ? std::string("accepted") : r.error(), c.error) << c.rel;
    } else {
      EXPECT_TRUE(r) << c.rel << ": " << r.error();
    }
  }
  EXPECT_EQ(*validate_plugin_path(plugin, "a\\b"), plugin / "a/b");
  // A linked plugin: its source folder is the plugin folder, reached through a link.
  fs::create_directory_symlink(plugin, data.path() / "via");
  // The base is a link itself, so it has to be resolved like the path below it; compared
  // unresolved, sub/x would seem to lie outside.
  EXPECT_TRUE(validate_plugin_path(data.path() / "via", "sub/x"));
  EXPECT_EQ(validate_plugin_path(data.path() / "via", "out/x").error(), "path вне плагина");

  // Writes replace a link at the last component instead of writing through it.
  testing::write_text(data.path() / "victim", "keep");
  fs::create_symlink(data.path() / "victim", plugin / "last");
  ASSERT_TRUE(write_plugin_file(plugin / "last", "new"));
  EXPECT_EQ(testing::read_text(data.path() / "victim"), "keep");
  EXPECT_EQ(testing::read_text(plugin / "last"), "new");

  struct IdCase {
    json args;
    const char* id;
  };
  // Blanks around the id are trimmed. 65 letters are too many, a dot is not allowed, and a number,
  // a missing id or arguments that are no object end in the same error text.
  const IdCase ids[] = {{{{"id", "  demo  "}}, "demo"},  {{{"id", std::string(65, 'a')}}, nullptr},
                        {{{"id", "a.b"}}, nullptr},      {{{"id", 5}}, nullptr},
                        {json::object(), nullptr},       {json::array(), nullptr}};
  for (const auto& c : ids) {
    const auto r = parse_plugin_id_arg(c.args);
    if (c.id) {
      EXPECT_EQ(r.value_or("?"), c.id);
    } else {
      EXPECT_EQ(r ? "accepted" : r.error(), "plugin_manager: нужен корректный id") << c.args.dump();
    }
  }
}

TEST_F(PluginFolder, ConcurrentChangesLoseNothing) {
  install("flip", {{"id", "flip"}, {"name", "F"}});
  // The list starts as an existing empty file. A missing one would stand for all plugins, and the
  // reader below counts a file it cannot open as torn.
  ASSERT_TRUE(save_active_plugins({}));
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      // A missing, empty or half-written file counts as torn, so a writer has to put the new
      // contents in place in one step.
      for (const char* f : {"flip/plugin.json", "active.json"})
        if (auto text = core::read_file(plugins() / f); !text || !core::parse_json(*text)) ++torn;
    }
  });
  std::thread flipper([&] {
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(write_plugin_manifest("flip", i % 2 == 0));
  });
  // Writes the opposite value to the first flipper at equal i, so both threads contend for the
  // same manifest.
  std::thread flipper2([&] {
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(write_plugin_manifest("flip", i % 2 != 0));
  });
  // The change is handed over as a function on the current list, so reading and writing must form
  // one guarded step. If two adders started from the same list, the later write would drop the
  // other's id.
  auto adder = [&](const std::string& prefix) {
    for (int i = 0; i < 100; ++i)
      ASSERT_TRUE(update_active_plugins([&](std::vector<std::string>& ids) { ids.push_back(prefix + std::to_string(i)); }));
  };
  std::thread a1(adder, "a"), a2(adder, "b");
  flipper.join();
  flipper2.join();
  a1.join();
  a2.join();
  // Set after the writers are joined, so the reader watches for as long as they run.
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  const auto ids = load_active_plugins();
  EXPECT_EQ(ids.size(), 200u);
  // a0 to a99 and b0 to b99 make 200 ids; 200 distinct ones mean that none was lost or doubled.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 200u);
  // Rewriting the enabled flag 200 times must keep the other fields.
  EXPECT_EQ(load_plugin_manifest(plugins() / "flip")->name, "F");
}

}  // namespace
}  // namespace qyx::plugins
