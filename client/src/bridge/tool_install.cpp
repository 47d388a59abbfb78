// The local_tool_install job: tool definitions written as files of the local tools folder,
// each under a name that cannot lead out of it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bridge/local_job_services.hpp"
#include "common/core/strings.hpp"

namespace qyx::client::bridge {

namespace {

std::string tool_file_name(std::string_view name) {
  std::string out;
  for (char c : name) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    out.push_back(keep ? c : '_');
  }
  return out + ".json";
}

// Create or replace, in place as the user's own editor would: the Part's error answer carries
// the system's text of the failing call.
std::optional<std::string> write_whole(const std::filesystem::path& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::string(std::strerror(errno));
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::string err = std::strerror(errno);
      ::close(fd);
      return err;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return std::string(std::strerror(errno));
  return std::nullopt;
}

}  // namespace

nlohmann::json install_local_tools(const nlohmann::json& files, const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);  // a failure shows at the first write
  nlohmann::json written = nlohmann::json::array();
  if (files.is_array()) {
    for (const auto& f : files) {
      if (!f.is_object()) continue;
      auto name_it = f.find("name");
      if (name_it == f.end() || !name_it->is_string()) continue;
      const std::string name(core::trim(name_it->get_ref<const std::string&>()));
      if (name.empty()) continue;
      const auto path = dir / tool_file_name(name);
      auto tool_it = f.find("tool");
      const nlohmann::json content = tool_it != f.end() ? *tool_it : nlohmann::json{{"name", name}};
      if (auto failed = write_whole(path, content.dump(2)))
        return {{"error", "write " + path.string() + ": " + *failed}};
      written.push_back(path.string());
    }
  }
  return {{"dir", dir.string()}, {"ok", true}, {"written", std::move(written)}};
}

}  // namespace qyx::client::bridge
