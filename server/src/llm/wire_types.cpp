/*
 * Reads counts from usage objects and completes a partial or missing one. estimated_usage decides
 * member by member, so a figure from the endpoint can stand beside a local one; the total is
 * computed from the two chosen counts and never copied from `from`.
 */
#include "common/core/json_value.hpp"
#include "llm/wire_types.hpp"

#include <limits>

#include "llm/tokenizer.hpp"

namespace qyx::llm {

std::optional<std::uint64_t> usage_count(const nlohmann::json& usage, const char* key) {
  return core::count_member(usage, key);
}

LlmUsage estimated_usage(const nlohmann::json& from, std::uint64_t prompt_estimate, std::uint64_t output_tokens) {
  std::uint64_t prompt = usage_count(from, "prompt_tokens").value_or(prompt_estimate);
  std::uint64_t completion = usage_count(from, "completion_tokens").value_or(output_tokens);
  // Compares before adding, since an unsigned sum would wrap round to a small number.
  std::uint64_t total = prompt > std::numeric_limits<std::uint64_t>::max() - completion
                            ? std::numeric_limits<std::uint64_t>::max()
                            : prompt + completion;
  std::optional<std::uint64_t> hit = usage_count(from, "prompt_cache_hit_tokens");
  if (!hit && from.is_object())
    if (auto d = from.find("prompt_tokens_details"); d != from.end()) hit = usage_count(*d, "cached_tokens");
  std::uint64_t h = hit.value_or(0);
  // For example, a prompt of 500 with a hit of 120 and no miss figure gives 380.
  std::uint64_t miss = usage_count(from, "prompt_cache_miss_tokens").value_or(prompt > h ? prompt - h : 0);
  return nlohmann::json{{"prompt_tokens", prompt},
                        {"completion_tokens", completion},
                        {"total_tokens", total},
                        {"prompt_cache_hit_tokens", h},
                        {"prompt_cache_miss_tokens", miss},
                        {"estimated", true},
                        {"tokenizer", kTokenizerLabel}};
}

}  // namespace qyx::llm
