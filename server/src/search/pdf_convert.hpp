// PDF documents given as bytes, turned into text (pdftotext) and page images (pdftoppm), both
// from Poppler, found on PATH. Each call works in a private temporary file or folder of its own
// (a fresh random name in the temporary folder) and removes it before it returns. A program
// that runs past its time limit is killed with its process group.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace qyx::search {

// How long one Poppler program (pdftotext, pdftoppm, pdfinfo) may run.
inline constexpr std::chrono::milliseconds kPopplerLimit = std::chrono::seconds(300);
// The address space (RLIMIT_AS) each converter child takes at most: Poppler's programs and the
// Python that lists a PDF's images. A hostile document fails them instead of the machine.
inline constexpr std::uint64_t kConverterMemoryBytes = 2ull << 30;

// The text of `pdftotext -layout`, untrimmed; fails with "pdf temp: ...", "PDF: pdftotext не
// найден (...). ...", "PDF: pdftotext exit exit code: N <stderr>", or "PDF: текст не извлечён
// ..." when only white space came out, "PDF: pdftotext timeout" past `limit`. Raising `stop`
// ends the program and the call.
std::expected<std::string, std::string> pdf_to_text(std::string_view pdf, std::stop_token stop = {},
                                                    std::chrono::milliseconds limit = kPopplerLimit);

// PNG bytes of pages first .. first+count-1 (count 0 counts as 1), 150 dpi scaled to 2000
// pixels, in page order. Fails with "pdf pages dir: ...", "pdf pages temp: ...", "PDF pages:
// pdftoppm не найден (...)", "PDF pages: pdftoppm exit ..." or "PDF pages: pdftoppm не создал
// PNG ..." when no image came out, "PDF pages: pdftoppm timeout" past `limit`.
std::expected<std::vector<std::string>, std::string> pdf_pages_to_png(
    std::string_view pdf, std::uint64_t first, std::uint64_t count, std::stop_token stop = {},
    std::chrono::milliseconds limit = kPopplerLimit);

// The page number of a pdftoppm output name ("page-09.png" gives 9; 0 when it has none).
std::uint64_t pdf_page_number(std::string_view file_name);

}  // namespace qyx::search
