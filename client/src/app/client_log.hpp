// The client's log: the levelled line on standard error and in the diagnostic log qyx_agent.log
// of the user's Documents folder, which the server the client starts appends to as well.
// Credentials are masked in every destination; nothing here ever fails its caller.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace qyx::client::app {

// `level` is the word as the caller writes it ("INFO", "WARN", "ERROR", "DEBUG"). Written when
// its rank is at most the threshold QYX_LOG gives (read at every call; default info):
// "[qyx-client] LEVEL message" on standard error and "[<unix secs>] LEVEL message" in the
// diagnostic log.
void write_client_log(std::string_view level, std::string_view message);

// Rank of a level word in any case: error 1, warn 2, debug 4, any other word (info) 3.
int log_level_rank(std::string_view word);

// One time-stamped, masked line in <Documents>/qyx_agent.log (the folder created when missing).
// Above 10 MiB the file moves to .1 first, the older copies up to .5; the rotation is serialised
// with other processes through qyx_agent.log.lock.
void append_diag_log(std::string_view text);

// The Documents folder of the diagnostic and crash logs: the platform's Documents folder, else
// the system's temporary folder.
std::filesystem::path user_documents_dir();

inline constexpr std::uint64_t kDiagLogRotateBytes = 10'485'760;
inline constexpr int kDiagLogCopies = 5;

}  // namespace qyx::client::app
