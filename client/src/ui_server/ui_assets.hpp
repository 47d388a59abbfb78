// The page's files compiled into the client: index.html, app.js with its modules under js/,
// style.css, the icons and the web libraries under vendor/, looked up by exact name.
#pragma once
#include <span>
#include <string_view>

namespace qyx::client::ui_server {

struct UiAsset {
  std::string_view name;   // relative, forward slashes, no leading slash
  std::string_view bytes;  // the file as it is
  std::string_view content_type;  // the table's own type (the page's modules); empty elsewhere
};

// The entries in the table's order (generated at build time from client/assets).
std::span<const UiAsset> ui_asset_table();

// The bytes of the entry named exactly `name` (case-sensitive, no leading slash); empty when
// there is none.
std::string_view find_ui_asset(std::string_view name);

// The entry named exactly `name`; null when there is none.
const UiAsset* find_ui_entry(std::string_view name);

}  // namespace qyx::client::ui_server
