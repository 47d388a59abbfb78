// The compaction budget of a chat's endpoint (history size that triggers compaction, the
// verbatim tail kept, the summary's size), from the first matching entry of
// QYX_COMPACT_POLICIES or compact_policies.json, else the environment, else defaults; and the
// summary block the system prompt carries.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "llm/llm_settings.hpp"

namespace qyx::context {

struct CompactBudget {
  std::uint64_t threshold_tokens = 0;
  std::uint64_t retain_tokens = 0;
  std::uint64_t summary_max_tokens = 0;
};

// `reserve`: tokens held back for the answer. Never fails.
CompactBudget resolve_compact_policy(const llm::LlmSettings& settings, std::uint64_t reserve);

// The prompt, then "\n\n<compacted-summary>\n", the summary, "\n</compacted-summary>" when the
// summary is not blank; the prompt alone otherwise.
std::string append_if_nonempty(std::string_view prompt, std::string_view summary);

}  // namespace qyx::context
