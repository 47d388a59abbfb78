/*
 * Carries out file work with POSIX calls and returns either a JSON object or an error text.
 * Low-level helpers such as read_up_to report an errno value, which os_failure turns into text in
 * the public functions. Reading and previewing both go through open_for_reading and a capped
 * read_up_to; writing and folder creation share create_dir_all. No state is kept between calls, so
 * each one works on the disk as it finds it.
 */
#include "ui_server/local_fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "common/core/base64.hpp"
#include "common/core/os_error.hpp"
#include "common/core/strings.hpp"
#include "common/core/unicode.hpp"

namespace qyx::client::ui_server {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::unexpected<std::string> os_failure(int err) { return std::unexpected(core::os_error_text(err)); }

// Sole owner of a descriptor. With copying deleted and no move declared it cannot be moved either,
// which is why OpenFile holds it through a unique_ptr.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Up to `max` bytes from the file; the errno of a failed read.
std::expected<std::string, int> read_up_to(int fd, std::size_t max) {
  std::string out;
  // Starts at 64 KiB at most and doubles, held to max, so a small file costs little memory under a
  // large cap. With max 4194305 the sizes run 65536, 131072 and so on to 4194304, then 4194305.
  out.resize(std::min<std::size_t>(max, 1 << 16));
  std::size_t got = 0;
  while (got < max) {
    if (got == out.size()) out.resize(std::min(max, out.size() * 2));
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

// The opened file and what fstat says of it (links followed).
struct OpenFile {
  std::unique_ptr<Fd> fd;
  struct stat st {};
};

std::expected<OpenFile, int> open_for_reading(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  OpenFile f{std::make_unique<Fd>(fd), {}};
  // errno is copied into the result before f is destroyed, so the close in ~Fd cannot change it.
  if (::fstat(fd, &f.st) != 0) return std::unexpected(errno);
  return f;
}

bool is_folder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p: the first failure that is not "the parent is missing", except that a folder that
// exists (made by us or by someone else meanwhile) counts as made.
int create_dir_all(const fs::path& dir) {
  // Trying the deepest folder first spares an existing tree the walk through its parents. For
  // a/b/c with only a present, the first try gives ENOENT, the recursion makes a/b, and the second
  // mkdir makes c.
  if (::mkdir(dir.c_str(), 0777) == 0) return 0;
  int err = errno;
  // err was saved because the stat in is_folder may overwrite errno. A plain file in the way gives
  // EEXIST and is not a folder, so EEXIST is returned.
  if (err != ENOENT) return is_folder(dir) ? 0 : err;
  fs::path parent = dir.parent_path();
  if (parent.empty() || parent == dir) return err;
  if (int e = create_dir_all(parent)) return e;
  if (::mkdir(dir.c_str(), 0777) == 0) return 0;
  err = errno;
  return is_folder(dir) ? 0 : err;
}

std::string join_name(const std::string& folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  std::string out = folder;
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

// The extension of the file name: the text after its last '.', none for a name whose only
// dot leads it (".png").
std::string_view extension_of(std::string_view path) {
  auto slash = path.rfind('/');
  // Cutting at the slash first keeps a dot in a folder name out of it: "a.d/file" has no
  // extension, "x.tar.gz" has "gz" and "name." has an empty one.
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

// The text a link holds, as read; empty when it cannot be read.
std::string link_target(int dfd, const char* name) {
  std::string buf(256, '\0');
  while (true) {
    const ssize_t n = ::readlinkat(dfd, name, buf.data(), buf.size());
    if (n < 0) return {};
    // readlinkat cuts a long target without saying so, so a full buffer may mean more text. A
    // target of exactly 256 bytes is therefore read again with 512; at 65536 the full buffer is
    // taken as it is.
    if (static_cast<std::size_t>(n) < buf.size()) return buf.substr(0, static_cast<std::size_t>(n));
    if (buf.size() >= 65536) return buf;
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

void sort_dir_entries(std::vector<DirEntry>& entries) {
  struct Keyed {
    // Must stay ahead of entry: members are initialized in this order, so the key is made from
    // e.name before e is moved away. Keys are made once per entry, not at each comparison.
    std::string key;
    DirEntry entry;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(entries.size());
  for (auto& e : entries) keyed.push_back({core::unicode_lower(e.name), std::move(e)});
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.entry.is_dir != b.entry.is_dir) return a.entry.is_dir;
    return a.key < b.key;  // std::string compares as unsigned bytes: UTF-8 order, prefix first
  });
  for (std::size_t i = 0; i < entries.size(); ++i) entries[i] = std::move(keyed[i].entry);
}

std::string listing_parent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Trailing slashes are already cut: "/home/u/" gives "/home", "a//b" gives "a", "/home" gives
  // "/" through the empty head, and "///" shrinks to "/" and gives "".
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos || path == "/") return {};
  std::string_view head = path.substr(0, slash);
  while (head.size() > 1 && head.back() == '/') head.remove_suffix(1);
  if (head.empty()) return "/";
  return std::string(head);
}

std::expected<std::vector<DirEntry>, std::string> read_dir_entries(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return os_failure(errno);
  std::vector<DirEntry> out;
  const int dfd = ::dirfd(dir);
  while (true) {
    errno = 0;
    const dirent* d = ::readdir(dir);
    if (!d) break;  // the end, or an item that cannot be read: the rest is passed over
    std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(dfd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    DirEntry e;
    if (S_ISLNK(st.st_mode)) {
      e.is_link = true;
      e.target = core::utf8_lossy(link_target(dfd, d->d_name));
      struct stat to {};
      // On failure st keeps what lstat said of the link itself, so a dangling link is no folder
      // and its size is the link's own.
      if (::fstatat(dfd, d->d_name, &to, 0) == 0) st = to;
      else e.dangling = true;
    }
    e.name = core::utf8_lossy(name);
    e.path = core::utf8_lossy(join_name(path, name));
    e.is_dir = S_ISDIR(st.st_mode);
    e.size = e.is_dir ? 0 : static_cast<std::uint64_t>(st.st_size);
    e.mtime = st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::int64_t>(st.st_mtim.tv_sec);
    out.push_back(std::move(e));
  }
  ::closedir(dir);
  return out;
}

FsResult list_folder(const std::string& path) {
  auto entries = read_dir_entries(path);
  if (!entries) return std::unexpected(entries.error());
  sort_dir_entries(*entries);
  json list = json::array();
  for (const auto& e : *entries) {
    json item = {{"is_dir", e.is_dir}, {"mtime", e.mtime}, {"name", e.name}, {"path", e.path}, {"size", e.size}};
    if (e.is_link) {
      item["is_link"] = true;
      item["dangling"] = e.dangling;
      item["target"] = e.target;
    }
    list.push_back(std::move(item));
  }
  return json{{"entries", std::move(list)}, {"parent", core::utf8_lossy(listing_parent(path))},
              {"path", core::utf8_lossy(path)}};
}

FsResult read_text_file(const std::string& path) {
  auto f = open_for_reading(path);
  if (!f) return os_failure(f.error());
  // Refuses a large file before reading it; exactly 4194304 bytes pass here and below. A folder
  // can be opened for reading too, and then fails at the read with EISDIR.
  if (static_cast<std::uint64_t>(f->st.st_size) > kReadLimit) return std::unexpected("file too large (>4 MB)");
  // One byte past the limit tells a file that grew since fstat.
  auto bytes = read_up_to(f->fd->get(), kReadLimit + 1);
  if (!bytes) return os_failure(bytes.error());
  if (bytes->size() > kReadLimit) return std::unexpected("file too large (>4 MB)");
  if (!core::is_valid_utf8(*bytes)) return std::unexpected("binary file (not UTF-8)");
  return json{{"path", core::utf8_lossy(path)}, {"size", static_cast<std::uint64_t>(f->st.st_size)},
              {"text", std::move(*bytes)}};
}

std::string_view preview_image_type(std::string_view path) {
  const std::string ext = core::ascii_lower(extension_of(path));
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "bmp") return "image/bmp";
  return {};
}

FsResult preview_file(const std::string& path) {
  auto f = open_for_reading(path);
  if (!f) return os_failure(f.error());
  const bool regular = S_ISREG(f->st.st_mode);
  const auto file_size = static_cast<std::uint64_t>(f->st.st_size);

  if (auto type = preview_image_type(path); !type.empty()) {
    if (regular && file_size > kPreviewImageLimit) return std::unexpected("image too large (>20 MB)");
    auto bytes = read_up_to(f->fd->get(), kPreviewImageLimit + 1);
    if (!bytes) return os_failure(bytes.error());
    if (bytes->size() > kPreviewImageLimit) return std::unexpected("image too large (>20 MB)");
    std::string data = "data:" + std::string(type) + ";base64," + core::base64_encode(*bytes);
    return json{{"bytes", bytes->size()}, {"data", std::move(data)}, {"kind", "image"}};
  }

  // A character takes at most 4 bytes: this many bytes hold the kept characters and the one
  // after them that says whether more remain.
  constexpr std::size_t kCap = 4 * (kPreviewChars + 1);
  // The 4 * 200001 = 800004 bytes hold the first 200001 characters of valid text whole, so the
  // loop stops before it could meet a character cut at the end of the buffer.
  auto bytes = read_up_to(f->fd->get(), kCap);
  if (!bytes) return os_failure(bytes.error());
  std::string_view s = *bytes;
  std::size_t i = 0, chars = 0, kept = 0;
  bool more = false;
  while (i < s.size()) {
    if (!core::decode_utf8(s, i)) return std::unexpected("stream did not contain valid UTF-8");
    if (++chars > kPreviewChars) {
      more = true;
      break;
    }
    // decode_utf8 has moved i past the character, so kept ends on a character boundary; the
    // 200001st character breaks out before this line and is not kept.
    kept = i;
  }
  // A long regular file reports its full size though only its start was read; the bytes read win
  // when the file grew after fstat or reports size 0.
  const std::uint64_t total = regular ? std::max<std::uint64_t>(file_size, s.size()) : s.size();
  return json{{"bytes", total}, {"kind", "text"}, {"text", std::string(s.substr(0, kept))}, {"truncated", more}};
}

FsResult write_text_file(const std::string& path, std::string_view content) {
  const fs::path parent = fs::path(path).parent_path();
  if (!parent.empty()) (void)create_dir_all(parent);  // a failure shows in the open below
  // Opening empties an existing file at once, before the first write, and with empty content that
  // is the whole job.
  int raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (raw < 0) return os_failure(errno);
  Fd fd(raw);
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return json{{"bytes", content.size()}, {"ok", true}, {"path", core::utf8_lossy(path)}};
}

FsResult make_folder(const std::string& path) {
  if (int err = create_dir_all(path)) return os_failure(err);
  return json{{"ok", true}, {"path", core::utf8_lossy(path)}};
}

FsResult delete_path(const std::string& path) {
  struct stat st {};
  // lstat looks at a link itself, so a link to a folder goes to unlink and its target stays.
  if (::lstat(path.c_str(), &st) != 0) return os_failure(errno);
  if (S_ISDIR(st.st_mode)) {
    std::error_code ec;
    fs::remove_all(path, ec);  // links inside are removed as links
    if (ec) return os_failure(ec.value());
  } else if (::unlink(path.c_str()) != 0) {
    return os_failure(errno);
  }
  return json{{"ok", true}, {"path", core::utf8_lossy(path)}};
}

FsResult rename_path(std::string_view from, std::string_view to) {
  const std::string f(core::trim_unicode(from)), t(core::trim_unicode(to));
  if (f.empty() || t.empty()) return std::unexpected("нужны from и to");
  // An existing target file is replaced. Unlike write_text_file this makes no missing parents, and
  // a move to another file system fails with EXDEV.
  if (::rename(f.c_str(), t.c_str()) != 0) return os_failure(errno);
  return json{{"ok", true}, {"path", t}};
}

}  // namespace qyx::client::ui_server
