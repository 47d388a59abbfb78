/*
 * Shortens one tool definition in place: swap in an English description, cap whatever description
 * is then there, strip texts from the parameter properties. The English table is loaded once per
 * process, while the cap is read anew on use. An unexpected shape ends the work early and keeps
 * the steps already done.
 */
#include "catalog/compact_tool_schema.hpp"

#include <string_view>

#include "app/settings.hpp"
#include "catalog/count_setting.hpp"
#include "common/core/fs.hpp"
#include "common/core/json_read.hpp"
#include "common/core/strings.hpp"
#include "common/core/unicode.hpp"

namespace qyx::catalog {

namespace {

constexpr std::uint64_t kDefaultDescLimit = 110;
constexpr std::size_t kEnglishChars = 70;

std::string english_description(std::string_view text) {
  text = core::trim_unicode(text);
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  return core::unicode_lower(core::utf8_prefix(text, kEnglishChars));
}

}  // namespace

SchemaEnTable load_schema_en() {
  SchemaEnTable table;
  const auto text = core::read_file(app::resolve_data_dir() / "schema_en.json");
  if (!text || !core::is_valid_utf8(*text) || text->starts_with("\xEF\xBB\xBF")) return table;
  auto parsed = core::parse_json(*text);
  if (!parsed || !parsed->is_object()) return table;
  // All values are checked before the first is moved, so one non-text member gives an empty table,
  // never a partial one.
  for (const auto& [name, value] : parsed->items())
    if (!value.is_string()) return table;
  for (auto& [name, value] : parsed->items()) table.emplace(name, std::move(value.get_ref<std::string&>()));
  return table;
}

const SchemaEnTable& schema_en_descriptions() {
  static const SchemaEnTable table = load_schema_en();
  return table;
}

std::uint64_t schema_desc_limit() { return count_setting("QYX_SCHEMA_DESC", kDefaultDescLimit); }

void compact_tool_schema(ToolDef& def, const SchemaEnTable& english) {
  if (!def.is_object()) return;
  auto fn = def.find("function");
  if (fn == def.end() || !fn->is_object()) return;

  // The replacement comes before the cap, so a cap of 50 also shortens a 70-character English
  // text.
  if (auto name = fn->find("name"); name != fn->end() && name->is_string()) {
    if (auto it = english.find(name->get_ref<const std::string&>()); it != english.end())
      (*fn)["description"] = english_description(it->second);
  }

  if (auto desc = fn->find("description"); desc != fn->end() && desc->is_string()) {
    const std::uint64_t limit = schema_desc_limit();
    auto& text = desc->get_ref<std::string&>();
    // The byte count bounds the character count, so most texts need no counting.
    if (text.size() > limit && core::utf8_length(text) > limit) {
      // The prefix is measured in bytes for resize, so no character is split; at the default cap
      // 300 characters become 110 plus the ellipsis, 111 in all.
      text.resize(core::utf8_prefix(text, static_cast<std::size_t>(limit)).size());
      text += "\u2026";
    }
  }

  auto params = fn->find("parameters");
  if (params == fn->end() || !params->is_object()) return;
  auto props = params->find("properties");
  if (props == params->end() || !props->is_object()) return;
  // Only direct members of a property's schema go; a property that is itself named "description"
  // stays, and so do texts in nested schemas.
  for (auto& schema : *props) {
    if (!schema.is_object()) continue;
    schema.erase("description");
    schema.erase("examples");
    schema.erase("default");
  }
}

void compact_tool_schema(ToolDef& def) { compact_tool_schema(def, schema_en_descriptions()); }

}  // namespace qyx::catalog
