#include "common/core/redact.hpp"

#include <array>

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
    // Optional closing quote of a JSON key, blanks, then the separator.
    std::size_t j = i;
    if (j < n && (text[j] == '"' || text[j] == '\'')) ++j;
    while (j < n && text[j] == ' ') ++j;
    if (j >= n || (text[j] != '=' && text[j] != ':')) continue;
    ++j;
    while (j < n && text[j] == ' ') ++j;
    bool quoted = j < n && (text[j] == '"' || text[j] == '\'');
    char q = quoted ? text[j] : 0;
    std::size_t vs = quoted ? j + 1 : j;
    std::size_t ve = vs;
    if (quoted) {
      while (ve < n && text[ve] != q) ++ve;
    } else {
      // An authorization scheme word ("Bearer xyz") belongs to the value.
      std::size_t w = ve;
      while (w < n && !value_end(text[w])) ++w;
      auto scheme = ascii_lower(text.substr(ve, w - ve));
      if ((scheme == "bearer" || scheme == "basic") && w < n && text[w] == ' ') ve = w + 1;
      while (ve < n && !value_end(text[ve])) ++ve;
    }
    if (ve == vs) continue;
    out.append(text.substr(i, vs - i));
    out += "[REDACTED]";
    i = ve;
  }
  return out;
}

}  // namespace qyx::core
