// The server's access token: where it comes from (QYX_ACCESS_TOKEN, else the data folder's
// access_token file, made at first start), and the route that shows it to this machine alone.
#pragma once
#include <expected>
#include <filesystem>
#include <string>

#include "common/net/access_check.hpp"
#include "common/net/http_server.hpp"

namespace qyx::app {

struct ServerAccessToken {
  std::string token;
  std::filesystem::path file;  // empty when the token came from QYX_ACCESS_TOKEN
};

// QYX_ACCESS_TOKEN, trimmed, when it is not blank (no file is touched then). Else the token in
// `data_dir`/access_token: read when it holds one (visible ASCII, no blanks, trimmed; its mode
// narrowed to 0600 when it was wider), else 32 random bytes in hex written there atomically,
// created 0600. An error only when a new token cannot be made or written.
std::expected<ServerAccessToken, std::string> settle_access_token(const std::filesystem::path& data_dir);

// GET /api/access/token: {"file", "token"} with Cache-Control no-store, to a loopback peer whose
// Origin, when it sends one, names this machine (a page of this machine). Anyone else gets 403.
net::Response handle_get_access_token(const ServerAccessToken& access, const net::HostAllowList& hosts,
                                      const net::Request& req);

}  // namespace qyx::app
