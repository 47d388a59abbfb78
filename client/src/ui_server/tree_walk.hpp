// Depth-first walk of a folder tree in the order the file system lists each folder, without
// following symbolic links: the one walker of the glob, the grep and the project summary.
#pragma once
#include <functional>
#include <string>
#include <string_view>

namespace qyx::client::ui_server {

enum class EntryKind { Dir, File, Symlink, Other };

struct WalkEntry {
  std::string_view path;  // root joined with the names, as the system spells it
  std::string_view rel;   // names below the root joined with "/", as UTF-8 (lossy), "\" as "/"
  std::string_view name;  // the entry's own name, as the system spells it
  EntryKind kind;
  int depth;  // 1 for the root's direct entries
};

enum class WalkStep { Continue, SkipDir, Stop };

// Visits every entry below `root` down to `max_depth` (folders at that depth are visited, not
// entered). Folders and entries that cannot be read are passed over. The root itself is not
// visited; a root that is a symbolic link to a folder is entered. Returns false when `visit`
// stopped the walk.
bool walk_tree(const std::string& root, int max_depth, const std::function<WalkStep(const WalkEntry&)>& visit);

// The path joined with a name, with one "/" between them (none added after a trailing "/";
// an empty base gives the name).
std::string join_path(std::string_view base, std::string_view name);

// The skip rule shared by the glob and the grep: below ".git/" of the root, below any ".qyx/",
// or containing "/target/" or "node_modules/".
bool skipped_build_path(std::string_view rel);

}  // namespace qyx::client::ui_server
