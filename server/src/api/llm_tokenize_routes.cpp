/*
 * Counts the tokens of a text by asking the llama.cpp server that a chat is set up to use. The
 * handler loads the chat, resolves its API base, turns down a base that is not local, and only
 * then cuts the text and posts it to /tokenize at the server's root. The order matters: the local
 * check must stand before the request that carries the text. The count is the length of the token
 * array that comes back.
 */
#include "api/llm_tokenize_routes.hpp"

#include <chrono>

#include "common/core/json_read.hpp"
#include "common/core/record_reader.hpp"
#include "common/net/http_client.hpp"
#include "llm/context_probe.hpp"
#include "llm/llm_settings.hpp"
#include "store/chat_ops.hpp"

namespace qyx::core {
inline constexpr FieldOps kTokenizeReqFields[] = {
    required<&api::TokenizeReq::chat_id>("chat_id"),
    required<&api::TokenizeReq::text>("text"),
};
inline constexpr RecordSpec kTokenizeReqSpec{"TokenizeReq", kTokenizeReqFields};
template <>
struct RecordTraits<api::TokenizeReq> : RecordOf<kTokenizeReqSpec> {};
}  // namespace qyx::core

namespace qyx::api {

namespace {

constexpr auto kLiveTokenizeTimeout = std::chrono::seconds(4);

net::Response failure(std::string error) {
  return net::Response::json(200, nlohmann::json{{"ok", false}, {"error", std::move(error)}});
}

std::string_view without_trailing_slashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

// The first `max` characters of a UTF-8 text.
std::string_view first_chars(std::string_view s, std::size_t max) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;  // inside a character
    // The cut falls on the first byte of a character, so none is split. For "éa" and a max of 1,
    // byte 0 is counted, byte 1 is skipped as a continuation, and byte 2 ends the result after two
    // bytes.
    if (chars == max) return s.substr(0, i);
    ++chars;
  }
  return s;
}

}  // namespace

std::expected<TokenizeReq, net::ErrorReply> extract_tokenize_req(const net::Request& req) {
  return net::json_body<TokenizeReq>(req, [](std::string_view t) { return core::read_json_text<TokenizeReq>(t); });
}

std::string llama_server_root(std::string_view api_base) {
  // For example, host:8080/v1/ loses its slash, then /v1, leaving host:8080. Without this the
  // request would go to /v1/tokenize.
  std::string_view root = without_trailing_slashes(api_base);
  while (root.ends_with("/v1")) root.remove_suffix(3);
  return std::string(without_trailing_slashes(root));
}

net::Response handle_llm_tokenize(const AppState& state, net::Request& req) {
  auto body = extract_tokenize_req(req);
  if (!body) return body.error();

  auto chat = store::load_chat(*state.store, body->chat_id);
  if (!chat) return failure("chat not found");
  const std::string api_base = llm::resolve_chat_llm(*chat).api_base;
  // Only a server on this machine can be a llama.cpp server of the user's; the plain substring
  // test is deliberate (a remote base never gets the text).
  if (!llm::is_local_base(api_base)) return failure("live tokenizer only for local llama.cpp");

  const nlohmann::json payload = {{"content", std::string(first_chars(body->text, kLiveTokenizeMaxChars))}};
  net::HttpClient client(net::ClientOptions{.timeouts = {.total = kLiveTokenizeTimeout}});
  net::Headers headers;
  headers.set("Content-Type", "application/json");
  // With the default handler dump throws on invalid UTF-8; replace puts U+FFFD in its place, so a
  // damaged text is still counted.
  const std::string sent = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto answer = client.post(llama_server_root(api_base) + "/tokenize", sent, std::move(headers));
  if (!answer) return failure(answer.error().text);
  if (!answer->success()) return failure(llm::http_status_text(answer->status));

  // Stays 0 when a successful answer holds no tokens array.
  std::size_t tokens = 0;
  if (auto j = core::parse_json(answer->body); j && j->is_object())
    if (auto it = j->find("tokens"); it != j->end() && it->is_array()) tokens = it->size();
  return net::Response::json(200, nlohmann::json{{"ok", true}, {"tokens", tokens}});
}

}  // namespace qyx::api
