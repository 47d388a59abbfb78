// Vectors for the search by meaning: the per-project embedding cache in .qyx, the client of an
// OpenAI-style embeddings endpoint and the local hashing embedding used when no endpoint is named.
#pragma once
#include <expected>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

namespace qyx::client::codetools {

namespace fs = std::filesystem;

using Vector = std::vector<float>;
// Cache key -> vector, for one chunk group and one search.
using EmbeddingCache = std::unordered_map<std::string, Vector>;

inline constexpr std::size_t kHashEmbeddingDims = 512;

// .qyx/embeddings.json for the group "__all__", else .qyx/embeddings.shards/<key>.json with every
// character that is neither alphanumeric nor "-" written as "_".
fs::path embedding_cache_path(const fs::path& root, const std::string& group);
// The file's `entries`; empty when the file is missing, unreadable or malformed. What was last
// read from or written to the file is held in memory and served while the file's stamp (time,
// size, inode) is unchanged.
EmbeddingCache load_embedding_cache(const fs::path& file);
// Merges `cache` over what the file holds now (under a process-wide lock of that file, so
// concurrent searches keep each other's vectors) and writes it atomically, at most
// QYX_EMBED_CACHE_MAX entries (8000 by default): the keys in `keep_first` (the group's current
// chunks, in chunk order) before any other. Nothing is written when the file already holds every
// key of `cache` within the cap. Failures are ignored: a cache is only a shortcut.
void save_embedding_cache(const fs::path& file, const std::string& group, const EmbeddingCache& cache,
                          const std::vector<std::string>& keep_first);
// 16 lower-case hex digits naming the vector of `text` under this model and endpoint.
std::string embedding_cache_key(const std::string& model, const std::string& base_url, const std::string& text);
// One POST to <base>/embeddings; the vectors in the order of the answer's `data`.
std::expected<std::vector<Vector>, std::string> embed_texts(const std::string& base_url, const std::string& model,
                                                            const std::string& key,
                                                            const std::vector<std::string>& texts);
// Word tokens and character trigrams of the lower-cased text hashed into 512 buckets, unit length
// (all zeros for a text without tokens).
std::vector<Vector> hash_embed_texts(const std::vector<std::string>& texts);

}  // namespace qyx::client::codetools
