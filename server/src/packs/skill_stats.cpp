/*
 * Holds the per-skill counters in a JSON file that is rewritten whole on every save. A change runs
 * under one mutex from load to write: the record is read, the caller's function alters it, and the
 * result replaces the file. Plain loads take no lock. Counting a turn's skills and counting a vote
 * are both small changes passed through that path.
 */
#include "packs/skill_stats.hpp"

#include <mutex>

#include "base/diag_log.hpp"
#include "common/core/fs.hpp"
#include "common/core/record_reader.hpp"
#include "common/core/strings.hpp"
#include "packs/skill_dirs.hpp"

namespace qyx::packs {

namespace fs = std::filesystem;

namespace {

constexpr core::FieldOps kStatsFields[] = {
    core::field<&SkillStats::uses>("uses"),
    core::field<&SkillStats::helpful>("helpful"),
    core::field<&SkillStats::bad>("bad"),
};
inline constexpr core::RecordSpec kStatsSpec{"SkillStats", kStatsFields};

}  // namespace
}  // namespace qyx::packs

template <>
struct qyx::core::RecordTraits<qyx::packs::SkillStats> : qyx::core::RecordOf<qyx::packs::kStatsSpec> {};

namespace qyx::packs {

namespace {

std::mutex& stats_mutex() {
  static std::mutex m;
  return m;
}

fs::path stats_path() { return skills_root() / "skill_stats.json"; }

// The caller must hold stats_mutex(): the check of the old file, the rename and the write belong
// together.
std::expected<void, std::string> save_unlocked(const SkillStats& stats) {
  const fs::path p = stats_path();
  if (auto r = core::ensure_dir(p.parent_path()); !r) return r;
  if (auto old = core::read_file(p); old && !core::read_json_text<SkillStats>(*old)) {
    // Keep the damaged counts for the user before the file is replaced.
    fs::path bad = p;
    bad += ".bad";
    std::error_code ec;
    fs::rename(p, bad, ec);
    base::diag_log("WARN", "skill_stats.json does not read as skill statistics; kept as " + bad.string());
  }
  return core::write_atomic(p, core::write_json_text(stats, true));
}

}  // namespace

SkillStats load_skill_stats() {
  auto text = core::read_file(stats_path());
  if (!text) return {};
  auto r = core::read_json_text<SkillStats>(*text);
  return r ? std::move(*r) : SkillStats{};
}

// The reference points into a map node, so later insertions do not invalidate it; erasing the
// entry does.
std::uint64_t& skill_stats_entry(std::map<std::string, std::uint64_t>& counts, std::string_view name) {
  return counts.try_emplace(std::string(name), 0).first->second;
}

std::expected<void, std::string> save_skill_stats(const SkillStats& stats) {
  std::lock_guard lock(stats_mutex());
  return save_unlocked(stats);
}

// The callback runs with the mutex held and std::mutex is not recursive, so it must not call
// save_skill_stats or update_skill_stats itself.
std::expected<void, std::string> update_skill_stats(const std::function<void(SkillStats&)>& change) {
  std::lock_guard lock(stats_mutex());
  SkillStats stats = load_skill_stats();
  change(stats);
  return save_unlocked(stats);
}

void count_skill_uses(const std::vector<std::string>& names) {
  if (names.empty()) return;
  (void)update_skill_stats([&](SkillStats& s) {
    // A name listed twice is counted twice.
    for (const auto& n : names) ++skill_stats_entry(s.uses, n);
  });
}

nlohmann::ordered_json count_skill_vote(std::string_view name, bool helpful) {
  // Only the ends are trimmed and case is kept, so "Foo" and "foo" have separate counters.
  const std::string n(core::trim_unicode(name));
  if (n.empty()) return {{"ok", false}, {"error", "name"}};
  auto saved = update_skill_stats([&](SkillStats& s) { ++skill_stats_entry(helpful ? s.helpful : s.bad, n); });
  // A vote that was not kept must not be reported as counted.
  if (!saved) return {{"ok", false}, {"error", saved.error()}};
  return {{"ok", true}, {"name", n}, {"helpful", helpful}};
}

}  // namespace qyx::packs
