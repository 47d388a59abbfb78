// The prompt brief: which tools, skills and MCP servers a user's prompt matches by word stems,
// what the turn should switch on from that, and the short text block the model gets with it.
#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/brief_words.hpp"

namespace qyx::context {

// What the brief reads of a listed skill.
struct BriefSkill {
  std::string name;
  std::string short_;
  std::string description;
  std::string scope;  // "system", "user" or "project"
  std::string category;
};

struct BriefCandidate {
  std::string kind;  // "tool", "skill", "mcp_tool" or "mcp"
  std::string name;
  std::string why;
  std::optional<std::string> server;
  std::int64_t score = 0;
};

struct BriefInput {
  std::string_view message;
  std::string_view project;
  const std::vector<BriefSkill>* skills = nullptr;
  const nlohmann::json* mcp_catalog = nullptr;  // the desktop client's {servers: [...]}
  const nlohmann::json* tools = nullptr;        // tool definitions; null: catalog::builtin_model_tools()
  const std::map<std::string, std::uint64_t>* uses = nullptr;  // skill use counts; null: none used
};

// The prompt's stems and the topic words its triggers add.
StemSet brief_query_stems(std::string_view message);

// Points of the name and text against the query, 12 more for each query stem of four or more
// characters inside the name; `why` is the collapsed text cut to 150 characters.
BriefCandidate score_brief_candidate(std::string_view kind, std::string_view name, std::string_view text,
                                     const StemSet& query, std::optional<std::string> server = std::nullopt);

// {ok, items, skill, skills, hidden_tools, unused_skills, mcp_servers, all_mcp_scores, packs,
// block, project}. Never fails: ill-typed inputs only match less.
nlohmann::json build_prompt_brief(const BriefInput& in);

struct BriefBlockItem {
  std::string kind;
  std::string name;
  std::string why;
};

// The Russian text the send path appends for the model: head, the first domain hint whose
// trigger is in the prompt, the MCP line, one line per item, the proactive lines; at most 2398
// characters.
std::string render_brief_block(std::string_view lower_message, const std::vector<BriefBlockItem>& items,
                               const std::vector<std::string>& mcp_servers, const std::vector<std::string>& hidden_tools,
                               const std::vector<std::string>& unused_skills);

}  // namespace qyx::context
