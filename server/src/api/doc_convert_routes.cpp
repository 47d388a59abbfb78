/*
 * Turns uploaded documents into JSON answers; the three handlers call their _within forms with the
 * default time limits. The DOCX path reads a typed record, converts on the blocking pool and waits
 * for the result. The PDF paths read a loose JSON value, share pdf_of for decoding and run their
 * tools on the request's thread. An unusable upload gets 400, a PDF that yields nothing gets 422.
 */
#include "api/doc_convert_routes.hpp"

#include <algorithm>

#include "common/core/base64.hpp"
#include "common/core/record_reader.hpp"
#include "common/core/strings.hpp"
#include "common/net/json_body.hpp"
#include "common/rt/blocking_pool.hpp"
#include "llm/llm_settings.hpp"

namespace qyx::core {
inline constexpr FieldOps kDocxReqFields[] = {
    required<&api::DocxReq::name>("name"),
    required<&api::DocxReq::data>("data"),
};
inline constexpr RecordSpec kDocxReqSpec{"DocxReq", kDocxReqFields};
template <>
struct RecordTraits<api::DocxReq> : RecordOf<kDocxReqSpec> {};
}  // namespace qyx::core

namespace qyx::api {

namespace {

using nlohmann::json;

// An unsigned whole number of the body, or nothing (absent, negative, fraction, too large).
std::optional<std::uint64_t> body_unsigned(const json& body, const char* key) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find(key);
  // The JSON parser stores 5 as unsigned, -5 as signed, and 5.0 or an integer past 64 bits as
  // floating point, so this one type test covers them all.
  if (it == body.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

// A missing member and an explicit null look the same to callers; an absent "name" is therefore
// echoed as null.
json body_member(const json& body, const char* key) {
  if (!body.is_object()) return nullptr;
  auto it = body.find(key);
  return it == body.end() ? json(nullptr) : *it;
}

// The clamp covers the default too. With a maximum of 50, a request for 80 gives 50, 0 gives 1,
// and no number gives dflt.
std::uint64_t bounded(std::optional<std::uint64_t> v, std::uint64_t dflt, std::uint64_t max) {
  return std::clamp<std::uint64_t>(v.value_or(dflt), 1, max);
}

// The PDF of the body's "data": a data URL's part after the first ",", trimmed, canonical
// Base64 that decodes to bytes starting "%PDF".
std::expected<std::string, net::ErrorReply> pdf_of(const json& body) {
  const json data = body_member(body, "data");
  // The view points into the local copy above, which must stay alive until the decode is done.
  // Data that is not a string becomes empty text and is refused by the checks below.
  std::string_view text = data.is_string() ? data.get_ref<const std::string&>() : std::string_view();
  // "data:application/pdf;base64,JVBERi0=" leaves "JVBERi0=", which decodes to "%PDF-"; bare
  // Base64 has no comma and stays whole.
  if (auto comma = text.find(','); comma != std::string_view::npos) text.remove_prefix(comma + 1);
  auto bytes = core::base64_decode(core::trim_unicode(text));
  if (!bytes) return std::unexpected(net::error_reply(400, "pdf base64: " + bytes.error()));
  if (!bytes->starts_with("%PDF")) return std::unexpected(net::error_reply(400, "не PDF-файл"));
  return std::move(*bytes);
}

std::string png_uri(std::string_view png) { return "data:image/png;base64," + core::base64_encode(png); }

}  // namespace

net::Response convert_docx_within(net::Request& req, const DocLimits& limits) {
  auto b = net::json_body<DocxReq>(req, [](std::string_view t) { return core::read_json_text<DocxReq>(t); });
  if (!b) return b.error();
  std::string name(core::trim_unicode(b->name));
  // Everything the task uses is captured by value, so it holds no reference into this request's
  // frame.
  auto task = rt::spawn_blocking([name, data = std::move(b->data), pandoc = limits.pandoc](std::stop_token st) {
    return docs::docx_to_markdown(name, data, st, pandoc);
  });
  // Two layers: the optional stays empty until the task delivers, and the expected inside is the
  // conversion's own result. No delivery is answered with 500, a failed conversion with 400.
  std::optional<std::expected<json, std::string>> done;
  if (task.wait(done) != rt::OneShotStatus::Ready || !done) {
    const std::string* why = task.start_error();
    return net::error_reply(500, "docx: задача не завершилась" + (why ? ": " + *why : std::string()));
  }
  if (!*done) return net::error_reply(400, done->error());
  json result = std::move(**done);
  // Runs on the request's thread after the pool task has ended, with the LLM settings read at this
  // moment.
  if (docs::docx_vision_enabled()) result = docs::docx_vision_pass(std::move(result), llm::llm_settings());
  return net::Response::json(200, result);
}

net::Response convert_pdf_within(net::Request& req, const DocLimits& limits) {
  auto body = net::json_value_body(req);
  if (!body) return body.error();
  auto pdf = pdf_of(*body);
  if (!pdf) return pdf.error();

  std::string text;
  const json include = body_member(*body, "include_text");
  // Only a literal false turns the text off; an absent member, null, 0 or "false" still extracts
  // it. A failed extraction is not fatal, since page images may still make a useful answer.
  if (!(include.is_boolean() && !include.get<bool>())) {
    if (auto t = search::pdf_to_text(*pdf, {}, limits.poppler)) text = std::move(*t);
  }
  const auto total = docs::pdf_page_count(*pdf, {}, limits.poppler);
  // Absent, unreadable and 0 all start at page 1; no upper bound is checked here against total.
  const std::uint64_t first = std::max<std::uint64_t>(body_unsigned(*body, "page_start").value_or(1), 1);

  std::vector<std::string> images;
  std::string warning;
  const json render = body_member(*body, "render");
  // Only the string "text" skips rendering. A rendering failure becomes the warning, so a PDF with
  // readable text is still answered with 200.
  if (!(render.is_string() && render.get_ref<const std::string&>() == "text")) {
    const std::uint64_t count = bounded(body_unsigned(*body, "max_pages"), kPdfDefaultPages, kPdfMaxPages);
    auto pages = search::pdf_pages_to_png(*pdf, first, count, {}, limits.poppler);
    if (pages) {
      for (const std::string& png : *pages) images.push_back(png_uri(png));
    } else {
      warning = pages.error();
    }
  }
  // Whitespace alone counts as no text. With rendering skipped there is no warning to report, so
  // the general message is used.
  if (core::trim_unicode(text).empty() && images.empty())
    return net::error_reply(422, warning.empty() ? "PDF: не удалось ни извлечь текст, ни отрендерить страницы" : warning);

  // Counted before the list is moved into the answer. This is the number of pages rendered, unlike
  // total_pages, which is null when the count could not be read.
  const std::size_t pages = images.size();
  // Braced initializers are evaluated left to right: chars is measured before the later "text"
  // entry moves the string away, so keep that order.
  json answer{{"chars", core::utf8_length(text)},
              {"images", std::move(images)},
              {"name", body_member(*body, "name")},
              {"page_start", first},
              {"pages", pages},
              {"text", std::move(text)},
              {"total_pages", total ? json(*total) : json(nullptr)},
              {"warning", std::move(warning)}};
  return net::Response::json(200, answer);
}

net::Response pdf_images_within(net::Request& req, const DocLimits& limits) {
  auto body = net::json_value_body(req);
  if (!body) return body.error();
  auto pdf = pdf_of(*body);
  if (!pdf) return pdf.error();
  const std::uint64_t most = bounded(body_unsigned(*body, "max_images"), kPdfDefaultImages, kPdfMaxImages);
  auto found = docs::pdf_embedded_images(*pdf, most, {}, limits.python);
  if (!found) return net::error_reply(422, found.error());
  // Starts as an array, so a PDF without embedded images answers [] rather than null.
  json list = json::array();
  for (const docs::EmbeddedImage& img : *found) list.push_back(json{{"data", png_uri(img.bytes)}, {"name", img.name}});
  const std::size_t count = list.size();
  return net::Response::json(200, json{{"count", count}, {"images", std::move(list)}, {"name", body_member(*body, "name")}});
}

net::Response handle_convert_docx(const AppState&, net::Request& req) { return convert_docx_within(req, {}); }
net::Response handle_convert_pdf(const AppState&, net::Request& req) { return convert_pdf_within(req, {}); }
net::Response handle_pdf_images(const AppState&, net::Request& req) { return pdf_images_within(req, {}); }

}  // namespace qyx::api
