// Appending one line to a log file: credentials masked first, the file rotated through numbered
// copies when it has grown too big, every write under one process-wide lock.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace qyx::core {

struct LogFile {
  std::filesystem::path path;
  // Above this size the file moves to path.1 before the next line, older copies shift up to
  // path.<copies> and the oldest is dropped; 0 lets the file grow without bound.
  std::uint64_t rotate_bytes = 0;
  int copies = 0;
  unsigned mode = 0600;  // of a new file
  // For a file that other processes append to and rotate too: the size check and the renames
  // run under an exclusive flock of path + ".lock", the size read again once it is held, so two
  // writers never both rotate the same file.
  bool lock_rotation = false;
};

// Masks credentials in `line` (redact_secrets), then appends it with a newline in one write.
// The folder must exist; nothing is created but the file. Lines of concurrent callers never mix.
// Never fails its caller: a line that cannot be written is lost.
void append_log_line(const LogFile& file, std::string_view line);

// For tests: called after a writer has found the file too big and before it renames it, so a
// test can widen that window and show that two writers never both rotate. Null: none.
void set_log_rotation_hook(void (*hook)());

}  // namespace qyx::core
