// mark_index_dirty: a change the client made, recorded in the project's dirty marker.
#include <algorithm>

#include "bridge/index_service.hpp"
#include "common/core/fs.hpp"
#include "common/core/json_write.hpp"
#include "common/core/time.hpp"
#include "index-core/dirty_marker.hpp"

namespace qyx::client::bridge {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr int kFoldersExamined = 12;
constexpr std::size_t kMarkerLimit = 200;

// The nearest folder of the 12 from `start` up that holds a .qyx folder.
std::optional<fs::path> marking_root(fs::path start) {
  std::error_code ec;
  for (int i = 0; i < kFoldersExamined; ++i) {
    if (fs::is_directory(start / ".qyx", ec)) return start;
    fs::path up = start.parent_path();
    if (up == start) break;
    start = std::move(up);
  }
  return std::nullopt;
}

}  // namespace

void mark_index_dirty(const fs::path& path) {
  try {
    std::error_code ec;
    fs::path changed = fs::absolute(path, ec);
    if (ec) return;
    changed = changed.lexically_normal();
    if (changed.filename().empty() && changed.has_parent_path() && changed != changed.root_path())
      changed = changed.parent_path();  // "dir/" names the folder dir
    const bool folder = fs::symlink_status(changed, ec).type() == fs::file_type::directory;
    auto root = marking_root(folder ? changed : changed.parent_path());
    if (!root) return;

    std::string rel = changed.lexically_relative(*root).string();
    if (rel.empty() || rel.starts_with("..")) rel = changed.string();
    std::replace(rel.begin(), rel.end(), '\\', '/');

    const fs::path marker = index::dirty_marker_path(*root);
    std::lock_guard lock(index::dirty_marker_mutex());
    fs::create_directories(marker.parent_path(), ec);
    json list = json::array();
    if (auto text = core::read_file(marker)) {
      json old = json::parse(*text, nullptr, false);
      if (old.is_array()) list = std::move(old);
    }
    list.push_back(json{{"path", rel}, {"ts", core::now_rfc3339()}});
    if (list.size() > kMarkerLimit) {
      auto& items = list.get_ref<json::array_t&>();
      items.erase(items.begin(), items.end() - static_cast<std::ptrdiff_t>(kMarkerLimit));
    }
    // A failed write only delays the index: the watcher and later markings catch up.
    (void)core::write_atomic(marker, core::json_compact(list), 0644);
  } catch (...) {
    // The change itself has succeeded; a lost record is never the caller's failure.
  }
}

}  // namespace qyx::client::bridge
