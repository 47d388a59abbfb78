/*
 * Watches a file or a whole folder tree through inotify, which reports on single folders, so each
 * folder gets its own watch. dirs_ maps watch numbers to paths and turns raw events back into full
 * paths. open() fills it, and read_events() keeps it in step as folders appear, move away or
 * vanish. wait() polls the descriptor and returns a batch once there is something to tell or the
 * deadline passes.
 */
#include "common/platform/dir_watcher.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qyx::platform {

namespace {

constexpr std::uint32_t kEvents = IN_CLOSE_WRITE | IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                  IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

// Compares whole path components, so "/a/bc" is not below "/a/b"; a path counts as below itself.
bool is_below(const fs::path& p, const fs::path& dir) {
  auto pi = p.begin();
  for (auto di = dir.begin(); di != dir.end(); ++di, ++pi)
    if (pi == p.end() || *pi != *di) return false;
  return true;
}

}  // namespace

std::expected<std::unique_ptr<DirWatcher>, std::string> DirWatcher::open(const fs::path& root, SkipFolder skip) {
  std::error_code ec;
  const auto st = fs::status(root, ec);
  if (ec || !(fs::is_directory(st) || fs::is_regular_file(st))) return std::unexpected("not a file or folder: " + root.string());
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string("inotify_init1: ") + std::strerror(errno));
  std::unique_ptr<DirWatcher> w(new DirWatcher(fd, root, std::move(skip)));
  if (fs::is_directory(st)) {
    w->add_tree(root);
  } else {
    const int wd = ::inotify_add_watch(fd, root.c_str(), kEvents);
    if (wd >= 0) w->dirs_[wd] = root;
  }
  if (w->dirs_.empty()) return std::unexpected(std::string("inotify_add_watch: ") + std::strerror(errno));
  w->root_wd_ = w->dirs_.begin()->first;
  for (const auto& [wd, p] : w->dirs_)
    if (p == root) w->root_wd_ = wd;
  return w;
}

DirWatcher::~DirWatcher() { ::close(fd_); }

void DirWatcher::add_tree(const fs::path& top) {
  std::vector<fs::path> stack{top};
  while (!stack.empty()) {
    fs::path dir = std::move(stack.back());
    stack.pop_back();
    // The watch is set before the listing, so a subfolder made in between shows up in the listing,
    // in an event, or in both. Seeing it twice is harmless: inotify returns the same number for a
    // folder already watched.
    const int wd = ::inotify_add_watch(fd_, dir.c_str(), kEvents | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK);
    if (wd < 0) continue;  // gone already, or over the watch limit: left out
    dirs_[wd] = dir;
    std::error_code ec;
    for (fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end; !ec && it != end;
         it.increment(ec)) {
      std::error_code sec;
      // symlink_status does not follow links, so a link to a parent folder cannot make the walk go
      // round.
      if (it->symlink_status(sec).type() != fs::file_type::directory) continue;
      if (skip_ && skip_(it->path().lexically_relative(root_))) continue;
      stack.push_back(it->path());
    }
  }
}

void DirWatcher::drop_tree(const fs::path& dir) {
  for (auto it = dirs_.begin(); it != dirs_.end();) {
    // The root's watch stays, because its end is what marks a batch closed. Each removal queues an
    // IN_IGNORED event, which read_events later finds without an entry and passes over.
    if (it->first != root_wd_ && is_below(it->second, dir)) {
      ::inotify_rm_watch(fd_, it->first);
      it = dirs_.erase(it);
    } else {
      ++it;
    }
  }
}

void DirWatcher::read_events(WatchBatch& out) {
  alignas(inotify_event) char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) return;  // EAGAIN: drained
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      // len includes the padding after the name, so this lands exactly on the next event.
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      // An overflow event belongs to no watch (its wd is -1), so it must be handled before the
      // lookup.
      if (ev->mask & IN_Q_OVERFLOW) {
        out.overflow = true;
        continue;
      }
      auto dir = dirs_.find(ev->wd);
      if (ev->mask & IN_IGNORED) {
        if (ev->wd == root_wd_) out.closed = true;
        if (dir != dirs_.end()) dirs_.erase(dir);
        continue;
      }
      if (dir == dirs_.end()) continue;
      fs::path path = ev->len > 0 ? dir->second / ev->name : dir->second;
      if ((ev->mask & IN_ISDIR) && (ev->mask & (IN_CREATE | IN_MOVED_TO))) {
        if (!skip_ || !skip_(path.lexically_relative(root_))) add_tree(path);
      } else if ((ev->mask & IN_ISDIR) && (ev->mask & IN_MOVED_FROM)) {
        drop_tree(path);
      }
      out.paths.push_back(std::move(path));
    }
  }
}

WatchBatch DirWatcher::wait(std::optional<std::chrono::steady_clock::time_point> deadline) {
  WatchBatch out;
  for (;;) {
    int timeout = -1;
    if (deadline) {
      // Rounded up, so 0.3 ms left becomes a 1 ms poll instead of an early return.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return out;
      timeout = static_cast<int>(left.count());
    }
    pollfd pfd{fd_, POLLIN, 0};
    const int r = ::poll(&pfd, 1, timeout);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      out.closed = true;
      return out;
    }
    if (r == 0) return out;
    read_events(out);
    // Events that leave nothing to report, such as a dropped subfolder's IN_IGNORED, send the loop
    // back to poll for the time still left.
    if (!out.paths.empty() || out.overflow || out.closed) return out;
  }
}

}  // namespace qyx::platform
