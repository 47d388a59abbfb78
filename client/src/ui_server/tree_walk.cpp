/*
 * Lists one folder at a time, hands each entry to the caller's visitor and goes down into a folder
 * before reading its next sibling. walk_tree sets up a Walker whose two path buffers are shared by
 * all levels of the recursion. The visitor's answer steers the walk: Stop unwinds every level,
 * SkipDir only keeps it out of the entry just shown.
 */
#include "ui_server/tree_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "common/core/strings.hpp"

namespace qyx::client::ui_server {
namespace {

// Each level appends to `path` and `rel` and cuts them back afterwards, so the views in a
// WalkEntry hold only during the visit; a visitor that keeps them must copy.
struct Walker {
  const std::function<WalkStep(const WalkEntry&)>& visit;
  int max_depth;
  std::string path, rel;

  EntryKind kind_of(int dir_fd, const dirent* e) const {
    switch (e->d_type) {
      case DT_DIR: return EntryKind::Dir;
      case DT_REG: return EntryKind::File;
      case DT_LNK: return EntryKind::Symlink;
      case DT_UNKNOWN: break;
      default: return EntryKind::Other;
    }
    struct stat st {};
    // Some file systems give no type in the listing, so the entry itself is asked, without
    // following a link.
    if (::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return EntryKind::Other;
    if (S_ISDIR(st.st_mode)) return EntryKind::Dir;
    if (S_ISREG(st.st_mode)) return EntryKind::File;
    if (S_ISLNK(st.st_mode)) return EntryKind::Symlink;
    return EntryKind::Other;
  }

  // False when the walk was stopped.
  bool folder(int depth) {
    DIR* d = ::opendir(path.empty() ? "." : path.c_str());
    if (!d) return true;
    const std::size_t path_len = path.size(), rel_len = rel.size();
    bool go_on = true;
    while (go_on) {
      const dirent* e = ::readdir(d);
      if (!e) break;
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      const EntryKind kind = kind_of(::dirfd(d), e);
      // The root "/" already ends in a slash, so its entry "etc" becomes "/etc" and not "//etc".
      if (path_len > 0 && path.back() != '/') path += '/';
      path += name;
      if (rel_len > 0) rel += '/';
      std::string shown = core::utf8_lossy(name);
      for (char& c : shown)
        if (c == '\\') c = '/';
      rel += shown;
      const WalkStep step = visit(WalkEntry{path, rel, std::string_view(path).substr(path.size() - name.size()), kind, depth});
      if (step == WalkStep::Stop) go_on = false;
      else if (step == WalkStep::Continue && kind == EntryKind::Dir && depth < max_depth) go_on = folder(depth + 1);
      // Back to this folder's own length, dropping the entry's name before the next one is
      // appended.
      path.resize(path_len);
      rel.resize(rel_len);
    }
    ::closedir(d);
    return go_on;
  }
};

}  // namespace

bool walk_tree(const std::string& root, int max_depth, const std::function<WalkStep(const WalkEntry&)>& visit) {
  if (max_depth < 1) return true;
  Walker w{visit, max_depth, root, {}};
  if (root.empty()) return true;  // an empty path names nothing
  return w.folder(1);
}

std::string join_path(std::string_view base, std::string_view name) {
  std::string out(base);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

bool skipped_build_path(std::string_view rel) {
  // A .qyx folder holds the product's own index and records, at any depth (a nested project
  // has its own): none of it is the user's text.
  return rel.starts_with(".git/") || rel.starts_with(".qyx/") || core::contains(rel, "/.qyx/") ||
         core::contains(rel, "/target/") || core::contains(rel, "node_modules/");
}

}  // namespace qyx::client::ui_server
