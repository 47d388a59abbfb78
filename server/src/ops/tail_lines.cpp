/*
 * Reads a file backwards in chunks and returns its last lines in file order. Each chunk is
 * searched for newlines from its end, and the bytes before its earliest newline wait in `tail`
 * until an earlier chunk completes the line. The JSON variant parses the lines found this way.
 */
#include "ops/tail_lines.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "common/core/json_read.hpp"
#include "common/core/strings.hpp"

namespace qyx::ops {

namespace {

constexpr std::size_t kChunk = 64 * 1024;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::optional<std::string> checked_line(std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // Checked on the joined line, since a chunk border can split a multi-byte character.
  if (!core::is_valid_utf8(line)) return std::nullopt;
  return line;
}

}  // namespace

std::vector<std::optional<std::string>> read_last_lines(const std::filesystem::path& path, std::size_t max_lines) {
  std::vector<std::optional<std::string>> newest_first;
  if (max_lines == 0) return newest_first;
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return newest_first;
  struct stat st {};
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return newest_first;
  auto pos = static_cast<std::uint64_t>(st.st_size);
  if (pos == 0) return newest_first;

  // `tail` holds the bytes after the last "\n" seen so far (the start of the current line).
  std::string tail;
  std::string chunk;
  bool skip_final_newline = true;
  while (pos > 0 && newest_first.size() < max_lines) {
    const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(pos, kChunk));
    pos -= len;
    chunk.resize(len);
    std::size_t got = 0;
    while (got < len) {
      // pread may return less than asked, hence the loop. A read error, or a file that has shrunk
      // since fstat, discards the lines gathered so far.
      ssize_t r = ::pread(f.fd, chunk.data() + got, len - got, static_cast<off_t>(pos + got));
      if (r <= 0) return {};
      got += static_cast<std::size_t>(r);
    }
    std::size_t end = len;
    if (skip_final_newline) {
      skip_final_newline = false;
      if (end > 0 && chunk[end - 1] == '\n') --end;
    }
    while (newest_first.size() < max_lines) {
      std::string_view head(chunk.data(), end);
      std::size_t nl = head.rfind('\n');
      if (nl == std::string_view::npos) {
        tail.insert(0, head);
        break;
      }
      std::string line(head.substr(nl + 1));
      line += tail;
      tail.clear();
      newest_first.push_back(checked_line(std::move(line)));
      end = nl;
    }
  }
  // The file's first line has no newline before it, so the loop cannot finish it: of "a\nb\n" the
  // loop stores "b" and this step adds "a".
  if (pos == 0 && newest_first.size() < max_lines && !(tail.empty() && st.st_size == 0))
    newest_first.push_back(checked_line(std::move(tail)));
  std::reverse(newest_first.begin(), newest_first.end());
  return newest_first;
}

std::vector<nlohmann::json> read_last_json(const std::filesystem::path& path, std::size_t max_lines) {
  std::vector<nlohmann::json> out;
  // The limit counts lines and not values, so skipped lines make the result shorter.
  for (const auto& line : read_last_lines(path, max_lines)) {
    if (!line) continue;
    if (auto v = core::parse_json(*line)) out.push_back(std::move(*v));
  }
  return out;
}

}  // namespace qyx::ops
