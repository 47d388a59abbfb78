/*
 * Converts a model's arguments to the types the tool definitions declare and refuses calls that
 * lack a required argument. Two tables are built from the tool registry on first use: member types
 * from the pack and extended tools, and required names from those plus the core and plugin manager
 * tools. normalize_declared_args rewrites the arguments in place from the first table;
 * missing_required_arg only reads them, using the second table and the exception lists. Both
 * return a refusal text or nothing, and neither refuses a tool absent from its table.
 */
#include "tools/declared_args.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agent/assist_text.hpp"
#include "catalog/tool_registry.hpp"
#include "common/core/json_read.hpp"
#include "common/core/strings.hpp"
#include "tools/tool_args.hpp"

namespace qyx::tools {
namespace {

using nlohmann::json;

enum class Declared { Integer, Number, Boolean, Array, Object, String };

// `word` points at a string literal, so it stays valid for as long as the static table; it ends up
// in the refusal text.
struct Member {
  Declared type;
  const char* word;
};

using Members = std::map<std::string, Member, std::less<>>;

// A type outside these six, such as "null", gives nothing. The member then stays out of the table
// and is normalised by the key lists instead.
std::optional<Member> member_of(std::string_view t) {
  if (t == "integer") return Member{Declared::Integer, "integer"};
  if (t == "number") return Member{Declared::Number, "number"};
  if (t == "boolean") return Member{Declared::Boolean, "boolean"};
  if (t == "array") return Member{Declared::Array, "array"};
  if (t == "object") return Member{Declared::Object, "object"};
  if (t == "string") return Member{Declared::String, "string"};
  return std::nullopt;
}

// Read once: the catalogue is fixed data of the program.
const std::unordered_map<std::string, Members>& declared_members() {
  // A function-local static is initialised once, even when threads race for the first call, and
  // the returned reference stays valid afterwards.
  static const auto table = [] {
    std::unordered_map<std::string, Members> out;
    const auto reg = catalog::tool_registry();
    auto add = [&](const std::vector<catalog::ToolDef>& defs) {
      for (const auto& def : defs) {
        // The conditional yields a temporary copy, which the const reference keeps alive for the
        // loop body.
        const json& fn = def.is_object() && def.contains("function") ? def["function"] : json();
        if (!fn.is_object() || !fn.contains("name") || !fn["name"].is_string()) continue;
        Members members;
        if (fn.contains("parameters") && fn["parameters"].is_object() && fn["parameters"].contains("properties") &&
            fn["parameters"]["properties"].is_object())
          for (const auto& [key, schema] : fn["parameters"]["properties"].items())
            if (schema.is_object() && schema.contains("type") && schema["type"].is_string())
              if (auto m = member_of(schema["type"].get<std::string>())) members.emplace(key, *m);
        // emplace keeps the first entry for a repeated name, so a pack definition wins over an
        // extended one. A tool without typed properties still gets an entry, with no members.
        out.emplace(fn["name"].get<std::string>(), std::move(members));
      }
    };
    add(reg->pack_tool_defs());
    add(reg->extended_tool_defs());
    return out;
  }();
  return table;
}

// The required members of every catalogue tool, from its definition's `required`.
using Required = std::vector<std::string>;

const std::unordered_map<std::string, Required>& required_members() {
  static const auto table = [] {
    std::unordered_map<std::string, Required> out;
    const auto reg = catalog::tool_registry();
    auto add = [&](const catalog::ToolDef& def) {
      // A pointer, unlike the reference in declared_members, avoids copying the definition and
      // lets null stand for a missing one.
      const json* fn = def.is_object() && def.contains("function") ? &def["function"] : nullptr;
      if (!fn || !fn->is_object() || !fn->contains("name") || !(*fn)["name"].is_string()) return;
      Required req;
      if (const json* p = fn->contains("parameters") ? &(*fn)["parameters"] : nullptr;
          p && p->is_object() && p->contains("required") && (*p)["required"].is_array())
        for (const auto& r : (*p)["required"])
          if (r.is_string()) req.push_back(r.get<std::string>());
      out.emplace((*fn)["name"].get<std::string>(), std::move(req));
    };
    // The order matters for repeated names: the first definition stored wins, so core comes before
    // pack and pack before extended.
    for (const auto& defs : {reg->core_tool_defs(), reg->pack_tool_defs(), reg->extended_tool_defs()})
      for (const auto& d : defs) add(d);
    add(reg->plugin_manager_tool_def());
    return out;
  }();
  return table;
}

// Members another name may stand in for, as the tool itself reads them.
constexpr std::pair<std::string_view, std::string_view> kStandIns[] = {{"todo_write.items", "todos"}};
// Required members the tool refuses itself, missing or blank, in its own words.
constexpr std::string_view kSelfChecked[] = {
    "read_file.path",    "docs_read.path",   "ast_grep.pattern",  "find_symbol.query",   "semantic_search.query",
    "tool_search.query", "web_search.query", "show_image.url",    "calculator.expression", "job_output.id",
    "run_python.code",   "skill.name",       "mcp_add.name",      "mcp_add.command",     "lesson_add.rule",
    "spec_create.title", "state_write.text", "json_query.json",   "spec_read.slug",      "spec_write.slug",
    "spec_converge.slug"};
// Required members with a value the tool takes when none is given: the shell kind "cmd", a
// background `local_exec`, a feature spec, its spec.md, the whole document, the text "", every note.
constexpr std::string_view kDefaulted[] = {"local_exec.kind",  "job_start.tool",     "spec_create.kind",
                                           "spec_write.file",  "json_query.pointer", "hash_text.text",
                                           "knowledge_search.query"};
// Texts that may be empty on purpose: an empty file, a replacement that deletes, an empty text to
// encode, the pointer to the whole document.
constexpr std::string_view kMayBeEmpty[] = {"content", "new"};
// Qualified by tool, unlike kMayBeEmpty, because a blank `text` is meaningful for these tools but
// not for every tool with a member of that name.
constexpr std::string_view kToolMayBeEmpty[] = {"hash_text.text",     "base64_text.text",   "url_encode.text",
                                                "encode_base64.text", "decode_base64.text", "url_decode.text",
                                                "json_query.pointer"};

template <std::size_t N>
bool listed(const std::string_view (&list)[N], std::string_view v) {
  return std::find(std::begin(list), std::end(list), v) != std::end(list);
}

// from_chars does not accept a leading plus, so it is removed first. The whole text must be
// consumed and fit 64 bits: "+12" gives 12, while "12abc" and "12.0" give nothing.
std::optional<std::int64_t> integer_text(std::string_view t) {
  if (t.starts_with('+')) t.remove_prefix(1);
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

std::optional<double> number_text(std::string_view t) {
  if (t.starts_with('+')) t.remove_prefix(1);
  double v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // from_chars also reads "inf" and "nan", which JSON cannot represent, so non-finite values are
  // rejected. "1.5e3" gives 1500.
  if (t.empty() || ec != std::errc() || p != t.data() + t.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// The value of the declared type, or nothing when `v` cannot be read as one.
std::optional<json> as_declared(const json& v, Declared type, std::string_view key) {
  // Borrows from `v` without copying. It is empty for non-strings, so each branch checks
  // is_string() before relying on it.
  const std::string_view text = v.is_string() ? core::trim(v.get_ref<const std::string&>()) : std::string_view();
  switch (type) {
    case Declared::Integer:
      if (v.is_number_integer()) return v;
      if (v.is_number_float()) {
        const double d = v.get<double>();
        // 3.0 becomes 3 and 3.5 is refused. The bound keeps the cast inside the int64 range, which
        // ends near 9.22e18; converting a larger double would be undefined.
        if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.0e18) return json(static_cast<std::int64_t>(d));
        return std::nullopt;
      }
      // Text has to be a plain integer: "3.0" is refused here although the number 3.0 is accepted
      // above.
      if (v.is_string())
        if (auto n = integer_text(text)) return json(*n);
      return std::nullopt;
    case Declared::Number:
      if (v.is_number()) return v;
      if (v.is_string()) {
        // Integers are tried first so that "42" stays 42 rather than 42.0, and long integers keep
        // digits that a double would round off.
        if (auto n = integer_text(text)) return json(*n);
        if (auto d = number_text(text)) return json(*d);
      }
      return std::nullopt;
    case Declared::Boolean:
      if (v.is_boolean()) return v;
      // Only the two words count, in any letter case; 0, 1 and "yes" are refused.
      if (v.is_string() && (core::iequals(text, "true") || core::iequals(text, "false")))
        return json(core::iequals(text, "true"));
      return std::nullopt;
    case Declared::Array:
    case Declared::Object: {
      const bool want_array = type == Declared::Array;
      json out = v;
      // JSON sent as text is parsed: for a declared array, "[1,2]" becomes the array, while text
      // holding an object fails the shape check below.
      if (v.is_string()) {
        auto parsed = core::parse_json(text);
        if (!parsed) return std::nullopt;
        out = std::move(*parsed);
      }
      if (want_array ? !out.is_array() : !out.is_object()) return std::nullopt;
      // What sits inside still reads by the key lists, as before the types were known.
      normalize_tool_args(out, key);
      return out;
    }
    case Declared::String:
      // A number is refused here, not turned into text.
      if (!v.is_string()) return std::nullopt;
      // Only path values are trimmed and unquoted. Other text is returned untouched, because
      // leading or trailing whitespace may be part of the content.
      if (is_path_key(key)) return json(assist::unquote_arg(text));
      return v;
  }
  return std::nullopt;
}

}  // namespace

std::optional<json> as_declared_type(const json& v, std::string_view type) {
  auto m = member_of(type);
  if (!m) return std::nullopt;
  return as_declared(v, m->type, {});
}

// Checks required members in the order the definition lists them and reports the first one that
// fails. The arguments are not changed.
std::optional<std::string> missing_required_arg(std::string_view tool, const json& args) {
  const auto& table = required_members();
  auto found = table.find(std::string(tool));
  if (found == table.end()) return std::nullopt;
  for (const std::string& key : found->second) {
    const std::string qualified = std::string(tool) + "." + key;
    // Exempt members are skipped before any lookup, so neither a missing nor a blank value is
    // refused here.
    if (listed(kSelfChecked, qualified) || listed(kDefaulted, qualified)) continue;
    const json* value = nullptr;
    if (args.is_object()) {
      // A null counts as missing, in line with normalize_declared_args, which drops nulls under
      // declared members.
      if (auto it = args.find(key); it != args.end() && !it->is_null()) value = &*it;
      for (const auto& [member, stand_in] : kStandIns)
        if (!value && member == qualified)
          if (auto it = args.find(stand_in); it != args.end() && !it->is_null()) value = &*it;
    }
    // Arguments that are no object also end here, at the first member that is not exempt.
    if (!value) return std::string(tool) + ": нет обязательного аргумента '" + key + "'; ничего не выполнено";
    const bool may_be_empty = listed(kMayBeEmpty, key) || listed(kToolMayBeEmpty, qualified);
    // Only text can be blank; an empty array, 0 or false counts as given.
    if (value->is_string() && !may_be_empty && core::trim_unicode(value->get_ref<const std::string&>()).empty())
      return std::string(tool) + ": аргумент '" + key + "' пуст; ничего не выполнено";
  }
  return std::nullopt;
}

bool required_arg_defaulted(std::string_view tool, std::string_view key) {
  return listed(kDefaulted, std::string(tool) + "." + std::string(key));
}

std::optional<std::string> normalize_declared_args(std::string_view tool, json& args) {
  const auto& table = declared_members();
  auto found = table.find(std::string(tool));
  // With no declared types, or nothing to look members up in, the key lists handle the whole
  // value.
  if (found == table.end() || !args.is_object()) {
    normalize_tool_args(args);
    return std::nullopt;
  }
  const Members& members = found->second;
  // The iterator is advanced by hand because erase() invalidates the current one and returns the
  // next. nlohmann::json keeps object members sorted by key, so the first refusal follows that
  // order, not the order the model wrote.
  for (auto it = args.begin(); it != args.end();) {
    auto m = members.find(it.key());
    if (m == members.end()) {
      normalize_tool_args(it.value(), std::string_view(it.key()));
      ++it;
      continue;
    }
    if (it->is_null()) {
      // Once dropped, the member looks absent to the tool, so the tool need not handle null
      // separately.
      it = args.erase(it);
      continue;
    }
    auto value = as_declared(*it, m->second.type, it.key());
    // Members visited earlier are already rewritten by now, so after a refusal `args` is partly
    // converted and does not match what the model sent.
    if (!value)
      return std::string(tool) + ": аргумент '" + it.key() + "' должен быть " + m->second.word;
    *it = std::move(*value);
    ++it;
  }
  return std::nullopt;
}

}  // namespace qyx::tools
