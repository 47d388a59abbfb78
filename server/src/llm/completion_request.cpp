/*
 * Sends one chat completion request over HTTP and reads the answer leniently: a failed call, an
 * error status or malformed JSON gives an empty answer instead of an error. request_completion
 * does the work; request_completion_text drops the usage and keeps the text.
 */
#include "llm/completion_request.hpp"

#include "common/core/json_read.hpp"
#include "common/core/json_write.hpp"
#include "common/core/strings.hpp"
#include "common/net/http_client.hpp"

namespace qyx::llm {

using nlohmann::json;

std::optional<std::string> request_completion_text(const LlmSettings& llm, const json& body,
                                                   std::chrono::milliseconds limit, std::stop_token stop) {
  return request_completion(llm, body, limit, std::move(stop)).text;
}

CompletionAnswer request_completion(const LlmSettings& llm, const json& body, std::chrono::milliseconds limit,
                                    std::stop_token stop) {
  CompletionAnswer out;
  // Trailing slashes go, so a base ending in "/v1/" or "/v1" yields the same URL.
  std::string base = llm.api_base;
  while (base.ends_with('/')) base.pop_back();
  net::HttpClient client;
  net::HttpRequest req;
  req.method = "POST";
  req.url = base + "/chat/completions";
  req.body = core::json_compact(body);
  req.timeouts.total = limit;
  req.stop = std::move(stop);
  req.headers.set("Content-Type", "application/json");
  // A local endpoint without a key must not get an empty bearer token.
  if (const std::string_view key = core::trim_unicode(llm.api_key); !key.empty())
    req.headers.set("Authorization", "Bearer " + std::string(key));
  auto r = client.send(req);
  if (!r || !r->success()) return out;
  auto doc = core::parse_json(r->body);
  if (!doc || !doc->is_object()) return out;
  // Read before the text, so an answer without usable text still reports its usage.
  if (auto u = doc->find("usage"); u != doc->end() && u->is_object()) out.usage = *u;
  // Points into `doc`, which must outlive it; a null or non-string content, or an empty choices
  // array, leaves it null.
  const json* content = nullptr;
  if (auto c = doc->find("choices"); c != doc->end() && c->is_array() && !c->empty() && (*c)[0].is_object())
    if (auto m = (*c)[0].find("message"); m != (*c)[0].end() && m->is_object())
      if (auto t = m->find("content"); t != m->end() && t->is_string()) content = &*t;
  if (!content) return out;
  const std::string_view text = core::trim_unicode(content->get_ref<const std::string&>());
  // Text that is only whitespace counts as none.
  if (!text.empty()) out.text = std::string(text);
  return out;
}

}  // namespace qyx::llm
