/*
 * Collects the ends of several files and a JSON description of the installation, masks secrets in
 * them and packs them into a ZIP under the home folder. The sources are read into memory first,
 * then a file name is reserved by exclusive creation, and the archive is written over that empty
 * file. A source that cannot be read is left out, while a failure over the folder, the name or the
 * archive ends the build with an error text. The collected texts must stay alive until the archive
 * is closed, because the ZIP entries point into them.
 */
#include "ops/support_report.hpp"

#include <sys/stat.h>

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <fstream>
#include <mutex>
#include <system_error>
#include <vector>

#include "base/diag_log.hpp"
#include "base/settings.hpp"
#include "base/version.hpp"
#include "common/core/env.hpp"
#include "common/core/fs.hpp"
#include "common/core/os_error.hpp"
#include "common/core/redact.hpp"
#include "common/core/time.hpp"
#include "common/platform/paths.hpp"
#include "llm/router_url.hpp"

namespace qyx::ops {
namespace {

using nlohmann::json;

std::string machine_name() {
  struct utsname u {};
  if (::uname(&u) != 0) return "";
  return u.machine;
}

// UTC keeps the names independent of the machine's time zone, and running from year down to second
// makes them sort by time.
std::string utc_stamp(std::chrono::system_clock::time_point tp) {
  const std::time_t t = std::chrono::system_clock::to_time_t(tp);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

// One source of the archive: the first of its candidates that can be read.
struct Source {
  // The name inside the archive, whichever candidate is read.
  std::string entry;
  std::vector<fs::path> candidates;
  std::size_t limit;
};

struct Taken {
  std::string data;
  // The candidate that was read; info.json reports this path for the client log.
  fs::path from;
};

std::optional<Taken> take(const Source& s) {
  // The order of the candidates is their priority. A readable but empty file also ends the search.
  for (const fs::path& p : s.candidates)
    if (auto tail = read_file_tail(p, s.limit)) return Taken{std::move(*tail), p};
  return std::nullopt;
}

// Reserves the report's name: created exclusively, so a report never replaces another.
std::expected<fs::path, std::string> reserve_report_file(const fs::path& dir, const std::string& stem) {
  // Tries the plain name, then "-1" up to "-999". O_EXCL makes the test and the creation one step,
  // so another process cannot take the name in between. A name already present leads to the next
  // try; any other error is returned at once.
  for (int k = 0; k < 1000; ++k) {
    fs::path p = dir / (stem + (k == 0 ? std::string() : "-" + std::to_string(k)) + ".zip");
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return p;
    }
    if (errno != EEXIST) return std::unexpected(core::os_error_text(errno));
  }
  return std::unexpected(std::string("no free report name in ") + dir.string());
}

// 1980-01-01 00:00:00 in MS-DOS form: time 0, date (year-1980)<<9 | month<<5 | day.
constexpr zip_uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;

bool add_entry(zip_t* za, const std::string& name, const std::string& data) {
  // The last argument leaves the buffer with the caller. libzip reads it as late as zip_close(),
  // so `data` has to live until then.
  zip_source_t* src = zip_source_buffer(za, data.data(), data.size(), 0);
  if (!src) return false;
  const zip_int64_t idx = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
  if (idx < 0) {
    // libzip takes over the source when zip_file_add() succeeds; after a failure it is still ours
    // to free.
    zip_source_free(src);
    return false;
  }
  const auto i = static_cast<zip_uint64_t>(idx);
  // The report holds logs and settings: unpacked, its files are the user's alone.
  constexpr zip_uint32_t kOwnerOnly = (S_IFREG | 0600u) << 16;
  // For a Unix entry the upper 16 bits of the attributes hold the file mode, hence the shift
  // above. The fixed date keeps the time of packing out of the entry.
  if (zip_set_file_compression(za, i, ZIP_CM_DEFLATE, 6) == 0 && zip_file_set_dostime(za, i, 0, kDosDate, 0) == 0 &&
      zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, kOwnerOnly) == 0)
    return true;
  // Takes the half-configured entry out again, so that the archive agrees with the list of files
  // returned to the caller.
  zip_delete(za, i);
  return false;
}

}  // namespace

std::optional<std::string> read_file_tail(const fs::path& path, std::size_t limit) {
  std::error_code ec;
  // Keeps out folders, devices and pipes; opening a pipe could block, and its end cannot be
  // sought.
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 0) return std::nullopt;
  const auto want = static_cast<std::streamoff>(limit);
  // A file of 2000000 bytes with a limit of 1500000 is read from offset 500000, so the first line
  // may be cut in the middle.
  in.seekg(size > want ? size - want : 0, std::ios::beg);
  std::string out(static_cast<std::size_t>(size > want ? want : size), '\0');
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  // A log that shrinks meanwhile yields fewer bytes than asked for, and the string is cut to what
  // came. That sets the stream's eof and fail bits but not bad, so it is no error.
  out.resize(static_cast<std::size_t>(in.gcount()));
  if (in.bad()) return std::nullopt;
  return out;
}

fs::path find_local_profile_dir() {
  std::error_code ec;
  fs::path base = platform::local_app_data_dir().value_or(fs::temp_directory_path(ec));
  return base / "Vandrel";
}

std::expected<json, std::string> build_support_report() {
  // One build at a time: each reserves its own name and none reads a half-written neighbour.
  static std::mutex build_mutex;
  std::lock_guard lock(build_mutex);

  const fs::path home = base::resolve_home_dir();
  const fs::path reports = home / "reports";
  if (auto made = core::ensure_dir(reports); !made) return std::unexpected("reports dir: " + made.error());

  const auto started = std::chrono::system_clock::now();
  const fs::path logs = base::server_logs_dir();
  const fs::path profile = find_local_profile_dir();
  const std::optional<fs::path> documents = platform::documents_dir();
  const auto exe = platform::exe_path();
  const fs::path exe_dir = exe ? exe->parent_path() : fs::path();

  // The client writes its logs in Documents; the profile folder stays the first place looked.
  auto client_candidates = [&](const char* profile_name, const char* documents_name) {
    std::vector<fs::path> c{profile / profile_name};
    if (documents) c.push_back(*documents / documents_name);
    return c;
  };
  std::vector<Source> sources = {
      {"logs/server.log", {logs / "server.log"}, kReportLogTail},
      {"logs/server.log.1", {logs / "server.log.1"}, kReportLogTail},
      {"logs/ui_errors.jsonl", {logs / "ui_errors.jsonl"}, kReportLogTail},
      {"logs/client.log", client_candidates("client.log", "qyx_agent.log"), kReportLogTail},
      {"logs/client-crash.log", client_candidates("client-crash.log", "client-crash.log"), kReportLogTail},
  };
  // Without a known program folder there is no place to look for ports.json.
  if (!exe_dir.empty()) sources.push_back({"ports.json", {exe_dir / "ports.json"}, kReportPortsLimit});

  std::vector<std::pair<std::string, std::string>> entries;
  entries.reserve(sources.size() + 1);
  // Holds the first place for info.json. Its text is made after the sources are read, because it
  // names the client log that was found.
  entries.emplace_back("info.json", std::string());
  // Stays at the profile folder when no client log can be read.
  fs::path client_log = profile / "client.log";
  for (const Source& s : sources) {
    auto got = take(s);
    if (!got) continue;
    if (s.entry == "logs/client.log") client_log = got->from;
    entries.emplace_back(s.entry, core::redact_secrets(got->data));
  }

  const auto port = core::env_get("QYX_PORT");
  json info = {
      {"schema", "qyx-support-report-v1"},
      {"created_at", core::rfc3339_utc(std::chrono::system_clock::now())},
      {"version", base::kVersion},
      {"os", "linux"},
      {"arch", machine_name()},
      {"qyx_home", home.string()},
      {"data_dir", base::resolve_data_dir().string()},
      {"exe_dir", exe_dir.string()},
      {"server_port", port ? *port : std::to_string(base::kDefaultPort)},
      {"router_url", llm::resolve_router_url()},
      {"logs", {{"server", (logs / "server.log").string()}, {"client", client_log.string()}}},
  };
  // Masked as a whole after dumping, so the paths and the router URL pass the same filter as the
  // logs.
  entries.front().second = core::redact_secrets(info.dump(2));

  auto reserved = reserve_report_file(reports, "qyx-report-" + utc_stamp(started));
  if (!reserved) return std::unexpected("create: " + reserved.error());
  const fs::path path = *reserved;

  int err = 0;
  // The reserved file exists and is empty; ZIP_TRUNCATE starts a new archive in its place without
  // reading it as an old one.
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    // Copied, because zip_error_fini() frees the message.
    std::string text = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return std::unexpected("create: " + text);
  }
  json files = json::array();
  // The sizes listed are those of the masked texts before compression. An entry that cannot be
  // added is skipped and not listed.
  for (const auto& [name, data] : entries)
    if (add_entry(za, name, data)) files.push_back(name + " (" + std::to_string(data.size()) + " B)");
  // Here libzip writes the archive. On failure the handle stays open, so its message is copied
  // before zip_discard() frees both.
  if (zip_close(za) != 0) {
    const char* why = zip_strerror(za);
    std::string text = why ? why : "zip error";
    zip_discard(za);
    return std::unexpected("zip: " + text);
  }

  std::error_code ec;
  // A size that cannot be read is reported as 0 and does not fail the build.
  const auto size = fs::file_size(path, ec);
  const std::uint64_t size_bytes = ec ? 0 : size;
  base::diag_log("INFO", "support report: " + path.string() + " (" + std::to_string(size_bytes) + " B)");
  return json{{"files", std::move(files)}, {"ok", true}, {"path", path.string()}, {"size_bytes", size_bytes}};
}

}  // namespace qyx::ops
