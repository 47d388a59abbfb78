// The local_tool_install and local_tool_remove jobs: tool definitions written as files of the
// local tools folder, each under a name that cannot lead out of it, and a plugin's taken away.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bridge/local_job_services.hpp"
#include "common/core/fs.hpp"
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

// The plugin a definition file was installed for; empty for the user's own (or no file).
std::string installed_for(const std::filesystem::path& path) {
  const auto text = core::read_file(path);
  if (!text) return {};
  const auto v = nlohmann::json::parse(*text, nullptr, false);
  const auto it = v.is_object() ? v.find("plugin") : v.end();
  return v.is_object() && it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The file holds `content` but for whose it is.
bool same_definition(const std::filesystem::path& path, nlohmann::json content) {
  const auto text = core::read_file(path);
  if (!text) return false;
  auto v = nlohmann::json::parse(*text, nullptr, false);
  if (!v.is_object() || !content.is_object()) return false;
  v.erase("plugin");
  content.erase("plugin");
  return v == content;
}

}  // namespace

nlohmann::json install_local_tools(const nlohmann::json& files, const std::filesystem::path& dir,
                                   const std::string& plugin) {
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
      nlohmann::json content = tool_it != f.end() ? *tool_it : nlohmann::json{{"name", name}};
      if (!plugin.empty()) {
        // A plugin's definition says whose it is, and never takes the place of another's.
        // A file of just this definition (the plugin's own, from before definitions said whose
        // they are) is taken over.
        if (content.is_object()) content["plugin"] = plugin;
        std::error_code fec;
        if (std::filesystem::exists(path, fec) && installed_for(path) != plugin && !same_definition(path, content))
          return {{"error", "локальный инструмент " + name + " уже есть (" + path.string() + "), и он не от плагина " +
                                plugin + ": не заменён"}};
      }
      if (auto failed = write_whole(path, content.dump(2)))
        return {{"error", "write " + path.string() + ": " + *failed}};
      written.push_back(path.string());
    }
  }
  return {{"dir", dir.string()}, {"ok", true}, {"written", std::move(written)}};
}

nlohmann::json remove_local_tools(const nlohmann::json& names, const std::filesystem::path& dir,
                                  const std::string& plugin) {
  nlohmann::json removed = nlohmann::json::array(), kept = nlohmann::json::array();
  if (plugin.empty()) return {{"error", "нужен plugin"}};
  for (const auto& n : names.is_array() ? names : nlohmann::json::array()) {
    if (!n.is_string()) continue;
    const std::string name(core::trim(n.get_ref<const std::string&>()));
    if (name.empty()) continue;
    const auto path = dir / tool_file_name(name);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) continue;
    if (installed_for(path) != plugin) {
      kept.push_back(name);
      continue;
    }
    if (!std::filesystem::remove(path, ec) && ec) return {{"error", "remove " + path.string() + ": " + ec.message()}};
    removed.push_back(name);
  }
  return {{"dir", dir.string()}, {"kept", std::move(kept)}, {"ok", true}, {"removed", std::move(removed)}};
}

}  // namespace qyx::client::bridge
