// The program's version (one constant, from the build) and the vendor web service the updater
// and self-heal build their addresses on.
#pragma once
#include <string>

#include "qyx_version.hpp"

namespace qyx::base {

using qyx::kVersion;

inline constexpr const char* kDefaultVendorBaseUrl = "https://vandrel.app";

// QYX_PORTAL_URL without trailing slashes when not blank, else the default.
std::string vendor_base_url();

}  // namespace qyx::base
