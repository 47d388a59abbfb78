// Data files and the project's Markdown API documents, read through the client and reshaped
// here. A file that cannot be read is the empty text, never an error.
#include <unicode/uchar.h>

#include "common/core/strings.hpp"
#include "common/core/json_value.hpp"
#include "packs/pack_client.hpp"
#include "tools/tool_args.hpp"

namespace qyx::packs {
namespace {

using nlohmann::json;
using tools::arg_count;
using tools::arg_str;

// Documents api_surface reports at most; each one with a path costs a separate read through the
// client.
constexpr std::size_t kSurfaceDocs = 40;
constexpr std::size_t kSurfaceHeadings = 10;

// Splits at each comma and trims the cells. "a, b," gives "a", "b" and "": the text after the last
// comma is a cell too, even when empty.
PackResult csv_read(const PackCall& c) {
  auto text = read_text(c, arg_str(c.args, "path"));
  if (!text) return std::nullopt;
  const auto lines = split_lines(*text);
  const std::uint64_t limit = arg_count(c.args, "limit", 20);
  json rows = json::array();
  for (std::size_t i = 0; i < lines.size() && i < limit; ++i) {
    json row = json::array();
    std::string_view rest = lines[i];
    while (true) {
      const auto comma = rest.find(',');
      row.push_back(std::string(core::trim(rest.substr(0, comma))));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    rows.push_back(std::move(row));
  }
  // total_lines counts the whole file, not just the rows returned, so the caller can tell that the
  // limit cut something off.
  return agent::ToolResult(json{{"rows", std::move(rows)}, {"total_lines", lines.size()}});
}

PackResult data_head(const PackCall& c) {
  auto text = read_text(c, arg_str(c.args, "path"));
  if (!text) return std::nullopt;
  const auto lines = split_lines(*text);
  const std::uint64_t n = arg_count(c.args, "n", 20);
  std::string head;
  for (std::size_t i = 0; i < lines.size() && i < n; ++i) {
    // The newline goes between lines, so the head never ends with an extra one.
    if (i) head += '\n';
    head += lines[i];
  }
  return agent::ToolResult(json{{"head", std::move(head)}, {"total_lines", lines.size()}});
}

// Letters and digits of any script, "-", ":" and "_".
bool tag_char(char32_t cp) { return cp == '-' || cp == ':' || cp == '_' || u_isalnum(static_cast<UChar32>(cp)); }

// Counts names by scanning from "<" to the next ">", without checking nesting. "<a><b/></a>" gives
// a: 2, b: 1, because opening and closing tags count alike.
PackResult xml_parse(const PackCall& c) {
  auto text = read_text(c, arg_str(c.args, "path"));
  if (!text) return std::nullopt;
  std::map<std::string, std::uint64_t> tags;
  const std::string_view t = *text;
  for (std::size_t open = t.find('<'); open != std::string_view::npos; open = t.find('<', open)) {
    const auto close = t.find('>', open + 1);
    // A "<" that is never closed ends the scan; the tags counted so far are still returned.
    if (close == std::string_view::npos) break;
    std::string_view inner = t.substr(open + 1, close - open - 1);
    while (!inner.empty() && (inner[0] == '!' || inner[0] == '/' || inner[0] == '?')) inner.remove_prefix(1);
    std::size_t i = 0, end = 0;
    while (i < inner.size()) {
      auto cp = core::decode_utf8(inner, i);
      if (!cp || !tag_char(*cp)) break;
      // end moves only after a character is accepted, so the one that stops the loop is left out
      // of the name. It is a byte offset, as substr needs.
      end = i;
    }
    if (end > 0) ++tags[std::string(inner.substr(0, end))];
    open = close + 1;
  }
  return agent::ToolResult(json{{"chars", core::utf8_length(t)}, {"tags", tags}});
}

PackResult api_read(const PackCall& c) { return as_result(local_fs(c, {{"action", "read"}, {"path", c.resolved}})); }

PackResult api_grep(const PackCall& c) {
  return as_result(local_fs(
      c, {{"action", "grep"}, {"glob", "**/*.md"}, {"path", c.resolved}, {"pattern", arg_str(c.args, "query")}}));
}

// Takes top-level headings only: "## Part" does not start with "# ". Repeated marks are stripped,
// so "# # Title" gives "Title".
json headings_of(std::string_view text) {
  json out = json::array();
  for (std::string_view line : split_lines(text)) {
    if (out.size() >= kSurfaceHeadings) break;
    if (line.size() < 2 || !line.starts_with("# ")) continue;
    while (line.starts_with("# ")) line.remove_prefix(2);
    out.push_back(std::string(core::trim(line)));
  }
  return out;
}

// The client lists the documents relative to the root it searched; each is read there.
PackResult api_surface(const PackCall& c) {
  // One glob finds the documents, then each is read in turn. If a read brings no answer at all,
  // the whole call ends with nullopt and the documents gathered so far are dropped.
  auto listing = local_fs(c, {{"action", "glob"}, {"path", c.resolved}, {"pattern", "**/*.md"}});
  if (!listing) return std::nullopt;
  json docs = json::array();
  for (const auto& e : entries_of(*listing)) {
    if (docs.size() >= kSurfaceDocs) break;
    const std::string file = core::string_member(e, "path");
    std::string text;
    if (!file.empty()) {
      auto read = read_text(c, resolve_pack_path(file, c.resolved));
      if (!read) return std::nullopt;
      text = std::move(*read);
    }
    // An entry without a path, or a file read as empty text, is still listed, with no headings.
    docs.push_back({{"file", file}, {"headings", headings_of(text)}});
  }
  return agent::ToolResult(json{{"docs", std::move(docs)}});
}

constexpr PackTool kRows[] = {
    {"csv_read", csv_read}, {"data_head", data_head}, {"xml_parse", xml_parse},
    {"api_read", api_read}, {"api_grep", api_grep},   {"api_surface", api_surface},
};

}  // namespace

// The table has static storage, so the span stays valid for the life of the process.
std::span<const PackTool> data_pack_tools() { return kRows; }

}  // namespace qyx::packs
