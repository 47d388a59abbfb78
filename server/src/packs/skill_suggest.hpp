// Skill suggestion: the catalogue's skills ranked for a text by shared words, priority, usage
// statistics and, while the embedding engine is ready, the cosine similarity of embeddings.
#pragma once
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/prompt_services.hpp"

namespace qyx::packs {

inline constexpr std::string_view kSkillEmbedModel = "paraphrase-multilingual-MiniLM-L12-v2";

// How suggestion reaches the embedding engine; the server installs the embedding worker's.
// Empty members mean "not ready".
struct SkillEmbedder {
  std::function<bool()> ready;
  std::function<std::expected<std::vector<std::vector<float>>, std::string>(const std::vector<std::string>& texts)>
      embed;
  // The whole embedding call; a later answer is dropped.
  std::chrono::milliseconds limit{20000};
};

void install_skill_embedder(SkillEmbedder embedder);

// Whether the skill may be suggested or activated for the text: system and user skills always;
// a project skill with `auto` off never; otherwise when the lower-cased text holds a domain word
// ("tilbrek", "0052" and the comma list of QYX_SKILL_DOMAIN_WORDS) or one of the skill's tags,
// triggers or its name of 3 or more characters.
bool skill_applies(const agent::SkillEntry& skill, std::string_view text);

// Up to max(limit, 1) suggestion objects, best first (keys in byte order). A blank text gives
// the first skills by name with their priorities as scores. Never fails: without the embedding
// engine the ranking is lexical.
std::vector<nlohmann::json> suggest_skills(std::string_view text, std::string_view project, std::size_t limit);

}  // namespace qyx::packs
