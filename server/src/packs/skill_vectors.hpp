// The skill embeddings: skill_vectors.json in the skills root, read once per process into a
// cache, each vector kept with the hash of the SKILL.md and the model label that made it.
#pragma once
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qyx::packs {

struct SkillVector {
  std::string hash;
  std::string model;
  std::vector<float> vector;
};

struct SkillVectorStore {
  std::map<std::string, SkillVector> vectors;  // by skill name
};

// The cached store, filled from the file on first use (an unreadable or malformed file, such as
// a member without "model", gives an empty store). A copy.
SkillVectorStore load_skill_vectors();

// Adds or replaces one entry in the cache and in the file (compact, one line, written
// atomically). Stores are serialised in the process; a failed write is ignored, the cache keeps
// the vector.
void store_skill_vector(std::string_view name, std::string_view hash, std::string_view model,
                        const std::vector<float>& vector);

struct NamedSkillVector {
  std::string name;
  SkillVector vector;
};

// The same for several entries at once, with one write of the file: a suggestion that embeds
// every skill writes once, not once per skill.
void store_skill_vectors(std::vector<NamedSkillVector> entries);

// The store's compact file text.
std::string skill_vectors_text(const SkillVectorStore& store);

// Empties the cache so the next load reads the file again (a test moving the skills root).
void reset_skill_vector_cache();

}  // namespace qyx::packs
