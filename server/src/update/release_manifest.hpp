// The signed release manifest of the stable channel: fetched, verified against the built-in
// Ed25519 key, and read into the release it offers this installation, if any.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>

#include "common/net/http_client.hpp"

namespace qyx::update {

struct ReleaseInfo {
  std::string version;
  std::string download_url;
  std::string sha256;  // 64 bytes, as the manifest wrote it
  std::string release_notes;
  std::int64_t size_bytes = 0;
};

// "HTTP 404 Not Found": the status code and its standard phrase ("<unknown status code>" without one).
std::string http_status_text(const net::HttpResponse& r);

// The HTTP client of the updater: 10 s to connect, 120 s for a whole request.
net::HttpClient updater_http_client();

// A newer release offered to this installation; nothing when the published one is not newer
// or this installation is outside its rollout; the Russian error message when the manifest
// cannot be fetched, is malformed or fails verification. Writes nothing. `unreachable`, when
// given, tells whether the failure was that no manifest could be reached at all (no answer, or
// 404: no update source there), as opposed to a source that answered wrongly.
std::expected<std::optional<ReleaseInfo>, std::string> fetch_release_manifest(std::stop_token stop = {},
                                                                              bool* unreachable = nullptr);

}  // namespace qyx::update
