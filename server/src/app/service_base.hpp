// Small shared views: the admin view of desktop clients and the vendor service's base URL.
#pragma once
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <string_view>

namespace qyx::app {

// The vendor web service the updater and self-heal build their addresses on.
inline constexpr const char* kDefaultVendorBaseUrl = "https://vandrel.app";

// {"clients": {id: record}, "profiles": [names in store order]}.
nlohmann::json client_access_json();

// QYX_PORTAL_URL without trailing slashes when not blank, else the default.
std::string vendor_base_url();

void log_warn(std::string_view message);
std::filesystem::path server_logs_dir();

}  // namespace qyx::app
