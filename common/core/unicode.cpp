#include "common/core/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>

#include <climits>
#include <cstdint>
#include <vector>

#include "common/core/strings.hpp"

namespace qyx::core {

namespace {

UCaseMap* open_root_case_map() {
  UErrorCode err = U_ZERO_ERROR;
  UCaseMap* map = ucasemap_open("", 0, &err);  // root locale: no Turkish or Lithuanian rules
  return U_FAILURE(err) ? nullptr : map;
}

std::optional<std::string_view> icu_lower(UCaseMap* map, std::string_view s, std::string& buf) {
  if (!map || s.size() > static_cast<std::size_t>(INT32_MAX / 4)) return std::nullopt;
  buf.resize(s.size() + s.size() / 2 + 16);
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode err = U_ZERO_ERROR;
    int32_t n = ucasemap_utf8ToLower(map, buf.data(), static_cast<int32_t>(buf.size()), s.data(),
                                     static_cast<int32_t>(s.size()), &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      buf.resize(static_cast<std::size_t>(n) + 1);
      continue;
    }
    if (U_FAILURE(err)) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return std::string_view(buf);
  }
  return std::nullopt;
}

// ICU's lower case of every character of the Basic Multilingual Plane whose lower case is one
// character of the same UTF-8 length; 0 for the others (and for surrogates), whose texts go
// through ICU itself. Built once per process.
struct LowerTable {
  std::vector<char16_t> bmp = std::vector<char16_t>(0x10000, 0);

  LowerTable() {
    UCaseMap* map = open_root_case_map();
    if (!map) return;
    std::string one, buf;
    for (char32_t cp = 0x80; cp < 0x10000; ++cp) {
      if (cp >= 0xD800 && cp <= 0xDFFF) continue;
      if (cp == 0x3A3) continue;  // capital sigma: its lower case depends on the letters around it
      one.clear();
      append_utf8(one, cp);
      auto low = icu_lower(map, one, buf);
      if (!low || low->size() != one.size()) continue;
      std::size_t end = 0;
      auto lc = decode_utf8(*low, end);
      if (lc && end == low->size() && *lc < 0x10000) bmp[cp] = static_cast<char16_t>(*lc);
    }
    ucasemap_close(map);
  }
};

const LowerTable& lower_table() {
  static const LowerTable t;
  return t;
}

// The table's lower case of `s` into `out`: false when a character needs ICU (sigma, İ,
// characters beyond the BMP, anything ill-formed), `out` then holding nothing of use.
bool table_lower(const std::vector<char16_t>& table, std::string_view s, std::string& out) {
  out.resize(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  char* o = out.data();
  const std::size_t n = s.size();
  for (std::size_t i = 0; i < n;) {
    unsigned c = p[i];
    if (c < 0x80) {
      o[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      ++i;
    } else if (c >= 0xC2 && c <= 0xDF && i + 1 < n && (p[i + 1] & 0xC0) == 0x80) {
      char32_t low = table[(c & 0x1F) << 6 | (p[i + 1] & 0x3F)];
      if (!low) return false;
      o[i] = static_cast<char>(0xC0 | (low >> 6));
      o[i + 1] = static_cast<char>(0x80 | (low & 0x3F));
      i += 2;
    } else if ((c & 0xF0) == 0xE0 && i + 2 < n && (p[i + 1] & 0xC0) == 0x80 && (p[i + 2] & 0xC0) == 0x80) {
      // Overlong forms and surrogates have no entry and fall through to the checked path.
      char32_t low = table[(c & 0x0F) << 12 | (p[i + 1] & 0x3F) << 6 | (p[i + 2] & 0x3F)];
      if (!low || (((c & 0x0F) << 12 | (p[i + 1] & 0x3F) << 6) < 0x800)) return false;
      o[i] = static_cast<char>(0xE0 | (low >> 12));
      o[i + 1] = static_cast<char>(0x80 | ((low >> 6) & 0x3F));
      o[i + 2] = static_cast<char>(0x80 | (low & 0x3F));
      i += 3;
    } else {
      return false;
    }
  }
  return true;
}

// Each thread's ICU case map, and the buffer of unicode_lower_view, reused from call to call: a
// search lower-cases every message of the store, so allocations per text would dominate.
class Lowerer {
 public:
  Lowerer() : table_(lower_table().bmp), map_(open_root_case_map()) {}
  ~Lowerer() {
    if (map_) ucasemap_close(map_);
  }
  Lowerer(const Lowerer&) = delete;
  Lowerer& operator=(const Lowerer&) = delete;

  // Nothing for text that is not well-formed UTF-8. The view lives until the next call.
  std::optional<std::string_view> lower(std::string_view s) { return lower_into(s, buf_); }

  // The lower case of well-formed `s` into `out`, a view of it; nothing for ill-formed text.
  std::optional<std::string_view> lower_into(std::string_view s, std::string& out) const {
    if (table_lower(table_, s, out)) return std::string_view(out);
    if (!is_valid_utf8(s)) return std::nullopt;
    return icu_lower(map_, s, out);
  }

 private:
  const std::vector<char16_t>& table_;
  UCaseMap* map_ = nullptr;
  std::string buf_;
};

Lowerer& lowerer() {
  thread_local Lowerer l;
  return l;
}

}  // namespace

std::optional<std::string_view> unicode_lower_view(std::string_view text) { return lowerer().lower(text); }

// Straight into the string returned: the thread's buffer would stay as large as the longest
// text the thread ever lowered, some 16 KB for each of the hundred threads of a busy server.
std::string unicode_lower(std::string_view text) {
  std::string repaired;
  if (!is_valid_utf8(text)) {
    repaired = utf8_lossy(text);
    text = repaired;
  }
  std::string out;
  if (lowerer().lower_into(text, out)) return out;
  return std::string(text);
}

bool is_alphabetic(char32_t cp) { return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ALPHABETIC) != 0; }

bool is_numeric(char32_t cp) { return (U_GET_GC_MASK(static_cast<UChar32>(cp)) & U_GC_N_MASK) != 0; }

bool is_alphanumeric(char32_t cp) { return is_alphabetic(cp) || is_numeric(cp); }

bool is_upper(char32_t cp) {
  if (cp < 0x80) return cp >= 'A' && cp <= 'Z';
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_UPPERCASE) != 0;
}

}  // namespace qyx::core
