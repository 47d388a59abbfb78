/*
 * Scans the built-in asset table for an exact name; the bytes lookup builds on the entry lookup
 * and turns a missing entry into an empty view.
 */
#include "ui_server/ui_assets.hpp"

namespace qyx::client::ui_server {

const UiAsset* find_ui_entry(std::string_view name) {
  for (const UiAsset& a : ui_asset_table())
    if (a.name.size() == name.size() && a.name == name) return &a;
  return nullptr;
}

std::string_view find_ui_asset(std::string_view name) {
  const UiAsset* a = find_ui_entry(name);
  return a ? a->bytes : std::string_view();
}

}  // namespace qyx::client::ui_server
