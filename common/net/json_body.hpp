// Typed JSON request bodies and the plain-text refusals handlers answer with.
#pragma once
#include <nlohmann/json.hpp>

#include <concepts>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "common/core/json_read.hpp"
#include "common/net/http_server.hpp"

namespace qyx::net {

// The pair a handler refuses with: a status and the whole plain-text body.
struct ErrorReply {
  int status = 500;
  std::string text;

  Response to_response() const { return Response::text(status, text); }
  operator Response() const { return to_response(); }  // so a handler can `return error_reply(...)`
};

inline ErrorReply error_reply(int status, std::string text) { return ErrorReply{status, std::move(text)}; }

// `application/json` or `application/<anything>+json`, parameters allowed, any case.
bool is_json_content_type(std::string_view content_type);

// 415 when the request does not say its body is JSON.
std::optional<ErrorReply> json_content_type_refusal(const Request& req);

// 400 for text that is not JSON (Syntax, Eof), 422 for JSON of the wrong shape (Data).
ErrorReply json_parse_refusal(const core::JsonError& err);

// The body read into T by `parse` (std::expected<T, core::JsonError>(std::string_view)), or the
// refusal the request gets before the handler does anything: 415, 400 or 422.
template <class T, class Parse>
  requires std::invocable<Parse&, std::string_view>
std::expected<T, ErrorReply> json_body(const Request& req, Parse&& parse) {
  if (auto refusal = json_content_type_refusal(req)) return std::unexpected(std::move(*refusal));
  std::expected<T, core::JsonError> r = parse(std::string_view(req.body));
  if (!r) return std::unexpected(json_parse_refusal(r.error()));
  return std::move(*r);
}

// The body as a free JSON value.
std::expected<nlohmann::json, ErrorReply> json_value_body(const Request& req);

}  // namespace qyx::net
