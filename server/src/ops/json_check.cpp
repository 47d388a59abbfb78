/*
 * Decides whether a text is one JSON value by moving a single cursor forward over the bytes,
 * building nothing. One loop reads scalars and opening brackets, a second handles what may follow
 * a finished value, and a small stack of open containers links the two, so deep nesting costs heap
 * memory instead of call stack. The grammar steps share the cursor and answer false on malformed
 * input, which ends the whole check, so a cursor left in mid-token does no harm.
 */
#include "ops/json_check.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace qyx::ops {
namespace {

class Checker {
 public:
  explicit Checker(std::string_view t) : p_(t.data()), end_(t.data() + t.size()) {}

  bool run() {
    space();
    // Accepting a value is not enough: for "1 2" value() takes the 1, space() moves to the 2, and
    // the comparison with the end refuses the text.
    if (!value()) return false;
    space();
    return p_ == end_;
  }

 private:
  const char* p_;
  const char* end_;
  // Open containers, innermost last, true for an object: the first 64 levels as bits, the rest
  // in `deeper_`.
  struct Stack {
    std::uint64_t bits = 0;
    std::size_t depth = 0;
    std::vector<bool> deeper;
    bool empty() const { return depth == 0; }
    // Needs an open container, since at depth 0 the shift would be out of range. Level n sits in
    // bit n-1, so at depth 64 the answer is bit 63, and from 65 on it is the last element of
    // `deeper`.
    bool back() const { return depth <= 64 ? (bits >> (depth - 1)) & 1u : deeper.back(); }
    void push_back(bool object) {
      if (depth < 64) {
        // The bit is cleared as well as set because pop_back() leaves old bits behind: in
        // [{"a":1},[2]] level 2 is first an object and then an array.
        bits = object ? bits | (std::uint64_t{1} << depth) : bits & ~(std::uint64_t{1} << depth);
      } else {
        deeper.push_back(object);
      }
      ++depth;
    }
    void pop_back() {
      // Tested before the decrement: depth 65 is the first level held in `deeper`, so leaving it
      // removes one element there.
      if (depth > 64) deeper.pop_back();
      --depth;
    }
  } open_;

  bool at_end() const { return p_ == end_; }
  void space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool take(char c) {
    if (p_ != end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }
  bool word(std::string_view w) {
    // The length is tested first, so the view does not reach past the end; the cursor moves only
    // on a full match.
    if (static_cast<std::size_t>(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w) return false;
    p_ += w.size();
    return true;
  }

  // A value; containers are walked without recursion.
  bool value() {
    for (;;) {
      // Every pass starts where a value must start. "[1,]" therefore fails: after the comma the
      // pass meets "]", which falls through scalar() to number().
      if (at_end()) return false;
      const char c = *p_;
      if (c == '{' || c == '[') {
        ++p_;
        space();
        const bool object = c == '{';
        // An empty container is finished on the spot without being pushed, so after_value() then
        // looks at its parent.
        if (take(object ? '}' : ']')) {
          if (!after_value()) return false;
          if (open_.empty()) return true;
          continue;
        }
        open_.push_back(object);
        // An object's first key is read here and the later ones in after_value(), so the next pass
        // meets the member's value.
        if (object && !member_key()) return false;
        continue;
      }
      if (!scalar()) return false;
      if (!after_value()) return false;
      // after_value() returns true both when another value follows and when nothing is open any
      // more; the empty stack tells the two apart.
      if (open_.empty()) return true;
    }
  }

  // After a value inside containers: "," and the next element, or the closing brackets.
  bool after_value() {
    // One finished value can close several containers: in "[[1]]" the loop takes both brackets
    // after the 1 and stops on the empty stack.
    for (;;) {
      if (open_.empty()) return true;
      space();
      if (take(',')) {
        space();
        return open_.back() ? member_key() : true;
      }
      if (!take(open_.back() ? '}' : ']')) return false;
      open_.pop_back();
    }
  }

  bool member_key() {
    if (!take('"') || !string_rest()) return false;
    space();
    if (!take(':')) return false;
    space();
    return true;
  }

  bool scalar() {
    switch (*p_) {
      case '"':
        ++p_;
        return string_rest();
      case 't':
        return word("true");
      case 'f':
        return word("false");
      case 'n':
        return word("null");
      default:
        return number();
    }
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  // Four hex digits after "\u"; -1 when they are not.
  int code_unit() {
    if (end_ - p_ < 4) return -1;
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = hex(p_[i]);
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    p_ += 4;
    return v;
  }

  // The rest of a string after its opening quote, up to and including the closing one.
  bool string_rest() {
    while (p_ != end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        ++p_;
        if (at_end()) return false;
        const char e = *p_++;
        if (e == 'u') {
          const int u = code_unit();
          if (u < 0) return false;
          // A low surrogate may not come first, and a high one must be followed at once by the
          // escape of a low one. If the second code_unit() fails, its -1 lies below 0xDC00 and is
          // refused by the same range test.
          if (u >= 0xDC00 && u <= 0xDFFF) return false;
          if (u >= 0xD800 && u <= 0xDBFF) {
            if (!word("\\u")) return false;
            const int low = code_unit();
            if (low < 0xDC00 || low > 0xDFFF) return false;
          }
        } else if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') {
          return false;
        }
        continue;
      }
      if (c < 0x80) {
        ++p_;
        continue;
      }
      if (!utf8_sequence()) return false;
    }
    return false;
  }

  // One multi-byte UTF-8 sequence: no overlong forms, no surrogates, nothing past U+10FFFF.
  bool utf8_sequence() {
    const auto b0 = static_cast<unsigned char>(*p_);
    int more;
    // These bounds hold for the first continuation byte, and some lead bytes narrow them. E0 needs
    // at least A0, as less would fit in two bytes; ED stops at 9F, just before U+D800; F4 stops at
    // 8F, which ends at U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      more = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      more = 2;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      more = 3;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // The sequence takes more + 1 bytes, so equality is already one byte short.
    if (end_ - p_ <= more) return false;
    for (int i = 1; i <= more; ++i) {
      const auto b = static_cast<unsigned char>(p_[i]);
      if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return false;
    }
    p_ += more + 1;
    return true;
  }

  bool digits() {
    const char* start = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ != start;
  }

  bool number() {
    const char* start = p_;
    take('-');
    // No digit is taken after a leading 0, so "012" ends at the 1 and is refused by whichever
    // caller checks what follows the value.
    if (take('0')) {
      // no leading zeros
    } else if (at_end() || *p_ < '1' || *p_ > '9' || !digits()) {
      return false;
    }
    if (take('.') && !digits()) return false;
    bool exponent = false;
    if (take('e') || take('E')) {
      if (!take('+')) take('-');
      if (!digits()) return false;
      exponent = true;
    }
    // The parser reads a number that does not fit a 64-bit integer as a double, which must stay
    // finite: only an exponent or some 300 digits can overflow one.
    if (exponent || p_ - start > 300) {
      // strtod needs a terminated string, which the view does not give, hence the copy. "1e999"
      // becomes infinity and is refused, while "1e-999" stays finite and passes.
      const std::string text(start, p_);
      if (!std::isfinite(std::strtod(text.c_str(), nullptr))) return false;
    }
    return true;
  }
};

}  // namespace

bool is_json_value(std::string_view text) { return Checker(text).run(); }

}  // namespace qyx::ops
