// Tool names as OpenAI-style endpoints accept them (1 to 64 of A-Z, a-z, 0-9, "_" and "-"): the
// name each tool is offered and called under on the wire, and the way back to the system's own.
#pragma once
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qyx::llm {

inline constexpr std::size_t kWireToolNameMax = 64;

bool is_wire_tool_name(std::string_view name);

// The name itself when an endpoint takes it; otherwise a readable stand-in that depends on the
// name alone: Cyrillic letters spelt in Latin, every other character outside the set as "_",
// cut to leave room for "_" and eight hex digits of the whole name's hash, which keep two
// names that read alike apart (`mcp_odd__files.read/all` → `mcp_odd__files_read_all_1f3a…`).
std::string wire_tool_name(std::string_view name);

// The wire names of `tools` (definitions {"function": {"name": ...}}) that differ from their
// own, mapped back to them. A wire name that two tools would share keeps the first of them.
std::unordered_map<std::string, std::string> wire_name_map(const std::vector<nlohmann::json>& tools);

// `def` with its function name written as the wire name.
nlohmann::json with_wire_name(nlohmann::json def);

}  // namespace qyx::llm
