/*
 * Resolves the vendor web address from the environment or the default; trimming only tests for
 * blankness and never alters the value.
 */
#include "base/version.hpp"

#include "common/core/env.hpp"
#include "common/core/strings.hpp"

namespace qyx::base {

std::string vendor_base_url() {
  if (auto v = core::env_get("QYX_PORTAL_URL"); v && !core::trim(*v).empty()) {
    std::string s = *v;
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
  }
  return kDefaultVendorBaseUrl;
}

}  // namespace qyx::base
