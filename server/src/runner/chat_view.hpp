// The view of a chat's stored tool events handed out where the raw list would say too much (the
// incident record): calls and results reduced to an activity label and a done/failed preview,
// and a summary of the project files the chat's edits touched.
#pragma once
#include <nlohmann/json.hpp>

#include <chrono>
#include <vector>

namespace qyx::runner {

// A new list; the input is not changed. "call" and "result" records get `name` (the activity
// label), `arguments` "{}", `preview` ("ошибка" for ok false, else "готово") and null `edits`
// and `diff`; other records are copied. Unless a "summary" record is present, a generated one
// ({"edits", "files", "kind": "summary", "text", "ts"}) ends the view when edits were counted.
std::vector<nlohmann::json> chat_view_json(const std::vector<nlohmann::json>& tool_events);
std::vector<nlohmann::json> chat_view_json(const std::vector<nlohmann::json>& tool_events,
                                           std::chrono::system_clock::time_point now);

}  // namespace qyx::runner
