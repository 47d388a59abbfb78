// The skill statistics in the skills root's skill_stats.json: per skill name, the turns it was
// active in and the helpful and bad votes it got. Updates are serialised in the process.
#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qyx::packs {

struct SkillStats {
  std::map<std::string, std::uint64_t> uses;
  std::map<std::string, std::uint64_t> helpful;
  std::map<std::string, std::uint64_t> bad;
};

// The file as it is now; three empty maps when it is missing or does not read as the format
// (a negative or fractional count, a repeated key, trailing text).
SkillStats load_skill_stats();

// The counter of `name` in `counts`, inserted as 0 when absent.
std::uint64_t& skill_stats_entry(std::map<std::string, std::uint64_t>& counts, std::string_view name);

// Writes the record (pretty, keys uses, helpful, bad) atomically. A present file that does not
// read as the format is first kept as skill_stats.json.bad, with a WARN line.
std::expected<void, std::string> save_skill_stats(const SkillStats& stats);

// Load, change and save under one process-wide lock, so concurrent updates all count.
std::expected<void, std::string> update_skill_stats(const std::function<void(SkillStats&)>& change);

// One more use of each name (a turn's active skills); nothing at all for an empty list.
void count_skill_uses(const std::vector<std::string>& names);

// A vote: {"ok":true,"name":trimmed,"helpful":helpful} in that key order, {"ok":false,"error":
// "name"} for a blank name (nothing counted), or {"ok":false,"error":text} when the file could not
// be written.
nlohmann::ordered_json count_skill_vote(std::string_view name, bool helpful);

}  // namespace qyx::packs
