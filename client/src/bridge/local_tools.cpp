/*
 * Turns a folder of JSON definitions into LocalTool values and runs the one a caller picks. A file
 * that fails a step of the loading is passed over without an error, so one bad definition does not
 * hide the rest. Nothing is cached between loads. A tool is handed out as a copy, and a run goes
 * through local_tool_request to run_process, whose JSON answer comes back unchanged.
 */
#include "bridge/local_tools.hpp"

#include <algorithm>
#include <system_error>

#include "bridge/process_runner.hpp"
#include "common/core/fs.hpp"
#include "common/core/strings.hpp"
#include "ui_server/client_env.hpp"

namespace qyx::client::bridge {

namespace fs = std::filesystem;

namespace {

std::optional<LocalTool> tool_of(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  // The pointer returned leads into j, so it holds only while j lives. A value that is not a
  // string counts as absent: "kind": 5 leaves the default "cmd".
  auto text = [&](const char* key) -> const std::string* {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
  };
  const std::string* name = text("name");
  if (!name) return std::nullopt;
  LocalTool t;
  t.name = *name;
  if (auto v = text("description")) t.description = *v;
  if (auto v = text("kind")) t.kind = *v;
  if (auto v = text("command")) t.command = *v;
  if (auto v = text("cwd")) t.cwd = *v;
  return t;
}

}  // namespace

std::vector<LocalTool> load_local_tools(const fs::path& dir) {
  std::vector<LocalTool> tools;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  // A folder that cannot be opened gives an empty list; an error while stepping on ends the loop
  // with the tools read so far.
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    // "x.json" only: ".json" alone is a name without an extension, "x.JSON" another extension.
    if (p.extension() != ".json" || p.stem().empty()) continue;
    // Kept apart from ec, so that trouble with one entry skips that entry and does not end the
    // loop.
    std::error_code fec;
    if (!it->is_regular_file(fec)) continue;
    auto text = core::read_file(p);
    if (!text || !core::is_valid_utf8(*text)) continue;
    // A byte-order mark is no JSON (the parser would skip it silently).
    if (text->starts_with("\xEF\xBB\xBF")) continue;
    auto j = nlohmann::json::parse(*text, nullptr, false);
    if (j.is_discarded()) continue;
    if (auto t = tool_of(j)) tools.push_back(std::move(*t));
  }
  // The folder is listed in no set order. Among files with the same name field, the one listed
  // first stays first, and find_local_tool returns that one.
  std::stable_sort(tools.begin(), tools.end(), [](const LocalTool& a, const LocalTool& b) { return a.name < b.name; });
  return tools;
}

std::vector<LocalTool> load_local_tools() { return load_local_tools(ui_server::local_tools_dir()); }

nlohmann::json local_tools_to_json(const std::vector<LocalTool>& tools) {
  nlohmann::json arr = nlohmann::json::array();
  for (const auto& t : tools) {
    nlohmann::json o{{"command", t.command}, {"description", t.description}, {"kind", t.kind}, {"name", t.name}};
    if (t.cwd) o["cwd"] = *t.cwd;
    arr.push_back(std::move(o));
  }
  return arr;
}

std::optional<LocalTool> find_local_tool(const std::vector<LocalTool>& tools, std::string_view name) {
  for (const auto& t : tools)
    if (t.name == name) return t;
  return std::nullopt;
}

RunRequest local_tool_request(const LocalTool& tool) {
  return {.kind = tool.kind, .command = tool.command, .cwd = tool.cwd, .timeout_ms = std::nullopt,
          .kill_on_timeout = true};
}

nlohmann::json run_local_tool(const LocalTool& tool) { return run_process(local_tool_request(tool)); }

}  // namespace qyx::client::bridge
