// The index entry of one file as the incremental update and the full build make it.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qyx::index {

namespace fs = std::filesystem;

// Files larger than this stay out of the index.
inline constexpr std::uint64_t kMaxIndexedFileBytes = 2'000'000;

// The lower-cased text after the last dot of the file name; empty without a dot after the
// name's first character, for "..", and when that text is not UTF-8.
std::string file_ext(std::string_view path);
// The first namespace a C# text declares in its first 4000 lines ("namespace A.B;" and
// "namespace X {" alike); empty when none.
std::string cs_namespace(std::string_view text);

struct FileRead {
  std::string text;
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;  // whole seconds since 1970; 0 when earlier or unreadable
};
// A regular file (not a link, whatever it points to) of at most kMaxIndexedFileBytes whose
// bytes are UTF-8; nothing otherwise. `size` is the length read, `mtime` from the open file.
std::optional<FileRead> read_indexable_file(const fs::path& file);
// The same for a file the walk listed as a regular one, without a look at it before it is
// opened: the open follows no link, waits for nothing and takes no terminal, and the file is
// checked once open. One path lookup a file fewer, for the full build's tens of thousands.
std::optional<FileRead> read_listed_file(const char* file);
// Seconds of the file's modification time since 1970, and its size; zeros when unreadable.
std::pair<std::uint64_t, std::uint64_t> file_time_and_size(const fs::path& file);

// {path, layer, ext, namespace, size, mtime, content_hash, symbols, symbols_detail, doc,
// keywords, imports}.
nlohmann::json build_file_entry(std::string_view rel_path, const FileRead& file);

}  // namespace qyx::index
