/*
 * Helpers for the pack families: they resolve paths, build shell command lines, and split, filter
 * and count the text and JSON that come back. They keep no state between calls. The functions
 * returning string views point into the caller's text, which must stay alive as long as the views
 * are used.
 */
#include "packs/pack_shared.hpp"

#include "common/core/strings.hpp"
#include "tools/file_git_tools.hpp"

namespace qyx::packs {
namespace {

// True for a word made only of characters the shell takes literally. An empty word is not plain:
// unquoted, it would vanish from the command line and shift the later arguments.
bool plain_word(std::string_view w) {
  if (w.empty()) return false;
  for (unsigned char c : w) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.' || c == '/' || c == ',' || c == ':' || c == '=' || c == '+' || c == '@' ||
                    c == '%';
    if (!ok) return false;
  }
  return true;
}

template <class Range>
std::string join_words(const Range& words) {
  std::string out;
  for (std::string_view w : words) {
    if (!out.empty()) out += ' ';
    out += plain_word(w) ? std::string(w) : tools::shell_quote(w);
  }
  return out;
}

}  // namespace

std::string resolve_pack_path(std::string_view path, std::string_view project) {
  if (path.empty()) return std::string(project);
  if (path.starts_with('/')) return std::string(path);
  if (project.empty()) return std::string(path);
  std::string out(project);
  // Avoids a double slash: "/w/p" and "/w/p/" both give "/w/p/src/a" for "src/a".
  if (!out.ends_with('/')) out += '/';
  out += path;
  return out;
}

std::string shell_line(std::initializer_list<std::string_view> words) { return join_words(words); }
std::string shell_line(const std::vector<std::string>& words) { return join_words(words); }

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The "\r" is cut only as part of "\r\n": "a\r\nb\r" gives "a" and "b\r".
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::string_view last_component(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::optional<std::size_t> find_contained_name(const std::vector<std::string>& lines, const nlohmann::json& args) {
  std::string_view name;
  if (args.is_object())
    if (auto it = args.find("name"); it != args.end() && it->is_string()) name = it->get_ref<const std::string&>();
  name = core::trim(name);
  // An empty name matches at index 0; with no lines at all the result is nothing.
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (name.empty() || lines[i].find(name) != std::string::npos) return i;
  return std::nullopt;
}

void retain_by_file_name(std::vector<nlohmann::json>& list, std::string_view name) {
  std::erase_if(list, [&](const nlohmann::json& e) {
    if (!e.is_object()) return true;
    auto it = e.find("file");
    return it == e.end() || !it->is_string() || last_component(it->get_ref<const std::string&>()) != name;
  });
}

nlohmann::json collect_tool_names(const std::vector<nlohmann::json>& defs) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& d : defs) {
    const nlohmann::json* name = nullptr;
    if (d.is_object())
      if (auto f = d.find("function"); f != d.end() && f->is_object())
        if (auto n = f->find("name"); n != f->end()) name = &*n;
    // A definition without a name still adds a null, so positions in the result match those in
    // `defs`.
    out.push_back(name ? *name : nlohmann::json());
  }
  return out;
}

std::string extension_key(std::string_view path) {
  const std::string_view comp = last_component(path);
  const auto dot = comp.rfind('.');
  // ".bashrc" has its only dot in front and counts as "none"; ".." needs its own test because its
  // last dot is at 1. "a.tar.gz" gives "gz".
  if (comp.empty() || comp == ".." || dot == std::string_view::npos || dot == 0) return "none";
  const std::string_view ext = comp.substr(dot + 1);
  // The key may end up in JSON, and nlohmann's dump() by default throws on ill-formed UTF-8.
  if (!core::is_valid_utf8(ext)) return "none";
  return std::string(ext);
}

std::map<std::string, std::uint64_t> count_files_by_extension(std::string_view listing) {
  std::map<std::string, std::uint64_t> out;
  for (std::string_view line : split_lines(listing)) {
    // split_lines leaves a "\r" on an unterminated last line; kept, it would count "txt\r" apart
    // from "txt".
    if (line.ends_with('\r')) line.remove_suffix(1);
    ++out[extension_key(line)];
  }
  return out;
}

}  // namespace qyx::packs
