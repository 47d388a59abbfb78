// Per-chat trace files: one compact JSON line per event in <trace folder>/<chat id>.jsonl, with a
// process-wide sequence number. Tracing never disturbs its caller.
#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

namespace qyx::store {

// QYX_TRACE_DIR when not blank, else "traces" in the data folder.
std::filesystem::path trace_dir();
std::filesystem::path trace_file_path(const std::string& chat_id);

// Appends {ts, seq, chat, kind, ...payload members}; keys in ascending byte order. An id that
// could name a file outside the trace folder writes nothing (its sequence number is used up).
void trace_event(const std::string& chat_id, const std::string& kind, nlohmann::json payload);

// Closes the trace files kept open for their next lines (a quiet process keeps none).
void close_trace_files();

// Held for the whole of each write of the system trace.
std::mutex& trace_lock();

// The next sequence number would be this; for tests.
std::uint64_t peek_trace_seq();

}  // namespace qyx::store
