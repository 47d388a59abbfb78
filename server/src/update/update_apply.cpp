#include "update/update_apply.hpp"

#include <sys/stat.h>
#include <zip.h>

#include <atomic>
#include <fstream>

#include "base/diag_log.hpp"
#include "common/core/digest.hpp"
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

std::string zip_code_text(int code) {
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  std::string text = zip_error_strerror(&e);
  zip_error_fini(&e);
  return text;
}

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};

// The last segment of an archive entry's name, by either kind of slash.
std::string last_segment(std::string_view name) {
  if (auto cut = name.find_last_of("/\\"); cut != std::string_view::npos) name.remove_prefix(cut + 1);
  return std::string(name);
}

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
    const bool unopened = code == ZIP_ER_OPEN || code == ZIP_ER_READ || code == ZIP_ER_NOENT;
    return std::unexpected((unopened ? "открытие zip: " : "zip: ") + zip_code_text(code));
  }
  std::vector<fs::path> files;
  const zip_int64_t n = zip_get_num_entries(za.get(), 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* raw = zip_get_name(za.get(), static_cast<zip_uint64_t>(i), 0);
    const std::string name = last_segment(raw ? raw : "");
    const std::string lower = core::ascii_lower(name);
    if (lower != platform::kServerExeName && lower != platform::kClientExeName) continue;
    zip_file_t* f = zip_fopen_index(za.get(), static_cast<zip_uint64_t>(i), 0);
    if (!f) return std::unexpected(std::string("zip entry: ") + zip_strerror(za.get()));
    // Whole into memory first: a half-read entry never reaches the disk.
    std::string bytes;
    char buf[64 * 1024];
    zip_int64_t got = 0;
    while ((got = zip_fread(f, buf, sizeof buf)) > 0) bytes.append(buf, static_cast<std::size_t>(got));
    if (got < 0) {
      std::string why = zip_file_strerror(f);
      zip_fclose(f);
      return std::unexpected("чтение " + name + ": " + why);
    }
    if (int rc = zip_fclose(f); rc != 0) return std::unexpected("чтение " + name + ": " + zip_code_text(rc));
    const fs::path target = out_dir / lower;
    if (auto w = core::write_atomic(target, bytes, 0755); !w) return std::unexpected("запись " + name + ": " + w.error());
    files.push_back(target);
  }
  if (!find_unpacked_file(files, platform::kServerExeName))
    return std::unexpected("в архиве нет qyx-server.exe — обновление отклонено");
  return files;
}

json failure(const std::string& message) { return json{{"error", message}, {"status", "error"}}; }

}  // namespace

std::expected<std::vector<fs::path>, std::string> unpack_update_archive(const fs::path& staged) {
  std::string error;
  if (!starts_with_pk(staged, error)) {
    if (!error.empty()) return std::unexpected(error);
    return std::vector<fs::path>{staged};
  }
  return unpack_zip(staged);
}

std::optional<fs::path> find_unpacked_file(const std::vector<fs::path>& files, std::string_view lower_name) {
  for (const fs::path& p : files)
    if (core::ascii_lower(p.filename().string()) == lower_name) return p;
  return std::nullopt;
}

std::expected<Replaced, std::string> replace_keeping_old(const fs::path& target, const fs::path& source,
                                                         bool keep_backup) {
  const fs::path backup = platform::old_exe_name(target);
  std::error_code ec;
  struct stat st{};
  const mode_t mode = (::stat(target.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0) | 0755;
  Replaced r{target, backup, false};
  if (keep_backup && fs::exists(fs::symlink_status(backup, ec))) {
    // The pending build is replaced; the backup stays the last confirmed one.
    r.moved = fs::path(target.string() + ".replaced");
    r.keeps_backup = true;
    fs::remove(r.moved, ec);
  } else {
    fs::remove(backup, ec);
  }
  fs::rename(target, r.moved, ec);
  if (ec) return std::unexpected("переименование " + target.string() + ": " + core::os_error_text(ec));
  fs::copy_file(source, target, ec);
  if (!ec) fs::permissions(target, static_cast<fs::perms>(mode), ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(target, ignored);
    fs::rename(r.moved, target, ignored);
    return std::unexpected("копирование " + target.string() + ": " + core::os_error_text(ec));
  }
  return r;
}

void undo_replace(const Replaced& r) {
  std::error_code ec;
  fs::rename(r.moved, r.target, ec);
}

void finish_replace(const Replaced& r) {
  std::error_code ec;
  if (r.keeps_backup) fs::remove(r.moved, ec);
}

std::expected<void, std::string> apply_staged_update(const fs::path& staged, const std::optional<fs::path>& exe) {
  const std::string pending = core::utf8_lossy(staged.parent_path().filename().string());
  auto files = unpack_update_archive(staged);
  if (!files) return std::unexpected(files.error());
  if (!exe) return std::unexpected("current_exe: " + core::os_error_text(ENOENT));
  const fs::path dir = exe->parent_path();
  if (dir.empty()) return std::unexpected("нет каталога exe");
  auto server = find_unpacked_file(*files, platform::kServerExeName);
  if (!server) return std::unexpected("в обновлении нет qyx-server.exe");

  // While a version awaits its confirming start, its backups are the way back: they stay.
  const bool pending_before = !string_field(read_update_state(), "pending_version").empty();
  auto server_done = replace_keeping_old(*exe, *server, pending_before);
  if (!server_done) return std::unexpected(server_done.error());

  std::optional<Replaced> client_done;
  const fs::path client = dir / platform::kClientExeName;
  std::error_code ec;
  if (auto src = find_unpacked_file(*files, platform::kClientExeName); src && fs::exists(fs::symlink_status(client, ec))) {
    auto c = replace_keeping_old(client, *src, pending_before);
    if (c) client_done = *c;
    else base::diag_log("WARN", "qyx-client.exe не обновлён: " + c.error());
  }

  auto written = change_update_state([&](json& state) {
    state["pending_version"] = pending;
    state["applied_at"] = static_cast<std::int64_t>(core::unix_seconds());
    state["boot_attempts"] = 0;
    return true;
  });
  if (!written) {
    // Without the pending version no start would ever roll back: the swap is undone.
    if (client_done) undo_replace(*client_done);
    undo_replace(*server_done);
    return std::unexpected("update-state.json: " + written.error());
  }
  if (client_done) finish_replace(*client_done);
  finish_replace(*server_done);
  return {};
}

json apply_update(const std::optional<fs::path>& exe, std::stop_token stop) {
  static std::atomic<bool> applying{false};
  if (applying.exchange(true)) return failure("обновление уже выполняется");
  struct Release {
    ~Release() { applying.store(false); }
  } release;

  const json view = update_status_json();
  const std::string staged = string_field(view, "staged_path");
  const std::string version = string_field(view, "version");
  const std::string sha = string_field(view, "sha256");
  // Failures that prove the staged package stale or wrong discard it.
  auto reject = [&](const std::string& message, const char* status_word) {
    discard_staged_version(version);
    reset_update_status(status_word);
    return failure(message);
  };

  if (core::trim(staged).empty()) return failure("обновление ещё не скачано; дождитесь загрузки");
  if (core::parse_version_triple(version) <= core::parse_version_triple(kRunningVersion))
    return reject("staged " + version + " is not newer than " + kRunningVersion, "up_to_date");
  {
    std::error_code ec1, ec2;
    const fs::path root = fs::canonical(updates_dir(), ec1);
    const fs::path file = fs::canonical(staged, ec2);
    bool inside = !ec1 && !ec2 && core::path_is_within(file, root) && file != root;
    if (inside) {
      inside = false;
      for (const fs::path& part : file.lexically_relative(root))
        if (part.string() == version) inside = true;
    }
    if (!inside) return reject("staged path is outside the update directory", "up_to_date");
  }
  if (sha.size() != 64) return failure("в состоянии обновления нет SHA-256");

  auto fetched = fetch_release_manifest(stop);
  if (!fetched) return failure(fetched.error());
  if (!*fetched) return reject("манифест больше не предлагает обновление", "up_to_date");
  const ReleaseInfo& r = **fetched;
  if (r.version != version || !core::iequals(r.sha256, sha))
    return reject("staged package does not match the signed manifest", "up_to_date");

  auto hash = core::sha256_file_hex(staged);
  if (!hash) return failure("проверка пакета: " + hash.error());
  if (!core::iequals(*hash, r.sha256)) return reject("SHA-256 пакета не совпал; установка отменена", "up_to_date");

  if (auto applied = apply_staged_update(staged, exe); !applied) return reject(applied.error(), "error");

  discard_staged_version(version);
  base::diag_log("INFO", "update confirmed: " + version + " applied, restart requested");
  // The staged package is gone: the status no longer names it, so a second apply finds nothing.
  set_update_status(json{{"status", "applied"},
                         {"version", version},
                         {"applied_at", static_cast<std::int64_t>(core::unix_seconds())},
                         {"error", ""},
                         {"staged_path", ""},
                         {"sha256", ""}});
  return update_status_json();
}

}  // namespace qyx::update
