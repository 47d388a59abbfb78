// What a PDF's text and page images leave out: its page count (pdfinfo) and the images embedded
// in it (a fixed PyMuPDF script in a Python child). Each call works in a private temporary file
// or folder that is gone when it returns; a program past its time limit is killed with its
// process group.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "search/pdf_convert.hpp"

namespace qyx::docs {

inline constexpr std::chrono::milliseconds kPythonLimit = std::chrono::seconds(600);

// The script the interpreter runs with "-c": argv in.pdf, out folder, limit; it prints a JSON
// list of {"page", "name", "ext"} for the images it wrote.
extern const std::string_view kPdfImagesScript;

// The "Pages:" line of pdfinfo on a private copy of the PDF; nothing when the copy cannot be
// written, pdfinfo cannot start, fails, runs past `limit` or gives no such line.
std::optional<std::uint64_t> pdf_page_count(std::string_view pdf, std::stop_token stop = {},
                                            std::chrono::milliseconds limit = search::kPopplerLimit);

struct EmbeddedImage {
  std::string name;   // the plain file name the script gave
  std::string bytes;  // the image file as written
};

// Whether a name the child printed can stand for a file of its out folder: not empty, no "/",
// "\" or NUL, not "." or "..".
bool plain_file_name(std::string_view name);

// The interpreter: $QYX_PYTHON as it stands when set (empty included), else "python3".
std::string pdf_python();

// Up to `limit_images` images in the order the script reports them. Failures: the system's text
// when the work folder cannot be made, "PyMuPDF: python не найден (...)", "PyMuPDF: " with the
// start of its error output (or "timeout"), "PDF: встроенных изображений не найдено".
std::expected<std::vector<EmbeddedImage>, std::string> pdf_embedded_images(
    std::string_view pdf, std::uint64_t limit_images, std::stop_token stop = {},
    std::chrono::milliseconds limit = kPythonLimit);

}  // namespace qyx::docs
