// The compact symbol table (see symbol_table.hpp).
#include "index-core/symbol_table.hpp"

#include <charconv>

#include "common/core/hash.hpp"
#include "common/core/unicode.hpp"
#include "common/platform/project_files.hpp"
#include "index-core/index_files.hpp"
#include "index-core/json_member.hpp"

namespace qyx::index {

using nlohmann::json;

namespace {

constexpr std::string_view kHead = "qyx-symbols 1\n";

void append_field(std::string& out, std::string_view field) {
  for (char c : field) {
    if (c == '\\') out += "\\\\";
    else if (c == '\t') out += "\\t";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
}

// The field as written, its escapes undone (into `store` when it has any).
std::string_view field_text(std::string_view raw, std::deque<std::string>& store) {
  if (raw.find('\\') == std::string_view::npos) return raw;
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\' || i + 1 == raw.size()) {
      out += raw[i];
      continue;
    }
    const char next = raw[++i];
    out += next == 't' ? '\t' : next == 'n' ? '\n' : next;
  }
  return store.emplace_back(std::move(out));
}

std::string lowered(std::string_view text) {
  if (auto view = core::unicode_lower_view(text)) return std::string(*view);
  return core::unicode_lower(text);
}

// A line number as a reader of the shard's text gets it: a non-negative integer, else 0.
std::uint64_t answered_line(const json& element) {
  const json& line = json_member(element, "line");
  if (line.is_number_unsigned()) return line.get<std::uint64_t>();
  if (line.is_number_integer() && line.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(line.get<std::int64_t>());
  return 0;
}

}  // namespace

bool is_symbol_file_name(std::string_view name) { return name.ends_with(".sym"); }

std::string symbol_file_text(std::string_view layer, const std::vector<json::const_iterator>& members) {
  std::string out(kHead);
  append_field(out, layer);
  out += '\n';
  for (const auto& it : members) {
    const json& entry = *it;
    const json* detail = nullptr;
    if (entry.is_object())
      if (auto d = entry.find("symbols_detail"); d != entry.end() && !d->is_null()) detail = &*d;
    out += 'F';
    append_field(out, it.key());
    out += detail ? "\t1\n" : "\t0\n";
    if (!detail || !detail->is_array()) continue;
    for (const auto& element : *detail) {
      const json& name = json_member(element, "name");
      if (!element.is_object() || !name.is_string() || name.get_ref<const std::string&>().empty()) continue;
      const std::string& text = name.get_ref<const std::string&>();
      const json& kind = json_member(element, "kind");
      out += 'S';
      append_field(out, text);
      out += '\t';
      if (std::string low = lowered(text); low != text) append_field(out, low);
      out += '\t';
      append_field(out, kind.is_string() ? std::string_view(kind.get_ref<const std::string&>()) : std::string_view("fn"));
      out += '\t';
      out += std::to_string(answered_line(element));
      out += '\n';
    }
  }
  return out;
}

std::expected<void, std::string> write_symbol_files(const fs::path& dir,
                                                    const std::map<std::string, std::vector<json::const_iterator>>& layers,
                                                    json& records, std::set<std::string>& names) {
  ShardBatch batch(dir);
  bool any = false;
  for (const auto& [layer, members] : layers) {
    auto record = records.find(layer);
    if (record == records.end() || !record->is_object()) continue;
    std::string text = symbol_file_text(layer, members);
    std::string hash = core::fnv1a64_hex(text);
    std::string name = shard_file_stem(layer) + "." + hash.substr(0, 8) + ".sym";
    if (file_hash_of(dir / name) != hash) {
      if (auto r = batch.add(name, text, hash); !r) return std::unexpected("symbols " + (dir / name).string() + ": " + r.error());
      any = true;
    }
    (*record)[kSymbolFileKey] = name;
    (*record)[kSymbolHashKey] = std::move(hash);
    names.insert(std::move(name));
  }
  if (any)
    if (auto r = batch.commit(); !r) return std::unexpected("symbols " + batch.failed().string() + ": " + r.error());
  return {};
}

std::optional<SymbolFileRows> read_symbol_file(const fs::path& file, std::string_view hash, bool symbols) {
  auto text = platform::read_qyx_file(file);
  if (!text || core::fnv1a64_hex(*text) != hash || !text->starts_with(kHead)) return std::nullopt;
  SymbolFileRows rows;
  rows.text = std::make_unique<const std::string>(std::move(*text));
  const std::string_view all = *rows.text;
  std::size_t pos = all.find('\n', kHead.size());  // the layer's line
  if (pos == std::string_view::npos) return std::nullopt;
  rows.layer = field_text(all.substr(kHead.size(), pos - kHead.size()), rows.unescaped);
  ++pos;
  while (pos < all.size()) {
    const std::size_t end = all.find('\n', pos);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view line = all.substr(pos + 1, end - pos - 1);
    const char tag = all[pos];
    pos = end + 1;
    if (tag == 'F') {
      const auto tab = line.rfind('\t');
      if (tab == std::string_view::npos) return std::nullopt;
      if (!rows.files.empty()) rows.files.back().end = static_cast<std::uint32_t>(rows.symbols.size());
      rows.files.push_back({field_text(line.substr(0, tab), rows.unescaped), line.substr(tab + 1) == "1",
                            static_cast<std::uint32_t>(rows.symbols.size()), 0});
      continue;
    }
    if (tag != 'S' || rows.files.empty()) return std::nullopt;
    if (!symbols) continue;
    std::string_view fields[4];
    std::size_t from = 0;
    for (int i = 0; i < 4; ++i) {
      const std::size_t tab = i < 3 ? line.find('\t', from) : line.size();
      if (tab == std::string_view::npos) return std::nullopt;
      fields[i] = line.substr(from, tab - from);
      from = tab + 1;
    }
    SymbolFileRows::Symbol s;
    s.name = field_text(fields[0], rows.unescaped);
    s.lower = fields[1].empty() ? s.name : field_text(fields[1], rows.unescaped);
    s.kind = field_text(fields[2], rows.unescaped);
    if (std::from_chars(fields[3].data(), fields[3].data() + fields[3].size(), s.line).ec != std::errc()) return std::nullopt;
    if (s.name.empty()) return std::nullopt;
    rows.symbols.push_back(s);
  }
  if (!rows.files.empty()) rows.files.back().end = static_cast<std::uint32_t>(rows.symbols.size());
  return rows;
}

}  // namespace qyx::index
