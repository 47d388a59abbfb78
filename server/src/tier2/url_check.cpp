/*
 * Fetches a page with one GET, keeps a bounded part of the body and cuts the title out of the
 * decoded text. A failed request becomes a JSON error, while an answer with any status, 404
 * included, is a normal result whose `ok` is false outside 200 to 399.
 */
#include "tier2/url_check.hpp"

#include <chrono>

#include "common/net/http_client.hpp"
#include "search/http_text.hpp"
#include "tools/tool_args.hpp"

namespace qyx::tier2 {

using nlohmann::json;

std::string page_title(std::string_view body) {
  constexpr std::string_view open = "<title>", close = "</title>";
  const auto at = body.find(open);
  if (at == std::string_view::npos) return {};
  const std::string_view rest = body.substr(at + open.size());
  auto end = rest.find(close);
  if (end == std::string_view::npos) end = rest.find(open);
  // `end` may still be npos here, and substr then takes the whole rest.
  return std::string(rest.substr(0, end));
}

json check_url(std::string url, std::stop_token stop) {
  net::HttpClient client;
  net::HttpRequest req;
  req.url = url;
  req.timeouts.total = std::chrono::seconds(10);
  req.stop = std::move(stop);
  std::string body;
  auto head = client.send_streamed(req, {}, [&](std::string_view chunk) {
    // Adds no more than the room left: with 2097000 bytes held, a chunk of 500 gives only 152, and
    // the false below ends the reading.
    body.append(chunk.substr(0, kPageBytes - body.size()));
    return body.size() < kPageBytes;
  });
  if (!head) return json{{"error", head.error().text}, {"url", std::move(url)}};
  const std::string text = search::response_text(body, head->headers.get("content-type").value_or(""));
  return json{{"ok", head->status >= 200 && head->status <= 399},
              {"status", head->status},
              {"title", page_title(text)},
              {"url", std::move(url)}};
}

std::optional<tools::ArmReply> url_check(const T2Call& call) {
  if (call.name != "check_url" && call.name != "browser_check" && call.name != "ui_probe" && call.name != "ui_dod")
    return std::nullopt;
  std::string url = tools::arg_str(call.args, "url");
  if (url.empty()) url = kClientUiUrl;
  json answer = check_url(std::move(url), call.stop);
  // Checked after the fetch, because a stopped request would otherwise pass as an ordinary error
  // answer.
  if (call.stop.stop_requested()) return tools::ArmReply::stopped();
  return tools::ArmReply::done(std::move(answer));
}

}  // namespace qyx::tier2
