// The diagnosis of turn traces: anomalies of one chat's trace window, counted and scored, and the
// same over every trace file of the trace folder.
#pragma once
#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <string>

namespace qyx::ops {

// The report of the chat's trace over its last `limit` events: {anomalies, chat, counts,
// events, events_analyzed, path, score, summary, turns}. The file is streamed once and only the
// window is held; lines that are not JSON (a half-written last line among them) are skipped.
// A missing or unreadable trace, or an id that could not name a trace file, gives the report
// over zero events. Never fails; takes no lock.
nlohmann::json analyze_turn_trace(const std::string& chat_id, std::size_t limit);

// The same over a given file, reported under `chat_id`.
nlohmann::json analyze_trace_file(const std::filesystem::path& path, const std::string& chat_id, std::size_t limit);

// The report over every "<chat>.jsonl" of the trace folder but system.jsonl, each analysed with
// `limit`: totals, summed counters and one row per chat, highest score first (ties keep the
// folder's listing order). A folder that cannot be listed gives the empty report.
nlohmann::json analyze_all_traces(std::size_t limit);

}  // namespace qyx::ops
