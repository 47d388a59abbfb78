// Edited paths, activity labels, file tool verbs and the tool-name filter.
#include <gtest/gtest.h>

#include "agent/tool_activity.hpp"

using namespace qyx;
using nlohmann::json;

// Count and paths are kept apart: an edit-kind call raises the count even when its arguments are
// not JSON or hold no usable path, while a path joins the list once however many calls name it. In
// the first case " src/a.rs " is trimmed, the second call names the same file, and the result is
// one path with a count of 2.
TEST(ToolActivity, EditedPathsAndEditCount) {
  struct Call {
    std::string tool, args;
  };
  struct Case {
    const char* what;
    std::vector<Call> calls;
    std::vector<std::string> paths;
    std::uint64_t count;
  };
  // Expected paths follow the order path, file, target, filename, paths, whatever order the JSON
  // text has. Inside a paths array, blank strings and non-strings are dropped: ["a","","
  // b",3,"a"] leaves a and b.
  const std::vector<Case> cases = {
      {"same path from two members",
       {{"edit_file", R"({"path":" src/a.rs "})"}, {"write_file", R"({"file":"src/a.rs"})"}},
       {"src/a.rs"},
       2},
      {"mixed-case name is edit-kind", {{"Multi_Edit", R"({"path":"b.txt"})"}}, {"b.txt"}, 1},
      {"arguments that are not JSON still count", {{"apply_patch", "*** Begin Patch"}}, {}, 1},
      {"arguments that are not an object", {{"apply_patch", R"(["a.rs"])"}}, {}, 1},
      {"paths array keeps strings once", {{"replace_in_files", R"({"paths":["a","",  "b",3,"a"]})"}}, {"a", "b"}, 1},
      {"members in their order", {{"create_file", R"({"paths":["p"],"filename":"f","target":"t","file":"x","path":"y"})"}},
       {"y", "x", "t", "f", "p"}, 1},
      {"non-string members and a non-array paths", {{"delete_file", R"({"path":7,"paths":"a"})"}}, {}, 1},
      {"Unicode white space trimmed", {{"patch_file", "{\"path\":\"\u3000c.md\u00a0\\n\"}"}}, {"c.md"}, 1},
      {"blank path skipped", {{"write_file", R"({"path":"  "})"}}, {}, 1},
      {"not edit-kind", {{"read_file", R"({"path":"a"})"}, {"grep", R"({"path":"b"})"}}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both live outside the call loop because collect_edited_paths adds to the caller's list and
    // count; that is how a duplicate from an earlier call is noticed.
    std::vector<std::string> paths;
    std::uint64_t count = 0;
    for (const auto& call : c.calls) agent::collect_edited_paths(call.tool, call.args, paths, count);
    EXPECT_EQ(paths, c.paths);
    EXPECT_EQ(count, c.count);
  }
}

TEST(ToolActivity, LabelsAndVerbs) {
  const std::vector<std::pair<const char*, const char*>> labels = {
      {"read_file", "читаю файл"},
      {"read_file_range", "читаю файл"},
      {"Read_Image", "читаю файл"},
      {"grep", "читаю проект"},
      {"sg_search", "читаю проект"},
      {"code_graph", "читаю проект"},
      {"edit_file", "вношу правки"},
      {"replace_all", "вношу правки"},
      {"local_exec", "выполняю действие"},
      {"open_terminal", "выполняю действие"},
      {"mcp_git__log", "работаю с инструментом"},
      {"AutoCAD_draw", "работаю с инструментом"},
      {"search_files", "выполняю шаг"},
      {"", "выполняю шаг"},
      // The first matching row wins.
      {"grep_and_edit", "читаю проект"},
      {"mcp_read_file", "читаю файл"},
  };
  for (const auto& [tool, label] : labels) EXPECT_EQ(agent::tool_activity_label(tool), label) << tool;

  // Verbs need the exact tool name, whereas labels ignore case and accept a fragment: Read_Image
  // gets the file label above, yet Read_File gets no verb here.
  const std::vector<std::pair<const char*, std::optional<std::string_view>>> verbs = {
      {"read_file", "read"}, {"edit_file", "edit"},        {"write_file", "write"},  {"patch_file", "edit_range"},
      {"glob", "glob"},      {"grep", "grep"},             {"Read_File", std::nullopt}, {"read_image", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [tool, verb] : verbs) EXPECT_EQ(agent::file_tool_verb(tool), verb) << tool;
}

TEST(ToolActivity, ToolNameFilterKeepsListOrder) {
  // Takes json instead of a string so that a definition can carry a name of the wrong type, as
  // def(5) does.
  auto def = [](json name) { return json{{"type", "function"}, {"function", {{"name", std::move(name)}}}}; };
  const std::vector<llm::ToolDef> tools = {def("read_file"), def("grep"), json::object(), def(5),
                                           def("read_image"), json{{"function", "read"}}, def("file_read")};
  using V = std::vector<std::string>;
  EXPECT_EQ(agent::filter_tool_names(tools, "read"), (V{"read_file", "read_image", "file_read"}));
  // An empty filter keeps definitions without a string name as empty strings, so 7 definitions
  // give 7 entries; the filter "read" above drops them, even the one whose function member is
  // itself the string "read".
  EXPECT_EQ(agent::filter_tool_names(tools, ""), (V{"read_file", "grep", "", "", "read_image", "", "file_read"}));
  EXPECT_EQ(agent::filter_tool_names(tools, "READ"), V{});
  EXPECT_EQ(agent::filter_tool_names({}, ""), V{});
}
