/*
 * Restarts the client and server through a shell script that outlives both. restart_after_update
 * calls restart_once, which checks the request, writes the script into a fresh private folder and
 * starts it detached, and then records the answer in the update status. The script removes its own
 * folder at the end; prune_restart_helpers clears folders whose script did not get that far.
 */
#include "update/update_restart.hpp"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <ctime>

#include "base/diag_log.hpp"
#include "common/core/os_error.hpp"
#include "common/core/strings.hpp"
#include "common/core/time.hpp"
#include "common/platform/swap_names.hpp"
#include "common/platform/temp_files.hpp"
#include "common/proc/process.hpp"
#include "tools/file_git_tools.hpp"
#include "update/update_state.hpp"

namespace qyx::update {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The false "ok" is what restart_after_update tests; a successful answer carries no such key.
json refusal(const std::string& message) { return json{{"error", message}, {"ok", false}}; }

}  // namespace

bool is_loopback_peer(std::string_view ip) {
  const std::string text(ip);
  unsigned char v4[4];
  if (::inet_pton(AF_INET, text.c_str(), v4) == 1) return v4[0] == 127;
  unsigned char v6[16];
  if (::inet_pton(AF_INET6, text.c_str(), v6) != 1) return false;
  for (int i = 0; i < 15; ++i)
    if (v6[i] != 0) return false;
  return v6[15] == 1;
}

std::optional<std::uint32_t> parse_client_pid(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view s = *text;
  // from_chars takes no plus sign, so one is removed: "+42" gives 42, while "++42" fails the digit
  // test.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t pid = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), pid);
  // "4294967296" is one past the 32-bit range and comes back as an error code, not as a wrapped
  // number.
  if (ec != std::errc() || end != s.data() + s.size() || pid == 0) return std::nullopt;
  return pid;
}

// The commands are separated by newlines, not "&&", so a process that is already gone does not
// stop the rest. The client starts in the background, which lets the removal follow at once. Both
// paths are quoted for the shell because they may hold spaces.
std::string restart_script(std::uint32_t client_pid, pid_t server_pid, const fs::path& client, const fs::path& folder) {
  // The shell holds the script open, so removing its folder last is safe.
  return "#!/bin/sh\n"
         "sleep 2\n"
         "kill -9 " + std::to_string(client_pid) + " >/dev/null 2>&1\n"
         "kill -9 " + std::to_string(server_pid) + " >/dev/null 2>&1\n"
         "sleep 1\n" +
         tools::shell_quote(client.string()) + " &\n"
         "rm -rf -- " + tools::shell_quote(folder.string()) + "\n";
}

std::size_t prune_restart_helpers(std::chrono::seconds min_age) {
  // At time 10000 with an age of 3600 the cutoff is 6400: a folder last changed at 6400 goes, one
  // changed at 6401 stays.
  const std::time_t cutoff = std::time(nullptr) - static_cast<std::time_t>(min_age.count());
  std::size_t removed = 0;
  for (const fs::path& p : platform::own_work_dirs(kRestartHelperPrefix)) {
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0 || st.st_mtime > cutoff) continue;
    std::error_code rm;
    // remove_all reports failure as the largest unsigned value, which must not count as a removal.
    if (fs::remove_all(p, rm) != static_cast<std::uintmax_t>(-1) && !rm) ++removed;
  }
  return removed;
}

namespace {

json restart_once(const RestartRequest& req) {
  // All refusals up to the client's process id come before the folder is made, so they leave
  // nothing to clean up.
  if (!is_loopback_peer(req.peer_ip)) return refusal("restart разрешён только с loopback");
  if (!req.exe) return refusal("current_exe: " + core::os_error_text(ENOENT));
  const fs::path dir = req.exe->parent_path();
  if (dir.empty()) return refusal("нет каталога установки");
  const fs::path client = dir / platform::kClientExeName;
  std::error_code ec;
  // status follows links, so a link to a missing client counts as not found.
  if (!fs::exists(fs::status(client, ec))) return refusal(std::string(platform::kClientExeName) + " не найден рядом с сервером");
  const auto client_pid = parse_client_pid(req.client_pid);
  if (!client_pid) return refusal("нет PID клиента (QYX_CLIENT_PID)");

  // A fresh private folder: nobody else can place a file of this name first.
  auto folder = platform::make_private_work_dir(kRestartHelperPrefix);
  if (!folder) return refusal("helper: " + folder.error());
  // Until the helper runs, the folder is ours to remove; from then on the helper removes it.
  const auto give_up = [&](const std::string& message) {
    std::error_code rm;
    fs::remove_all(*folder, rm);
    return refusal(message);
  };
  const fs::path script = *folder / (std::string(kRestartHelperPrefix) + std::to_string(req.server_pid) + ".sh");
  if (auto w = platform::write_new_file(script, restart_script(*client_pid, req.server_pid, client, *folder)); !w)
    return give_up("helper: " + core::os_error_text(w.error()));
  // The result is not checked: the script is passed to /bin/sh as an argument and needs no execute
  // bit.
  fs::permissions(script, fs::perms::owner_all, ec);

  proc::SpawnOptions opts;
  opts.argv = {"/bin/sh", script.string()};
  opts.cwd = dir;
  opts.in = opts.out = opts.err = proc::Io::Null;
  // A session of its own keeps the helper out of the server's process group and terminal, so
  // signals sent to those do not reach it.
  opts.new_session = true;
  // The last point at which give_up may be used: after a successful start the folder belongs to
  // the script.
  if (auto started = proc::spawn_detached(opts); !started) return give_up("запуск перезапуска: " + started.error());
  base::diag_log("INFO", "update restart helper started");
  return json{{"restarting", true}, {"client_pid", *client_pid}, {"server_pid", req.server_pid}};
}

}  // namespace

// The update status remembers the last answer, so a page loaded later still offers the restart
// again with the reason it was refused, or knows one is under way.
json restart_after_update(const RestartRequest& req) {
  json answer = restart_once(req);
  // A missing "ok" reads as true, so only refusals take this branch.
  if (answer.value("ok", true) == false)
    set_update_status(json{{"restart_error", string_field(answer, "error")}});
  else
    set_update_status(json{{"restart_error", ""}, {"restart_requested_at", static_cast<std::int64_t>(core::unix_seconds())}});
  return answer;
}

}  // namespace qyx::update
