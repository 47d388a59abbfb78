/*
 * Translates a glob into an anchored RE2 expression, compiles it once and tests relative paths
 * against it. A pattern that fails in translation or in RE2 yields no matcher, so a GlobMatcher
 * obtained from compile holds a valid expression.
 */
#include "ui_server/glob_match.hpp"

#include <re2/re2.h>

namespace qyx::client::ui_server {
namespace {

void append_literal(std::string& out, char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  // Bytes of multi-byte characters pass as they are; ASCII punctuation is escaped.
  if (u >= 0x80 || std::isalnum(u) || c == '_' || c == '/') out += c;
  else {
    out += '\\';
    out += c;
  }
}

// A bracket class starting at p[i] == '['; i ends past the closing ']'.
bool append_class(std::string& out, std::string_view p, std::size_t& i) {
  std::size_t j = i + 1;
  std::string cls = "[";
  if (j < p.size() && (p[j] == '!' || p[j] == '^')) {
    cls += '^';
    ++j;
  }
  // A "]" right after the opening, or after its negation, is a member and not the end: "[]a]"
  // becomes "[\]a]".
  bool first = true;
  for (; j < p.size(); ++j) {
    const char c = p[j];
    if (c == ']' && !first) {
      cls += ']';
      out += cls;
      i = j + 1;
      return true;
    }
    first = false;
    // The hyphen stays bare so that ranges such as a-z work; the characters special to a regex
    // class are escaped.
    if (c == '-') cls += '-';
    else if (c == '\\' || c == '[' || c == ']' || c == '^') {
      cls += '\\';
      cls += c;
    } else cls += c;
  }
  return false;  // unclosed
}

}  // namespace

std::optional<std::string> glob_to_regex(std::string_view p) {
  std::string out = "(?s)\\A";
  int braces = 0;
  for (std::size_t i = 0; i < p.size();) {
    const char c = p[i];
    if (c == '*') {
      std::size_t n = 0;
      while (i + n < p.size() && p[i + n] == '*') ++n;
      const bool at_segment_start = i == 0 || p[i - 1] == '/';
      if (n >= 2 && at_segment_start && i + n < p.size() && p[i + n] == '/') {
        out += "(?:.*/)?";  // "**/" : zero or more folders
        i += n + 1;
      } else {
        // A single star crosses "/" as well, so "*.cpp" also matches "src/a.cpp".
        out += ".*";
        i += n;
      }
      continue;
    }
    if (c == '?') out += '.';
    else if (c == '[') {
      if (!append_class(out, p, i)) return std::nullopt;
      continue;
    } else if (c == '{') {
      out += "(?:";
      ++braces;
    } else if (c == '}' && braces > 0) {
      out += ')';
      --braces;
    } else if (c == ',' && braces > 0) out += '|';
    else append_literal(out, c);
    ++i;
  }
  // An unclosed "{" would leave an open group, so the pattern is refused.
  if (braces != 0) return std::nullopt;
  out += "\\z";
  return out;
}

std::optional<GlobMatcher> GlobMatcher::compile(std::string_view pattern) {
  auto rx = glob_to_regex(pattern);
  if (!rx) return std::nullopt;
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_shared<const RE2>(*rx, opts);
  // Catches what the translation lets through, such as the reversed range "[z-a]".
  if (!re->ok()) return std::nullopt;
  GlobMatcher m;
  m.re_ = std::move(re);
  return m;
}

bool GlobMatcher::matches(std::string_view relative_path) const {
  return RE2::FullMatch(relative_path, *re_);
}

}  // namespace qyx::client::ui_server
