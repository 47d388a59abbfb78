// plugin.json: the strict reader (one table over the text parser and the folder loader), the
// writer's exact layout, and the write-back of an installed plugin's `enabled`.
#include <gtest/gtest.h>

#include <string>

#include "plugins/manifest.hpp"
#include "plugins/plugin_state.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace qyx::plugins {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// `data` comes first because `dir` takes its path; together they make the plugin functions work
// inside the temporary folder.
struct DataFolder {
  testing::TempDir data;
  testing::ScopedEnv home{"QYX_HOME", nullptr};
  testing::ScopedEnv dir{"QYX_DATA_DIR", data.path().string().c_str()};
  // Writes the text unchecked, so broken manifests can be installed as well, and returns the
  // plugin's folder. The folder name may lead out of "plugins", which the linked plugin below
  // uses.
  fs::path plugin(const std::string& folder, const std::string& text) {
    const auto d = data.path() / "plugins" / folder;
    testing::write_text(d / "plugin.json", text);
    return d;
  }
};

TEST(PluginManifest, ReaderCases) {
  // The two sides of the length limit: 64 characters still load, 65 do not.
  const std::string a64(64, 'a'), a65(65, 'a');
  struct Case {
    std::string text;
    bool parses;  // by the record rules
    bool loads;   // and the id rule
  };
  // Both flags differ only for ids that are well-formed JSON strings but no valid id: empty, too
  // long, or with a dot, a space or non-ASCII letters. Null is taken for `daemon` and `enabled`,
  // which may be absent, but refused for `name`, `tools` and `inherit_env`, where leaving the
  // field out is the way to get the default.
  const Case cases[] = {
      {R"({"id":"x"})", true, true},
      {R"({"id":")" + a64 + R"("})", true, true},
      {R"({"id":"x","unknown":{"deep":[1,2]}})", true, true},
      {R"({"id":""})", true, false},
      {R"({"id":")" + a65 + R"("})", true, false},
      {R"({"id":"a.b"})", true, false},
      {R"({"id":"a b"})", true, false},
      {R"({"id":"пример"})", true, false},
      {R"({"id":"x","id":"y"})", false, false},
      {R"({"id":"x"} {"id":"y"})", false, false},
      {R"({"id":"x"} trailing)", false, false},
      {R"({"id":"x","tools":[{"name":"t"}]})", false, false},
      {R"({"id":"x","tools":[{"name":"t","command":"c"},{"name":"u"}]})", false, false},
      {R"({"id":"x","local_tools":[{"command":"c"}]})", false, false},
      {R"({"id":"x","mcp":[{"command":"c"}]})", false, false},
      {R"({"id":"x","daemon":{"args":[]}})", false, false},
      {R"({"id":"x","tools":null})", false, false},
      {R"({"id":"x","tools":[{"name":"t","command":"c","timeout_ms":-1}]})", false, false},
      {R"({"id":"x","tools":[{"name":"t","command":"c","timeout_ms":1.5}]})", false, false},
      {R"({"id":"x","tools":[{"name":"t","command":"c","env":{"A":5}}]})", false, false},
      {R"({"id":"x","name":null})", false, false},
      {R"({"id":"x","inherit_env":null})", false, false},
      {R"({"id":"x","daemon":null,"enabled":null})", true, true},
      {R"(["x","n"])", true, true},
      {R"(["x","","","","","","",false,null,[],[],[],null,"extra"])", false, false},
      {R"({"id":"x")", false, false},
      {R"([])", false, false},
      {R"("x")", false, false},
  };
  DataFolder f;
  int n = 0;
  for (const auto& c : cases) {
    const auto parsed = parse_plugin_manifest(c.text);
    EXPECT_EQ(parsed.has_value(), c.parses) << c.text << (parsed ? "" : " -> " + parsed.error());
    // A new folder for each case: p0, p1 and so on. The id need not match the folder for loading,
    // since "x" loads from p0.
    const auto dir = f.plugin("p" + std::to_string(n++), c.text);
    EXPECT_EQ(load_plugin_manifest(dir).has_value(), c.loads) << c.text;
  }
  // Not UTF-8, or no file at all: no manifest.
  EXPECT_FALSE(load_plugin_manifest(f.plugin("bad-utf8", "{\"id\":\"x\",\"name\":\"\xff\"}")));
  EXPECT_FALSE(load_plugin_manifest(f.data.path() / "none"));
}

TEST(PluginManifest, DefaultsNullsAndPositions) {
  auto m = parse_plugin_manifest(R"({"id":"x"})");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->name, "");
  EXPECT_EQ(m->chat_id, "");
  EXPECT_FALSE(m->inherit_env);
  EXPECT_FALSE(m->enabled.has_value());
  EXPECT_TRUE(m->tools.empty() && m->mcp.empty() && m->local_tools.empty());
  EXPECT_FALSE(m->daemon.has_value());

  m = parse_plugin_manifest(R"({"id":"x","enabled":false,
      "tools":[{"name":"t","command":"c","timeout_ms":200000000},
               {"name":"u","command":"c","parameters":null,"side":"client"},
               ["v","d",{"type":"string"},"server",null,"go"]],
      "local_tools":[{"name":"l","command":"c"}],
      "mcp":[{"name":"m","env":{"K":"1","K":"2"}}],
      "daemon":{"command":"run","restart":true}})");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->enabled, false);
  ASSERT_EQ(m->tools.size(), 3u);
  EXPECT_EQ(m->tools[0].timeout_ms, 200000000u);  // the runner cuts it to 86400000
  // The first tool leaves `parameters` out and the second gives null; both end up with the default
  // schema.
  EXPECT_EQ(m->tools[0].parameters, default_tool_parameters());
  EXPECT_EQ(m->tools[1].parameters, default_tool_parameters());
  EXPECT_FALSE(m->tools[0].side.has_value());  // runs on the server
  EXPECT_FALSE(m->tools[1].kind.has_value());  // a client tool then runs as "ps1"
  // The array form: fields in table order, the rest from the defaults.
  EXPECT_EQ(m->tools[2].name, "v");
  // The array is read as name "v", description "d", the schema, side "server", kind null and
  // command "go". It ends there, so `args` and what follows keep their defaults.
  EXPECT_EQ(m->tools[2].parameters, json({{"type", "string"}}));
  EXPECT_EQ(m->tools[2].side, "server");
  EXPECT_EQ(m->tools[2].command, "go");
  EXPECT_TRUE(m->tools[2].args.empty());
  EXPECT_FALSE(m->tools[2].timeout_ms);
  // A local tool without a kind gets "cmd" at once, unlike a tool, whose kind stays unset.
  EXPECT_EQ(m->local_tools.at(0).kind, "cmd");
  // This leniency holds for free-form maps only; a repeated field of a record is an error, as the
  // last case of this test shows.
  EXPECT_EQ(m->mcp.at(0).env.at("K"), "2");  // the last of two equal map keys
  ASSERT_TRUE(m->daemon);
  EXPECT_EQ(m->daemon->command, "run");
  EXPECT_TRUE(m->daemon->restart);

  // A shorter array still needs its required members.
  EXPECT_FALSE(parse_plugin_manifest(R"({"id":"x","tools":[["t"]]})"));
  // Errors carry the reader's position.
  const auto bad = parse_plugin_manifest("{\n  \"id\": \"x\",\n  \"id\": \"y\"\n}");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("duplicate field `id`"), std::string::npos) << bad.error();
  EXPECT_NE(bad.error().find(" at line 3 column"), std::string::npos) << bad.error();
}

TEST(PluginManifest, WriterLayout) {
  const auto m = parse_plugin_manifest(R"({"id":"x","unknown":1})");
  ASSERT_TRUE(m);
  // Fields left at their defaults are written too, in a fixed order, with two spaces of indent and
  // no newline at the end. The unknown field was accepted by the reader but is not kept.
  EXPECT_EQ(render_plugin_manifest(*m),
            "{\n  \"id\": \"x\",\n  \"name\": \"\",\n  \"version\": \"\",\n  \"description\": \"\",\n"
            "  \"prompt\": \"\",\n  \"chat_id\": \"\",\n  \"inherit_env\": false,\n  \"enabled\": null,\n"
            "  \"tools\": [],\n  \"mcp\": [],\n  \"local_tools\": [],\n  \"daemon\": null\n}");

  // Sets only the required fields, so the checks below see the default of the others.
  Manifest full;
  full.id = "y";
  full.tools.push_back(ToolSpec{.name = "t", .command = "c"});
  full.local_tools.push_back(LocalToolSpec{.name = "l", .command = "c"});
  full.mcp.push_back(McpSpec{.name = "m"});
  full.daemon = DaemonSpec{.command = "d"};
  const std::string text = render_plugin_manifest(full);
  // Parsed objects compare equal whatever the order of their keys, so this covers the values; the
  // order is checked on the text itself.
  const json back = json::parse(text);
  EXPECT_EQ(back["tools"][0],
            json::parse(R"({"name":"t","description":"","parameters":{"type":"object","properties":{}},
                "side":null,"kind":null,"command":"c","args":[],"cwd":null,"env":{},"timeout_ms":null})"));
  // Nested records keep their table order.
  EXPECT_LT(text.find("\"kind\": null"), text.find("\"command\": \"c\""));
  // `find` gives the first place of a key in the whole text, so these comparisons rely on the
  // records being written in a known order.
  EXPECT_LT(text.find("\"url\""), text.find("\"headers\""));
  EXPECT_EQ(back["local_tools"][0]["kind"], "cmd");
  // An unset `enabled` is written as null and not as true or false, so the difference between
  // unset and chosen survives a rewrite.
  EXPECT_EQ(back["mcp"][0]["enabled"], nullptr);
  EXPECT_EQ(back["daemon"], json::parse(R"({"command":"d","args":[],"env":{},"cwd":null,"restart":false})"));
  // What the writer gives, the reader takes back unchanged.
  const auto again = parse_plugin_manifest(text);
  ASSERT_TRUE(again) << again.error();
  // Comparing the two texts covers the whole manifest, including order and layout, without listing
  // its fields.
  EXPECT_EQ(render_plugin_manifest(*again), text);
}

TEST(PluginManifest, EnableAndDisableWriteBack) {
  DataFolder f;
  const auto dir = f.plugin("demo", R"({"id":"demo","name":"D","extra":true})");
  ASSERT_TRUE(write_plugin_manifest("demo", false));
  auto m = load_plugin_manifest(dir);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->enabled, false);
  EXPECT_EQ(m->name, "D");
  // The file is written anew from the parsed manifest, so a field the reader does not know is
  // lost, while known ones such as `name` are kept.
  EXPECT_EQ(testing::read_text(dir / "plugin.json").find("extra"), std::string::npos);
  ASSERT_TRUE(write_plugin_manifest("demo", true));
  EXPECT_EQ(load_plugin_manifest(dir)->enabled, true);

  // A linked plugin has no plugin.json of its own: the read error.
  const auto source = f.plugin("../elsewhere", R"({"id":"linked"})");
  testing::write_text(f.data.path() / "plugins" / "linked" / ".source", source.string());
  auto r = write_plugin_manifest("linked", false);
  ASSERT_FALSE(r);
  // Error 2 is ENOENT; the whole text is compared, so its wording is part of what callers see.
  EXPECT_EQ(r.error(), "plugin linked: No such file or directory (os error 2)");
  // An unreadable manifest: the reader's text.
  f.plugin("broken", R"({"id":"broken",)");
  // The text stops after a comma, so the reader meets the end of input. The failure comes from
  // reading, before there is a manifest to write back.
  r = write_plugin_manifest("broken", true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("plugin broken: EOF while parsing")) << r.error();
  // An id that would lead out of the plugins folder ends in a failure; its text is not checked.
  EXPECT_FALSE(write_plugin_manifest("../demo", true));
}

}  // namespace
}  // namespace qyx::plugins
