/*
 * Works out the client's data folder anew on each call and keeps no state; the blank test leaves
 * an override's own spaces in place.
 */
#include "mcp/client_data_dir.hpp"

#include "common/core/env.hpp"
#include "common/core/strings.hpp"
#include "common/platform/paths.hpp"

namespace qyx::client::mcp {

std::filesystem::path client_data_dir() {
  if (auto d = core::env_get("QYX_CLIENT_DATA_DIR"); d && !core::trim(*d).empty()) return *d;
  const std::filesystem::path base = platform::app_data_dir().value_or(".");
  return base / "Vandrelis" / "client";
}

}  // namespace qyx::client::mcp
