#include "search/pdf_convert.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>

#include "common/core/fs.hpp"
#include "common/core/strings.hpp"
#include "common/proc/process.hpp"

namespace qyx::search {
namespace {

namespace fs = std::filesystem;

std::uint64_t now_ns() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
}

std::string temp_stem(const char* prefix, std::uint64_t ns) {
  return std::string(prefix) + std::to_string(::getpid()) + "_" + std::to_string(ns);
}

// Writes `data` to a new file (never one that exists); removes what it wrote on failure. The
// failure is the errno value.
std::expected<void, int> write_new_file(const fs::path& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno);
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t w = ::write(fd, data.data() + done, data.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      const int err = w < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(path.c_str());
      return std::unexpected(err);
    }
    done += static_cast<std::size_t>(w);
  }
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return std::unexpected(err);
  }
  return {};
}

struct Run {
  std::optional<int> code;  // nothing: stopped
  std::string out, err;
};

// Runs the program to its end (or until `stop`, which ends its tree).
std::expected<Run, std::string> run_to_end(std::vector<std::string> argv, std::stop_token stop) {
  proc::SpawnOptions o;
  o.argv = std::move(argv);
  auto child = proc::Child::spawn(o);
  if (!child) return std::unexpected(std::move(child.error()));
  Run r;
  while (!(r.code = (*child)->wait_for(std::chrono::milliseconds(100)))) {
    if (stop.stop_requested()) {
      (*child)->kill_tree();
      (*child)->wait_for(std::chrono::seconds(5));
      return r;
    }
  }
  r.out = (*child)->out();
  r.err = (*child)->err();
  return r;
}

std::string exit_text(int code, std::string_view err) {
  return "exit code: " + std::to_string(code) + " " + std::string(core::utf8_prefix(core::utf8_lossy(err), 300));
}

void remove_tree(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace

std::expected<std::string, std::string> pdf_to_text(std::string_view pdf, std::stop_token stop) {
  std::error_code ec;
  const fs::path tmp = fs::temp_directory_path(ec);
  fs::path file;
  std::uint64_t ns = now_ns();
  for (;; ++ns) {
    file = tmp / (temp_stem("qyx_pdf_", ns) + ".pdf");
    auto w = write_new_file(file, pdf);
    if (w) break;
    // Another call of this process took the same instant: the next nanosecond is free.
    if (w.error() != EEXIST) return std::unexpected("pdf temp: " + std::string(std::strerror(w.error())));
  }
  auto run = run_to_end({"pdftotext", "-layout", file.string(), "-"}, stop);
  fs::remove(file, ec);
  if (!run)
    return std::unexpected("PDF: pdftotext не найден (" + run.error() +
                           "). Установите Poppler или обработайте PDF как изображения.");
  if (!run->code) return std::unexpected(std::string("PDF: pdftotext остановлен"));
  if (*run->code != 0) return std::unexpected("PDF: pdftotext exit " + exit_text(*run->code, run->err));
  std::string text = core::utf8_lossy(run->out);
  if (core::trim_unicode(text).empty())
    return std::unexpected(std::string("PDF: текст не извлечён (возможно, скан/изображения). Нужен OCR/vision по страницам."));
  return text;
}

std::uint64_t pdf_page_number(std::string_view name) {
  while (name.starts_with("page")) name.remove_prefix(4);
  while (name.starts_with('-')) name.remove_prefix(1);
  while (name.ends_with(".png")) name.remove_suffix(4);
  return core::parse_unsigned(name, std::numeric_limits<std::uint64_t>::max(), true).value_or(0);
}

std::expected<std::vector<std::string>, std::string> pdf_pages_to_png(std::string_view pdf, std::uint64_t first,
                                                                      std::uint64_t count, std::stop_token stop) {
  const std::uint64_t n = std::max<std::uint64_t>(count, 1);
  const std::uint64_t last =
      first > std::numeric_limits<std::uint64_t>::max() - (n - 1) ? std::numeric_limits<std::uint64_t>::max() : first + n - 1;

  std::error_code ec;
  const fs::path tmp = fs::temp_directory_path(ec);
  fs::path dir;
  for (std::uint64_t ns = now_ns();; ++ns) {
    dir = tmp / temp_stem("qyx_pdf_pages_", ns);
    ec.clear();
    if (fs::create_directories(dir, ec)) break;
    if (ec) return std::unexpected("pdf pages dir: " + ec.message());
  }
  if (auto w = write_new_file(dir / "in.pdf", pdf); !w) {
    remove_tree(dir);
    return std::unexpected("pdf pages temp: " + std::string(std::strerror(w.error())));
  }
  auto run = run_to_end({"pdftoppm", "-png", "-r", "150", "-f", std::to_string(first), "-l", std::to_string(last),
                         "-scale-to", "2000", (dir / "in.pdf").string(), (dir / "page").string()},
                        stop);
  if (!run || !run->code || *run->code != 0) {
    remove_tree(dir);
    if (!run) return std::unexpected("PDF pages: pdftoppm не найден (" + run.error() + ")");
    if (!run->code) return std::unexpected(std::string("PDF pages: pdftoppm остановлен"));
    return std::unexpected("PDF pages: pdftoppm exit " + exit_text(*run->code, run->err));
  }

  struct Page {
    std::uint64_t number;
    std::string bytes;
  };
  std::vector<Page> pages;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!core::is_valid_utf8(name) || name.size() <= 3 || !name.ends_with(".png")) continue;
    auto bytes = core::read_file(it->path());
    if (!bytes) continue;
    pages.push_back({pdf_page_number(name), std::move(*bytes)});
  }
  remove_tree(dir);
  if (pages.empty())
    return std::unexpected(std::string("PDF pages: pdftoppm не создал PNG (возможно, PDF защищён/повреждён)"));
  std::stable_sort(pages.begin(), pages.end(), [](const Page& a, const Page& b) { return a.number < b.number; });
  if (pages.size() > n) pages.resize(n);
  std::vector<std::string> out;
  out.reserve(pages.size());
  for (Page& p : pages) out.push_back(std::move(p.bytes));
  return out;
}

}  // namespace qyx::search
