#include "tools/web_tools.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "common/core/base64.hpp"
#include "common/core/env.hpp"
#include "common/core/strings.hpp"
#include "common/net/address_guard.hpp"
#include "common/net/field_syntax.hpp"
#include "common/net/http_client.hpp"
#include "common/net/url.hpp"
#include "search/html_text.hpp"
#include "search/http_text.hpp"
#include "search/pdf_convert.hpp"
#include "search/web_search.hpp"
#include "tools/tool_args.hpp"

namespace qyx::tools {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::size_t kHttpBodyChars = 20000;
constexpr std::size_t kBlockedExcerptChars = 500;
constexpr std::uint64_t kFetchMinChars = 500, kFetchMaxChars = 200000, kFetchDefaultChars = 20000;
constexpr std::uint64_t kPdfPages = 12;

bool is_http_url(std::string_view url) { return url.starts_with("http://") || url.starts_with("https://"); }

// A client that sends no User-Agent of its own: each request names one.
net::HttpClient make_client() {
  net::ClientOptions o;
  o.user_agent.clear();
  return net::HttpClient(o);
}

std::string content_type_of(const net::HttpResponse& r) {
  const std::string_view v = r.headers.get("content-type").value_or("");
  return net::is_visible_field_value(v) ? std::string(v) : std::string();
}

std::string cut(std::string_view text, std::size_t chars) { return std::string(core::utf8_prefix(text, chars)); }

agent::ToolResult fail(std::string text) { return std::unexpected(std::move(text)); }

// A request the model asked for: never to this system's own ports, a link-local address or a
// metadata service, checked on the address each connection (redirects too) is opened to. The
// refusal's text, or nothing when the request may be sent.
std::optional<std::string> guard_model_request(net::HttpRequest& req) {
  req.connect_check = net::model_address_refusal;
  auto u = net::parse_url(req.url);
  if (!u) return std::nullopt;  // the client reports the bad URL itself
  return net::model_host_refusal(u->host);
}

bool is_refusal(std::string_view text) { return text.starts_with(net::kRefusedAddressText); }

agent::ToolResult http_request(const json& args, std::stop_token stop) {
  const std::string url(core::trim(arg_text(args, "url").value_or("")));
  if (!is_http_url(url)) return fail("нужен http(s) URL");
  const std::string given = arg_text(args, "method").value_or("GET");
  std::string method = given;
  std::transform(method.begin(), method.end(), method.begin(), [](unsigned char c) { return std::toupper(c); });
  if (!net::is_token(method)) return fail("метод: " + given);

  net::HttpRequest req;
  req.method = method;
  req.url = url;
  req.timeouts.total = 25s;
  req.stop = stop;
  req.headers.add("User-Agent", kOwnUserAgent);
  if (auto h = args.find("headers"); h != args.end() && h->is_object())
    for (const auto& [name, value] : h->items())
      if (value.is_string()) req.headers.add(name, value.get<std::string>());
  req.body = arg_text(args, "body").value_or("");
  if (auto refused = guard_model_request(req)) return fail(std::move(*refused));

  auto resp = make_client().send(req);
  if (!resp) return fail(std::move(resp.error().text));
  const std::string content_type = content_type_of(*resp);
  const std::string text = search::response_text(resp->body, content_type);
  std::string body = cut(text, kHttpBodyChars);
  if (core::contains(content_type, "html")) body = search::decode_html_entities(body);
  return json{{"body", std::move(body)}, {"bytes", text.size()}, {"content_type", content_type}, {"status", resp->status}};
}

bool is_blocked(int status, std::string_view text) {
  if (status == 403 || core::contains(text, "Just a moment")) return true;
  // ASCII case folding finds every spelling of the word that matters.
  static constexpr std::string_view kWord = "cloudflare";
  return std::search(text.begin(), text.end(), kWord.begin(), kWord.end(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         }) != text.end();
}

// The page itself: its text, or the failure text of the fetch.
std::expected<std::string, std::string> direct_fetch(const std::string& url, std::size_t n, std::stop_token stop) {
  if (!is_http_url(url)) return std::unexpected(std::string("web_fetch: нужен http(s) URL"));
  const net::HttpClient client = make_client();
  net::HttpRequest req;
  req.url = url;
  req.timeouts.total = 30s;
  req.stop = stop;
  req.headers.add("User-Agent", kBrowserUserAgent);
  req.headers.add("Accept-Language", kBrowserAcceptLanguage);
  if (auto refused = guard_model_request(req)) return std::unexpected(std::move(*refused));
  auto resp = client.send(req);
  if (!resp) {
    if (resp.error().kind == net::HttpError::Kind::Refused) return std::unexpected(std::move(resp.error().text));
    const char* prefix = resp.error().kind == net::HttpError::Kind::TooLarge ? "fetch body: " : "fetch: ";
    return std::unexpected(prefix + resp.error().text);
  }
  const int status = resp->status;
  const std::string content_type = content_type_of(*resp);
  if (core::contains(core::ascii_lower(content_type), "application/pdf") || resp->body.starts_with("%PDF")) {
    auto text = search::pdf_to_text(resp->body, stop);
    if (!text) return std::unexpected(std::move(text.error()));
    return "HTTP " + std::to_string(status) + " · PDF text (" + std::to_string(resp->body.size()) + " bytes)\n" +
           cut(*text, n);
  }
  std::string text = core::utf8_lossy(resp->body);
  resp->body.clear();
  if (!is_blocked(status, text)) {
    if (core::contains(content_type, "html")) text = search::decode_html_entities(text);
    return "HTTP " + std::to_string(status) + "\n" + cut(text, n);
  }
  if (!core::env_equals("QYX_WEB_READER", "0")) {
    net::HttpRequest reader;
    reader.url = web_reader_base() + url;
    reader.timeouts.total = 30s;
    reader.stop = stop;
    reader.headers.add("User-Agent", kOwnUserAgent);
    if (auto r = client.send(reader); r && r->success())
      return "HTTP " + std::to_string(status) + " → reader\n" + cut(search::response_text(r->body, content_type_of(*r)), n);
  }
  return "HTTP " + std::to_string(status) +
         " BLOCKED (Cloudflare/anti-bot). Источник не читается; используй другой URL или сниппет поиска.\n" +
         cut(search::decode_html_entities(text), kBlockedExcerptChars);
}

// The pages of the PDF at `url` as PNG data URIs; empty on any failure.
json pdf_page_images(const std::string& url, std::stop_token stop) {
  json uris = json::array();
  if (!is_http_url(url)) return uris;
  net::HttpRequest req;
  req.url = url;
  req.timeouts.total = 60s;
  req.stop = stop;
  req.headers.add("User-Agent", kBrowserUserAgent);
  if (guard_model_request(req)) return uris;
  auto resp = make_client().send(req);
  if (!resp || !resp->success() || !resp->body.starts_with("%PDF")) return uris;
  auto pages = search::pdf_pages_to_png(resp->body, 1, kPdfPages, stop);
  if (!pages) return uris;
  for (const std::string& png : *pages) uris.push_back("data:image/png;base64," + core::base64_encode(png));
  return uris;
}

agent::ToolResult web_fetch(const json& args, std::stop_token stop) {
  const std::string url(core::trim(arg_text(args, "url").value_or("")));
  const std::size_t n = std::clamp(arg_u64(args, "max_chars").value_or(kFetchDefaultChars), kFetchMinChars, kFetchMaxChars);
  auto direct = direct_fetch(url, n, stop);
  // A refused address is not handed to a fetch provider either.
  if (!direct && is_refusal(direct.error())) return fail(std::move(direct.error()));
  std::string text;
  if (direct && !core::contains(*direct, "BLOCKED")) {
    text = std::move(*direct);
  } else if (auto provider = search::deepseek_fetch(url)) {
    text = std::move(*provider);
  } else if (direct) {
    text = std::move(*direct);
  } else {
    return fail(std::move(direct.error()));
  }
  json answer{{"text", text}};
  if (core::contains(text, "PDF text"))
    if (json uris = pdf_page_images(url, stop); !uris.empty()) answer["image_uris"] = std::move(uris);
  return answer;
}

agent::ToolResult web_search(const json& args) {
  const std::string query(core::trim(arg_text(args, "query").value_or("")));
  if (query.empty()) return fail("web_search: нужен query");
  auto hits = search::web_search(query, arg_u64(args, "count").value_or(8));
  if (!hits) return fail(std::move(hits.error()));
  return json{{"results", std::move(*hits)}};
}

}  // namespace

std::string web_reader_base() {
  const auto v = core::env_get("QYX_WEB_READER_URL");
  if (v && !core::trim(*v).empty()) return std::string(core::trim(*v));
  return kDefaultWebReaderUrl;
}

ArmReply run_web_tool(std::string_view name, const json& args, std::stop_token stop) {
  agent::ToolResult r;
  if (name == "http_request")
    r = http_request(args, stop);
  else if (name == "web_fetch")
    r = web_fetch(args, stop);
  else if (name == "web_search")
    r = web_search(args);
  else
    return ArmReply::not_mine();
  if (stop.stop_requested()) return ArmReply::stopped();
  return ArmReply::done(std::move(r));
}

}  // namespace qyx::tools
