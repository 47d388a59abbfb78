// What the model can use (the tool names a turn offers, the visible skills, one skill's text)
// and the four text utilities. All run on the server alone.
#include "agent/prompt_sections.hpp"
#include "plugins/model_catalog.hpp"
#include "common/core/strings.hpp"
#include "packs/pack_client.hpp"
#include "packs/skill_catalog.hpp"
#include "tools/tool_args.hpp"
#include "tools/utility_tools.hpp"

namespace qyx::packs {
namespace {

using nlohmann::json;
using tools::arg_str;

// Cap that use_skill passes to utf8_prefix. A longer skill is cut without notice: the answer has
// no flag for it.
constexpr std::size_t kSkillTextChars = 20000;

// A failure stays a failed ToolResult here; it does not become JSON with an "error" member.
agent::ToolResult value(std::expected<json, std::string> v) {
  if (!v) return std::unexpected(std::move(v.error()));
  return agent::ToolResult(std::move(*v));
}

PackResult list_available_tools(const PackCall& c) {
  // An injected model_tools replaces the assembled list. Definitions that are not an array leave
  // the list empty instead of failing.
  const json defs = c.services.model_tools ? c.services.model_tools() : plugins::assemble_model_tools();
  std::vector<json> list;
  if (defs.is_array()) list.assign(defs.begin(), defs.end());
  json names = collect_tool_names(list);
  // "count" must stay ahead of "tools": braced lists are evaluated left to right, and names is
  // moved from in the second pair.
  return agent::ToolResult(json{{"count", names.size()}, {"tools", std::move(names)}});
}

PackResult list_skills(const PackCall& c) {
  const auto catalog = c.services.skills ? c.services.skills(c.project()) : agent::load_skill_catalog(c.project());
  return agent::ToolResult(skills_list_json(catalog));
}

PackResult use_skill(const PackCall& c) {
  const std::string name = arg_str(c.args, "name");
  auto body = c.services.skills ? agent::load_skill_body(name, c.project(), c.services.skills)
                                : agent::load_skill_body(name, c.project());
  if (!body) return agent::ToolResult(std::unexpected("skill не найден: " + name));
  return agent::ToolResult(json{{"name", name}, {"text", std::string(core::utf8_prefix(*body, kSkillTextChars))}});
}

PackResult encode_base64(const PackCall& c) {
  // The last argument picks the direction: false encodes, true decodes.
  return value(tools::wrap_result_json(tools::decode_base64_text(arg_str(c.args, "text"), false)));
}
PackResult decode_base64(const PackCall& c) {
  return value(tools::wrap_result_json(tools::decode_base64_text(arg_str(c.args, "text"), true)));
}
PackResult url_decode(const PackCall& c) { return agent::ToolResult(json{{"result", url_decode_text(arg_str(c.args, "text"))}}); }
PackResult uuid_generate(const PackCall&) { return agent::ToolResult(json{{"uuid", tools::uuid_v4_text()}}); }

constexpr PackTool kRows[] = {
    {"list_available_tools", list_available_tools}, {"list_skills", list_skills}, {"use_skill", use_skill},
    {"encode_base64", encode_base64},               {"decode_base64", decode_base64}, {"url_decode", url_decode},
    {"uuid_generate", uuid_generate},
};

// The value 0 to 15, or -1 for any other character, which url_decode_text tests before it does
// arithmetic.
int hex_value(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

}  // namespace

std::span<const PackTool> catalog_pack_tools() { return kRows; }

std::string url_decode_text(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (ch == '+') {
      bytes += ' ';
    } else if (ch == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      // "%41" gives 4 * 16 + 1 = 65, "A". A letter such as "%D0%9F" arrives as two separate bytes,
      // so UTF-8 is checked only at the end.
      bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      // Incomplete or malformed escapes stay as written: "100%" and "%zz" come out unchanged.
      bytes += ch;
    }
  }
  // Escapes can spell bytes that are not UTF-8, and nlohmann's dump throws on those by default.
  return core::utf8_lossy(bytes);
}

}  // namespace qyx::packs
