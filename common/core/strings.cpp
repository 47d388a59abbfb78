/*
 * Works on text as bytes: trimming, strict number parsing, ASCII case, and checking, decoding,
 * repairing and cutting UTF-8. The scalar validity check, the decoder and the lossy repair share
 * one classifier, utf8_char, so they agree on what is well-formed and on how many bytes one error
 * covers. The counting and cutting functions only tell continuation bytes from others and do not
 * validate. Views returned point into the caller's text, which must outlive them.
 */
#include "common/core/strings.hpp"

#include <charconv>
#include <cstring>

#include "common/core/utf8_valid.hpp"

namespace qyx::core {

static bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
  return s;
}

namespace {

// Length of the well-formed character at p (left > 0 bytes from there), or 0 with `bad` set to
// the length of the maximal ill-formed subpart (at least 1).
inline std::size_t utf8_char(const unsigned char* p, std::size_t left, std::size_t& bad) {
  const unsigned c = p[0];
  if (c < 0x80) return 1;
  std::size_t len;
  unsigned lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;  // below: overlong
    if (c == 0xED) hi = 0x9F;  // above: surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;  // below: overlong
    if (c == 0xF4) hi = 0x8F;  // above: past U+10FFFF
  } else {
    // C0 and C1 could start only overlong forms, and F5 to FF start nothing in UTF-8; like a stray
    // continuation byte, each is an error of one byte.
    bad = 1;
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    // k is also the number of bytes accepted so far, so a failure reports just those as one
    // subpart: E2 82 41 gives bad = 2 and leaves 41 to be read next. The bound is tested first, so
    // a cut-off character is never read past its end.
    if (k >= left || p[k] < (k == 1 ? lo : 0x80) || p[k] > (k == 1 ? hi : 0xBF)) {
      bad = k;
      return 0;
    }
  }
  return len;
}

}  // namespace

// The AVX2 variant falls back to the scalar check itself when the processor lacks AVX2, so only
// the size decides here.
bool is_valid_utf8(std::string_view s) {
  // Short texts are done before the vector loop would have started.
  if (s.size() >= 64) return is_valid_utf8_avx2(s);
  return is_valid_utf8_scalar(s);
}

bool is_valid_utf8_scalar(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    // Eight ASCII bytes at a time: most texts are mostly ASCII.
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      // A set top bit in one of the eight bytes means a non-ASCII byte; the step below then takes
      // one character before eight bytes are tried again.
      if (w & 0x8080808080808080ull) break;
      p += 8;
    }
    if (p == end) break;
    std::size_t bad = 0;
    std::size_t n = utf8_char(p, static_cast<std::size_t>(end - p), bad);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

std::optional<char32_t> decode_utf8(std::string_view s, std::size_t& i) {
  // i must be below s.size(), since utf8_char reads the first byte without a bound check.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  std::size_t bad = 0;
  const std::size_t n = utf8_char(p, s.size() - i, bad);
  if (n == 0) {
    i += bad;
    return std::nullopt;
  }
  i += n;
  switch (n) {
    case 1: return p[0];
    // The masks drop the length and continuation marks, leaving the payload bits: C3 A9 gives 03
    // << 6 | 29 = E9.
    case 2: return char32_t(p[0] & 0x1F) << 6 | (p[1] & 0x3F);
    case 3: return char32_t(p[0] & 0x0F) << 12 | char32_t(p[1] & 0x3F) << 6 | (p[2] & 0x3F);
    default:
      return char32_t(p[0] & 0x07) << 18 | char32_t(p[1] & 0x3F) << 12 | char32_t(p[2] & 0x3F) << 6 | (p[3] & 0x3F);
  }
}

std::string utf8_lossy(std::string_view s) {
  // Most texts are whole: one check and one copy instead of a copy character by character.
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 16);
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    std::size_t bad = 0;
    if (std::size_t n = utf8_char(p, static_cast<std::size_t>(end - p), bad)) {
      out.append(reinterpret_cast<const char*>(p), n);
      p += n;
    } else {
      // A subpart may be a single byte while U+FFFD takes three, so the result can outgrow both
      // the input and the reserve.
      out.append("\xEF\xBF\xBD");
      p += bad;
    }
  }
  return out;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view s, std::uint64_t max, bool allow_plus) {
  // Only one plus is removed: "++5" then fails the digit check, and "+" alone the empty check.
  if (allow_plus && !s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars reports a value past 64 bits as an error, so 18446744073709551616 is refused rather
  // than wrapped.
  if (ec != std::errc() || ptr != s.data() + s.size() || v > max) return std::nullopt;
  return v;
}

static char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  return true;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower_ascii(c);
  return out;
}

bool is_lower_hex(std::string_view s, std::size_t n) {
  if (s.size() != n) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // U+20AC becomes E2 82 AC: the top four bits go into the lead byte, then six into each
    // continuation.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string_view utf8_cut(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // s[end] is the first byte left out. While it is a continuation the cut lies inside a character,
  // so end moves back to the lead byte and drops that character whole: 61 E2 82 AC cut at 3 gives
  // 61.
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

static bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::size_t utf8_length(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += !is_continuation(c);
  return n;
}

std::string_view utf8_prefix(std::string_view s, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (is_continuation(s[i])) continue;
    // Cutting at the first byte of the next character, not at that of the last one wanted, keeps
    // the continuation bytes of the last one.
    if (chars == max_chars) return s.substr(0, i);
    ++chars;
  }
  return s;
}

std::string_view utf8_suffix(std::string_view s, std::size_t max_chars) {
  // The loop raises seen before comparing it, so a limit of zero would never match and the whole
  // text would come back.
  if (max_chars == 0) return s.substr(s.size());
  std::size_t seen = 0;
  for (std::size_t i = s.size(); i > 0; --i) {
    if (is_continuation(s[i - 1])) continue;
    if (++seen == max_chars) return s.substr(i - 1);
  }
  return s;
}

std::size_t unicode_space_len(std::string_view s, std::size_t i) {
  // Reads past the end give 0, which matches no case below, so a cut-off sequence or an i at the
  // end yields 0 and ends the loops of trim_unicode.
  const auto b = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  const unsigned c0 = b(0);
  if (c0 == ' ' || (c0 >= 0x09 && c0 <= 0x0D)) return 1;
  if (c0 == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (c0 == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (c0 == 0xE2 && b(1) == 0x80) {
    const unsigned c2 = b(2);
    if ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF) return 3;  // U+2000..200A, 2028, 2029, 202F
  }
  if (c0 == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (c0 == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

std::string_view trim_unicode(std::string_view s) {
  std::size_t begin = 0;
  while (std::size_t n = unicode_space_len(s, begin)) begin += n;
  // From the end: the last character starts at most three continuation bytes back, and it is
  // white space only when a white-space character starting there ends exactly at the end.
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t at = end - 1;
    while (at > begin && end - at < 4 && is_continuation(s[at])) --at;
    // end - at is at least 1, so the 0 returned for other characters also stops the loop. For 78
    // E3 80 80, at goes back to 1 and the length 3 equals 4 - 1, so the space is cut.
    if (unicode_space_len(s, at) != end - at) break;
    end = at;
  }
  return s.substr(begin, end - begin);
}

}  // namespace qyx::core
