/*
 * Builds a reduced copy of a chat's tool events in one pass. Each call or result first gives its
 * edited paths to the running file list and edit count, then has its details overwritten with
 * neutral values. After the pass those totals become a closing summary record, unless the input
 * already carried one. The overload without a time passes the current clock, which just stamps
 * that generated record.
 */
#include "runner/chat_view.hpp"

#include <string>

#include "agent/tool_activity.hpp"
#include "common/core/time.hpp"

namespace qyx::runner {
namespace {

using nlohmann::json;

std::string summary_text(const std::vector<std::string>& files, std::uint64_t edits) {
  // Edits can be counted without a path being known; the text then gives the number alone.
  if (files.empty()) return "Сводка: изменений — " + std::to_string(edits) + ".";
  std::string joined;
  for (const std::string& f : files) {
    if (!joined.empty()) joined += ", ";
    joined += f;
  }
  return "Сводка: изменено " + joined + " (правок: " + std::to_string(edits) + ").";
}

}  // namespace

std::vector<json> chat_view_json(const std::vector<json>& tool_events) {
  return chat_view_json(tool_events, std::chrono::system_clock::now());
}

std::vector<json> chat_view_json(const std::vector<json>& tool_events, std::chrono::system_clock::time_point now) {
  std::vector<json> out;
  out.reserve(tool_events.size() + 1);
  std::vector<std::string> files;
  std::uint64_t edits = 0;
  bool has_summary = false;
  for (const json& ev : tool_events) {
    json copy = ev;
    if (copy.is_object()) {
      auto kind = copy.find("kind");
      const bool is_text = kind != copy.end() && kind->is_string();
      if (is_text && (*kind == "call" || *kind == "result")) {
        auto name = copy.find("name");
        const bool named = name != copy.end() && name->is_string();
        if (named) {
          auto args = copy.find("arguments");
          const std::string_view arguments =
              args != copy.end() && args->is_string() ? std::string_view(args->get_ref<const std::string&>()) : "{}";
          // Must run before the overwriting below: the arguments view points into this same copy,
          // and the paths are gone once it is replaced by "{}".
          agent::collect_edited_paths(name->get_ref<const std::string&>(), arguments, files, edits);
        }
        const std::string label(agent::tool_activity_label(named ? name->get_ref<const std::string&>() : "tool"));
        auto ok = copy.find("ok");
        // Only a boolean false counts as failure, so a call record without "ok" also reads as
        // done.
        const bool failed = ok != copy.end() && ok->is_boolean() && !ok->get<bool>();
        copy["name"] = label;
        copy["arguments"] = "{}";
        copy["preview"] = failed ? "ошибка" : "готово";
        copy["edits"] = nullptr;
        copy["diff"] = nullptr;
      } else if (is_text && *kind == "summary") {
        has_summary = true;
      }
    }
    out.push_back(std::move(copy));
  }
  if (!has_summary && (!files.empty() || edits > 0))
    out.push_back(json{{"edits", edits},
                       {"files", files},
                       {"kind", "summary"},
                       {"text", summary_text(files, edits)},
                       {"ts", core::rfc3339_utc(now)}});
  return out;
}

}  // namespace qyx::runner
