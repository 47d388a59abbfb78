#include "index-core/project_walker.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <memory>
#include <optional>
#include <string_view>

#include "common/core/env.hpp"
#include "common/core/parallel.hpp"
#include "common/core/strings.hpp"
#include "common/core/unicode.hpp"
#include "index-core/index_files.hpp"

namespace qyx::index {

namespace {

// An optional "+" and ASCII digits, nothing else (no white space), within 64 bits.
std::optional<std::uint64_t> walker_number(const char* name) {
  const auto value = core::env_get(name);
  if (!value) return std::nullopt;
  return core::parse_unsigned(*value, UINT64_MAX, true);
}

std::uint64_t max_depth() {
  const auto v = walker_number("QYX_INDEX_MAX_DEPTH");
  return v ? std::clamp<std::uint64_t>(*v, 1, 32) : 7;
}

bool skipped_by_setting(std::string_view lower_name) {
  const auto value = core::env_get("QYX_INDEX_SKIP_DIRS");
  if (!value) return false;
  std::string_view rest = *value;
  while (true) {
    const auto comma = rest.find(',');
    if (core::iequals(core::trim_unicode(rest.substr(0, comma)), lower_name)) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

bool skipped_folder(std::string_view lower_name) {
  static constexpr std::string_view kSkipped[] = {
      ".git",         ".qyx",   "venv",         ".venv",          "__pycache__",   ".mypy_cache", ".pytest_cache",
      "site-packages", "obsoletepyversion", "node_modules", "bower_components", "jspm_packages", ".next", "dist",
      "dist_next",    "web_dist", "coverage",   "vendor",         "pods",          "target",      "build",
      ".dart_tool",   ".idea",  ".cache",       "_attic"};
  if (skipped_by_setting(lower_name)) return true;
  if (std::find(std::begin(kSkipped), std::end(kSkipped), lower_name) != std::end(kSkipped)) return true;
  return lower_name.starts_with('.');
}

bool taken_extension(std::string_view name) {
  static constexpr std::string_view kTaken[] = {"c",   "h",   "py",  "js",   "ts",   "rs",   "go",   "cs",
                                                "cc",  "kt",  "md",  "pyw",  "jsx",  "tsx",  "vue",  "cpp",
                                                "hpp", "htm", "css", "java", "dart", "html", "svelte"};
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return false;
  if (!core::is_valid_utf8(name)) return false;
  const std::string ext = core::unicode_lower(name.substr(dot + 1));
  return std::find(std::begin(kTaken), std::end(kTaken), ext) != std::end(kTaken);
}

enum class EntryKind { folder, file, other };

// The type the listing reports; one lstat only when it reports none. Links are never followed.
EntryKind kind_of(const dirent& e, const std::string& full) {
  switch (e.d_type) {
    case DT_DIR: return EntryKind::folder;
    case DT_REG: return EntryKind::file;
    case DT_UNKNOWN: {
      struct stat st {};
      if (::lstat(full.c_str(), &st) != 0) return EntryKind::other;
      if (S_ISDIR(st.st_mode)) return EntryKind::folder;
      return S_ISREG(st.st_mode) ? EntryKind::file : EntryKind::other;
    }
    default: return EntryKind::other;  // links, FIFOs, sockets, devices
  }
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// The clock the file system stamps times with (it moves by whole ticks).
std::int64_t stamp_clock_ns() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The open listing's folder with its modification time, for the walk's folder record.
std::optional<WalkedFolder> folder_of(DIR* listing, const std::string& rel) {
  const std::int64_t listed = stamp_clock_ns();
  struct stat st {};
  if (::fstat(::dirfd(listing), &st) != 0) return std::nullopt;
  return WalkedFolder{rel, stat_mtime_ns(st), listed};
}

void note_folder(DIR* listing, const std::string& rel, std::vector<WalkedFolder>* folders) {
  if (!folders) return;
  if (auto f = folder_of(listing, rel)) folders->push_back(std::move(*f));
}

using Unnamed = std::atomic<std::uint64_t>;

// A file the walk takes: its extension is one of the indexed ones. One whose name is not UTF-8
// is counted apart: it would be taken, but no key of the index can name it.
bool takes_file(std::string_view name, Unnamed* unnamed) {
  if (taken_extension(name)) return true;
  if (unnamed && !core::is_valid_utf8(name) && taken_extension(core::utf8_lossy(name))) unnamed->fetch_add(1);
  return false;
}

// `dir` is the folder's path as given, `rel` its path below the root in bytes ("" at the root).
void walk(const std::string& dir, const std::string& rel, std::vector<std::string>& out, std::uint64_t depth,
          std::vector<WalkedFolder>* folders, Unnamed* unnamed) {
  if (depth > max_depth()) return;
  if (out.size() >= index_max_files()) return;
  std::unique_ptr<DIR, DirCloser> listing(::opendir(dir.c_str()));
  if (!listing) return;
  note_folder(listing.get(), rel, folders);
  std::string full, child_rel;
  while (const dirent* e = ::readdir(listing.get())) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    full.assign(dir);
    if (full.empty() || full.back() != '/') full += '/';
    full += name;
    const EntryKind kind = kind_of(*e, full);
    if (kind == EntryKind::other) continue;
    child_rel.assign(rel);
    if (!child_rel.empty()) child_rel += '/';
    child_rel += name;
    if (kind == EntryKind::folder) {
      if (skipped_folder(core::unicode_lower(name))) continue;
      walk(full, child_rel, out, depth + 1, folders, unnamed);
      continue;
    }
    if (!takes_file(name, unnamed)) continue;
    std::string text = core::utf8_lossy(child_rel);
    std::replace(text.begin(), text.end(), '\\', '/');
    out.push_back(std::move(text));
    if (out.size() >= index_max_files()) return;
  }
}

// The folders of the listing of `dir` walked a few at once, each into a list of its own, and the
// lists put together in listing order: for a large project the listings' reads are most of the
// walk. Only a walk that stays below the cap gives the same list this way (near the cap, which
// paths are taken depends on the order they are met in): one that reaches it is walked again
// one folder after another.
void walk_side_by_side(const std::string& dir, const std::string& rel, std::vector<std::string>& out,
                       std::uint64_t depth, std::vector<WalkedFolder>* folders, Unnamed* unnamed) {
  if (depth > max_depth()) return;
  const std::uint64_t cap = index_max_files();
  if (out.size() >= cap) return;
  // The listing's items in order: a taken file's path, or a folder to walk (its path and place).
  struct Item {
    std::string path, rel;
    bool folder;
  };
  std::vector<Item> items;
  std::vector<WalkedFolder> own;  // this folder's, kept only when the walk side by side holds
  {
    std::unique_ptr<DIR, DirCloser> listing(::opendir(dir.c_str()));
    if (!listing) return;
    note_folder(listing.get(), rel, folders ? &own : nullptr);
    while (const dirent* e = ::readdir(listing.get())) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string full = dir;
      if (full.empty() || full.back() != '/') full += '/';
      full += name;
      const EntryKind kind = kind_of(*e, full);
      if (kind == EntryKind::other) continue;
      std::string child_rel = rel;
      if (!child_rel.empty()) child_rel += '/';
      child_rel += name;
      if (kind == EntryKind::folder) {
        if (!skipped_folder(core::unicode_lower(name))) items.push_back({std::move(full), std::move(child_rel), true});
      } else if (takes_file(name, unnamed)) {
        std::string text = core::utf8_lossy(child_rel);
        std::replace(text.begin(), text.end(), '\\', '/');
        items.push_back({std::move(text), {}, false});
      }
    }
  }
  std::vector<std::vector<std::string>> found(items.size());
  std::vector<std::vector<WalkedFolder>> found_folders(folders ? items.size() : 0);
  // Counted apart, so that a walk made again one folder after another counts each name once.
  Unnamed below{0};
  core::parallel_for(items.size(), index_workers(), [&](std::size_t i) {
    if (items[i].folder)
      walk(items[i].path, items[i].rel, found[i], depth + 1, folders ? &found_folders[i] : nullptr,
           unnamed ? &below : nullptr);
  });
  std::size_t total = 0;
  for (std::size_t i = 0; i < items.size(); ++i) total += items[i].folder ? found[i].size() : 1;
  if (out.size() + total >= cap) {
    if (unnamed) unnamed->store(0);  // the walk again counts them all
    return walk(dir, rel, out, depth, folders, unnamed);
  }
  if (unnamed) unnamed->fetch_add(below.load());
  out.reserve(out.size() + total);
  if (folders) {
    for (auto& f : own) folders->push_back(std::move(f));
    for (auto& list : found_folders)
      for (auto& f : list) folders->push_back(std::move(f));
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!items[i].folder) {
      out.push_back(std::move(items[i].path));
      continue;
    }
    for (auto& path : found[i]) out.push_back(std::move(path));
  }
}

}  // namespace

std::uint64_t index_max_files() {
  const auto v = walker_number("QYX_INDEX_MAX_FILES");
  return v ? std::clamp<std::uint64_t>(*v, 100, 100000) : 5000;
}

void walk_project_files(const fs::path& root, const fs::path& dir, std::vector<std::string>& out,
                        std::uint32_t depth, std::vector<WalkedFolder>* folders, std::uint64_t* unnamed) {
  // The folder's place below the root, component by component: one outside it contributes
  // nothing.
  const fs::path relative = dir.lexically_normal().lexically_relative(root.lexically_normal());
  if (relative.empty() || *relative.begin() == "..") return;
  const std::string rel = relative == "." ? std::string() : relative.generic_string();
  Unnamed counted{0};
  walk_side_by_side(dir.string(), rel, out, depth, folders, unnamed ? &counted : nullptr);
  if (unnamed) *unnamed += counted.load();
}

void wait_past_folder_time(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return;
  const std::int64_t mtime = stat_mtime_ns(st);
  for (int i = 0; i < 50 && stamp_clock_ns() <= mtime; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

bool walk_enters_folder(std::string_view name) { return !skipped_folder(core::unicode_lower(name)); }

std::uint32_t folder_level(std::string_view rel) {
  if (rel.empty()) return 0;
  return 1 + static_cast<std::uint32_t>(std::count(rel.begin(), rel.end(), '/'));
}

std::optional<FolderListing> list_project_folder(const fs::path& root, const std::string& rel) {
  if (folder_level(rel) > max_depth()) return std::nullopt;
  std::string dir = root.string();
  if (!rel.empty()) {
    if (dir.empty() || dir.back() != '/') dir += '/';
    dir += rel;
  }
  // No link is followed, as the walk follows none.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  std::unique_ptr<DIR, DirCloser> listing(::opendir(dir.c_str()));
  if (!listing) return std::nullopt;
  auto folder = folder_of(listing.get(), rel);
  if (!folder) return std::nullopt;
  FolderListing out{std::move(*folder), {}, {}};
  std::string full;
  while (const dirent* e = ::readdir(listing.get())) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    full.assign(dir);
    if (full.back() != '/') full += '/';
    full += name;
    const EntryKind kind = kind_of(*e, full);
    if (kind == EntryKind::other) continue;
    std::string child = rel.empty() ? std::string(name) : rel + "/" + std::string(name);
    if (kind == EntryKind::folder) {
      if (!skipped_folder(core::unicode_lower(name))) out.folders.push_back(std::move(child));
    } else if (taken_extension(name)) {
      std::string text = core::utf8_lossy(child);
      std::replace(text.begin(), text.end(), '\\', '/');
      out.files.push_back(std::move(text));
    }
  }
  return out;
}

}  // namespace qyx::index
