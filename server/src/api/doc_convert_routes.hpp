// The document routes: a DOCX to self-contained Markdown (on the blocking pool, with the
// optional vision pass), a PDF to its text, page count and page images, and a PDF's embedded
// images. Thin adapters over docs/ and search/; no state, no lock.
#pragma once
#include <chrono>
#include <string>

#include "api/app_state.hpp"
#include "common/net/http_server.hpp"
#include "docs/docx_convert.hpp"
#include "docs/pdf_extract.hpp"

namespace qyx::api {

struct DocxReq {
  std::string name, data;
};

// How long each outside program of these routes may run.
struct DocLimits {
  std::chrono::milliseconds pandoc = docs::kPandocLimit;
  std::chrono::milliseconds poppler = search::kPopplerLimit;
  std::chrono::milliseconds python = docs::kPythonLimit;
};

// The most pages one convert renders, and their default.
inline constexpr std::uint64_t kPdfMaxPages = 50, kPdfDefaultPages = 20;
inline constexpr std::uint64_t kPdfMaxImages = 500, kPdfDefaultImages = 100;

net::Response handle_convert_docx(const AppState&, net::Request&);
net::Response handle_convert_pdf(const AppState&, net::Request&);
net::Response handle_pdf_images(const AppState&, net::Request&);

// The same with other time limits.
net::Response convert_docx_within(net::Request&, const DocLimits&);
net::Response convert_pdf_within(net::Request&, const DocLimits&);
net::Response pdf_images_within(net::Request&, const DocLimits&);

}  // namespace qyx::api
