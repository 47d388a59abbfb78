/*
 * Turns the body of an HTTP response into UTF-8 by the charset its content type names. A body with
 * no charset, or with UTF-8, goes straight through the lossy UTF-8 reading; another charset goes
 * through iconv, and the lossy reading is the fallback when iconv does not know the name.
 */
#include "search/http_text.hpp"

#include <iconv.h>

#include <cerrno>

#include "common/core/strings.hpp"

namespace qyx::search {
namespace {

// Through iconv; nothing converted when iconv does not know the charset.
bool convert(std::string_view bytes, const std::string& charset, std::string& out) {
  iconv_t cd = ::iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  out.clear();
  out.reserve(bytes.size() * 2 + 16);
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  char buf[16384];
  while (in_left > 0) {
    char* op = buf;
    std::size_t out_left = sizeof buf;
    const std::size_t rc = ::iconv(cd, &in, &in_left, &op, &out_left);
    out.append(buf, sizeof buf - out_left);
    // E2BIG only means that `buf` is full: iconv has moved `in` on, and the next round continues
    // there with an emptied buffer.
    if (rc == static_cast<std::size_t>(-1) && errno != E2BIG) {
      // A byte that is no character of the charset, or a sequence cut off at the end.
      out += "\xEF\xBF\xBD";
      // One byte is given up for each U+FFFD, so the loop always advances.
      ++in;
      --in_left;
      ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  // A call without input writes out what the converter still holds back.
  char* op = buf;
  std::size_t out_left = sizeof buf;
  ::iconv(cd, nullptr, nullptr, &op, &out_left);
  out.append(buf, sizeof buf - out_left);
  ::iconv_close(cd);
  return true;
}

}  // namespace

std::string content_type_charset(std::string_view content_type) {
  const std::string lower = core::ascii_lower(content_type);
  std::size_t at = 0;
  while ((at = lower.find("charset", at)) != std::string::npos) {
    std::size_t p = at + 7;
    // Only a parameter name: after ";" (with blanks) and before "=".
    std::size_t back = at;
    while (back > 0 && (lower[back - 1] == ' ' || lower[back - 1] == '\t')) --back;
    // Moved on before the checks, or a rejected match would be found again: in "text/html;
    // xcharset=a; charset=b" the first is passed over and "b" is returned.
    at = p;
    if (back == 0 || lower[back - 1] != ';') continue;
    while (p < lower.size() && (lower[p] == ' ' || lower[p] == '\t')) ++p;
    if (p >= lower.size() || lower[p] != '=') continue;
    ++p;
    while (p < lower.size() && (lower[p] == ' ' || lower[p] == '\t')) ++p;
    std::size_t end = lower.find(';', p);
    std::string_view value = core::trim(std::string_view(lower).substr(p, end == std::string::npos ? std::string::npos : end - p));
    // The value is lower-case already, so charset="UTF-8" gives utf-8, which response_text
    // compares with.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return std::string(value);
  }
  return {};
}

std::string response_text(std::string_view body, std::string_view content_type) {
  const std::string charset = content_type_charset(content_type);
  if (charset.empty() || charset == "utf-8" || charset == "utf8") return core::utf8_lossy(body);
  std::string out;
  if (convert(body, charset, out)) return out;
  return core::utf8_lossy(body);
}

}  // namespace qyx::search
