// POST /api/llm/tokenize: the "live tokenizer", a count asked of the chat's own llama.cpp server
// on this machine (its /tokenize route) rather than of the embedded tokenizer. Always 200 with
// the outcome inside the JSON; only the JSON body extraction refuses a request.
#pragma once
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "api/app_state.hpp"
#include "common/net/http_server.hpp"
#include "common/net/json_body.hpp"

namespace qyx::api {

// The body; both members are required.
struct TokenizeReq {
  std::string chat_id;
  std::string text;
};

// Most characters (Unicode scalar values) of the text that are sent.
inline constexpr std::size_t kLiveTokenizeMaxChars = 200'000;

// The body read into TokenizeReq, or the refusal of the JSON extraction (415, 400, 422).
std::expected<TokenizeReq, net::ErrorReply> extract_tokenize_req(const net::Request& req);

// Where a llama.cpp server answers: the base without trailing "/", then without every trailing
// "/v1", then without trailing "/" again.
std::string llama_server_root(std::string_view api_base);

// POST /api/llm/tokenize: {"ok":true,"tokens":N} or {"error":...,"ok":false}. Blocks for the
// request to the llama.cpp server (4 s at most); holds no lock meanwhile.
net::Response handle_llm_tokenize(const AppState& state, net::Request& req);

}  // namespace qyx::api
