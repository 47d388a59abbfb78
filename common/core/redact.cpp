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

}  // namespace

std::string redact_secrets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0, n = text.size();
  while (i < n) {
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
