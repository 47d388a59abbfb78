#include "index-core/file_entry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/core/fs.hpp"
#include "common/core/hash.hpp"
#include "common/core/strings.hpp"
#include "common/core/unicode.hpp"
#include "index-core/doc_keywords.hpp"
#include "index-core/import_extract.hpp"
#include "index-core/scan_text.hpp"
#include "index-core/symbol_extract.hpp"

namespace qyx::index {

using nlohmann::json;

std::string file_ext(std::string_view path) {
  const auto slash = path.find_last_of("/\\");
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "..") return {};
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  const std::string_view ext = name.substr(dot + 1);
  if (!core::is_valid_utf8(ext)) return {};
  return core::unicode_lower(ext);
}

std::string cs_namespace(std::string_view text) {
  text = without_bom(text);
  std::size_t pos = 0;
  for (int line_no = 0; line_no < 4000 && pos <= text.size(); ++line_no) {
    const auto nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = core::trim(line);
    if (line.starts_with("namespace ")) {
      std::string_view rest = line.substr(10);
      const auto end = rest.find_first_of(" ;{");
      if (end != std::string_view::npos) rest = rest.substr(0, end);
      rest = core::trim(rest);
      if (!rest.empty()) return std::string(rest);
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return {};
}

std::pair<std::uint64_t, std::uint64_t> file_time_and_size(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return {0, 0};
  const std::uint64_t mtime = st.st_mtim.tv_sec > 0 ? static_cast<std::uint64_t>(st.st_mtim.tv_sec) : 0;
  return {mtime, static_cast<std::uint64_t>(st.st_size)};
}

namespace {

// The read behind both entry points: `fd` is open on the file; only a regular file of at most
// kMaxIndexedFileBytes whose bytes are UTF-8 gives a text.
std::optional<FileRead> read_open_file(int fd) {
  struct stat st {};
  std::optional<FileRead> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= kMaxIndexedFileBytes) {
    // At most one byte past the limit: enough to tell a file that grew beyond it since fstat.
    constexpr std::size_t kCap = kMaxIndexedFileBytes + 1;
    std::string text(std::min<std::size_t>(static_cast<std::size_t>(st.st_size) + 1, kCap), '\0');
    std::size_t got = 0;
    bool failed = false;
    for (;;) {
      if (got == text.size()) {
        if (text.size() >= kCap) break;
        text.resize(std::min(text.size() * 2, kCap));
      }
      const auto n = ::read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failed = true;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    if (!failed && got <= kMaxIndexedFileBytes && core::is_valid_utf8(text)) {
      out.emplace();
      out->size = got;
      out->mtime = st.st_mtim.tv_sec > 0 ? static_cast<std::uint64_t>(st.st_mtim.tv_sec) : 0;
      out->text = std::move(text);
    }
  }
  ::close(fd);
  return out;
}

constexpr int kOpenFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;

}  // namespace

std::optional<FileRead> read_indexable_file(const fs::path& file) {
  // Only a regular file the project itself holds: a link is not followed (it could lead out of
  // the project, as the walker knows), and a FIFO or device opened without O_NONBLOCK could
  // block the index thread for good.
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const int fd = ::open(file.c_str(), kOpenFlags);
  if (fd < 0) return std::nullopt;
  return read_open_file(fd);
}

std::optional<FileRead> read_listed_file(const char* file) {
  const int fd = ::open(file, kOpenFlags);
  if (fd < 0) return std::nullopt;
  return read_open_file(fd);
}

namespace {

// A list of texts as a JSON array, the texts moved in.
json string_array(std::vector<std::string>&& items) {
  json out = json::array();
  auto& array = out.get_ref<json::array_t&>();
  array.reserve(items.size());
  for (auto& s : items) array.emplace_back(std::move(s));
  return out;
}

}  // namespace

json build_file_entry(std::string_view rel_path, const FileRead& file) {
  const std::string ext = file_ext(rel_path);
  FileSymbols symbols = extract_file_symbols(ext, file.text);
  std::string doc = extract_file_doc(ext, file.text);
  std::vector<std::string> keywords = extract_file_keywords(rel_path, symbols.names, doc);
  json entry = json::object();
  auto& members = entry.get_ref<json::object_t&>();
  // In ascending key order, so each member goes in at the end: tens of thousands of entries
  // are made in a build.
  auto put = [&](const char* key, json value) { members.emplace_hint(members.end(), key, std::move(value)); };
  put("content_hash", core::fnv1a64_hex(file.text));
  put("doc", std::move(doc));
  put("ext", ext);
  put("imports", string_array(extract_file_imports(ext, file.text)));
  put("keywords", string_array(std::move(keywords)));
  put("layer", layer_of_path(rel_path));
  put("mtime", file.mtime);
  put("namespace", ext == "cs" ? cs_namespace(file.text) : std::string());
  put("path", rel_path);
  put("size", file.size);
  put("symbols", string_array(std::move(symbols.names)));
  put("symbols_detail", std::move(symbols.detail));
  return entry;
}

}  // namespace qyx::index
