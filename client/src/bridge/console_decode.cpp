#include "bridge/console_decode.hpp"

#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

#include <array>
#include <vector>

#include "common/core/strings.hpp"
#include "common/core/unicode.hpp"

namespace qyx::client::bridge {

namespace {

using HighTable = std::array<char32_t, 128>;

// The upper half of a single-byte code page, made once from iconv. Bytes iconv leaves undefined
// (0x81, 0x8D, 0x8F, 0x90, 0x9D of windows-1252; 0x98 of windows-1251) map to the C1 control of
// the same number, as the WHATWG tables have them.
HighTable make_table(const char* charset) {
  HighTable t{};
  for (int b = 0; b < 128; ++b) t[static_cast<std::size_t>(b)] = static_cast<char32_t>(0x80 + b);
  iconv_t cd = ::iconv_open("UTF-32LE", charset);
  if (cd == reinterpret_cast<iconv_t>(-1)) return t;
  for (int b = 0; b < 128; ++b) {
    char in = static_cast<char>(0x80 + b);
    unsigned char out[8] = {};
    char* ip = &in;
    char* op = reinterpret_cast<char*>(out);
    std::size_t il = 1, ol = sizeof out;
    ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
    if (::iconv(cd, &ip, &il, &op, &ol) != static_cast<std::size_t>(-1) && ol == sizeof out - 4)
      t[static_cast<std::size_t>(b)] = static_cast<char32_t>(out[0] | (out[1] << 8) | (out[2] << 16) | (out[3] << 24));
  }
  ::iconv_close(cd);
  return t;
}

const HighTable& table_of(Encoding enc) {
  static const HighTable cp866 = make_table("CP866");
  static const HighTable cp1251 = make_table("CP1251");
  static const HighTable cp1252 = make_table("CP1252");
  switch (enc) {
    case Encoding::Ibm866: return cp866;
    case Encoding::Windows1251: return cp1251;
    default: return cp1252;
  }
}

constexpr char32_t kReplacement = 0xFFFD;

std::string decode_single_byte(Encoding enc, std::string_view bytes) {
  const HighTable& t = table_of(enc);
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x80) out += c;
    else core::append_utf8(out, t[b - 0x80]);
  }
  return out;
}

std::string decode_utf8(std::string_view bytes, bool& malformed) {
  if (core::is_valid_utf8(bytes)) return std::string(bytes);
  malformed = true;
  return core::utf8_lossy(bytes);
}

std::string decode_utf16le(std::string_view bytes, bool& malformed) {
  std::string out;
  out.reserve(bytes.size());
  const std::size_t units = bytes.size() / 2;
  auto unit = [&](std::size_t k) {
    return static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * k]) |
                                 (static_cast<unsigned char>(bytes[2 * k + 1]) << 8));
  };
  for (std::size_t k = 0; k < units; ++k) {
    char16_t u = unit(k);
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units) {
      char16_t low = unit(k + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        core::append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (low - 0xDC00));
        ++k;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) {
      malformed = true;
      core::append_utf8(out, kReplacement);
      continue;
    }
    core::append_utf8(out, u);
  }
  if (bytes.size() % 2) {
    malformed = true;
    core::append_utf8(out, kReplacement);
  }
  return out;
}

bool is_russian_lower(char32_t cp) { return (cp >= 0x430 && cp <= 0x44F) || cp == 0x451; }

int score_text(const std::string& text) {
  int score = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    auto cp = core::decode_utf8(text, i);
    char32_t c = cp.value_or(kReplacement);
    if (c == '\t' || c == '\n' || c == '\r') score += 1;
    else if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) score -= 30;
    else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) score += 1;
    else if (c >= 0x80 && core::is_alphabetic(c)) score += 5;
    else if (core::unicode_space_len(text, at) > 0) score += 1;
    else if (c >= 0x21 && c <= 0x7E) score += 1;
    if (is_russian_lower(c)) score += 2;
  }
  return score;
}

struct Candidate {
  Encoding enc;
  std::string label;
  std::string note;
  int bonus = 0;
};

std::optional<Candidate> console_candidate(std::optional<int> cp) {
  if (!cp) return std::nullopt;
  switch (*cp) {
    case 866: return Candidate{Encoding::Ibm866, "cp866", "console code page 866 (auto)", 20};
    case 1251: return Candidate{Encoding::Windows1251, "cp1251", "console code page 1251 (auto)", 20};
    case 65001: return Candidate{Encoding::Utf8, "utf-8", "console code page 65001 (auto)", 20};
    case 1200: return Candidate{Encoding::Utf16le, "utf-16le", "console UTF-16 (auto)", 20};
    default: return std::nullopt;
  }
}

}  // namespace

std::string decode_bytes(Encoding enc, std::string_view bytes, bool* malformed) {
  bool bad = false;
  std::string out;
  switch (enc) {
    case Encoding::Utf8: out = decode_utf8(bytes, bad); break;
    case Encoding::Utf16le: out = decode_utf16le(bytes, bad); break;
    default: out = decode_single_byte(enc, bytes); break;
  }
  if (malformed) *malformed = bad;
  return out;
}

std::pair<std::string, int> score_cyrillic_text(Encoding enc, std::string_view bytes) {
  bool malformed = false;
  std::string text = decode_bytes(enc, bytes, &malformed);
  int score = (malformed ? -40 : 0) + score_text(text);
  return {std::move(text), score};
}

DecodedOutput decode_console_output(std::string_view bytes, std::optional<int> console_cp) {
  if (bytes.empty()) return {"", "utf-8", "empty"};
  if (bytes.size() >= 3 && bytes.starts_with("\xEF\xBB\xBF"))
    return {score_cyrillic_text(Encoding::Utf8, bytes.substr(3)).first, "utf-8", "utf-8 BOM (auto)"};
  if (bytes.size() >= 2 && bytes.starts_with("\xFF\xFE"))
    return {score_cyrillic_text(Encoding::Utf16le, bytes.substr(2)).first, "utf-16le", "utf-16le BOM (auto)"};
  if (core::is_valid_utf8(bytes)) return {std::string(bytes), "utf-8", "valid utf-8 (auto)"};
  std::size_t zeros = 0;
  for (char c : bytes) zeros += c == 0;
  if (bytes.size() % 2 == 0 && zeros * 4 > bytes.size())
    return {score_cyrillic_text(Encoding::Utf16le, bytes).first, "utf-16le", "utf-16le by NUL pattern (auto)"};

  std::vector<Candidate> candidates;
  if (auto c = console_candidate(console_cp)) candidates.push_back(*c);
  for (auto [enc, label] : {std::pair{Encoding::Ibm866, "cp866"}, std::pair{Encoding::Windows1251, "cp1251"},
                            std::pair{Encoding::Windows1252, "cp1252"}}) {
    bool present = false;
    for (const auto& c : candidates) present = present || c.label == label;
    if (!present) candidates.push_back({enc, label, std::string(label) + " heuristic (auto)", 0});
  }
  DecodedOutput best;
  int best_score = 0;
  bool have = false;
  for (const auto& c : candidates) {
    auto [text, score] = score_cyrillic_text(c.enc, bytes);
    score += c.bonus;
    if (!have || score > best_score) {
      best = {std::move(text), c.label, c.note};
      best_score = score;
      have = true;
    }
  }
  return best;
}

std::optional<int> code_page_of_codeset(std::string_view codeset) {
  std::string cs = core::ascii_lower(codeset);
  if (cs == "utf-8" || cs == "utf8") return 65001;
  if (cs == "cp866" || cs == "ibm866") return 866;
  if (cs == "cp1251" || cs == "windows-1251") return 1251;
  return std::nullopt;
}

std::optional<int> console_code_page() {
  static const std::optional<int> cp = [] () -> std::optional<int> {
    locale_t loc = ::newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr));
    if (loc == static_cast<locale_t>(nullptr)) return std::nullopt;
    std::optional<int> r = code_page_of_codeset(::nl_langinfo_l(CODESET, loc));
    ::freelocale(loc);
    return r;
  }();
  return cp;
}

DecodedOutput decode_console_output(std::string_view bytes) { return decode_console_output(bytes, console_code_page()); }

}  // namespace qyx::client::bridge
