/*
 * Turns PDF bytes into text or page images by writing them to a private temporary path, running a
 * Poppler program on it and collecting what the program produced. Both conversions go through one
 * runner, which caps the child's memory and time, and both judge its result in the same order: no
 * run at all, timeout, no exit code, non-zero exit. Only then is the output looked at, and an
 * empty output counts as an error. A guard object holds the temporary path, so every return after
 * its creation removes it.
 */
#include "search/pdf_convert.hpp"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <limits>

#include "common/core/fs.hpp"
#include "common/core/strings.hpp"
#include "common/platform/temp_files.hpp"
#include "common/proc/run_limited.hpp"

namespace qyx::search {
namespace {

namespace fs = std::filesystem;

// An error from here means there is no run to judge, and the callers report it as the program not
// being found. Anything that did run comes back as a value, whose timed_out and code the callers
// must check themselves.
std::expected<proc::LimitedRun, std::string> run_poppler(std::vector<std::string> argv, std::stop_token stop,
                                                          std::chrono::milliseconds limit) {
  proc::SpawnOptions o;
  o.argv = std::move(argv);
  o.address_space_limit = kConverterMemoryBytes;
  return proc::run_limited(o, limit, std::move(stop));
}

// The child's stderr may hold any bytes, so it is made valid UTF-8 first and cut afterwards.
std::string exit_text(int code, std::string_view err) {
  return "exit code: " + std::to_string(code) + " " + std::string(core::utf8_prefix(core::utf8_lossy(err), 300));
}

}  // namespace

std::expected<std::string, std::string> pdf_to_text(std::string_view pdf, std::stop_token stop,
                                                    std::chrono::milliseconds limit) {
  auto file = platform::write_private_file(platform::temp_dir(), "qyx_pdf_", ".pdf", pdf);
  if (!file) return std::unexpected("pdf temp: " + std::string(std::strerror(file.error())));
  const platform::RemoveOnExit gone(*file);
  // The final "-" sends the text to standard output, so no second temporary file is needed.
  auto run = run_poppler({"pdftotext", "-layout", file->string(), "-"}, stop, limit);
  if (!run)
    return std::unexpected("PDF: pdftotext не найден (" + run.error() +
                           "). Установите Poppler или обработайте PDF как изображения.");
  if (run->timed_out) return std::unexpected(std::string("PDF: pdftotext timeout"));
  // This test must stay ahead of the next one, which dereferences the optional exit code.
  if (!run->code) return std::unexpected(std::string("PDF: pdftotext остановлен"));
  if (*run->code != 0) return std::unexpected("PDF: pdftotext exit " + exit_text(*run->code, run->err));
  std::string text = core::utf8_lossy(run->out);
  // A scan has no text layer, so pdftotext can exit with 0 and print nothing but page breaks.
  // Trimming serves this test only.
  if (core::trim_unicode(text).empty())
    return std::unexpected(std::string("PDF: текст не извлечён (возможно, скан/изображения). Нужен OCR/vision по страницам."));
  return text;
}

// Peels leading "page" and "-" and trailing ".png" before parsing, so "page-09.png" is reduced to
// "09" and read as 9. A name that leaves no number gives 0 and sorts ahead of the numbered pages.
std::uint64_t pdf_page_number(std::string_view name) {
  while (name.starts_with("page")) name.remove_prefix(4);
  while (name.starts_with('-')) name.remove_prefix(1);
  while (name.ends_with(".png")) name.remove_suffix(4);
  return core::parse_unsigned(name, std::numeric_limits<std::uint64_t>::max(), true).value_or(0);
}

std::expected<std::vector<std::string>, std::string> pdf_pages_to_png(std::string_view pdf, std::uint64_t first,
                                                                      std::uint64_t count, std::stop_token stop,
                                                                      std::chrono::milliseconds limit) {
  const std::uint64_t n = std::max<std::uint64_t>(count, 1);
  // With first 3 and count 2 the last page is 4. A sum that would wrap around is held at the
  // largest 64-bit value instead, and n is at least 1, so n - 1 cannot wrap either.
  const std::uint64_t last =
      first > std::numeric_limits<std::uint64_t>::max() - (n - 1) ? std::numeric_limits<std::uint64_t>::max() : first + n - 1;

  auto dir = platform::make_private_work_dir("qyx_pdf_pages_");
  if (!dir) return std::unexpected("pdf pages dir: " + dir.error());
  const platform::RemoveOnExit gone(*dir);
  if (auto w = platform::write_new_file(*dir / "in.pdf", pdf); !w)
    return std::unexpected("pdf pages temp: " + std::string(std::strerror(w.error())));
  auto run = run_poppler({"pdftoppm", "-png", "-r", "150", "-f", std::to_string(first), "-l", std::to_string(last),
                          "-scale-to", "2000", (*dir / "in.pdf").string(), (*dir / "page").string()},
                         stop, limit);
  if (!run) return std::unexpected("PDF pages: pdftoppm не найден (" + run.error() + ")");
  if (run->timed_out) return std::unexpected(std::string("PDF pages: pdftoppm timeout"));
  if (!run->code) return std::unexpected(std::string("PDF pages: pdftoppm остановлен"));
  if (*run->code != 0) return std::unexpected("PDF pages: pdftoppm exit " + exit_text(*run->code, run->err));

  struct Page {
    std::uint64_t number;
    std::string bytes;
  };
  std::vector<Page> pages;
  std::error_code ec;
  for (fs::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The input in.pdf lies in the same folder and is passed over by the extension test.
    if (!core::is_valid_utf8(name) || name.size() <= 3 || !name.ends_with(".png")) continue;
    auto bytes = core::read_file(it->path());
    if (!bytes) continue;
    pages.push_back({pdf_page_number(name), std::move(*bytes)});
  }
  if (pages.empty())
    return std::unexpected(std::string("PDF pages: pdftoppm не создал PNG (возможно, PDF защищён/повреждён)"));
  // Directory order is unspecified. Sorting by number puts page-2 before page-10, which a
  // comparison of names would reverse, and it must precede the cut to n pages.
  std::stable_sort(pages.begin(), pages.end(), [](const Page& a, const Page& b) { return a.number < b.number; });
  if (pages.size() > n) pages.resize(n);
  std::vector<std::string> out;
  out.reserve(pages.size());
  for (Page& p : pages) out.push_back(std::move(p.bytes));
  return out;
}

}  // namespace qyx::search
