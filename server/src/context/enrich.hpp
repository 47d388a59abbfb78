// Enrichment of one tool result: a short "Инсайды:" block of facts the model would otherwise
// look up itself (file outline, deps, dependents and tests, symbols and similar code for a
// search, digests of command output, jobs, todos, pages, searches, images and lessons). The
// turn loop puts the block under "enrich" of the result before the result is capped.
#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "context/enrich_digests.hpp"
#include "context/enrich_facts.hpp"

namespace qyx::context {

inline constexpr std::uint64_t kDefaultEnrichAutoMaxResult = 6000;
inline constexpr std::uint64_t kDefaultEnrichMaxChars = 1600;

struct EnrichServices {
  ClientLookups lookups;
  // The embedding worker for the web and lesson comparisons; empty: none.
  Embedder embed;
};

// QYX_ENRICH_AUTO_MAX_RESULT / QYX_ENRICH_MAX_CHARS: unsigned decimal with an optional "+",
// untrimmed, 0 accepted; else the default.
std::uint64_t enrich_auto_max_result();
std::uint64_t enrich_max_chars();

// The block for the result, or nothing: never in mode "off", never for an object with an
// "error" key, in mode "auto" only for a result of at most enrich_auto_max_result characters of
// compact JSON; nothing when no rule of the tool found anything. Cut to enrich_max_chars
// characters. Blocks while it waits for the client (3 s, 8 s) or the embedder; never fails.
std::optional<std::string> enrich_tool_result(const EnrichServices& services, const std::string& tool,
                                              const std::string& project, const nlohmann::json& args,
                                              const nlohmann::json& result);

}  // namespace qyx::context
