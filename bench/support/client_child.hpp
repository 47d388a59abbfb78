// The real client binary for a benchmark: headless, no server of its own, every folder it
// writes under `dir`, its hub at `hub_url`. Ends the program when it cannot start.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "bench/support/bench_support.hpp"
#include "common/proc/process.hpp"
#include "tests/fixtures/build_paths.hpp"

namespace qyx::bench {

inline std::unique_ptr<proc::Child> start_bench_client(const std::string& hub_url, std::size_t pollers,
                                                       const fs::path& dir, int ui_port) {
  std::map<std::string, std::string> env;
  env["PATH"] = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  env["HOME"] = (dir / "home").string();
  for (const char* v : {"APPDATA", "XDG_CONFIG_HOME", "QYX_DOCUMENTS_DIR", "QYX_CLIENT_DATA_DIR", "QYX_LOCAL_TOOLS", "TMPDIR"}) {
    env[v] = (dir / v).string();
    fs::create_directories(dir / v);
  }
  env["QYX_SERVER_URL"] = hub_url;
  env["QYX_UI_PORT"] = std::to_string(ui_port);
  env["QYX_NO_AUTOSTART"] = "1";
  env["QYX_POLLERS"] = std::to_string(pollers);
  env["QYX_LOG"] = "error";
  proc::SpawnOptions o;
  o.argv = {testing::client_bin()};
  o.env = env;
  auto c = proc::Child::spawn(o);
  if (!c) {
    std::fprintf(stderr, "client: %s\n", c.error().c_str());
    std::exit(1);
  }
  return std::move(*c);
}

}  // namespace qyx::bench
