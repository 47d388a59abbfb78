// A byte body as a 200 answer of the given content type, for the handlers that send files and
// exports as they are.
#pragma once
#include <string>

#include "common/net/http_server.hpp"

namespace qyx::api {

// A content type that is not a valid header value (anything but tabs and visible ASCII) gives
// an empty 200, so a bad type never reaches the wire.
net::Response bytes_response(std::string body, std::string content_type);

}  // namespace qyx::api
