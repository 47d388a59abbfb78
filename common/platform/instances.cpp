/*
 * Keeps one JSON note per kind and process in a folder the user's programs share, and reads the
 * notes back as the list of live instances. Announcing and withdrawing build the same file name
 * from the kind and the own pid, so a process touches only its own notes; the listing drops those
 * whose process has ended. Writer and reader apply the same ownership and mode rules to the
 * folder, but only the writer creates it or narrows its mode.
 */
#include "common/platform/instances.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <signal.h>

#include "common/core/env.hpp"
#include "common/core/fs.hpp"
#include "common/core/json_read.hpp"
#include "common/core/strings.hpp"

namespace qyx::platform {

namespace fs = std::filesystem;

namespace {

// The folder ready for use: present (made when missing), a real folder of this user that no one
// else may write.
bool usable_folder(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  struct stat st{};
  // lstat does not follow a link, so a link standing in the folder's place is refused even when it
  // points at a proper folder.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  // 022 are the write bits of group and others: 0775 leaves 020 and is narrowed to 0700, while
  // 0755 leaves 0 and stays as it is.
  if ((st.st_mode & 022) != 0 && ::chmod(dir.c_str(), 0700) != 0) return false;
  return true;
}

// Kind "server" with pid 4321 gives "server-4321.json"; the fixed name is what lets a second
// announcement replace the first.
std::string note_name(std::string_view kind, long pid) { return std::string(kind) + "-" + std::to_string(pid) + ".json"; }

// Signal 0 only tests for existence, and EPERM still means that the process is there. The pid must
// be above 0 because kill reads 0 and negative numbers as process groups.
bool process_alive(long pid) { return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }

}  // namespace

fs::path instances_dir() {
  if (auto d = core::env_get("QYX_INSTANCES_DIR"); d && !core::trim(*d).empty()) return fs::path(*d);
  if (auto r = core::env_get("XDG_RUNTIME_DIR"); r && r->starts_with('/')) return fs::path(*r) / "vandrel";
  // A fixed place, not $TMPDIR: programs started with different temporary folders still meet.
  return fs::path("/tmp") / ("vandrel-" + std::to_string(::geteuid()));
}

std::expected<void, std::string> announce_instance(std::string_view kind, std::uint16_t port) {
  const fs::path dir = instances_dir();
  if (!usable_folder(dir)) return std::unexpected("instances folder not usable: " + dir.string());
  const long pid = static_cast<long>(::getpid());
  const nlohmann::json note = {{"kind", std::string(kind)}, {"pid", pid}, {"port", port}};
  return core::write_atomic(dir / note_name(kind, pid), note.dump() + "\n", 0600);
}

void withdraw_instance(std::string_view kind) {
  std::error_code ec;
  fs::remove(instances_dir() / note_name(kind, static_cast<long>(::getpid())), ec);
}

std::vector<RunningInstance> running_instances() {
  std::vector<RunningInstance> out;
  const fs::path dir = instances_dir();
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0)
    return out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path file = it->path();
    if (file.extension() != ".json") continue;
    auto text = core::read_file(file);
    if (!text) continue;
    auto v = core::parse_json(*text);
    if (!v || !v->is_object()) continue;
    RunningInstance r;
    const auto kind = v->find("kind"), pid = v->find("pid"), port = v->find("port");
    if (kind == v->end() || !kind->is_string() || pid == v->end() || !pid->is_number_integer() || port == v->end() ||
        !port->is_number_unsigned())
      continue;
    r.kind = kind->get<std::string>();
    r.pid = pid->get<long>();
    const auto p = port->get<std::uint64_t>();
    // Checked before the narrowing below, which would turn 65537 into port 1. A negative port is
    // already refused by the unsigned test.
    if (p == 0 || p > 65535) continue;
    r.port = static_cast<std::uint16_t>(p);
    if (!process_alive(r.pid)) {
      std::error_code rm;
      fs::remove(file, rm);
      continue;
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace qyx::platform
