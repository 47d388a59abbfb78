// Figures of the document conversions: a 30 MiB DOCX of many images to Markdown with the images
// inlined, against pandoc alone on the same file (the inlining's share, and the peak memory
// against the answer's size); a 50-page render at scale 2000, against pdftoppm alone with the
// same arguments; and the vision pass of 30 images against an endpoint that answers after 100 ms.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/support/bench_support.hpp"
#include "common/core/base64.hpp"
#include "common/core/fs.hpp"
#include "docs/docx_convert.hpp"
#include "search/pdf_convert.hpp"
#include "tests/fixtures/command_output.hpp"
#include "tests/fixtures/fake_llm.hpp"
#include "tests/fixtures/pdf_maker.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Runs a shell command; its time in ms, or -1 when it failed.
double timed(const std::string& cmd) {
  const auto t = Clock::now();
  const int rc = std::system(cmd.c_str());
  return rc == 0 ? ms_since(t) : -1;
}

// A DOCX of noise images (they do not compress) just under 30 MiB.
std::string big_docx(const fs::path& dir) {
  fs::create_directories(dir);
  std::string md = "# Большой документ\n\n";
  const int images = 72;
  for (int i = 0; i < images; ++i) {
    const std::string png = "p" + std::to_string(i) + ".png";
    md += "Рисунок " + std::to_string(i) + "\n\n![](" + png + ")\n\n";
  }
  qyx::core::write_atomic(dir / "in.md", md);
  const std::string make = "cd '" + dir.string() + "' && for i in $(seq 0 " + std::to_string(images - 1) +
                           "); do convert -size 370x370 xc: +noise Random -depth 8 p$i.png || exit 1; done && "
                           "pandoc in.md -o big.docx";
  if (timed(make) < 0) return {};
  return qyx::core::read_file(dir / "big.docx").value_or("");
}

}  // namespace

int main() {
  const fs::path scratch = qyx::bench::scratch_dir("docs_convert");
  ::setenv("TMPDIR", scratch.c_str(), 1);

  // 1. DOCX.
  const std::string docx = big_docx(scratch / "docx");
  if (docx.empty() || docx.size() > qyx::docs::kDocxMaxBytes) {
    std::fprintf(stderr, "docx fixture failed (%zu bytes)\n", docx.size());
    return 1;
  }
  std::string b64 = qyx::core::base64_encode(docx);
  const double pandoc_ms = timed("cd '" + (scratch / "docx").string() +
                                 "' && mkdir -p alone && cd alone && pandoc -f docx -t gfm --extract-media=. ../big.docx -o out.md");
  qyx::bench::PeakMemory peak;
  const auto t = Clock::now();
  auto md = qyx::docs::docx_to_markdown("big.docx", b64);
  const double docx_ms = ms_since(t);
  const auto mem = peak.stop();
  if (!md) {
    std::fprintf(stderr, "docx: %s\n", md.error().c_str());
    return 1;
  }
  const double answer_mb = static_cast<double>(md->dump().size()) / (1024.0 * 1024.0);
  const double peak_mb = std::max(mem.hwm_growth_mb, mem.sampled_growth_mb);
  std::printf("docx %.1f MiB (%zu images): convert %.0f ms, pandoc alone %.0f ms (inlining %.0f ms); "
              "answer %.1f MiB, peak growth %.1f MiB = %.2fx the answer (bound 6x) %s\n",
              docx.size() / 1048576.0, static_cast<std::size_t>(72), docx_ms, pandoc_ms, docx_ms - pandoc_ms, answer_mb,
              peak_mb, peak_mb / answer_mb, peak_mb < 6 * answer_mb ? "ok" : "OVER");
  md = {};
  b64.clear();

  // 2. 50 pages at scale 2000.
  const std::string pdf = qyx::testing::make_pdf(50, "bench page");
  qyx::core::write_atomic(scratch / "p50.pdf", pdf);
  fs::create_directories(scratch / "ppm");
  const double ppm_ms = timed("pdftoppm -png -r 150 -f 1 -l 50 -scale-to 2000 '" + (scratch / "p50.pdf").string() +
                              "' '" + (scratch / "ppm" / "page").string() + "'");
  const auto t2 = Clock::now();
  auto pages = qyx::search::pdf_pages_to_png(pdf, 1, 50);
  const double pages_ms = ms_since(t2);
  if (!pages) {
    std::fprintf(stderr, "pages: %s\n", pages.error().c_str());
    return 1;
  }
  std::size_t answer = 0;
  for (const std::string& png : *pages) answer += 22 + qyx::core::base64_encode(png).size();
  std::printf("render 50 pages: %.0f ms, pdftoppm alone %.0f ms; %zu images, answer %.1f MiB\n", pages_ms, ppm_ms,
              pages->size(), answer / 1048576.0);

  // 3. Vision pass of 30 images, 100 ms each.
  qyx::testing::FakeLlm fake(json{{"chat", {{{"delay", 0.1}, {"json", {{"choices", {{{"message", {{"content", "рисунок"}}}}}}}}}}}});
  if (!fake.ok()) {
    std::fprintf(stderr, "fake endpoint: %s\n", fake.error().c_str());
    return 1;
  }
  std::string images;
  for (int i = 0; i < 30; ++i) images += "![](data:image/png;base64,AAAA)\n";
  qyx::llm::LlmSettings llm;
  llm.api_base = fake.api_base();
  llm.model = "m";
  llm.api_key = "k";
  const auto t3 = Clock::now();
  const json out = qyx::docs::docx_vision_pass(json{{"chars", 0}, {"markdown", images}, {"name", "v"}}, llm);
  const double vision_ms = ms_since(t3);
  std::printf("vision 30 images at 100 ms: %.0f ms (bound %d ms) %s, %d requests, vision=%d\n", vision_ms, 30 * 100 + 1000,
              vision_ms < 4000 ? "ok" : "OVER", fake.total_hits(), out.value("vision", -1));
  return 0;
}
