/*
 * Installs the package that an update check left in the shared status. apply_update takes the
 * staged path, version and hash from that status, tests them against the running version, the
 * updates folder, a freshly fetched manifest and the file's own hash, and then calls
 * apply_staged_update. That one unpacks the package and hands the server's executable, with the
 * client's where one is installed, to core::swap_in_executables. Each outcome comes back as JSON.
 * The order matters: no installed file is touched until all those tests have passed.
 */
#include "update/update_apply.hpp"

#include <sys/stat.h>
#include <zip.h>

#include <atomic>
#include <fstream>

#include "base/diag_log.hpp"
#include "common/core/digest.hpp"
#include "common/core/exe_swap.hpp"
#include "common/core/fs.hpp"
#include "common/core/os_error.hpp"
#include "common/core/strings.hpp"
#include "common/core/time.hpp"
#include "common/core/version.hpp"
#include "common/platform/swap_names.hpp"
#include "update/release_manifest.hpp"
#include "update/update_state.hpp"

namespace qyx::update {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The string from zip_error_strerror belongs to the error object, so it is copied before
// zip_error_fini releases it.
std::string zip_code_text(int code) {
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  std::string text = zip_error_strerror(&e);
  zip_error_fini(&e);
  return text;
}

// zip_discard closes the archive without writing anything back, which fits one opened read-only,
// and covers the early returns of unpack_zip.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};

// The last segment of an archive entry's name, by either kind of slash.
std::string last_segment(std::string_view name) {
  // "dist/bin/app" gives "app", and a name without a slash stays whole. A folder entry such as
  // "dist/" gives an empty name, which matches neither executable.
  if (auto cut = name.find_last_of("/\\"); cut != std::string_view::npos) name.remove_prefix(cut + 1);
  return std::string(name);
}

// False has two meanings: with `error` set the file could not be opened, with `error` empty it is
// not an archive. A file shorter than two bytes leaves zeros in `head` and counts as the second.
bool starts_with_pk(const fs::path& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "открытие: " + core::os_error_text(errno);
    return false;
  }
  char head[4] = {0, 0, 0, 0};
  in.read(head, sizeof head);
  return head[0] == 'P' && head[1] == 'K';
}

// Gives the paths written under "unpacked", in archive order. A failure part way leaves the files
// already written; apply_update clears them with the whole version folder when it rejects the
// package.
std::expected<std::vector<fs::path>, std::string> unpack_zip(const fs::path& staged) {
  const fs::path dir = staged.parent_path();
  if (dir.empty()) return std::unexpected("нет каталога обновления");
  const fs::path out_dir = dir / "unpacked";
  std::error_code ec;
  fs::create_directories(out_dir, ec);
  if (ec) return std::unexpected("каталог распаковки: " + core::os_error_text(ec));

  int code = 0;
  std::unique_ptr<zip_t, ZipCloser> za(zip_open(staged.c_str(), ZIP_RDONLY, &code));
  if (!za) {
    // These three codes mean the file itself could not be opened or read; any other code is
    // reported as a fault of the archive.
    const bool unopened = code == ZIP_ER_OPEN || code == ZIP_ER_READ || code == ZIP_ER_NOENT;
    return std::unexpected((unopened ? "открытие zip: " : "zip: ") + zip_code_text(code));
  }
  std::vector<fs::path> files;
  const zip_int64_t n = zip_get_num_entries(za.get(), 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* raw = zip_get_name(za.get(), static_cast<zip_uint64_t>(i), 0);
    const std::string name = last_segment(raw ? raw : "");
    const std::string lower = core::ascii_lower(name);
    // Just the last segment is compared and later used for the target, so the folders in an
    // entry's name, "../" included, have no say in where it is written.
    if (lower != platform::kServerExeName && lower != platform::kClientExeName) continue;
    zip_file_t* f = zip_fopen_index(za.get(), static_cast<zip_uint64_t>(i), 0);
    if (!f) return std::unexpected(std::string("zip entry: ") + zip_strerror(za.get()));
    // Whole into memory first: a half-read entry never reaches the disk.
    std::string bytes;
    char buf[64 * 1024];
    zip_int64_t got = 0;
    while ((got = zip_fread(f, buf, sizeof buf)) > 0) bytes.append(buf, static_cast<std::size_t>(got));
    // A negative count is a read error, zero the end of the entry. The text is copied before
    // zip_fclose because it belongs to `f`.
    if (got < 0) {
      std::string why = zip_file_strerror(f);
      zip_fclose(f);
      return std::unexpected("чтение " + name + ": " + why);
    }
    // Closing can report an error of its own, so an entry that was read to its end is still
    // refused here, before anything is written.
    if (int rc = zip_fclose(f); rc != 0) return std::unexpected("чтение " + name + ": " + zip_code_text(rc));
    // The lower-case name is the one find_unpacked_file looks for. Two entries that differ in case
    // or folder share one target: the later overwrites the earlier, and the path is listed twice.
    const fs::path target = out_dir / lower;
    // Mode 0755 makes the file executable whatever mode the archive recorded for it.
    if (auto w = core::write_atomic(target, bytes, 0755); !w) return std::unexpected("запись " + name + ": " + w.error());
    files.push_back(target);
  }
  // The client may be missing from a package, the server may not.
  if (!find_unpacked_file(files, platform::kServerExeName))
    return std::unexpected(std::string("в архиве нет ") + platform::kServerExeName + " — обновление отклонено");
  return files;
}

json failure(const std::string& message) { return json{{"error", message}, {"status", "error"}}; }

}  // namespace

std::expected<std::vector<fs::path>, std::string> unpack_update_archive(const fs::path& staged) {
  std::string error;
  if (!starts_with_pk(staged, error)) {
    // Must come before the fallback below, or an unreadable file would pass for a bare executable.
    if (!error.empty()) return std::unexpected(error);
    // A bare package keeps its own file name, so apply_staged_update accepts it only when that
    // name, in lower case, is the server's.
    return std::vector<fs::path>{staged};
  }
  return unpack_zip(staged);
}

// Only the file's side is lowered here: a `lower_name` with capitals would match nothing.
std::optional<fs::path> find_unpacked_file(const std::vector<fs::path>& files, std::string_view lower_name) {
  for (const fs::path& p : files)
    if (core::ascii_lower(p.filename().string()) == lower_name) return p;
  return std::nullopt;
}

std::expected<void, std::string> apply_staged_update(const fs::path& staged, const std::optional<fs::path>& exe) {
  // The pending version is the name of the folder holding the package: ".../updates/1.4.0/app.zip"
  // records "1.4.0". The package must therefore lie directly in its version folder.
  const std::string pending = core::utf8_lossy(staged.parent_path().filename().string());
  auto files = unpack_update_archive(staged);
  if (!files) return std::unexpected(files.error());
  if (!exe) return std::unexpected("current_exe: " + core::os_error_text(ENOENT));
  // The installed files are replaced by their names in the program's folder: after an apply the
  // running process's own path may name its backup.
  const fs::path dir = exe->parent_path();
  if (dir.empty()) return std::unexpected("нет каталога exe");
  auto server = find_unpacked_file(*files, platform::kServerExeName);
  if (!server) return std::unexpected(std::string("в обновлении нет ") + platform::kServerExeName);

  std::vector<core::NewExecutable> swap{{platform::kServerExeName, *server}};
  std::error_code ec;
  // The client is swapped only where one is already installed, so a server-only folder does not
  // gain one. symlink_status does not follow links, so even a dangling link counts as installed.
  if (auto src = find_unpacked_file(*files, platform::kClientExeName);
      src && fs::exists(fs::symlink_status(dir / platform::kClientExeName, ec)))
    swap.push_back({platform::kClientExeName, *src});
  return core::swap_in_executables(dir, swap, pending, update_state_path(),
                                   static_cast<std::int64_t>(core::unix_seconds()));
}

json apply_update(const std::optional<fs::path>& exe, std::stop_token stop) {
  // One flag for the whole process. exchange sets it and gives the old value in one step, so of
  // two simultaneous callers just one reads false.
  static std::atomic<bool> applying{false};
  if (applying.exchange(true)) return failure("обновление уже выполняется");
  // Declared after the refusal above, so a refused caller does not clear the flag of the apply
  // that is running. The destructor covers every later return.
  struct Release {
    ~Release() { applying.store(false); }
  } release;

  // A snapshot: the checks below all judge the same three values, even if the status changes
  // meanwhile.
  const json view = update_status_json();
  const std::string staged = string_field(view, "staged_path");
  const std::string version = string_field(view, "version");
  const std::string sha = string_field(view, "sha256");
  // Failures that prove the staged package stale or wrong discard it. The status keeps the
  // reason, and an earlier apply that still waits for its restart stays what the status shows:
  // a refused second apply must not hide the restart the first one needs.
  auto reject = [&](const std::string& message, const char* status_word) {
    // The reset blanks "error", so the message has to be set after it.
    discard_staged_version(version);
    reset_update_status(status_word);
    set_update_status(json{{"error", message}});
    const std::string pending = string_field(read_update_state(), "pending_version");
    // With 1.4.0 running and 1.5.0 pending, the status goes back to "applied" for 1.5.0 and keeps
    // the error beside it.
    if (!pending.empty() && core::parse_version_triple(pending) > core::parse_version_triple(running_version()))
      set_update_status(json{{"status", "applied"}, {"version", pending}});
    return failure(message);
  };

  if (core::trim(staged).empty()) return failure("обновление ещё не скачано; дождитесь загрузки");
  if (core::parse_version_triple(version) <= core::parse_version_triple(running_version()))
    return reject("скачанная версия " + version + " не новее установленной " + running_version(), "up_to_date");
  {
    // Two error codes, since a successful second call would clear the failure of the first.
    // canonical resolves links, so a link inside the folder is judged by where it leads.
    std::error_code ec1, ec2;
    const fs::path root = fs::canonical(updates_dir(), ec1);
    const fs::path file = fs::canonical(staged, ec2);
    bool inside = !ec1 && !ec2 && core::path_is_within(file, root) && file != root;
    // Some part of the path below the root must equal the version: for 1.4.0, "1.4.0/app.zip"
    // passes and "1.3.0/app.zip" does not.
    if (inside) {
      inside = false;
      for (const fs::path& part : file.lexically_relative(root))
        if (part.string() == version) inside = true;
    }
    if (!inside) return reject("скачанный пакет лежит вне каталога обновлений", "up_to_date");
  }
  if (sha.size() != 64) return failure("в состоянии обновления нет SHA-256");

  auto fetched = fetch_release_manifest(stop);
  // An unreachable or bad manifest proves nothing against the package, so it stays staged for
  // another try; a manifest that offers nothing rejects it.
  if (!fetched) return failure(fetched.error());
  if (!*fetched) return reject("манифест больше не предлагает обновление", "up_to_date");
  const ReleaseInfo& r = **fetched;
  // The version must match to the letter, while the hex digits of the hash may differ in case.
  if (r.version != version || !core::iequals(r.sha256, sha))
    return reject("скачанный пакет не совпадает с подписанным манифестом", "up_to_date");

  // Hashes the file as it is on disk now. Failing to read it keeps the package; a different hash
  // discards it.
  auto hash = core::sha256_file_hex(staged);
  if (!hash) return failure("проверка пакета: " + hash.error());
  if (!core::iequals(*hash, r.sha256)) return reject("SHA-256 пакета не совпал; установка отменена", "up_to_date");

  if (auto applied = apply_staged_update(staged, exe); !applied) return reject(applied.error(), "error");

  // Removes the package and its "unpacked" folder, which had to exist until the swap was done.
  discard_staged_version(version);
  base::diag_log("INFO", "update confirmed: " + version + " applied, restart requested");
  // The staged package is gone: the status no longer names it, so a second apply finds nothing.
  set_update_status(json{{"status", "applied"},
                         {"version", version},
                         {"applied_at", static_cast<std::int64_t>(core::unix_seconds())},
                         {"error", ""},
                         {"staged_path", ""},
                         {"sha256", ""},
                         {"restart_error", ""},
                         {"restart_requested_at", 0}});
  return update_status_json();
}

}  // namespace qyx::update
