#include "ui_server/ui_assets.hpp"

namespace qyx::client::ui_server {

std::string_view find_ui_asset(std::string_view name) {
  for (const UiAsset& a : ui_asset_table())
    if (a.name.size() == name.size() && a.name == name) return a.bytes;
  return {};
}

}  // namespace qyx::client::ui_server
