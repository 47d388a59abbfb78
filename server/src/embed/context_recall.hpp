// Semantic recall over a chat: the chat's messages and tool-result previews cut into chunks,
// the new chunks embedded (through the embedding worker, or as hashed bag-of-words vectors when
// it fails) and kept in the chat's context index file, the query embedded the same way, and the
// best-matching chunks returned. Never fails: every failure falls back and is traced.
#pragma once
#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "store/chat_record.hpp"

namespace qyx::embed {

// One vector per text, in order, or the failure text.
using TextEmbedder =
    std::function<std::expected<std::vector<std::vector<float>>, std::string>(const std::vector<std::string>& texts)>;

// {source, model, engine, indexed, chunks: [{source, role, seq, score, text}]} best first, or
// {source "none", chunks [], indexed 0} for a blank query (nothing read, written or traced).
// When `stop` is raised by the time the index is to be written, the file is left untouched:
// the caller has given up on this call. `embedder` defaults to embed_via_worker.
nlohmann::json index_chat_context(const store::Chat& chat, std::string_view query, std::size_t limit,
                                  std::stop_token stop = {}, const TextEmbedder& embedder = {});

// Chunks of `size` characters (Unicode scalar values) where consecutive chunks share 120
// characters and the last one ends at the end of the text; none for the empty text.
std::vector<std::string> chunk_chars_with_overlap(std::string_view text, std::size_t size);

// A unit-length (or all-zero) vector of `length`: every lower-cased run of letters, numbers,
// "_" and "-" of at least two characters adds or subtracts its weight at the slot its FNV-1a
// hash picks.
std::vector<float> hashed_lexical_vector(std::string_view text, std::size_t length);

// FNV-1a 64 of the text in lower-case hexadecimal without leading zeros.
std::string chunk_hash(std::string_view text);

}  // namespace qyx::embed
