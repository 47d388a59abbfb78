#include "common/core/copy_dir.hpp"

#include "common/core/fs.hpp"
#include "common/core/os_error.hpp"

namespace qyx::core {

namespace {

constexpr int kMaxDepth = 64;

std::string failure(const fs::path& p, const std::error_code& ec) { return p.string() + ": " + os_error_text(ec); }

std::expected<void, std::string> copy_level(const fs::path& source, const fs::path& target, int depth) {
  if (depth > kMaxDepth) return std::unexpected(source.string() + ": folder tree deeper than 64 levels");
  if (auto r = ensure_dir(target); !r) return r;
  std::error_code ec;
  fs::directory_iterator it(source, ec);
  if (ec) return std::unexpected(failure(source, ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(failure(source, ec));
    const fs::path from = it->path();
    const fs::path to = target / from.filename();
    const fs::file_status st = it->symlink_status(ec);
    if (ec) continue;  // an entry that cannot be read is skipped
    if (fs::is_symlink(st)) {
      const fs::path link = fs::read_symlink(from, ec);
      if (ec) return std::unexpected(failure(from, ec));
      fs::remove(to, ec);
      fs::create_symlink(link, to, ec);
      if (ec) return std::unexpected(failure(to, ec));
    } else if (fs::is_directory(st)) {
      if (auto r = copy_level(from, to, depth + 1); !r) return r;
    } else if (fs::is_regular_file(st)) {
      auto bytes = read_file(from);
      if (!bytes) return std::unexpected(from.string() + ": cannot be read");
      if (auto r = write_atomic(to, *bytes); !r) return r;
    }
  }
  if (ec) return std::unexpected(failure(source, ec));
  return {};
}

}  // namespace

std::expected<void, std::string> copy_dir_recursive(const fs::path& source, const fs::path& target) {
  return copy_level(source, target, 0);
}

}  // namespace qyx::core
