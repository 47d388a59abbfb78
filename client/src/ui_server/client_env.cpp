#include "ui_server/client_env.hpp"

#include <cstdlib>
#include <system_error>

#include "common/core/redact.hpp"
#include "common/platform/paths.hpp"

namespace qyx::client::ui_server {

fs::path client_exe_dir() { return platform::exe_dir(); }

fs::path local_tools_dir() {
  if (const char* v = std::getenv("QYX_LOCAL_TOOLS")) return fs::path(v);
  fs::path dir = client_exe_dir() / "local_tools";
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir;
}

std::vector<std::string> describe_proxy_env(const std::vector<std::string_view>& names) {
  std::vector<std::string> out;
  for (auto name : names) {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) continue;
    out.push_back(std::string(name) + "=" + core::redact_secrets(v));
  }
  return out;
}

}  // namespace qyx::client::ui_server
