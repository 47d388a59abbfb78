#include "common/core/json_write.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

namespace qyx::core {

namespace {

// 0: copy the byte; 'u': \u00XX; anything else: the letter after the backslash.
constexpr std::array<char, 256> kEscape = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

template <class T>
void append_int(std::string& out, T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// At p (a byte of 0x80 or more): the length of the well-formed UTF-8 character starting there
// as a positive number, or minus the length of its longest invalid prefix (at least 1 byte),
// which stands for one U+FFFD.
int utf8_char_at(const unsigned char* p, const unsigned char* end) {
  unsigned c = *p;
  int len;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (c >= 0xC2 && c <= 0xDF) len = 2;
  else if (c == 0xE0) len = 3, lo = 0xA0;
  else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) len = 3;
  else if (c == 0xED) len = 3, hi = 0x9F;
  else if (c == 0xF0) len = 4, lo = 0x90;
  else if (c >= 0xF1 && c <= 0xF3) len = 4;
  else if (c == 0xF4) len = 4, hi = 0x8F;
  else return -1;
  for (int k = 1; k < len; ++k) {
    if (p + k == end || p[k] < (k == 1 ? lo : 0x80) || p[k] > (k == 1 ? hi : 0xBF)) return -k;
  }
  return len;
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  const char* p = s.data();
  const char* end = p + s.size();
  const char* run = p;
  for (; p != end; ++p) {
    // Skip eight plain ASCII bytes at a time: no quote, backslash, control character or byte
    // of a multi-byte character among them.
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
      std::uint64_t q = w ^ (ones * '"'), b = w ^ (ones * '\\');
      if ((((q - ones) & ~q) | ((b - ones) & ~b) | ((w - ones * 0x20) & ~w) | w) & highs) break;
      p += 8;
    }
    if (p == end) break;
    if (static_cast<unsigned char>(*p) >= 0x80) {
      int n = utf8_char_at(reinterpret_cast<const unsigned char*>(p), reinterpret_cast<const unsigned char*>(end));
      if (n > 0) {
        p += n - 1;
        continue;
      }
      // Invalid UTF-8 would make the whole text unreadable as JSON.
      out.append(run, p);
      out += "\xEF\xBF\xBD";
      p += -n - 1;
      run = p + 1;
      continue;
    }
    char e = kEscape[static_cast<unsigned char>(*p)];
    if (e == 0) continue;
    out.append(run, p);
    run = p + 1;
    if (e == 'u') {
      unsigned char c = static_cast<unsigned char>(*p);
      char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.append(u, 6);
    } else {
      char b[2] = {'\\', e};
      out.append(b, 2);
    }
  }
  out.append(run, end);
  out += '"';
}

namespace {

// Shortest round-trip digits in scientific form "d.ddde±x", laid out as serde_json (ryu) does, so
// numbers read the same as files written by earlier versions. Plain notation holds while the
// decimal exponent kk (10^(kk-1) <= v < 10^kk) lies in (min_kk, max_kk]; doubles use (-5, 16],
// floats (-6, 13].
template <class F>
void append_shortest(std::string& out, F v, int min_kk, int max_kk) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  if (std::signbit(v)) out += '-';
  v = std::fabs(v);
  if (v == 0) {
    out += "0.0";
    return;
  }
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  char digits[20];
  int n = 0;
  const char* p = buf;
  for (; p != r.ptr && *p != 'e'; ++p)
    if (*p != '.') digits[n++] = *p;
  int e10 = 0;
  std::from_chars(p + 1 + (p[1] == '+'), r.ptr, e10);
  const int kk = e10 + 1;
  const int k = kk - n;  // v = digits * 10^k
  if (k >= 0 && kk <= max_kk) {
    out.append(digits, n);
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= max_kk) {
    out.append(digits, kk);
    out += '.';
    out.append(digits + kk, n - kk);
  } else if (kk > min_kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(digits, n);
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits + 1, n - 1);
    }
    out += 'e';
    append_int(out, kk - 1);
  }
}

}  // namespace

void append_f64(std::string& out, double v) { append_shortest(out, v, -5, 16); }
void append_f32(std::string& out, float v) { append_shortest(out, v, -6, 13); }

std::string format_f64(double v) {
  std::string s;
  append_f64(s, v);
  return s;
}

void JsonWriter::newline_indent() {
  out_ += '\n';
  out_.append(indent_ + empty_.size() * 2, ' ');
}

void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (empty_.empty()) return;
  if (!empty_.back()) out_ += ',';
  empty_.back() = false;
  if (pretty_) newline_indent();
}

void JsonWriter::open(char c) {
  before_value();
  out_ += c;
  empty_.push_back(true);
}

void JsonWriter::close(char c) {
  bool was_empty = empty_.back();
  empty_.pop_back();
  if (pretty_ && !was_empty) newline_indent();
  out_ += c;
}

void JsonWriter::key(std::string_view k) {
  before_value();
  append_json_string(out_, k);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
}

void JsonWriter::integer(std::int64_t v) {
  before_value();
  append_int(out_, v);
}

void JsonWriter::unsigned_integer(std::uint64_t v) {
  before_value();
  append_int(out_, v);
}

void JsonWriter::number(double v) {
  before_value();
  if (std::isfinite(v))
    append_f64(out_, v);
  else
    out_ += "null";
}

void JsonWriter::number_f32(float v) {
  before_value();
  if (std::isfinite(v))
    append_f32(out_, v);
  else
    out_ += "null";
}

template <class J>
void JsonWriter::write_value(const J& v) {
  using T = nlohmann::detail::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      null();
      break;
    case T::boolean:
      boolean(v.template get<bool>());
      break;
    case T::number_integer:
      integer(v.template get<std::int64_t>());
      break;
    case T::number_unsigned:
      unsigned_integer(v.template get<std::uint64_t>());
      break;
    case T::number_float:
      number(v.template get<double>());
      break;
    case T::string:
      string(v.template get_ref<const typename J::string_t&>());
      break;
    case T::array:
      begin_array();
      for (const auto& e : v) write_value(e);
      end_array();
      break;
    case T::object:
      begin_object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        key(it.key());
        write_value(it.value());
      }
      end_object();
      break;
    case T::binary:
      // Not a JSON type; written as the array of its bytes.
      begin_array();
      for (std::uint8_t b : v.get_binary()) unsigned_integer(b);
      end_array();
      break;
  }
}

void JsonWriter::value(const nlohmann::json& v) { write_value(v); }
void JsonWriter::value(const nlohmann::ordered_json& v) { write_value(v); }

namespace {
template <class J>
std::string dump(const J& v, bool pretty) {
  std::string s;
  JsonWriter w(s, pretty);
  w.value(v);
  return s;
}
}  // namespace

std::string json_compact(const nlohmann::json& v) { return dump(v, false); }
std::string json_pretty(const nlohmann::json& v) { return dump(v, true); }
std::string json_compact(const nlohmann::ordered_json& v) { return dump(v, false); }
std::string json_pretty(const nlohmann::ordered_json& v) { return dump(v, true); }

}  // namespace qyx::core
