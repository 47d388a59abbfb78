// The per-chat context index file (context_index/<id>.json in the data folder): the chunks of a
// chat that semantic recall has embedded, kept between turns so a chunk is embedded only once.
// This header owns the file's records, its place, its strict reading and its writing; which
// chunks go in is the recall builder's business. The file is a cache: callers treat a failed
// read like an absent file.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qyx::store {

// `source` of a file whose vectors the embedding worker made (the other value is "hash", for
// hashed lexical vectors), and the name the API shows for that engine: our engine's name and how
// it runs (in this process; the worker child says "/onnx-child").
inline constexpr std::string_view kEmbedEngineMarker = "onnx";
inline constexpr std::string_view kEmbedEngineLabel = "vandrel-embed/onnx-in-process";
inline constexpr std::string_view kEmbedEngineName = kEmbedEngineLabel.substr(0, kEmbedEngineLabel.find('/'));
inline constexpr std::string_view kHashSource = "hash";
// The embedding model whose vectors a current file holds.
inline constexpr std::string_view kContextIndexModel = "paraphrase-multilingual-MiniLM-L12-v2";

// One chunk; members in file order.
struct IndexEntry {
  std::string id;    // "m<message>:<chunk>" or "e<event back from newest>:<chunk>"
  std::string role;  // the message's role, or "tool:<name>"
  std::uint64_t seq = 0;
  std::string text;
  std::string hash;  // 64-bit FNV-1a of text, lower-case hex
  std::vector<float> vec;  // empty until embedded

  bool operator==(const IndexEntry&) const = default;
};

// The whole file; members in file order. Every member is required when reading.
struct IndexFile {
  std::uint32_t version = 1;
  std::string model;
  std::string source;
  std::vector<IndexEntry> entries;  // oldest first

  bool operator==(const IndexFile&) const = default;
};

// <data folder>/context_index/<id>.json, every character of the id that is not an ASCII letter
// or digit (a whole UTF-8 character, or a stray byte) replaced by one "_". The result never
// leaves that folder.
std::filesystem::path context_index_dir(std::string_view chat_id);

// Strict reading: one JSON object and nothing after it, exact keys, no conversions; the error
// text is that of the record reader ("missing field `hash` at line L column C").
std::expected<IndexFile, std::string> parse_index_file(std::string_view bytes);

// Compact text, members in declaration order, every member written; vector components as the
// shortest text that reads back to the same float ("1.0", "0.5"), not-finite ones as null.
std::string index_file_to_text(const IndexFile& file);

// Replaces the file whole through a temporary file and a rename; the folder is created.
std::expected<void, std::string> write_index_file(const std::filesystem::path& path, const IndexFile& file);

// The same off the caller's thread: the file is replaced a moment later by a writer of its own,
// and not synced to the disk (it is a cache), so a turn's recall never waits for the disk (many
// turns syncing at once queue behind each other's syncs). read_index_text sees such a pending file at once; a newer one for the same
// path replaces it before it is written. Pending files are written before the process ends.
void write_index_file_soon(const std::filesystem::path& path, const IndexFile& file);
// The file's text: a pending write's, else what is on disk; nothing when neither is there.
std::optional<std::string> read_index_text(const std::filesystem::path& path);
// Waits until every pending write has been written (or has failed).
void flush_index_writes();

// Appends the shortest decimal that reads back to the same float, in the layout the file uses.
void append_f32(std::string& out, float v);

}  // namespace qyx::store
