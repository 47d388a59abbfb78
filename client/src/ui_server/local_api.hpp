// The local API for the user's machine on the UI port: symbol search, local tools, exec and
// the page's file manager.
#pragma once
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/local_tools.hpp"
#include "bridge/process_runner.hpp"
#include "ui_server/ui_server.hpp"

namespace qyx::client::ui_server {

// The client functions the routes hand their work to. The defaults are the real ones; tests
// replace one to see exactly what a route passes on.
struct LocalApiServices {
  std::function<nlohmann::json(std::string_view name, const nlohmann::json& args)> dispatch_job;
  std::function<std::vector<bridge::LocalTool>()> load_tools;
  std::function<nlohmann::json(const bridge::RunRequest&)> run;
  std::function<void(const std::filesystem::path&)> mark_dirty;
  std::function<nlohmann::json(std::string_view root, std::string_view query, std::size_t limit)> query_symbols;

  static LocalApiServices real();
};

// Mounts GET /api/local/symbols, GET /api/local/tools, POST /api/local/tools/{name}/run,
// POST /api/local/exec, GET /api/local/fs, GET and POST /api/local/file, GET
// /api/local/preview, POST /api/local/mkdir, /api/local/delete and /api/local/rename.
// A service left empty in `services` is the real one.
void mount_local_api_routes(net::Router& router, const LocalApiState& state,
                            LocalApiServices services = LocalApiServices::real());

}  // namespace qyx::client::ui_server
