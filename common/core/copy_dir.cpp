/*
 * Copies a folder tree level by level: copy_dir_recursive prepares the link rule in a Walk, and
 * copy_level creates the target folder, goes through the entries and calls itself for subfolders.
 * The Walk stays the same for the whole copy. Under inside_source each link goes through
 * inside_link, which either gives the text for the new link or has the link left out.
 */
#include "common/core/copy_dir.hpp"

#include <optional>

#include "common/core/fs.hpp"
#include "common/core/os_error.hpp"

namespace qyx::core {

namespace {

constexpr int kMaxDepth = 64;

std::string failure(const fs::path& p, const std::error_code& ec) { return p.string() + ": " + os_error_text(ec); }

struct Walk {
  CopyLinks links;
  fs::path real_root;  // the source with its links resolved (inside_source only)
};

// The link's text for the copy when it resolves inside the source, else nothing.
std::optional<fs::path> inside_link(const fs::path& from, const Walk& walk) {
  std::error_code ec;
  const fs::path text = fs::read_symlink(from, ec);
  if (ec) return std::nullopt;
  const fs::path parent = fs::weakly_canonical(from.parent_path(), ec);
  if (ec) return std::nullopt;
  const fs::path dest = fs::canonical(parent / text, ec);  // a dangling or looping link fails here
  if (ec || !path_is_within(dest, walk.real_root)) return std::nullopt;
  // Both paths are resolved, so this works on text alone: a link in /s/a that leads to /s/b/f
  // becomes ../b/f, even when its own text was absolute, and so points to the same place within
  // the copy.
  return dest.lexically_relative(parent);
}

std::expected<void, std::string> copy_level(const fs::path& source, const fs::path& target, int depth,
                                            const Walk& walk) {
  // The source itself is depth 0, so a folder at depth 64 is still copied and one at 65 is
  // refused.
  if (depth > kMaxDepth) return std::unexpected(source.string() + ": folder tree deeper than 64 levels");
  if (auto r = ensure_dir(target); !r) return r;
  std::error_code ec;
  fs::directory_iterator it(source, ec);
  if (ec) return std::unexpected(failure(source, ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(failure(source, ec));
    const fs::path from = it->path();
    const fs::path to = target / from.filename();
    // symlink_status does not follow links, so a link to a folder has the type symlink and is
    // never recursed into.
    const fs::file_status st = it->symlink_status(ec);
    if (ec) continue;  // an entry that cannot be read is skipped
    if (fs::is_symlink(st)) {
      fs::path link;
      if (walk.links == CopyLinks::inside_source) {
        auto inside = inside_link(from, walk);
        if (!inside) continue;
        link = std::move(*inside);
      } else {
        link = fs::read_symlink(from, ec);
        if (ec) return std::unexpected(failure(from, ec));
      }
      // create_symlink fails on an existing name, so a link left by an earlier copy goes first.
      // The next call overwrites the error of this one.
      fs::remove(to, ec);
      fs::create_symlink(link, to, ec);
      if (ec) return std::unexpected(failure(to, ec));
    } else if (fs::is_directory(st)) {
      if (auto r = copy_level(from, to, depth + 1, walk); !r) return r;
    } else if (fs::is_regular_file(st)) {
      auto bytes = read_file(from);
      if (!bytes) return std::unexpected("copy " + from.string() + ": " + read_error_text(from));
      if (auto r = write_atomic(to, *bytes); !r) return std::unexpected("copy " + from.string() + ": " + r.error());
    }
  }
  // A failed increment can leave the iterator at its end, which skips the check inside the loop;
  // this one catches a listing cut short.
  if (ec) return std::unexpected(failure(source, ec));
  return {};
}

}  // namespace

std::expected<void, std::string> copy_dir_recursive(const fs::path& source, const fs::path& target, CopyLinks links) {
  Walk walk{links, {}};
  if (links == CopyLinks::inside_source) {
    std::error_code ec;
    // inside_link compares resolved destinations with this root, so it must be resolved too, or a
    // source reached through a link would seem not to contain its own files.
    walk.real_root = fs::canonical(source, ec);
    if (ec) return std::unexpected(failure(source, ec));
  }
  return copy_level(source, target, 0, walk);
}

}  // namespace qyx::core
