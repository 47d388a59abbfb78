#include "tools/todo_tools.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <string_view>

#include "agent/prompt_sections.hpp"
#include "agent/prompt_services.hpp"
#include "common/core/env.hpp"
#include "common/core/fill.hpp"
#include "common/core/json_read.hpp"
#include "common/core/json_value.hpp"
#include "common/core/json_write.hpp"
#include "common/core/strings.hpp"

namespace qyx::tools {

namespace {

using nlohmann::json;

constexpr std::uint64_t kDefaultBloatTotal = 12;
constexpr std::uint64_t kDefaultBloatCompleted = 6;
constexpr std::size_t kHintTotal = 12;
constexpr std::size_t kHintCompleted = 6;
// A note sent in a call is cut to 600, a parent's note after folding to 900. A parent whose own
// note is already full therefore still has 300 left for folded lines, separators included.
constexpr std::size_t kNoteChars = 600;
constexpr std::size_t kFoldedNoteChars = 900;
constexpr std::size_t kStatePreviewChars = 500;

bool is_status_word(std::string_view s) {
  return s == "pending" || s == "in_progress" || s == "completed" || s == "cancelled";
}

// An unset variable and a text that is no unsigned number both give `def`, so a mistyped setting
// never turns folding off.
std::uint64_t bloat_setting(const char* name, std::uint64_t def) {
  const auto v = core::env_get(name);
  if (!v) return def;
  return core::parse_unsigned(*v, std::numeric_limits<std::uint64_t>::max()).value_or(def);
}

using core::string_member;

std::string trimmed_member(const json& item, const char* key) { return std::string(core::trim(string_member(item, key))); }

std::string item_content(const json& item) { return std::string(core::trim(agent::todo_item_content(item))); }

std::size_t count_completed(const std::vector<json>& todos) {
  std::size_t n = 0;
  for (const auto& t : todos)
    if (agent::todo_item_status(t) == "completed") ++n;
  return n;
}

std::string render_plan(const std::vector<json>& todos) {
  std::string plan;
  agent::render_todo_list(todos, "", 0, plan);
  return plan;
}

// The members both todo tools answer with: todos, total, completed, progress_pct, plan, hint.
json list_view(const std::vector<json>& todos) {
  const std::size_t total = todos.size();
  const std::size_t completed = count_completed(todos);
  json out = json::object();
  out["todos"] = todos;
  out["total"] = total;
  out["completed"] = completed;
  // Integer division rounds down: 2 of 3 gives 66, and 100 appears only when every item is
  // completed. Cancelled items still count in the total, and an empty list gives 0 instead of
  // dividing by zero.
  out["progress_pct"] = total == 0 ? 0 : completed * 100 / total;
  out["plan"] = render_plan(todos);
  if (auto hint = todo_bloat_hint(todos); !hint.empty()) out["hint"] = std::move(hint);
  return out;
}

// `todos` or `items` as an array, or the JSON text of an array; anything else gives none.
std::vector<json> incoming_entries(const json& args) {
  if (!args.is_object()) return {};
  for (const char* key : {"todos", "items"}) {
    const auto it = args.find(key);
    if (it != args.end() && it->is_array()) return it->get<std::vector<json>>();
  }
  const auto todos = args.find("todos");
  const auto text = todos != args.end() && todos->is_string() ? todos : args.find("items");
  if (text == args.end() || !text->is_string()) return {};
  const auto parsed = core::parse_json(text->get_ref<const std::string&>());
  if (!parsed || !parsed->is_array()) return {};
  return parsed->get<std::vector<json>>();
}

// Either switch is enough: `replace` false with `mode` "Replace" still replaces. A `replace` given
// as text does not count here, only a JSON boolean does.
bool replace_mode(const json& args) {
  if (!args.is_object()) return false;
  const auto r = args.find("replace");
  if (r != args.end() && r->is_boolean() && r->get<bool>()) return true;
  return core::iequals(string_member(args, "mode"), "replace");
}

bool has_id(const json& item, std::string_view id) { return string_member(item, "id") == id; }

}  // namespace

std::vector<std::string> compact_todo_list(std::vector<json>& todos) {
  const std::uint64_t total_at = bloat_setting("QYX_TODO_BLOAT_TOTAL", kDefaultBloatTotal);
  const std::uint64_t completed_at = bloat_setting("QYX_TODO_BLOAT_COMPLETED", kDefaultBloatCompleted);
  // Folding is skipped only while both counts are below their thresholds. With the defaults, 7
  // items of which 6 are completed go on, and so do 12 open ones.
  if (todos.size() < total_at && count_completed(todos) < completed_at) return {};

  std::set<std::string, std::less<>> ids;
  for (const auto& t : todos) ids.insert(string_member(t, "id"));

  std::vector<std::string> folded;
  std::set<std::string, std::less<>> marked;
  // Items are only marked in this loop and erased after it, so the indexes and the `item`
  // reference stay valid while parents' notes are edited.
  for (std::size_t i = 0; i < todos.size(); ++i) {
    json& item = todos[i];
    if (agent::todo_item_status(item) != "completed") continue;
    const std::string id = string_member(item, "id");
    // Removal goes by id: an item without one would take every other id-less item with it.
    if (id.empty()) continue;
    const std::string note = trimmed_member(item, "note");
    if (note.empty()) continue;
    const std::string parent_id = trimmed_member(item, "parent_id");
    // A sub-item whose parent is not in the list has nowhere to leave its note, so it stays.
    if (parent_id.empty() || !ids.contains(parent_id)) continue;
    std::size_t p = 0;
    while (p < todos.size() && !has_id(todos[p], parent_id)) ++p;
    // An item naming itself as parent is skipped, and so is a completed parent: that one may be
    // marked for removal in this same pass, and a note folded into it would vanish with it.
    if (p == todos.size() || p == i || agent::todo_item_status(todos[p]) == "completed") continue;

    const std::string line = "[" + item_content(item) + "] " + note;
    const std::string parent_note = trimmed_member(todos[p], "note");
    // A parent note "a" and a completed child "Tests" with the note "ok" give "a | [Tests] ok".
    // The parent's earlier text stays in front, so the cut below takes from the newest end.
    const std::string joined = parent_note.empty() ? line : parent_note + " | " + line;
    todos[p]["note"] = std::string(core::utf8_prefix(joined, kFoldedNoteChars));
    marked.insert(id);
    folded.push_back(id);
  }
  if (!marked.empty())
    std::erase_if(todos, [&](const json& t) { return marked.contains(string_member(t, "id")); });
  return folded;
}

std::string todo_bloat_hint(const std::vector<json>& todos) {
  const std::size_t completed = count_completed(todos);
  // Either count alone is enough for the warning: 6 completed of 7 items already gives it.
  if (completed < kHintCompleted && todos.size() < kHintTotal) return {};
  return core::fill(
      "⚠️ План раздут ({} задач, {} completed). Почисти: перенеси итог completed в note родителя и удали закрытые, "
      "оставь только актуальные (≤10). Удаление: status=\"deleted\" для каждого id или один вызов todo_write с "
      "replace=true и актуальным списком.",
      todos.size(), completed);
}

json todo_read(const agent::ToolExecContext& ctx) {
  const auto todos = agent::read_cell(ctx.todos);
  // The four known statuses start at 0, so the answer names each of them even when no item has it.
  std::map<std::string, std::size_t> counts = {{"cancelled", 0}, {"completed", 0}, {"in_progress", 0}, {"pending", 0}};
  for (const auto& t : todos) ++counts[agent::todo_item_status(t)];
  json out = list_view(todos);
  out["counts"] = std::move(counts);
  return out;
}

json todo_write(const json& args, const agent::ToolExecContext& ctx) {
  const auto entries = incoming_entries(args);
  const bool replace = replace_mode(args);
  std::vector<json> todos = agent::read_cell(ctx.todos);

  std::map<std::string, const json*, std::less<>> before;  // the later item of a shared id wins
  for (const auto& t : todos)
    if (t.is_object() && t.contains("id") && t["id"].is_string()) before[t["id"].get<std::string>()] = &t;

  std::vector<std::string> updated, added, order;
  std::map<std::string, json, std::less<>> recorded;
  std::set<std::string, std::less<>> deleted;
  for (const auto& e : entries) {
    if (!e.is_object()) continue;
    const std::string id = trimmed_member(e, "id");
    if (id.empty()) continue;
    // A missing status and one that is no status word both become "pending" below.
    const std::string status = trimmed_member(e, "status");
    if (status == "deleted") {
      deleted.insert(id);
      continue;
    }
    const auto cur = before.find(id);
    const json* current = cur == before.end() ? nullptr : cur->second;
    std::string content = item_content(e);
    // An update may leave the content out: {"id":"a","status":"completed"} keeps the text "a"
    // already has. A new id without content is skipped, as there is nothing to show for it.
    if (content.empty() && current) content = item_content(*current);
    if (content.empty()) continue;

    // The item is built anew and later replaces the old one whole. Besides the content only
    // `parent_id` is carried over; `note` and `est_tokens` are there only when this call sends
    // them.
    json item = {{"id", id}, {"content", content}, {"status", is_status_word(status) ? status : "pending"}};
    if (auto parent = trimmed_member(e, "parent_id"); !parent.empty())
      item["parent_id"] = parent;
    else if (current)
      if (auto p = string_member(*current, "parent_id"); !p.empty()) item["parent_id"] = p;
    if (auto note = trimmed_member(e, "note"); !note.empty())
      item["note"] = std::string(core::utf8_prefix(note, kNoteChars));
    if (const auto est = core::count_member(e, "est_tokens")) item["est_tokens"] = *est;

    (current ? updated : added).push_back(id);
    // Must come before the assignment below, which would make the id look already seen. An id sent
    // twice gets one place in `order`, and its last entry wins in `recorded`.
    if (!recorded.contains(id)) order.push_back(id);
    recorded[id] = std::move(item);
  }

  for (const auto& id : order) {
    // A known id is overwritten where it stands, so the plan keeps its order; new ones go to the
    // end in the order of the call.
    auto it = std::find_if(todos.begin(), todos.end(), [&](const json& t) { return has_id(t, id); });
    if (it != todos.end())
      *it = recorded[id];
    else
      todos.push_back(recorded[id]);
  }
  // Runs after the merge, so an id both deleted and updated in one call ends up deleted, whichever
  // entry came first.
  if (!deleted.empty())
    std::erase_if(todos, [&](const json& t) { return deleted.contains(string_member(t, "id")); });
  std::size_t removed = 0;
  // Keeps just the ids recorded above, so a replacing call without one usable entry empties the
  // list. `removed` counts what this step drops, not the explicit deletions before it.
  if (replace)
    removed = std::erase_if(todos, [&](const json& t) { return !recorded.contains(string_member(t, "id")); });
  // Folding comes last, so it sees the notes and statuses of this call, and before the store, so
  // the cell and the answer hold the same list.
  const auto collapsed = compact_todo_list(todos);
  agent::with_cell(ctx.todos, [&](std::vector<json>& cell) { cell = todos; });

  json out = list_view(todos);
  out["added"] = added;
  out["updated"] = updated;
  out["removed"] = removed;
  const std::size_t touched = updated.size() + added.size();
  // With 5 items left, 1 updated and 1 added, 3 were preserved. Repeated, deleted or folded ids
  // can push `touched` above the list's size, where the unsigned subtraction would wrap, hence the
  // 0.
  out["preserved"] = todos.size() > touched ? todos.size() - touched : 0;
  if (!collapsed.empty()) out["collapsed"] = collapsed;
  out["ok"] = true;
  return out;
}

json state_read(const agent::ToolExecContext& ctx) { return json{{"state", agent::read_cell(ctx.chat_state)}}; }

agent::ToolResult state_write(const json& args, const agent::ToolExecContext& ctx) {
  std::string text = trimmed_member(args, "text");
  if (text.empty()) text = trimmed_member(args, "state");
  // Reached when neither member gave a text. A structured `state` is saved on its own; failing
  // that, {"goal":"x","project":"p"} is saved as a JSON object holding just `goal`.
  if (text.empty() && args.is_object()) {
    const auto state = args.find("state");
    if (state != args.end() && (state->is_array() || state->is_object())) {
      text = core::json_pretty(*state);
    } else {
      json rest = args;
      rest.erase("project");
      // An object with nothing in it is no state either.
      if (!rest.empty()) text = core::json_pretty(rest);
    }
  }
  if (core::trim(text).empty()) return std::unexpected(std::string("state_write: нужен text или state"));
  agent::with_cell(ctx.chat_state, [&](std::string& cell) { cell = text; });
  // `chars` measures the whole stored text, while `state` echoes only its beginning, which keeps
  // the answer short for a long state.
  return json{{"chars", core::utf8_length(text)},
              {"ok", true},
              {"state", std::string(core::utf8_prefix(text, kStatePreviewChars))}};
}

}  // namespace qyx::tools
