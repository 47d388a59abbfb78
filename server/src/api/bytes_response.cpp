/*
 * Builds a response by moving body and type in together, or neither when the type is refused.
 */
#include "api/bytes_response.hpp"

#include "common/net/field_syntax.hpp"

namespace qyx::api {

net::Response bytes_response(std::string body, std::string content_type) {
  net::Response r;
  if (!net::is_visible_field_value(content_type)) return r;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

}  // namespace qyx::api
