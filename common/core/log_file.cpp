#include "common/core/log_file.hpp"

#include <mutex>
#include <string>

#include "common/core/fs.hpp"
#include "common/core/redact.hpp"

namespace qyx::core {

namespace {
std::mutex& log_mutex() {
  static std::mutex m;
  return m;
}
}  // namespace

void append_log_line(const LogFile& file, std::string_view line) {
  std::string text = redact_secrets(line);
  text += '\n';
  namespace fs = std::filesystem;
  std::lock_guard lk(log_mutex());
  std::error_code ec;
  auto size = fs::file_size(file.path, ec);
  if (file.rotate_bytes > 0 && !ec && size > file.rotate_bytes) {
    const std::string base = file.path.string();
    for (int n = file.copies - 1; n >= 1; --n) {
      fs::path from = base + "." + std::to_string(n);
      if (fs::exists(from, ec)) fs::rename(from, base + "." + std::to_string(n + 1), ec);
    }
    if (file.copies > 0) fs::rename(file.path, base + ".1", ec);
  }
  (void)append_file(file.path, text, file.mode);
}

}  // namespace qyx::core
