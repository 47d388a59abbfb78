// The text fields of the index's small per-layer tables (symbol, link and edge files): a field
// is written with its backslashes, tabs and line feeds escaped, so tabs and line feeds can
// separate fields and lines.
#pragma once
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace qyx::index {

inline void append_table_field(std::string& out, std::string_view field) {
  for (char c : field) {
    if (c == '\\') out += "\\\\";
    else if (c == '\t') out += "\\t";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
}

// The field as written, its escapes undone (into `store` when it has any).
inline std::string_view table_field_text(std::string_view raw, std::deque<std::string>& store) {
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

// The N tab-separated fields of a line, the last running to its end; false with fewer.
template <std::size_t N>
bool split_table_fields(std::string_view line, std::string_view (&fields)[N]) {
  std::size_t from = 0;
  for (std::size_t i = 0; i < N; ++i) {
    const std::size_t tab = i + 1 < N ? line.find('\t', from) : line.size();
    if (tab == std::string_view::npos) return false;
    fields[i] = line.substr(from, tab - from);
    from = tab + 1;
  }
  return true;
}

}  // namespace qyx::index
