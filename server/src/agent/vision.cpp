/*
 * Asks a model to describe images through one blocking chat-completions request and digs the
 * answer out of the reply. The body is built from the prompt and the image addresses, sent through
 * a client made for this call, and the reply is then checked level by level. Transport, status and
 * parse failures come back as errors, while well-formed JSON that lacks the expected text yields
 * an empty string.
 */
#include "agent/vision.hpp"

#include <chrono>
#include <string_view>

#include "common/core/json_read.hpp"
#include "common/core/json_write.hpp"
#include "common/core/strings.hpp"
#include "common/net/http_client.hpp"
#include "llm/stream_request.hpp"

namespace qyx::agent {
namespace {

constexpr std::chrono::seconds kVisionTimeout{180};

// One user message carries everything: the prompt comes first as a text part, then one image_url
// part per image in the given order. Two images therefore make three parts.
nlohmann::json vision_body(const llm::LlmSettings& llm, const std::vector<std::string>& images,
                           const std::string& prompt) {
  nlohmann::json parts = nlohmann::json::array();
  parts.push_back({{"type", "text"}, {"text", prompt}});
  for (const auto& url : images) parts.push_back({{"type", "image_url"}, {"image_url", {{"url", url}}}});
  nlohmann::json message = {{"role", "user"}, {"content", std::move(parts)}};
  return {{"model", llm.model},
          {"messages", nlohmann::json::array({std::move(message)})},
          {"max_tokens", kVisionMaxTokens},
          {"stream", false}};
}

}  // namespace

std::expected<std::string, std::string> request_vision_description(const llm::LlmSettings& llm,
                                                                   const std::vector<std::string>& images,
                                                                   const std::string& prompt, std::stop_token stop,
                                                                   std::optional<llm::LlmUsage>* usage) {
  if (images.empty()) return std::string();

  net::HttpRequest req;
  req.method = "POST";
  req.url = llm::chat_completions_url(llm.api_base);
  req.headers.set("Authorization", "Bearer " + llm.api_key);
  req.headers.set("Content-Type", "application/json");
  req.body = core::json_compact(vision_body(llm, images, prompt));
  req.stop = std::move(stop);

  // A client of its own, so one slow vision call shares nothing with other requests.
  net::ClientOptions options;
  options.timeouts.total = kVisionTimeout;
  const net::HttpClient client(options);
  auto resp = client.send(req);
  if (!resp) return std::unexpected("vision: " + resp.error().text);
  if (!resp->success()) {
    std::string_view phrase = net::reason_phrase(resp->status);
    // The code stays in the text even when it has no known phrase, as in "vision http: 599
    // <unknown status code>".
    return std::unexpected("vision http: " + std::to_string(resp->status) + " " +
                           std::string(phrase.empty() ? "<unknown status code>" : phrase));
  }

  auto doc = core::parse_json(resp->body);
  if (!doc) return std::unexpected("vision json: " + doc.error().text);

  const nlohmann::json& root = *doc;
  if (!root.is_object()) return std::string();
  // Read before the answer is looked for, so a reply without usable text still reports its usage.
  // Without a usage object the caller's value stays as it was.
  if (auto u = root.find("usage"); usage && u != root.end() && u->is_object()) *usage = *u;
  auto choices = root.find("choices");
  if (choices == root.end() || !choices->is_array() || choices->empty()) return std::string();
  const auto& first = (*choices)[0];
  if (!first.is_object()) return std::string();
  auto message = first.find("message");
  if (message == first.end() || !message->is_object()) return std::string();
  auto content = message->find("content");
  // A null or array content counts as no text. This check also has to precede get_ref, which
  // throws when the value is not a string.
  if (content == message->end() || !content->is_string()) return std::string();
  return std::string(core::trim_unicode(content->get_ref<const std::string&>()));
}

}  // namespace qyx::agent
