/*
 * Reads ports.json and chooses the program home from the environment, that file, the user's data
 * folder and the executables' folder, in this order. A source that is missing or unusable passes
 * the choice on to the next, so a folder always comes back.
 */
#include "common/platform/ports_file.hpp"

#include "common/core/fs.hpp"
#include "common/core/env.hpp"
#include "common/core/json_read.hpp"
#include "common/core/strings.hpp"
#include "common/platform/paths.hpp"

namespace qyx::platform {

nlohmann::json read_ports_file(const std::filesystem::path& dir) {
  auto text = core::read_file(dir / "ports.json");
  if (!text) return nlohmann::json::object();
  auto v = core::parse_json(*text);
  if (!v) return nlohmann::json::object();
  return std::move(*v);
}

std::filesystem::path program_home_dir(const std::filesystem::path& exe_folder) {
  if (auto h = core::env_get("QYX_HOME"); h && !core::trim(*h).empty()) return std::filesystem::path(*h);
  const nlohmann::json ports = read_ports_file(exe_folder);
  // The file may hold an array or a plain value; that counts as having no "home_dir".
  if (auto it = ports.is_object() ? ports.find("home_dir") : ports.end(); it != ports.end() && it->is_string()) {
    const std::string& h = it->get_ref<const std::string&>();
    // A JSON string may contain a zero character, at which a system call would cut the path short,
    // so such a value is ignored. Otherwise "data" beside executables in /opt/v gives /opt/v/data.
    if (!h.empty() && h.find('\0') == std::string::npos)
      return is_absolute_path(h) ? std::filesystem::path(h) : exe_folder / h;
  }
  if (auto l = local_app_data_dir()) return *l / "Vandrel";
  return exe_folder;
}

}  // namespace qyx::platform
