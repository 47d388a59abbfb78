/*
 * Decides whether a request's body may be read as JSON and which refusal it gets otherwise. The
 * content type is judged before the body is parsed, so a wrong type gets 415 even when the text is
 * broken too.
 */
#include "common/net/json_body.hpp"

#include "common/core/strings.hpp"

namespace qyx::net {

bool is_json_content_type(std::string_view content_type) {
  auto semi = content_type.find(';');
  // Without a ";" find gives npos, and substr then keeps the whole text.
  auto mime = core::ascii_lower(core::trim(content_type.substr(0, semi)));
  constexpr std::string_view prefix = "application/";
  if (!mime.starts_with(prefix)) return false;
  std::string_view sub = std::string_view(mime).substr(prefix.size());
  if (sub == "json") return true;
  // The length test demands something before the suffix: "problem+json" passes, a bare "+json"
  // does not.
  return sub.size() > 5 && sub.ends_with("+json") && sub.find('/') == std::string_view::npos;
}

std::optional<ErrorReply> json_content_type_refusal(const Request& req) {
  auto ct = req.header("Content-Type");
  if (ct && is_json_content_type(*ct)) return std::nullopt;
  return error_reply(415, "Expected request with `Content-Type: application/json`");
}

ErrorReply json_parse_refusal(const core::JsonError& err) {
  if (err.kind == core::JsonError::Kind::Data)
    return error_reply(422, "Failed to deserialize the JSON body into the target type: " + err.text);
  return error_reply(400, "Failed to parse the request body as JSON: " + err.text);
}

std::expected<nlohmann::json, ErrorReply> json_value_body(const Request& req) {
  return json_body<nlohmann::json>(req, [](std::string_view s) { return core::parse_json(s); });
}

}  // namespace qyx::net
