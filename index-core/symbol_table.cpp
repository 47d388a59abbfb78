// The compact symbol table (see symbol_table.hpp).
#include "index-core/symbol_table.hpp"

#include <charconv>

#include "common/core/hash.hpp"
#include "common/core/unicode.hpp"
#include "common/platform/project_files.hpp"
#include "index-core/index_files.hpp"
#include "index-core/json_member.hpp"
#include "index-core/table_fields.hpp"

namespace qyx::index {

using nlohmann::json;

namespace {

// The head includes its own line feed, so the reader's starts_with matches a complete first line
// and the layer's text begins at head.size(). A file whose head differs in any byte, the number
// included, is refused as a whole.
constexpr std::string_view kHead = "qyx-symbols 1\n";
constexpr std::string_view kLinkHead = "qyx-links 1\n";

std::string lowered(std::string_view text) {
  if (auto view = core::unicode_lower_view(text)) return std::string(*view);
  return core::unicode_lower(text);
}

// A line number as a reader of the shard's text gets it: a non-negative integer, else 0.
std::uint64_t answered_line(const json& element) {
  const json& line = json_member(element, "line");
  // The unsigned case comes first because is_number_integer is also true for unsigned values: one
  // above the int64 range read as int64 would come out negative and be answered as 0. The signed
  // case below is still needed, since a value built from a plain int is stored as signed. A float
  // such as 12.0 gives 0.
  if (line.is_number_unsigned()) return line.get<std::uint64_t>();
  if (line.is_number_integer() && line.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(line.get<std::int64_t>());
  return 0;
}

}  // namespace

bool is_symbol_file_name(std::string_view name) { return name.ends_with(".sym"); }
bool is_link_file_name(std::string_view name) { return name.ends_with(".links"); }

std::string links_hash(const json& deps, const json& dependents) {
  // FNV-1a over each list's texts, each ended by a zero byte (a value that is no text by a one),
  // a list by a line feed, "-" for no list: a resolution hashes every entry, so no text is made.
  std::uint64_t h = 0xcbf29ce484222325ULL;
  auto feed = [&h](std::string_view bytes) {
    for (char c : bytes) {
      // Without the cast, a byte of 0x80 or more would be sign-extended where char is signed and
      // flip the upper bits of the hash, so the result would depend on the platform.
      h ^= static_cast<unsigned char>(c);
      h *= 0x100000001b3ULL;
    }
  };
  // For deps ["a"] and no dependents the bytes are a, 0, line feed, "-", line feed. The zero byte
  // keeps ["ab"] apart from ["a","b"]; it is the string's own terminator, taken in by size() + 1.
  // An empty array feeds only the line feed, so it hashes differently from a missing list. The
  // order of the elements counts too.
  for (const json* list : {&deps, &dependents}) {
    if (!list->is_array()) feed("-");
    else
      for (const auto& v : *list)
        if (v.is_string()) feed(std::string_view(v.get_ref<const std::string&>().c_str(), v.get_ref<const std::string&>().size() + 1));
        else feed("\1");
    feed("\n");
  }
  return core::hex64(h);
}

std::string link_file_text(std::string_view layer, const std::vector<json::const_iterator>& members) {
  std::string out(kLinkHead);
  append_table_field(out, layer);
  out += '\n';
  // The view leads into the string held by the entry, so it is good only while the entry is
  // unchanged; here it is copied into the output at once.
  auto text_of = [](const json& entry, const char* key) {
    const json& v = json_member(entry, key);
    return v.is_string() ? std::string_view(v.get_ref<const std::string&>()) : std::string_view();
  };
  for (const auto& it : members) {
    const json& entry = *it;
    out += 'F';
    append_table_field(out, it.key());
    out += '\t';
    append_table_field(out, text_of(entry, "ext"));
    out += '\t';
    append_table_field(out, text_of(entry, "namespace"));
    out += '\t';
    // Hex digits hold no tab, line feed or backslash, so this field goes out unescaped and
    // read_link_file takes it back raw.
    out += links_hash(json_member(entry, "deps"), json_member(entry, "dependents"));
    out += '\n';
    if (const json& imports = json_member(entry, "imports"); imports.is_array())
      for (const auto& spec : imports) {
        if (!spec.is_string()) continue;
        out += 'I';
        append_table_field(out, spec.get_ref<const std::string&>());
        out += '\n';
      }
  }
  return out;
}

std::string symbol_file_text(std::string_view layer, const std::vector<json::const_iterator>& members) {
  std::string out(kHead);
  append_table_field(out, layer);
  out += '\n';
  for (const auto& it : members) {
    const json& entry = *it;
    // Stays null both for a missing key and for a null value. Any other value, even an empty array
    // or one that is no array, writes the flag 1, though only an array gives symbol lines.
    const json* detail = nullptr;
    if (entry.is_object())
      if (auto d = entry.find("symbols_detail"); d != entry.end() && !d->is_null()) detail = &*d;
    out += 'F';
    append_table_field(out, it.key());
    out += detail ? "\t1\n" : "\t0\n";
    if (!detail || !detail->is_array()) continue;
    for (const auto& element : *detail) {
      const json& name = json_member(element, "name");
      // An empty name must not be written: read_symbol_file refuses the whole file on a symbol
      // without a name, not just that line.
      if (!element.is_object() || !name.is_string() || name.get_ref<const std::string&>().empty()) continue;
      const std::string& text = name.get_ref<const std::string&>();
      const json& kind = json_member(element, "kind");
      out += 'S';
      append_table_field(out, text);
      out += '\t';
      if (std::string low = lowered(text); low != text) append_table_field(out, low);
      out += '\t';
      append_table_field(out, kind.is_string() ? std::string_view(kind.get_ref<const std::string&>()) : std::string_view("fn"));
      out += '\t';
      out += std::to_string(answered_line(element));
      out += '\n';
    }
  }
  return out;
}

// The records and names are filled before the commit, so after an error they may name files that
// were not written.
std::expected<void, std::string> write_symbol_files(const fs::path& dir,
                                                    const std::map<std::string, std::vector<json::const_iterator>>& layers,
                                                    json& records, std::set<std::string>& names) {
  ShardBatch batch(dir);
  bool any = false;
  for (const auto& [layer, members] : layers) {
    // A layer without a manifest record gets neither file, as nothing would name them.
    auto record = records.find(layer);
    if (record == records.end() || !record->is_object()) continue;
    for (const bool links : {false, true}) {
      std::string text = links ? link_file_text(layer, members) : symbol_file_text(layer, members);
      std::string hash = core::fnv1a64_hex(text);
      // The name carries the first 8 digits of the text's hash, so changed text normally goes to a
      // new file and the one an older manifest names is left as it is. A stem "core" and a hash
      // starting 01234567 give "core.01234567.sym".
      std::string name = shard_file_stem(layer) + "." + hash.substr(0, 8) + (links ? ".links" : ".sym");
      // Compares the full hash of the bytes on disk, since a file of the right name may still be
      // damaged or share only the 8 digits.
      if (file_hash_of(dir / name) != hash) {
        if (auto r = batch.add(name, text, hash); !r) return std::unexpected("symbols " + (dir / name).string() + ": " + r.error());
        any = true;
      }
      (*record)[links ? kLinkFileKey : kSymbolFileKey] = name;
      (*record)[links ? kLinkHashKey : kSymbolHashKey] = std::move(hash);
      // The name is moved only here, after the record has taken its copy.
      names.insert(std::move(name));
    }
  }
  if (any)
    if (auto r = batch.commit(); !r) return std::unexpected("symbols " + batch.failed().string() + ": " + r.error());
  return {};
}

namespace {

// A file of the forms above read into `rows`: there whole (its fnv1a64_hex `hash`), `head` first,
// then the layer's line; `on_line(tag, rest)` takes each line after it and answers false for one
// out of form (so does the reader for a last line without its line feed).
template <class Rows, class Fn>
bool read_tagged_lines(const fs::path& file, std::string_view hash, std::string_view head, Rows& rows, const Fn& on_line) {
  auto text = platform::read_qyx_file(file);
  if (!text || core::fnv1a64_hex(*text) != hash || !text->starts_with(head)) return false;
  // The text is moved to its final place before any view is taken; every view made below leads
  // into this string or into `unescaped`.
  rows.text = std::make_unique<const std::string>(std::move(*text));
  const std::string_view all = *rows.text;
  std::size_t pos = all.find('\n', head.size());  // the layer's line
  if (pos == std::string_view::npos) return false;
  rows.layer = table_field_text(all.substr(head.size(), pos - head.size()), rows.unescaped);
  ++pos;
  while (pos < all.size()) {
    const std::size_t end = all.find('\n', pos);
    if (end == std::string_view::npos) return false;
    // The line runs from after the tag to before the line feed: "Fa\t1" gives tag F and "a\t1". An
    // empty line has the line feed itself as its tag, which both callers refuse.
    const std::string_view line = all.substr(pos + 1, end - pos - 1);
    const char tag = all[pos];
    pos = end + 1;
    if (!on_line(tag, line)) return false;
  }
  return true;
}

}  // namespace

std::optional<SymbolFileRows> read_symbol_file(const fs::path& file, std::string_view hash, bool symbols) {
  SymbolFileRows rows;
  const bool whole = read_tagged_lines(file, hash, kHead, rows, [&](char tag, std::string_view line) {
    if (tag == 'F') {
      // A tab inside the path is written escaped, so the last tab is the one before the flag.
      const auto tab = line.rfind('\t');
      if (tab == std::string_view::npos) return false;
      // A file's range is half-open and is closed when the next file starts. Two files with 3 and
      // 2 symbols get 0 to 3 and 3 to 5; the last one is closed after the read.
      if (!rows.files.empty()) rows.files.back().end = static_cast<std::uint32_t>(rows.symbols.size());
      rows.files.push_back({table_field_text(line.substr(0, tab), rows.unescaped), line.substr(tab + 1) == "1",
                            static_cast<std::uint32_t>(rows.symbols.size()), 0});
      return true;
    }
    if (tag != 'S' || rows.files.empty()) return false;
    // Symbol lines are passed over unparsed here, so a malformed one goes unnoticed when only the
    // files are asked for.
    if (!symbols) return true;
    std::string_view fields[4];
    if (!split_table_fields(line, fields)) return false;
    SymbolFileRows::Symbol s;
    s.name = table_field_text(fields[0], rows.unescaped);
    s.lower = fields[1].empty() ? s.name : table_field_text(fields[1], rows.unescaped);
    s.kind = table_field_text(fields[2], rows.unescaped);
    // An empty field or a number too large for 64 bits gives an error and ends the read of the
    // whole file.
    if (std::from_chars(fields[3].data(), fields[3].data() + fields[3].size(), s.line).ec != std::errc()) return false;
    if (s.name.empty()) return false;
    rows.symbols.push_back(s);
    return true;
  });
  if (!whole) return std::nullopt;
  if (!rows.files.empty()) rows.files.back().end = static_cast<std::uint32_t>(rows.symbols.size());
  return rows;
}

std::optional<LinkFileRows> read_link_file(const fs::path& file, std::string_view hash) {
  LinkFileRows rows;
  const bool whole = read_tagged_lines(file, hash, kLinkHead, rows, [&](char tag, std::string_view line) {
    // An import takes the rest of its line as one field. One that comes before any file falls
    // through to the tag check below and is refused.
    if (tag == 'I' && !rows.files.empty()) {
      rows.imports.push_back(table_field_text(line, rows.unescaped));
      return true;
    }
    std::string_view fields[4];
    if (tag != 'F' || !split_table_fields(line, fields)) return false;
    // Closes the previous file's range of imports, as read_symbol_file does for symbols.
    if (!rows.files.empty()) rows.files.back().end = static_cast<std::uint32_t>(rows.imports.size());
    rows.files.push_back({table_field_text(fields[0], rows.unescaped), table_field_text(fields[1], rows.unescaped),
                          table_field_text(fields[2], rows.unescaped), fields[3],
                          static_cast<std::uint32_t>(rows.imports.size()), 0});
    return true;
  });
  if (!whole) return std::nullopt;
  if (!rows.files.empty()) rows.files.back().end = static_cast<std::uint32_t>(rows.imports.size());
  return rows;
}

}  // namespace qyx::index
