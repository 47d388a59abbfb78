// Incident files.
#include "ops/incident.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/settings.hpp"
#include "base/version.hpp"
#include "common/core/fs.hpp"
#include "common/core/ids.hpp"
#include "common/core/json_write.hpp"
#include "common/core/time.hpp"
#include "ops/tail_lines.hpp"
#include "store/trace.hpp"

namespace qyx::ops {
namespace {

// Bounds the search in claim_name: the plain name, then "-2" up to "-1000".
constexpr int kMaxSuffix = 1000;
constexpr std::size_t kIncidentTraceLines = 300;

// The stamp has a resolution of one second, so two incidents of one chat can ask for the same
// name; claim_name settles that.
std::string utc_stamp(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

// Claims a free name in dir by creating it empty (exclusively); the path claimed.
std::expected<std::filesystem::path, std::string> claim_name(const std::filesystem::path& dir, const std::string& base) {
  for (int k = 1; k <= kMaxSuffix; ++k) {
    std::string name = base;
    if (k > 1) name += "-" + std::to_string(k);
    name += ".json";
    std::filesystem::path p = dir / name;
    // O_EXCL makes the check and the creation one step, so two writers, even in different
    // processes, cannot both claim a name.
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return p;
    }
    if (errno == EINTR) {
      // Undoes the loop's increment so that the interrupted attempt is repeated with the same
      // name.
      --k;
      continue;
    }
    // Only a taken name is worth another try; an error such as a missing permission would meet the
    // next name too.
    if (errno != EEXIST) return std::unexpected("incident: " + p.string() + ": " + std::strerror(errno));
  }
  return std::unexpected(std::string("incident: no free file name"));
}

}  // namespace

std::expected<std::filesystem::path, std::string> write_incident_in(const std::filesystem::path& data_dir,
                                                                    std::chrono::system_clock::time_point now,
                                                                    std::string_view chat_id, std::string_view reason,
                                                                    const nlohmann::json& details) {
  // Checked before anything touches the disk, since the id becomes part of the file name.
  if (!core::is_safe_id(chat_id)) return std::unexpected(std::string("incident: unsafe chat id"));
  const std::filesystem::path dir = data_dir / "incidents";
  if (auto made = core::ensure_dir(dir); !made) return std::unexpected("incident: " + made.error());
  const std::string chat(chat_id);
  // From here an empty file holds the name, and it stays empty until the document is written
  // below.
  auto path = claim_name(dir, chat + "-" + utc_stamp(now));
  if (!path) return path;

  // The trace is found by chat id alone; data_dir decides only where the incident goes.
  const auto trace = store::trace_file_path(chat);
  // created_at and the stamp in the file name come from the same `now`, so they agree to the
  // second.
  const nlohmann::json doc = {{"created_at", core::rfc3339_utc(now)},
                              {"chat", chat},
                              {"reason", std::string(reason)},
                              {"details", details},
                              {"trace_path", trace.string()},
                              {"events", read_last_json(trace, kIncidentTraceLines)},
                              {"system", {{"version", base::kVersion}}}};
  if (auto w = core::write_atomic(*path, core::json_pretty(doc)); !w) {
    // Gives the claimed name back, so no empty incident is left behind. The error code keeps a
    // failed removal from throwing and hiding the write's own error.
    std::error_code ec;
    std::filesystem::remove(*path, ec);
    return std::unexpected("incident: " + w.error());
  }
  return path;
}

std::expected<std::filesystem::path, std::string> write_incident(std::string_view chat_id, std::string_view reason,
                                                                 const nlohmann::json& details) {
  return write_incident_in(base::resolve_data_dir(), std::chrono::system_clock::now(), chat_id, reason, details);
}

}  // namespace qyx::ops
