// One local_fs job: the action and the path joined to further arguments.
#pragma once
#include <filesystem>

#include <nlohmann/json.hpp>

#include "bridge/file_actions.hpp"

namespace qyx::client::testing {

inline nlohmann::json fs_job(const char* action, const std::filesystem::path& path,
                             nlohmann::json extra = nlohmann::json::object()) {
  extra["action"] = action;
  extra["path"] = path.string();
  return bridge::local_fs(extra);
}

}  // namespace qyx::client::testing
