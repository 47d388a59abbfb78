// Every tool of the catalogue, driven from its own definition: a path the model wrapped in
// quotes reaches the tool bare, and a call without an argument the definition requires is
// refused before the tool touches anything.
#include <gtest/gtest.h>

#include <filesystem>

#include "catalog/tool_registry.hpp"
#include "common/core/fs.hpp"
#include "common/core/json_write.hpp"
#include "server/tests/tools/tool_exec_fixture.hpp"
#include "tools/declared_args.hpp"
#include "tools/tool_args.hpp"

namespace qyx::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

struct Tool {
  std::string name;
  json properties;  // object
  std::vector<std::string> required;
};

std::vector<Tool> catalogue() {
  const auto reg = catalog::tool_registry();
  std::vector<catalog::ToolDef> defs;
  for (const auto& list : {reg->core_tool_defs(), reg->pack_tool_defs(), reg->extended_tool_defs()})
    defs.insert(defs.end(), list.begin(), list.end());
  defs.push_back(reg->plugin_manager_tool_def());
  std::vector<Tool> out;
  for (const auto& d : defs) {
    const json& fn = d.at("function");
    const json params = fn.value("parameters", json::object());
    Tool t{fn.at("name").get<std::string>(), params.value("properties", json::object()), {}};
    for (const auto& r : params.value("required", json::array())) t.required.push_back(r.get<std::string>());
    out.push_back(std::move(t));
  }
  return out;
}

// A value of the member's declared type that the tool can take.
json sample(const json& schema, const std::string& path) {
  const std::string type = schema.value("type", std::string("string"));
  if (schema.contains("enum") && schema["enum"].is_array() && !schema["enum"].empty()) return schema["enum"][0];
  if (type == "integer" || type == "number") return 1;
  if (type == "boolean") return false;
  if (type == "array") return json::array();
  if (type == "object") return json::object();
  return path;
}

// The required members filled in, `path` under every path member.
json full_args(const Tool& t, const std::string& path) {
  json args = json::object();
  for (const auto& key : t.required) args[key] = sample(t.properties.value(key, json::object()), path);
  return args;
}

struct CatalogueArgs : ToolExec {
  TempDir dir;
  CatalogueArgs() {
    ctx.project_path = dir.path().string();
    write_text(dir.path() / "a.py", "def f():\n    return 1\n");
    write_text(dir.path() / "data.csv", "a,b\n1,2\n");
  }
  // The outcome and the jobs the client got, as one text.
  std::string run(const std::string& tool, const json& args) {
    const std::size_t before = hub->jobs().size();
    const auto r = call(tool, args);
    json seen{{"outcome", r ? *r : json(r.error())}, {"jobs", json::array()}};
    const auto jobs = hub->jobs();
    for (std::size_t i = before; i < jobs.size(); ++i) seen["jobs"].push_back({jobs[i].kind, jobs[i].args});
    return core::json_compact(seen);
  }
};

TEST_F(CatalogueArgs, AQuotedPathReachesEveryToolBare) {
  const std::string bare = (dir.path() / "a.py").string();
  const std::string quoted_forms[] = {"'" + bare + "'", " \"" + bare + "\" ", "\"'" + bare + "'\""};
  std::size_t checked = 0;
  for (const Tool& t : catalogue()) {
    for (const auto& [key, schema] : t.properties.items()) {
      if (!tools::is_path_key(key) || schema.value("type", std::string()) != "string") continue;
      json args = full_args(t, bare);
      args[key] = bare;
      const std::string want = run(t.name, args);
      // A tool whose answer differs between two equal calls (times, ids) is judged by its jobs.
      const bool steady = run(t.name, args) == want;
      for (const auto& q : quoted_forms) {
        args[key] = q;
        const std::string got = run(t.name, args);
        if (steady) {
          EXPECT_EQ(got, want) << t.name << "." << key << " = " << q;
        } else {
          EXPECT_EQ(json::parse(got)["jobs"], json::parse(want)["jobs"]) << t.name << "." << key << " = " << q;
        }
      }
      ++checked;
    }
  }
  EXPECT_GT(checked, 50u);  // the catalogue has a path member in most of its file and code tools
}

TEST_F(CatalogueArgs, EveryRequiredArgumentLeftOutIsRefusedBeforeAnythingRuns) {
  const std::string target = (dir.path() / "a.py").string();
  const std::string before = core::read_file(target).value_or("");
  std::size_t checked = 0;
  for (const Tool& t : catalogue()) {
    for (const auto& key : t.required) {
      if (tools::required_arg_defaulted(t.name, key)) continue;  // the tool's own value stands in
      json args = full_args(t, target);
      args.erase(key);
      const std::size_t jobs = hub->jobs().size();
      const auto r = call(t.name, args);
      ASSERT_FALSE(r.has_value()) << t.name << " without " << key << ": " << r->dump();
      // A tool that checks the member itself says so in its own words.
      const bool own_words = r.error().find("ничего не выполнено") == std::string::npos;
      if (!own_words) EXPECT_NE(r.error().find("'" + key + "'"), std::string::npos) << t.name << ": " << r.error();
      EXPECT_EQ(hub->jobs().size(), jobs) << t.name << " without " << key << " sent a job";
      ++checked;
    }
  }
  EXPECT_EQ(core::read_file(target).value_or(""), before);
  EXPECT_GT(checked, 100u);
}

TEST_F(CatalogueArgs, BlankCommandsAndPathsAreRefusedAnEmptyContentIsWritten) {
  struct Case {
    const char* tool;
    json args;
    bool refused;
  } cases[] = {
      {"run_command", json::object(), true},
      {"run_command", {{"cmd", ""}}, true},
      {"run_command", {{"cmd", "  "}}, true},
      {"run_command", {{"command", "ls"}}, true},
      {"local_exec", {{"cmd", ""}, {"kind", "cmd"}}, true},
      {"local_exec", {{"command", "ls"}, {"kind", "cmd"}}, true},
      {"job_start", json::object(), true},
      {"job_start", {{"cmd", ""}}, true},
      {"job_start", {{"tool", "local_exec"}, {"args", {{"kind", "cmd"}, {"cmd", " "}}}}, true},
      {"job_start", {{"tool", "run_command"}, {"args", {{"command", "ls"}}}}, true},
      {"write_file", {{"path", ""}, {"content", "x"}}, true},
      {"write_file", {{"path", "a.py"}}, true},
      {"patch_file", {{"path", "a.py"}, {"start_line", 1}, {"end_line", 1}}, true},
      {"edit_file", {{"path", "a.py"}, {"old", "return 1"}}, true},
      {"edit_file", {{"path", "a.py"}, {"old", ""}, {"new", "x"}}, true},
      {"todo_write", json::object(), true},
      {"write_file", {{"path", "empty.py"}, {"content", ""}}, false},
      {"edit_file", {{"path", "a.py"}, {"old", "return 1"}, {"new", ""}}, false},
      {"todo_write", {{"todos", json::array()}}, false},
  };
  for (const auto& c : cases) {
    const std::size_t jobs = hub->jobs().size();
    const auto r = call(c.tool, c.args);
    if (c.refused) {
      EXPECT_FALSE(r.has_value()) << c.tool << " " << c.args.dump() << " answered " << (r ? r->dump() : "");
      EXPECT_EQ(hub->jobs().size(), jobs) << c.tool << " " << c.args.dump();
    } else {
      EXPECT_TRUE(r.has_value()) << c.tool << " " << c.args.dump() << ": " << r.error();
    }
  }
  EXPECT_EQ(jobs->list().size(), 0u);  // no background job was started
}

}  // namespace
}  // namespace qyx::testing
