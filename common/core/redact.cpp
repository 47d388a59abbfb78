#include "common/core/redact.hpp"

#include <array>
#include <mutex>
#include <optional>
#include <vector>

#include "common/core/strings.hpp"

namespace qyx::core {
namespace {

bool is_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

// A key names a credential when, lower-cased and with '_', '-' and ' ' dropped, it contains one
// of these words.
bool is_credential_name(std::string_view key) {
  std::string k;
  for (char c : key) {
    if (c == '_' || c == '-' || c == ' ') continue;
    k += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  static constexpr std::array<std::string_view, 9> words = {
      "password", "passwd", "token", "secret", "authorization", "cookie", "apikey", "invite", "devicecode"};
  for (auto w : words)
    if (k.find(w) != std::string::npos) return true;
  return false;
}

namespace {

bool value_end(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '&' || c == ',' || c == ';' || c == '"' ||
         c == '\'' || c == '}' || c == ')';
}

// Where the authority of a URL ends ("/", "?", "#") or the URL itself does.
bool authority_end(char c) {
  return c == '/' || c == '?' || c == '#' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' ||
         c == '\'' || c == '<' || c == '>' || c == '`';
}

// At `at`, the "://" of a URL: copies its user-info to `out` with the password masked
// ("u:[REDACTED]@") and returns the index after the "@"; nothing copied (`at` returned) when the
// URL has no user-info with a password.
std::size_t mask_userinfo(std::string_view text, std::size_t at, std::string& out) {
  const std::size_t start = at + 3;
  std::size_t end = start;
  while (end < text.size() && !authority_end(text[end])) ++end;
  // A password may hold a raw "@" that should have been encoded: the last one ends the user-info.
  auto auth = text.substr(start, end - start);
  auto amp = auth.rfind('@');
  if (amp == std::string_view::npos) return at;
  auto colon = auth.find(':');
  if (colon == std::string_view::npos || colon > amp || colon + 1 == amp) return at;
  out.append(text.substr(at, 3 + colon + 1));
  out += "[REDACTED]";
  return start + amp;
}

}  // namespace

namespace {

// Where an unquoted value ends: white space (any Unicode), the separators of query strings,
// cookies and lists, and the quotes and brackets around it.
std::size_t value_end_at(std::string_view text, std::size_t i) {
  const std::size_t n = text.size();
  while (i < n && !value_end(text[i]) && core::unicode_space_len(text, i) == 0) ++i;
  return i;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The end of the quoted text that starts with the quote at `at` (after its closing quote), or
// nothing when it does not close on the same line. Backslash escapes are skipped.
std::optional<std::size_t> closing_quote(std::string_view text, std::size_t at) {
  const char q = text[at];
  for (std::size_t k = at + 1; k < text.size(); ++k) {
    if (text[k] == '\\') {
      ++k;
      continue;
    }
    if (text[k] == '\n') return std::nullopt;
    if (text[k] == q) return k + 1;
  }
  return std::nullopt;
}

}  // namespace

namespace {

struct KnownSecrets {
  std::mutex mutex;
  std::vector<std::string> values;
};
KnownSecrets& known_secrets() {
  static KnownSecrets k;
  return k;
}

void mask_known_values(std::string& text) {
  auto& k = known_secrets();
  std::lock_guard lock(k.mutex);
  for (const auto& v : k.values) {
    for (std::size_t at = text.find(v); at != std::string::npos; at = text.find(v, at + 10))
      text.replace(at, v.size(), "[REDACTED]");
  }
}

}  // namespace

std::string mask_known_secrets(std::string_view text) {
  std::string out(text);
  mask_known_values(out);
  return out;
}

void add_redacted_value(std::string value) {
  if (value.size() < 8) return;
  auto& k = known_secrets();
  std::lock_guard lock(k.mutex);
  for (const auto& v : k.values)
    if (v == value) return;
  k.values.push_back(std::move(value));
}

// A credential word, a separator (":" or "=" between optional blanks) and a value become the word
// as written and "=[REDACTED]". A JSON member ("password": "x") keeps its form and loses only the
// value inside its quotes, so the line stays readable JSON.
std::string redact_secrets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0, n = text.size();
  while (i < n) {
    if (text[i] == ':' && text.substr(i, 3) == "://") {
      if (std::size_t next = mask_userinfo(text, i, out); next != i) {
        i = next;
        continue;
      }
    }
    if (!is_key_char(text[i])) {
      out += text[i++];
      continue;
    }
    // Read one key word; "api key" (with a blank) counts as one key too.
    std::size_t ks = i;
    while (i < n && is_key_char(text[i])) ++i;
    if (i + 1 < n && text[i] == ' ' && ascii_lower(text.substr(ks, i - ks)) == "api" && is_key_char(text[i + 1])) {
      ++i;
      while (i < n && is_key_char(text[i])) ++i;
    }
    std::string_view key = text.substr(ks, i - ks);
    out.append(key);
    if (!is_credential_name(key)) continue;
    std::size_t j = i;
    const bool json_member = j < n && (text[j] == '"' || text[j] == '\'');
    if (json_member) ++j;
    while (j < n && is_blank(text[j])) ++j;
    if (j >= n || (text[j] != '=' && text[j] != ':')) continue;
    ++j;
    while (j < n && is_blank(text[j])) ++j;
    if (j >= n) continue;
    if (json_member) {
      if (text[j] == '"' || text[j] == '\'') {
        auto close = closing_quote(text, j);
        if (!close) continue;
        out.append(text.substr(i, j + 1 - i));
        out += "[REDACTED]";
        i = *close - 1;  // the closing quote stays
        continue;
      }
      std::size_t ve = value_end_at(text, j);
      if (ve == j) continue;
      out.append(text.substr(i, j - i));
      out += "[REDACTED]";
      i = ve;
      continue;
    }
    std::size_t ve = j;
    if (text[j] == '"' || text[j] == '\'') {
      // A quoted value goes whole; an unclosed quote is part of a plain value.
      if (auto close = closing_quote(text, j)) ve = *close;
      else ve = value_end_at(text, j + 1);
    } else {
      // An authentication scheme and its credential ("Bearer xyz") are one value: for any word
      // of letters after an authorization key, and for Bearer and Basic after any key.
      std::size_t w = j;
      while (w < n && is_letter(text[w])) ++w;
      std::size_t after = w;
      while (after < n && is_blank(text[after])) ++after;
      const auto scheme = ascii_lower(text.substr(j, w - j));
      const bool scheme_word = w > j && (w == n || is_blank(text[w])) &&
                               (contains(ascii_lower(key), "authorization") || scheme == "bearer" || scheme == "basic");
      if (scheme_word && after > w && value_end_at(text, after) > after) ve = value_end_at(text, after);
      else ve = value_end_at(text, j);
    }
    if (ve == j) continue;
    out += "=[REDACTED]";
    i = ve;
  }
  mask_known_values(out);
  return out;
}

}  // namespace qyx::core
