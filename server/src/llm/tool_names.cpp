/*
 * Turns tool names an endpoint would refuse into ones it accepts, and builds the table that leads
 * back. wire_tool_name lets a valid name through and otherwise spells it code point by code point,
 * cuts it and appends a hash. wire_name_map and with_wire_name both get their names from it, so a
 * name written into a definition is the key under which the table holds the original.
 */
#include "llm/tool_names.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>

#include "common/core/hash.hpp"

namespace qyx::llm {
namespace {

bool wire_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The Latin spelling of the Russian letters а..я (U+0430..U+044F) and ё.
constexpr std::array<const char*, 32> kLatin = {"a", "b",  "v",  "g",  "d",   "e", "zh", "z", "i", "y", "k",
                                                "l", "m",  "n",  "o",  "p",   "r", "s",  "t", "u", "f", "kh",
                                                "ts", "ch", "sh", "shch", "", "y", "",   "e", "yu", "ya"};

// The next code point of `s` from `i` (moved past it); U+FFFD for a broken sequence.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // Zero marks a byte that cannot start a sequence: a stray continuation byte, or 0xF8 and above.
  const int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + static_cast<std::size_t>(len) > s.size()) {
    ++i;
    return 0xFFFD;
  }
  // Keeps the payload bits of the lead byte. For "р" (D1 80) the mask is 0x1F, leaving 0x11;
  // shifted by 6 and joined with 0x00 that is 0x440.
  char32_t cp = len == 1 ? b : b & (0xFF >> (len + 1));
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += static_cast<std::size_t>(len);
  return cp;
}

void spell(char32_t cp, std::string& out) {
  if (cp < 0x80 && wire_char(static_cast<unsigned char>(cp))) {
    out += static_cast<char>(cp);
    return;
  }
  // Ё (U+0401) lies outside the range shifted below, so both forms are folded to "е" first.
  if (cp == 0x451 || cp == 0x401) cp = 0x435;   // ё, Ё
  if (cp >= 0x410 && cp <= 0x42F) cp += 0x20;   // upper case
  if (cp >= 0x430 && cp <= 0x44F) {
    out += kLatin[cp - 0x430];
    return;
  }
  out += '_';
}

}  // namespace

bool is_wire_tool_name(std::string_view name) {
  return !name.empty() && name.size() <= kWireToolNameMax &&
         std::all_of(name.begin(), name.end(), [](char c) { return wire_char(static_cast<unsigned char>(c)); });
}

std::string wire_tool_name(std::string_view name) {
  if (is_wire_tool_name(name)) return std::string(name);
  std::string readable;
  for (std::size_t i = 0; i < name.size();) spell(next_code_point(name, i), readable);
  char hash[10];
  std::snprintf(hash, sizeof hash, "_%08x", static_cast<std::uint32_t>(core::fnv1a64(name) >> 32));
  // 64 - 9 leaves 55 bytes. The spelling is pure ASCII by now, so the cut cannot split a
  // character.
  const std::size_t room = kWireToolNameMax - (sizeof hash - 1);
  if (readable.size() > room) readable.resize(room);
  // Reached for an empty name, and for one made only of ъ and ь, which are spelt as nothing.
  if (readable.empty()) readable = "tool";
  return readable + hash;
}

std::unordered_map<std::string, std::string> wire_name_map(const std::vector<nlohmann::json>& tools) {
  std::unordered_map<std::string, std::string> back;
  for (const auto& def : tools) {
    const auto fn = def.is_object() ? def.find("function") : def.end();
    if (fn == def.end() || !fn->is_object()) continue;
    const auto name = fn->find("name");
    if (name == fn->end() || !name->is_string()) continue;
    const std::string& own = name->get_ref<const std::string&>();
    // Names sent as they are get no entry, so a failed lookup means the wire name is already the
    // tool's own.
    if (is_wire_tool_name(own)) continue;
    back.try_emplace(wire_tool_name(own), own);
  }
  return back;
}

nlohmann::json with_wire_name(nlohmann::json def) {
  if (!def.is_object()) return def;
  auto fn = def.find("function");
  if (fn == def.end() || !fn->is_object()) return def;
  auto name = fn->find("name");
  if (name != fn->end() && name->is_string() && !is_wire_tool_name(name->get_ref<const std::string&>()))
    *name = wire_tool_name(name->get_ref<const std::string&>());
  return def;
}

}  // namespace qyx::llm
