/*
 * Looks for a newer release and leaves it downloaded and verified for a later install.
 * check_and_stage_update lets one caller at a time into check_locked, which either keeps a package
 * that is already staged or fetches the manifest, downloads to a ".part" file, compares the hash
 * and renames the file into place. Results go into the shared update status, and the view of that
 * status is the return value. A process-wide stop source, raised by stop_update_work, supplies the
 * token that can cut this work short.
 */
#include "update/update_check.hpp"

#include <cstdio>
#include <fstream>
#include <mutex>

#include "base/diag_log.hpp"
#include "base/version.hpp"
#include "common/core/digest.hpp"
#include "common/core/os_error.hpp"
#include "common/core/strings.hpp"
#include "common/core/time.hpp"
#include "common/core/version.hpp"
#include "update/release_manifest.hpp"
#include "update/update_state.hpp"

namespace qyx::update {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Streams one candidate into `part`; the error text of this candidate, or nothing on success.
std::optional<std::string> download_to(const std::string& url, const fs::path& part, std::stop_token stop) {
  // Opened before the request, so an unwritable folder shows before any traffic. Truncation drops
  // what an earlier candidate left, so two sources are not mixed in one file.
  std::ofstream out(part, std::ios::binary | std::ios::trunc);
  if (!out) return "запись: " + core::os_error_text(errno);
  bool write_failed = false;
  net::HttpRequest req;
  req.url = url;
  req.stop = std::move(stop);
  int status = 0;
  // The head callback refuses the body of an unsuccessful answer, which keeps error pages out of
  // the file. `status` stays 0 until a head arrives, and the error text below depends on that.
  auto resp = updater_http_client().send_streamed(
      req, [&](const net::HttpResponse& head) { status = head.status; return head.success(); },
      [&](std::string_view chunk) {
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        // Returning false ends the transfer at the first failed write instead of fetching the rest
        // for nothing.
        write_failed = !out;
        return !write_failed;
      });
  out.close();
  if (!resp) {
    // A transfer that got its head first failed while reading the body.
    if (status != 0) return "тело ответа: " + resp.error().text;
    return "скачивание " + url + ": " + resp.error().text;
  }
  if (!resp->success()) return "скачивание " + url + ": " + http_status_text(*resp);
  // Closing flushes the last buffered bytes, so a full disk may show only in the stream's state
  // after close.
  if (write_failed || out.fail()) return "запись: " + core::os_error_text(errno);
  return std::nullopt;
}

struct Failure {
  std::string message;
  bool fatal = false;  // not a candidate's failure: ends the download loop
};

// Runs under the mutex of check_and_stage_update: it prunes and fills the updates folder, which
// two checks at once would do to each other's files.
json check_locked(std::stop_token stop) {
  const auto checked_at = static_cast<std::int64_t>(core::unix_seconds());
  const json before = update_status_json();

  if (string_field(before, "status") == "ready_to_install") {
    const std::string version = string_field(before, "version");
    std::error_code ec;
    const std::string staged = string_field(before, "staged_path");
    // With 1.4.0 running and 1.5.0 staged, the check ends here without a request, and folders of
    // other versions go. The manifest is not asked whether something newer still exists.
    if (!staged.empty() && fs::exists(fs::symlink_status(staged, ec)) &&
        core::parse_version_triple(version) > core::parse_version_triple(running_version())) {
      prune_update_dir(version);
      return before;
    }
  }

  // The release this process has just installed is not fetched again while it awaits its restart.
  std::string applied_version;
  if (string_field(before, "status") == "applied") applied_version = string_field(before, "version");
  // The status lives in memory and is lost with the process; the state file still names a pending
  // version after that.
  if (applied_version.empty()) applied_version = string_field(read_update_state(), "pending_version");

  // No package is worth keeping at this point, so every version folder goes. An "applied" status
  // is spared the reset because it tells the page that a restart is due.
  prune_update_dir();
  if (string_field(before, "status") != "applied") reset_update_status("up_to_date");

  const auto nothing_offered = [&] {
    prune_update_dir();
    set_update_status(json{{"status", "up_to_date"}, {"version", ""}, {"notes", ""}, {"staged_path", ""},
                           {"sha256", ""}, {"error", ""}, {"size_bytes", 0}, {"checked_at", checked_at}});
    return update_status_json();
  };
  bool unreachable = false;
  auto fetched = fetch_release_manifest(stop, &unreachable);
  if (!fetched) {
    base::diag_log("WARN", "update check failed: " + fetched.error());
    // The page marks a failed check, but not the absence of any update source.
    set_update_status(json{{"status", "error"}, {"checked_at", checked_at}, {"error", fetched.error()},
                           {"source_unreachable", unreachable}});
    return update_status_json();
  }
  if (!*fetched) return nothing_offered();
  const ReleaseInfo& r = **fetched;
  // Only the check time changes, so an "applied" status stays as it was.
  if (!applied_version.empty() && r.version == applied_version) {
    set_update_status(json{{"checked_at", checked_at}});
    return update_status_json();
  }
  // A release that could not start here and was rolled back is not offered again; a newer one is.
  const std::string rolled_back = string_field(read_update_state(), "rolled_back_from");
  // Compared as parsed triples, not as text: after a rollback from 1.5.0 the same release is
  // withheld, while 1.5.1 passes.
  if (!rolled_back.empty() && core::parse_version_triple(r.version) == core::parse_version_triple(rolled_back)) {
    base::diag_log("INFO", "update check: " + r.version + " was rolled back here; not offered again");
    return nothing_offered();
  }
  base::diag_log("INFO", "update check: available " + r.version + " (" + std::to_string(r.size_bytes) +
                             " bytes), download " + r.download_url);

  // Gives the staged path or the reason there is none. Most failures leave files behind on purpose
  // of simplicity here: the caller discards the whole version folder.
  auto stage = [&]() -> std::expected<fs::path, std::string> {
    if (r.download_url.empty()) return std::unexpected("в манифесте нет download_url");
    prune_update_dir(r.version);
    const fs::path dir = updates_dir() / r.version;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected("каталог обновления: " + core::os_error_text(ec));
    const std::string name = package_name(r.download_url);
    const fs::path staged = dir / name;
    // The partial file lies beside its final name, so the rename stays within one folder, and the
    // final name appears only once the hash has matched.
    const fs::path part = dir / (name + ".part");
    std::string last_error;
    bool fetched_one = false;
    for (const std::string& url : download_candidates(r.download_url, base::vendor_base_url())) {
      auto err = download_to(url, part, stop);
      if (!err) {
        fetched_one = true;
        break;
      }
      last_error = *err;
      // A local write error would meet the next source too, so it ends the loop. It is recognised
      // by the prefix download_to puts before it; the two texts must change together.
      if (err->starts_with("запись: ")) return std::unexpected(*err);
      // Without this a stop would end one transfer and the loop would begin the next.
      if (stop.stop_requested()) break;
    }
    if (!fetched_one) return std::unexpected("не удалось скачать релиз: " + last_error);
    // Reads the file back, so the hash covers what reached the disk and not just what was
    // received.
    auto hash = core::sha256_file_hex(part);
    if (!hash) return std::unexpected("sha256: " + hash.error());
    if (!core::iequals(*hash, r.sha256)) {
      fs::remove(part, ec);
      return std::unexpected("sha256 не совпал: ожидали " + r.sha256 + ", получили " + *hash);
    }
    fs::rename(part, staged, ec);
    if (ec) return std::unexpected("фиксация файла: " + core::os_error_text(ec));
    return staged;
  };

  auto staged = stage();
  if (!staged) {
    base::diag_log("WARN", "update download " + r.version + ": " + staged.error());
    // Also removes the ".part" file of a failed or stopped download.
    discard_staged_version(r.version);
    set_update_status(json{{"status", "error"}, {"version", r.version}, {"staged_path", ""}, {"sha256", ""},
                           {"checked_at", checked_at}, {"error", staged.error()}, {"source_unreachable", false}});
    return update_status_json();
  }
  // JSON text must be valid UTF-8, which a path's bytes need not be.
  const std::string path = core::utf8_lossy(staged->string());
  base::diag_log("INFO", "update stage: " + r.version + " downloaded, sha256 ok, path=" + path);
  // Stores the manifest's hash, which apply_update later compares with a fresh manifest.
  set_update_status(json{{"status", "ready_to_install"}, {"version", r.version}, {"notes", r.release_notes},
                         {"size_bytes", r.size_bytes}, {"staged_path", path}, {"sha256", r.sha256},
                         {"downloaded_at", checked_at}, {"checked_at", checked_at}, {"error", ""}});
  return update_status_json();
}

}  // namespace

// "/rel/app-1.4.zip?x=1" gives "app-1.4.zip". A URL ending in a slash leaves an empty name and
// falls back to "artifact.bin", as does a name with a leading dot, which rules out "." and "..".
std::string package_name(const std::string& download_url) {
  std::string s = download_url.substr(0, download_url.find_first_of("?#"));
  if (auto slash = s.rfind('/'); slash != std::string::npos) s = s.substr(slash + 1);
  s = std::string(core::trim(s));
  bool ok = !s.empty() && s.size() <= 120 && s[0] != '.';
  // unsigned char matters: isalnum is undefined for the negative values a plain char may hold.
  for (unsigned char c : s)
    if (!(std::isalnum(c) || c == '-' || c == '.' || c == '_')) ok = false;
  return ok ? s : "artifact.bin";
}

std::vector<std::string> download_candidates(const std::string& u, std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  // A bare path has no host of its own, so the base is its single source.
  if (u.starts_with("/")) return {base + u};
  std::vector<std::string> out{u};
  if (auto scheme = u.find("://"); scheme != std::string::npos) {
    // Skipping the three characters of "://" makes this the first slash after the host. A URL
    // without a path gets no second candidate, nor does one already under the base, which would
    // just be tried twice.
    if (auto path = u.find('/', scheme + 3); path != std::string::npos) {
      std::string second = base + u.substr(path);
      if (second != u) out.push_back(std::move(second));
    }
  }
  return out;
}

namespace {
std::stop_source& update_work_stop() {
  // A stop source cannot be reset: after one request_stop, tokens handed out later are already
  // stopped.
  static std::stop_source source;
  return source;
}
}  // namespace

std::stop_token update_work_stop_token() { return update_work_stop().get_token(); }
void stop_update_work() { update_work_stop().request_stop(); }

json check_and_stage_update(std::stop_token stop) {
  // One check at a time: a second check's prune would otherwise remove the first's download.
  static std::mutex running;
  std::lock_guard lock(running);
  return check_locked(std::move(stop));
}

}  // namespace qyx::update
