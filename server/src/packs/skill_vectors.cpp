/*
 * Keeps the skill embeddings in a process-wide cache backed by one JSON file. A load answers from
 * the cache and reads the file only while the cache is empty. A store takes the file mutex, merges
 * its entries into a loaded copy, puts that copy in the cache and then rewrites the file. The file
 * mutex is taken before the cache mutex, an order that new code must keep.
 */
#include "packs/skill_vectors.hpp"

#include <mutex>
#include <optional>

#include "common/core/fs.hpp"
#include "common/core/record_reader.hpp"
#include "packs/skill_dirs.hpp"

namespace qyx::packs {

namespace {

// These three members are required, so one incomplete entry makes the whole file fail to read.
constexpr core::FieldOps kVectorFields[] = {
    core::required<&SkillVector::hash>("hash"),
    core::required<&SkillVector::model>("model"),
    core::required<&SkillVector::vector>("vector"),
};
inline constexpr core::RecordSpec kVectorSpec{"SkillVector", kVectorFields};
constexpr core::FieldOps kStoreFields[] = {core::field<&SkillVectorStore::vectors>("vectors")};
inline constexpr core::RecordSpec kStoreSpec{"SkillVectorStore", kStoreFields};

}  // namespace
}  // namespace qyx::packs

template <>
struct qyx::core::RecordTraits<qyx::packs::SkillVector> : qyx::core::RecordOf<qyx::packs::kVectorSpec> {};
template <>
struct qyx::core::RecordTraits<qyx::packs::SkillVectorStore> : qyx::core::RecordOf<qyx::packs::kStoreSpec> {};

namespace qyx::packs {

namespace {

struct Cache {
  std::mutex mu;  // held only to look at or replace `store`
  std::optional<SkillVectorStore> store;
};

Cache& cache() {
  static Cache c;
  return c;
}

// Held from a store's load to its write, so two stores never drop each other's vector.
std::mutex& file_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

std::string skill_vectors_text(const SkillVectorStore& store) { return core::write_json_text(store, false); }

SkillVectorStore load_skill_vectors() {
  {
    std::lock_guard lock(cache().mu);
    if (cache().store) return *cache().store;
  }
  // The file is read with the cache unlocked, so others are not held up by the disk.
  SkillVectorStore store;
  if (auto text = core::read_file(skills_root() / "skill_vectors.json"))
    if (auto r = core::read_json_text<SkillVectorStore>(*text)) store = std::move(*r);
  std::lock_guard lock(cache().mu);
  cache().store = store;
  return store;
}

void store_skill_vector(std::string_view name, std::string_view hash, std::string_view model,
                        const std::vector<float>& vector) {
  store_skill_vectors({{std::string(name), SkillVector{std::string(hash), std::string(model), vector}}});
}

void store_skill_vectors(std::vector<NamedSkillVector> entries) {
  if (entries.empty()) return;
  std::lock_guard file_lock(file_mutex());
  // The load locks the cache mutex itself, so that mutex must not be held here.
  SkillVectorStore store = load_skill_vectors();
  // An entry with a known name replaces the old one; of two entries with the same name, the last
  // wins.
  for (auto& e : entries) store.vectors[std::move(e.name)] = std::move(e.vector);
  {
    std::lock_guard lock(cache().mu);
    cache().store = store;
  }
  (void)core::write_atomic(skills_root() / "skill_vectors.json", skill_vectors_text(store));
}

void reset_skill_vector_cache() {
  std::lock_guard lock(cache().mu);
  cache().store.reset();
}

}  // namespace qyx::packs
