/*
 * Settles which access token the server uses and shows it to pages of this machine. The
 * environment variable wins over the file, and a file without a usable token is replaced with a
 * newly made one. The route answers from the settled value and does not read the file again.
 */
#include "app/access_token.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "app/network_guard.hpp"
#include "common/core/access_token.hpp"
#include "common/core/env.hpp"
#include "common/core/fs.hpp"
#include "common/core/strings.hpp"

namespace qyx::app {

namespace fs = std::filesystem;

namespace {

// What a header can carry whole: visible ASCII without blanks.
bool usable_token(std::string_view t) {
  // The bounds work for signed and unsigned char alike: a byte such as 0xC3 is either negative or
  // above 0x7f, so it fails.
  return !t.empty() && t.size() <= 512 &&
         std::all_of(t.begin(), t.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

}  // namespace

std::expected<ServerAccessToken, std::string> settle_access_token(const fs::path& data_dir) {
  if (auto env = core::env_get("QYX_ACCESS_TOKEN")) {
    std::string_view t = core::trim(*env);
    if (!t.empty()) {
      // A value that is set but unusable ends in an error here instead of falling back to the
      // file.
      if (!usable_token(t)) return std::unexpected(std::string("QYX_ACCESS_TOKEN: only visible ASCII without blanks"));
      return ServerAccessToken{std::string(t), {}};
    }
  }
  const fs::path file = data_dir / "access_token";
  if (auto text = core::read_file(file)) {
    std::string_view t = core::trim(*text);
    if (usable_token(t)) {
      // Mode 0644 masked with 077 leaves 044, so the file is narrowed; 0600 leaves 0 and is not
      // touched.
      struct stat st{};
      if (::stat(file.c_str(), &st) == 0 && (st.st_mode & 077) != 0) ::chmod(file.c_str(), 0600);
      return ServerAccessToken{std::string(t), file};
    }
  }
  auto made = core::new_access_token();
  if (!made) return std::unexpected("access token: " + made.error());
  if (auto w = core::write_atomic(file, *made + "\n", 0600); !w) return std::unexpected("access token: " + w.error());
  return ServerAccessToken{std::move(*made), file};
}

net::Response handle_get_access_token(const ServerAccessToken& access, const net::HostAllowList& hosts,
                                      const net::Request& req) {
  bool own_page = from_loopback(req);
  if (auto origin = req.header("Origin")) {
    std::string_view o = core::trim(*origin);
    // An Origin can only narrow the answer: the part after :// must be an allowed host, and a
    // value without that mark, such as null, is refused.
    auto sep = o.find("://");
    own_page = own_page && sep != std::string_view::npos && hosts.allows(o.substr(sep + 3));
  }
  if (!own_page) return net::Response::text(403, "access token: this machine only");
  auto res = net::Response::json(200, nlohmann::json{{"file", access.file.string()}, {"token", access.token}});
  res.headers.set("Cache-Control", "no-store");
  return res;
}

}  // namespace qyx::app
