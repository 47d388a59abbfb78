// Schema compaction: the short English descriptions of schema_en.json, the description cap and
// the per-property texts taken out of the parameters, so the tool list costs fewer prompt tokens.
#pragma once
#include <cstdint>
#include <string>
#include <unordered_map>

#include "llm/wire_types.hpp"

namespace qyx::catalog {

using llm::ToolDef;

// Tool name (exact) to its English description.
using SchemaEnTable = std::unordered_map<std::string, std::string>;

// schema_en.json of the data folder, read now: one JSON object whose members are all texts, JSON
// white space around it. Missing, unreadable, not UTF-8, a byte-order mark, another shape or
// trailing text: the empty table, silently. A repeated name keeps the later value.
SchemaEnTable load_schema_en();

// The process's table: load_schema_en on the first call (concurrent first callers wait for that
// one load), the same table afterwards.
const SchemaEnTable& schema_en_descriptions();

// QYX_SCHEMA_DESC: the description cap in characters, default 110.
std::uint64_t schema_desc_limit();

// In place: the English description when `english` has the tool's name (trimmed, trailing full
// stops removed, 70 characters, lower-cased); any description over the cap cut to it plus "…";
// "description", "examples" and "default" removed from every object property schema. Anything
// of another shape is left alone.
void compact_tool_schema(ToolDef& def, const SchemaEnTable& english);
// The same with schema_en_descriptions().
void compact_tool_schema(ToolDef& def);

}  // namespace qyx::catalog
