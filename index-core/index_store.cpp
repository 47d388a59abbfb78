// Stand-in storage of the code index (see index_store.hpp).
#include "index-core/index_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "common/core/fs.hpp"
#include "common/core/json_write.hpp"
#include "common/core/strings.hpp"
#include "common/core/unicode.hpp"
#include "index-core/symbol_extract.hpp"

namespace qyx::index {

using nlohmann::json;

namespace {

struct FileStamp {
  std::int64_t mtime_ns = 0;
  std::int64_t size = -1;
  bool operator==(const FileStamp&) const = default;
};

std::optional<FileStamp> stamp_of(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileStamp{static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                   static_cast<std::int64_t>(st.st_size)};
}

}  // namespace

namespace {

// Whole seconds from the file's modification time to `now`; nothing when unreadable or later.
std::optional<std::uint64_t> age_of(const fs::path& file, std::chrono::system_clock::time_point now) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  const auto mtime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  if (mtime > now) return std::nullopt;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - mtime).count());
}

}  // namespace

json index_status_report(const fs::path& root, std::chrono::system_clock::time_point now) {
  std::error_code ec;
  const bool dirty = fs::is_regular_file(qyx_dir(root) / "index.dirty.json", ec);
  const fs::path manifest_path = index_shards_manifest_path(root);
  std::string state;
  fs::path aged;
  if (fs::exists(manifest_path, ec)) {
    aged = manifest_path;
    auto manifest = load_shards_manifest(root);
    if (!manifest->is_object()) {
      state = "corrupt";
    } else {
      auto c = manifest->find("complete");
      const bool complete = c == manifest->end() || !c->is_boolean() || c->get<bool>();
      bool whole = true;
      if (auto layers = manifest->find("layers"); layers != manifest->end() && layers->is_object()) {
        for (const auto& shard : *layers) {
          if (!shard.is_object() || !shard.contains("shard") || !shard["shard"].is_string()) {
            whole = false;
            continue;
          }
          const fs::path file = manifest_path.parent_path() / shard["shard"].get<std::string>();
          auto st = stamp_of(file);
          if (!st || !shard.contains("bytes") || !shard["bytes"].is_number_unsigned() ||
              static_cast<std::uint64_t>(st->size) != shard["bytes"].get<std::uint64_t>())
            whole = false;
        }
      }
      state = !complete ? "building" : whole ? "ready" : "degraded";
    }
  } else if (fs::exists(aoci_json_path(root), ec)) {
    aged = aoci_json_path(root);
    state = load_aoci_json(root)->is_object() ? "ready" : "corrupt";
  } else {
    state = "absent";
  }
  std::uint64_t age = 0;
  if (state != "absent") age = age_of(aged, now).value_or(999999);
  return json{{"state", state}, {"ready", state == "ready"}, {"dirty", dirty}, {"age_secs", age}};
}

}  // namespace qyx::index
