/*
 * Reads records described by a RecordSpec from JSON text or from a parsed JSON tree, and writes
 * them back, wording its errors as serde_json does. For text, TextReader is a cursor over the
 * input: read_record checks the opening bracket, walks keys or elements, and hands each value to
 * the field's read_text, which stores it through the untyped record pointer. Reading functions
 * return false on failure and leave the error in the reader, so a caller has only to pass the
 * false on. A syntax error gets its line and column at once, while a record's own error gets them
 * later through fix_position(). The tree overload follows the same field rules with no positions
 * to report.
 */
#include "common/core/record_reader.hpp"
#include "common/core/strings.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <cstring>

namespace qyx::core {

namespace {

using Kind = JsonError::Kind;

// Takes an int, not a char, so the negative value that stands for the end of the input can be
// passed in and is simply no digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Bytes that end a plain run inside a string: the quote, the backslash, control characters.
constexpr std::array<bool, 256> kStringStop = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

// Whether Rust's Debug form of a string writes cp (>= 0x80) as \u{..}; the table is at the end.
bool debug_escapes(std::uint32_t cp);

void append_hex_escape(std::string& out, std::uint32_t cp) {
  char buf[16];
  auto r = std::to_chars(buf, buf + sizeof buf, cp, 16);
  out += "\\u{";
  out.append(buf, r.ptr);
  out += '}';
}

std::string u64_text(std::uint64_t v) { return std::to_string(v); }

std::string expecting_struct(const RecordSpec& spec) {
  return "struct " + std::string(spec.name);
}

// n is the index of the required element that is missing. It can be more than the number of
// elements present: with one element given, an optional second field and a required third, the
// text says "invalid length 2".
std::string invalid_length(std::size_t n, const RecordSpec& spec) {
  return "invalid length " + u64_text(n) + ", expected struct " + std::string(spec.name) + " with " +
         u64_text(spec.fields.size()) + " elements";
}

// Key lookup; records are mostly written in field order, so the field after the previous one is
// tried first.
int find_field(const RecordSpec& spec, std::string_view key, std::size_t hint) {
  const auto& f = spec.fields;
  // The hint is one past the last field read, so it can equal the number of fields; the bound is
  // tested before the name.
  if (hint < f.size() && f[hint].name == key) return static_cast<int>(hint);
  // The scan covers all the fields from the start, so members may come in any order and a wrong
  // hint costs only time.
  for (std::size_t i = 0; i < f.size(); ++i)
    if (f[i].name == key) return static_cast<int>(i);
  // No such field. Both readers of records take this as a member to pass over, not as an error.
  return -1;
}

}  // namespace

// Only the bare wording; fail_with() adds the line and column after it.
std::string_view syntax_message(SyntaxCode c) {
  switch (c) {
    case SyntaxCode::EofWhileParsingList: return "EOF while parsing a list";
    case SyntaxCode::EofWhileParsingObject: return "EOF while parsing an object";
    case SyntaxCode::EofWhileParsingString: return "EOF while parsing a string";
    case SyntaxCode::EofWhileParsingValue: return "EOF while parsing a value";
    case SyntaxCode::ExpectedColon: return "expected `:`";
    case SyntaxCode::ExpectedListCommaOrEnd: return "expected `,` or `]`";
    case SyntaxCode::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case SyntaxCode::ExpectedSomeIdent: return "expected ident";
    case SyntaxCode::ExpectedSomeValue: return "expected value";
    case SyntaxCode::InvalidEscape: return "invalid escape";
    case SyntaxCode::InvalidNumber: return "invalid number";
    case SyntaxCode::NumberOutOfRange: return "number out of range";
    case SyntaxCode::InvalidUnicodeCodePoint: return "invalid unicode code point";
    case SyntaxCode::ControlCharacterWhileParsingString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case SyntaxCode::KeyMustBeAString: return "key must be a string";
    case SyntaxCode::LoneLeadingSurrogateInHexEscape: return "lone leading surrogate in hex escape";
    case SyntaxCode::TrailingComma: return "trailing comma";
    case SyntaxCode::TrailingCharacters: return "trailing characters";
    case SyntaxCode::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
    case SyntaxCode::RecursionLimitExceeded: return "recursion limit exceeded";
  }
  // Reached only by a value that is none of the enumerators, since each case above returns.
  return "invalid JSON";
}

// The quoted form used for strings inside type errors, as Rust's Debug prints them. Printable
// ASCII is copied, with a backslash before a quote or a backslash; the rest is decoded one code
// point at a time and is either escaped or copied as its original bytes. A tab between a and b
// comes out as "a\tb", and Cyrillic letters stay as they are.
std::string debug_quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // 0x7F is left out on purpose: it takes the slower path below and ends as a hex escape.
    if (c >= 0x20 && c < 0x7F) {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // The start of this code point. decode_utf8 moves i past it, so the bytes from at to i are its
    // source form and can be copied without encoding it again.
    const std::size_t at = i;
    const auto decoded = decode_utf8(s, i);
    // Nothing here steps i, so the loop ends only because decode_utf8 moves past bad bytes also
    // when it fails.
    if (!decoded) {  // not UTF-8: shown as the replacement character, as a lossy decode would
      out += "\xEF\xBF\xBD";
      continue;
    }
    const char32_t cp = *decoded;
    switch (cp) {
      case 0: out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        // The range table starts at 0x80, so below that the control characters and 0x7F have to be
        // tested here. The short escapes for zero, tab, newline and carriage return were taken by
        // the cases above.
        if (cp < 0x80 ? cp < 0x20 || cp == 0x7F : debug_escapes(cp))
          append_hex_escape(out, cp);
        else
          out.append(s.substr(at, i - at));
    }
  }
  out += '"';
  return out;
}

// Names the value that was found, for the "invalid type" errors of a tree. The wording is the same
// as TextReader::invalid_type_at_peek gives for text, so one wrong value reads alike from both
// sources: -1 is shown as an integer, true as a boolean, and a container only by its kind, without
// its contents.
std::string describe_unexpected(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded: return "null";
    case T::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case T::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case T::number_unsigned: return "integer `" + u64_text(v.get<std::uint64_t>()) + "`";
    case T::number_float: return "floating point `" + format_f64(v.get<double>()) + "`";
    case T::string: return "string " + debug_quoted(v.get_ref<const std::string&>());
    case T::array:
    case T::binary: return "sequence";
    case T::object: return "map";
  }
  return "null";
}

// ---------------------------------------------------------------- TextReader: errors

TextReader::Position TextReader::position_of(std::size_t index) const {
  std::string_view head = s_.substr(0, index);
  std::size_t nl = head.rfind('\n');
  std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
  // The range runs up to start, so it includes the newline that ends the previous line. The count
  // walks from the beginning of the text, a cost that grows with index and so belongs to failures,
  // not to normal reading.
  std::size_t line = 1 + static_cast<std::size_t>(std::count(head.begin(), head.begin() + start, '\n'));
  return {line, index - start};
}

// Replaces whatever error was held. The result is false every time, so that a caller can fail and
// return in one statement, and positioned_ is set so that fix_position() does not add a second
// place.
bool TextReader::fail_with(Kind kind, std::string_view message, Position pos) {
  err_.kind = kind;
  err_.text.assign(message);
  err_.text += " at line " + u64_text(pos.line) + " column " + u64_text(pos.column);
  positioned_ = true;
  return false;
}

namespace {
// Sets text that was cut short apart from text that is malformed: a caller can tell the two by the
// kind without looking at the message.
Kind kind_of(SyntaxCode c) {
  switch (c) {
    case SyntaxCode::EofWhileParsingList:
    case SyntaxCode::EofWhileParsingObject:
    case SyntaxCode::EofWhileParsingString:
    case SyntaxCode::EofWhileParsingValue: return Kind::Eof;
    default: return Kind::Syntax;
  }
}
}  // namespace

// Reports from the cursor as it stands, which is why many callers take the offending byte first
// and fail after it.
bool TextReader::fail(SyntaxCode c) { return fail_with(kind_of(c), syntax_message(c), position()); }

// For an error at a byte that was looked at but not eaten, or at the end of the input; the place
// comes from peek_position() instead.
bool TextReader::fail_at_peek(SyntaxCode c) {
  return fail_with(kind_of(c), syntax_message(c), peek_position());
}

// For text that is valid JSON but does not fit the record. The place is left open, because it
// depends on where the cursor comes to rest: read_record() or take_error() fills it in through
// fix_position().
bool TextReader::fail_data(std::string message) {
  err_.kind = Kind::Data;
  err_.text = std::move(message);
  positioned_ = false;
  return false;
}

// Does nothing the second time. An error placed by an inner record therefore keeps its place while
// the false travels out through the records around it.
void TextReader::fix_position() {
  if (positioned_) return;
  Position p = position();
  err_.text += " at line " + u64_text(p.line) + " column " + u64_text(p.column);
  positioned_ = true;
}

// Places an error that nobody has placed yet, then moves it out; the reader's own copy is not to
// be used after this.
JsonError TextReader::take_error() {
  fix_position();
  return std::move(err_);
}

// ---------------------------------------------------------------- TextReader: strings

void TextReader::skip_to_escape() {
  const std::size_t n = s_.size();
  const char* d = s_.data();
  // Eight bytes at a time while none of them can end the run.
  while (i_ + 8 <= n) {
    // Copied out with memcpy because the cursor can be at any alignment. Which byte of the word is
    // which does not matter below, so the byte order of the machine makes no difference.
    std::uint64_t w;
    std::memcpy(&w, d + i_, 8);
    constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    // The xor turns each byte equal to the wanted character into zero, so that finding a character
    // becomes finding a zero byte.
    std::uint64_t quote = w ^ (ones * '"'), bslash = w ^ (ones * '\\');
    // The high bit of a byte ends up set for a quote, a backslash or a value below 0x20. A quote
    // gives 0, then 0 - 1 = 0xFF, masked by ~0: high bit set. The letter a gives 0x43, then 0x42
    // masked by 0xBC: 0. Bytes of 0x80 and above are cleared by the mask. A borrow can mark a byte
    // above a real hit, but not without one.
    std::uint64_t hit = ((quote - ones) & ~quote) | ((bslash - ones) & ~bslash) | ((w - ones * 0x20) & ~w);
    // A hit only says that one of these eight bytes ends the run; the byte loop below finds which.
    if (hit & highs) break;
    i_ += 8;
  }
  while (i_ < n && !kStringStop[static_cast<unsigned char>(d[i_])]) ++i_;
}

bool TextReader::decode_hex_escape(std::uint16_t& n) {
  // Fewer than four bytes left counts as a string that was cut short, whatever those bytes are;
  // the cursor goes to the end so that the error is placed there.
  if (s_.size() - i_ < 4) {
    i_ = s_.size();
    return fail(SyntaxCode::EofWhileParsingString);
  }
  std::uint16_t v = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    char c = s_[i_ + k];
    int h = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (h < 0) ok = false;
    // A bad digit has h = -1, and the mask makes it 15. That keeps the arithmetic in range, and
    // the value is thrown away since ok is already false.
    v = static_cast<std::uint16_t>(v << 4 | (h & 15));
  }
  i_ += 4;
  if (!ok) return fail(SyntaxCode::InvalidEscape);
  n = v;
  return true;
}

bool TextReader::parse_unicode_escape() {
  std::uint16_t n;
  if (!decode_hex_escape(n)) return false;
  if (n >= 0xDC00 && n <= 0xDFFF) return fail(SyntaxCode::LoneLeadingSurrogateInHexEscape);
  if (n < 0xD800 || n > 0xDBFF) {
    append_utf8(scratch_, static_cast<char32_t>(n));
    return true;
  }
  // A leading surrogate: the trailing one must follow as another \u escape.
  for (char want : {'\\', 'u'}) {
    // The text ending here is an unfinished string; any other byte is taken and then refused, so
    // that the place is after it.
    if (i_ >= s_.size()) return fail(SyntaxCode::EofWhileParsingString);
    bool match = s_[i_] == want;
    ++i_;
    if (!match) return fail(SyntaxCode::UnexpectedEndOfHexEscape);
  }
  std::uint16_t n2;
  if (!decode_hex_escape(n2)) return false;
  // A second leading surrogate, or an ordinary character, cannot complete the pair.
  if (n2 < 0xDC00 || n2 > 0xDFFF) return fail(SyntaxCode::LoneLeadingSurrogateInHexEscape);
  // Each half carries ten bits. For D83D and DE00: 0x3D shifted left by ten is 0xF400, joined with
  // 0x200 it is 0xF600, and adding 0x10000 gives U+1F600.
  append_utf8(scratch_, static_cast<char32_t>(((static_cast<std::uint32_t>(n) - 0xD800) << 10 | (n2 - 0xDC00u)) + 0x10000));
  return true;
}

// The cursor is just past the backslash. The decoded character goes to the end of scratch_, so
// parse_str() must have copied the plain run before it already, or the order of the text would
// change.
bool TextReader::parse_escape() {
  if (i_ >= s_.size()) return fail(SyntaxCode::EofWhileParsingString);
  char ch = s_[i_++];
  switch (ch) {
    case '"': scratch_ += '"'; break;
    case '\\': scratch_ += '\\'; break;
    case '/': scratch_ += '/'; break;
    case 'b': scratch_ += '\b'; break;
    case 'f': scratch_ += '\f'; break;
    case 'n': scratch_ += '\n'; break;
    case 'r': scratch_ += '\r'; break;
    case 't': scratch_ += '\t'; break;
    case 'u': return parse_unicode_escape();
    default: return fail(SyntaxCode::InvalidEscape);
  }
  return true;
}

// Reads a string whose opening quote is already eaten. Without escapes the result is a view of the
// input and nothing is copied; with them it is a view of scratch_. The next parse_str() clears
// scratch_, so a caller that needs the text for longer has to copy it, as read_string() does.
bool TextReader::parse_str(std::string_view& out) {
  scratch_.clear();
  // Tells whether scratch_ holds the text so far. For a, \n, b the run "a" is copied at the
  // backslash, the escape adds a newline, start moves past the escape, and the closing quote adds
  // the last run "b".
  bool copied = false;
  std::size_t start = i_;
  for (;;) {
    skip_to_escape();
    if (i_ == s_.size()) return fail(SyntaxCode::EofWhileParsingString);
    char c = s_[i_];
    if (c == '"') {
      if (copied) {
        scratch_.append(s_.data() + start, i_ - start);
        out = scratch_;
      } else {
        out = s_.substr(start, i_ - start);
      }
      ++i_;
      // Checked once over the finished string, after the closing quote is eaten, so the error is
      // placed behind the string.
      if (!is_valid_utf8(out)) {
        if (validate_utf8_) return fail(SyntaxCode::InvalidUnicodeCodePoint);
        // Repaired as it is read, as the writer would write it: a key that differed only in
        // its bad bytes must meet its twin now, not after the next save reorders the object.
        std::string fixed = utf8_lossy(out);
        // The view in out may have pointed into the old scratch_, so it is set anew after the
        // move.
        scratch_ = std::move(fixed);
        out = scratch_;
      }
      return true;
    }
    if (c == '\\') {
      scratch_.append(s_.data() + start, i_ - start);
      copied = true;
      ++i_;
      if (!parse_escape()) return false;
      // The next plain run starts behind the escape; leaving start as it was would copy the raw
      // escape into the text as well.
      start = i_;
    } else {
      // The control character is taken before the failure, so the place reported is after it.
      // ignore_str() fails without this step.
      ++i_;
      return fail(SyntaxCode::ControlCharacterWhileParsingString);
    }
  }
}

// Checks the form of an escape without decoding it, and so writes nothing to scratch_. Lone
// surrogates, which parse_unicode_escape() refuses, get through here.
bool TextReader::ignore_escape() {
  if (i_ >= s_.size()) return fail(SyntaxCode::EofWhileParsingString);
  char ch = s_[i_++];
  switch (ch) {
    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': return true;
    case 'u': {
      // Any four hex digits will do: whether they make a valid code point is not checked here.
      std::uint16_t n;
      return decode_hex_escape(n);
    }
    default: return fail(SyntaxCode::InvalidEscape);
  }
}

// The counterpart of parse_str() for text that nobody wants. It finds the closing quote and still
// refuses control characters and unknown escapes, but does not check UTF-8, even when
// validate_utf8_ is set: a skipped member can hold bytes that a read one could not.
bool TextReader::ignore_str() {
  for (;;) {
    skip_to_escape();
    if (i_ == s_.size()) return fail(SyntaxCode::EofWhileParsingString);
    char c = s_[i_];
    if (c == '"') {
      ++i_;
      return true;
    }
    if (c != '\\') return fail(SyntaxCode::ControlCharacterWhileParsingString);
    ++i_;
    if (!ignore_escape()) return false;
  }
}

// ---------------------------------------------------------------- TextReader: numbers

std::string TextReader::describe(const Number& n) {
  switch (n.kind) {
    case Number::U64: return "integer `" + u64_text(n.u) + "`";
    case Number::I64: return "integer `" + std::to_string(n.i) + "`";
    case Number::F64: break;
  }
  return "floating point `" + format_f64(n.f) + "`";
}

// Converts the bytes from start to the cursor, which the callers have already checked to be a JSON
// number, sign included. A conversion that fails is therefore out of range and nothing else: too
// large is an error, too small becomes a zero with the number's sign.
bool TextReader::float_from_text(std::size_t start, Number& out) {
  // The digits are converted with correct rounding; out of range is told apart by magnitude.
  const char* b = s_.data() + start;
  const char* e = s_.data() + i_;
  double v = 0;
  auto r = std::from_chars(b, e, v);
  out.kind = Number::F64;
  if (r.ec == std::errc{}) {
    out.f = v;
    return true;
  }
  // Magnitude: digits before the point after the first non-zero one, minus leading zeros after
  // it, plus the exponent.
  const char* p = b + (*b == '-');
  // The power of ten of the first non-zero digit, roughly. For 1e400 one digit counts, and 1 + 400
  // = 401 is above zero: too large. For 0.001e-400 the two zeros after the point give -2, and -2 -
  // 400 = -402: too small.
  long long mag = 0;
  bool nonzero = false, frac = false;
  for (; p != e && *p != 'e' && *p != 'E'; ++p) {
    if (*p == '.') {
      frac = true;
      continue;
    }
    if (*p != '0') nonzero = true;
    if (!frac && nonzero) ++mag;
    if (frac && !nonzero) --mag;
  }
  long long exp = 0;
  if (p != e) {
    ++p;
    bool neg = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    // The cap keeps a long run of digits from overflowing: ten times 2^40 still fits in 64 bits,
    // and the capped value is far beyond what a double can hold.
    for (; p != e; ++p) exp = std::min<long long>(exp * 10 + (*p - '0'), 1LL << 40);
    if (neg) exp = -exp;
  }
  // Without a non-zero digit the number is zero whatever its exponent, and cannot be too large.
  if (nonzero && mag + exp > 0) return fail(SyntaxCode::NumberOutOfRange);
  // The sign is kept, so -1e-400 reads as -0.0.
  out.f = *b == '-' ? -0.0 : 0.0;
  return true;
}

// The cursor is on the e. start is where the whole number began, since the conversion goes over
// its full text again; zero_significand says that the digits before the exponent were all zeros.
// The digits are read here only to check them and to catch an exponent too long to handle.
bool TextReader::parse_exponent(std::size_t start, bool zero_significand, Number& out) {
  eat();  // 'e' or 'E'
  bool positive_exp = true;
  if (peek() == '+') {
    eat();
  } else if (peek() == '-') {
    eat();
    positive_exp = false;
  }
  // The end of the input after e or its sign means cut short; another byte that is no digit means
  // an invalid number.
  if (i_ >= s_.size()) return fail(SyntaxCode::EofWhileParsingValue);
  int c = static_cast<unsigned char>(s_[i_++]);
  if (!is_digit(c)) return fail(SyntaxCode::InvalidNumber);
  std::int64_t exp = c - '0';
  while (is_digit(peek())) {
    int d = peek() - '0';
    eat();
    // exp stays within 32 bits and the sum is made in 64, so the test itself cannot overflow.
    // 1e2147483647 still goes on to the conversion; 1e2147483648 is refused here, while
    // 0e2147483648 and 1e-2147483648 become zero.
    if (exp * 10 + d > 0x7FFFFFFF) {
      // An exponent beyond 32 bits: infinity is refused, anything tiny is zero.
      if (!zero_significand && positive_exp) return fail(SyntaxCode::NumberOutOfRange);
      while (is_digit(peek())) eat();
      out.kind = Number::F64;
      out.f = s_[start] == '-' ? -0.0 : 0.0;
      return true;
    }
    exp = exp * 10 + d;
  }
  return float_from_text(start, out);
}

bool TextReader::parse_decimal(std::size_t start, bool zero_significand, Number& out) {
  eat();  // '.'
  bool any = false;
  while (is_digit(peek())) {
    if (peek() != '0') zero_significand = false;
    eat();
    any = true;
  }
  if (!any) {
    // JSON wants a digit after the point: "1." at the end of the input is cut short, "1.x" is an
    // invalid number.
    return fail_at_peek(i_ < s_.size() ? SyntaxCode::InvalidNumber : SyntaxCode::EofWhileParsingValue);
  }
  if (peek() == 'e' || peek() == 'E') return parse_exponent(start, zero_significand, out);
  return float_from_text(start, out);
}

// Called when the integer digits are over. A point or an exponent makes the number a float, read
// again from start; otherwise the significand is the value, and only the sign is left to apply.
bool TextReader::parse_number(bool positive, std::uint64_t significand, std::size_t start, Number& out) {
  int c = peek();
  if (c == '.') return parse_decimal(start, significand == 0, out);
  if (c == 'e' || c == 'E') return parse_exponent(start, significand == 0, out);
  if (positive) {
    out.kind = Number::U64;
    out.u = significand;
    return true;
  }
  // -0 and values below i64::MIN are floats.
  std::int64_t neg = static_cast<std::int64_t>(0 - significand);
  // The subtraction wraps, and the sign of the result shows whether the value fits. 5 becomes -5,
  // and 2^63 becomes the lowest i64, both negative. 0 stays 0, and 2^63 + 1 wraps round to the
  // positive 2^63 - 1, so these two become the floats -0.0 and about -9.22e18.
  if (neg >= 0) {
    out.kind = Number::F64;
    out.f = -static_cast<double>(significand);
  } else {
    out.kind = Number::I64;
    out.i = neg;
  }
  return true;
}

// Reads the digits after an optional minus, which the caller has already eaten; start still points
// at that minus. The first byte is taken before it is judged.
bool TextReader::parse_integer(bool positive, std::size_t start, Number& out) {
  if (i_ >= s_.size()) return fail(SyntaxCode::EofWhileParsingValue);
  int c = static_cast<unsigned char>(s_[i_++]);
  if (c == '0') {
    // JSON allows no leading zeros, so 012 is refused at its 1, while 0, 0.5 and 0e1 go on.
    if (is_digit(peek())) return fail_at_peek(SyntaxCode::InvalidNumber);
    return parse_number(positive, 0, start, out);
  }
  if (!(c >= '1' && c <= '9')) return fail(SyntaxCode::InvalidNumber);
  std::uint64_t sig = static_cast<std::uint64_t>(c - '0');
  constexpr std::uint64_t kMax = ~std::uint64_t{0};
  for (;;) {
    int p = peek();
    if (!is_digit(p)) return parse_number(positive, sig, start, out);
    std::uint64_t d = static_cast<std::uint64_t>(p - '0');
    // Tested before the multiplication, since an overflow would wrap unseen. The limit is
    // 18446744073709551615: that number itself passes, and the one ending in 6 goes on as a float.
    if (sig > kMax / 10 || (sig == kMax / 10 && d > kMax % 10)) {
      // Too long for u64: the number is a float.
      while (is_digit(peek())) eat();
      // The first digit was not zero, so the significand cannot be zero either.
      if (peek() == '.') return parse_decimal(start, false, out);
      if (peek() == 'e' || peek() == 'E') return parse_exponent(start, false, out);
      return float_from_text(start, out);
    }
    eat();
    sig = sig * 10 + d;
  }
}

// first is the byte under the cursor, not yet eaten, and must be a minus or a digit. start is kept
// from before the minus, so that a conversion from text sees the sign.
bool TextReader::read_number(int first, Number& out) {
  std::size_t start = i_;
  if (first == '-') {
    eat();
    return parse_integer(false, start, out);
  }
  return parse_integer(true, start, out);
}

// The functions that skip numbers check the form only. No value is built, so 1e999999 passes here
// though reading it would be out of range.
bool TextReader::ignore_exponent() {
  eat();
  if (peek() == '+' || peek() == '-') eat();
  // The end of the input becomes 0, which is no digit: a skipped "1e" is an invalid number, where
  // parse_exponent() would call it cut short.
  int c = i_ < s_.size() ? static_cast<unsigned char>(s_[i_++]) : 0;
  if (!is_digit(c)) return fail(SyntaxCode::InvalidNumber);
  while (is_digit(peek())) eat();
  return true;
}

bool TextReader::ignore_decimal() {
  eat();
  bool any = false;
  while (is_digit(peek())) {
    eat();
    any = true;
  }
  if (!any) return fail_at_peek(SyntaxCode::InvalidNumber);
  if (peek() == 'e' || peek() == 'E') return ignore_exponent();
  return true;
}

// Expects a minus to be eaten already and takes the first digit itself. Leading zeros are refused,
// as they are in parse_integer().
bool TextReader::ignore_integer() {
  int c = i_ < s_.size() ? static_cast<unsigned char>(s_[i_++]) : 0;
  if (c == '0') {
    if (is_digit(peek())) return fail_at_peek(SyntaxCode::InvalidNumber);
  } else if (c >= '1' && c <= '9') {
    while (is_digit(peek())) eat();
  } else {
    return fail(SyntaxCode::InvalidNumber);
  }
  if (peek() == '.') return ignore_decimal();
  if (peek() == 'e' || peek() == 'E') return ignore_exponent();
  return true;
}

// ---------------------------------------------------------------- TextReader: values

bool TextReader::parse_ident(std::string_view rest) {
  // The caller has eaten the first letter, and rest is what must follow it. What comes after the
  // word is not looked at: in "nullx" the x is left for whoever reads on, who will refuse it.
  for (char want : rest) {
    if (i_ >= s_.size()) return fail(SyntaxCode::EofWhileParsingValue);
    if (s_[i_++] != want) return fail(SyntaxCode::ExpectedSomeIdent);
  }
  return true;
}

// depth_ counts down the nesting that is still allowed, which bounds the recursion and with it the
// stack. Each successful enter() needs a leave() once the contents are read. The early returns of
// read_json() skip it, because by then the whole read has failed.
bool TextReader::enter() {
  if (--depth_ == 0) return fail_at_peek(SyntaxCode::RecursionLimitExceeded);
  return true;
}

// Builds the "invalid type" error for a value of the wrong kind. A scalar is read to its end so
// that it can be shown, and if it is malformed its own syntax error is reported instead. A
// container is only named, with the cursor left at its bracket. The result is false in every case.
bool TextReader::invalid_type_at_peek(std::string_view expected) {
  std::string found;
  int c = peek();
  switch (c) {
    case 'n':
      eat();
      if (!parse_ident("ull")) return false;
      found = "null";
      break;
    case 't':
      eat();
      if (!parse_ident("rue")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      eat();
      if (!parse_ident("alse")) return false;
      found = "boolean `false`";
      break;
    case '"': {
      eat();
      std::string_view s;
      if (!parse_str(s)) return false;
      found = "string " + debug_quoted(s);
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default:
      if (c == '-' || is_digit(c)) {
        Number n;
        if (!read_number(c, n)) return false;
        found = describe(n);
        break;
      }
      return fail_at_peek(SyntaxCode::ExpectedSomeValue);
  }
  fail_data("invalid type: " + found + ", expected " + std::string(expected));
  // Placed at once, behind a scalar or at a container's bracket; later the enclosing record would
  // move the cursor.
  fix_position();
  return false;
}

bool TextReader::read_string(std::string& out) {
  int c = parse_whitespace();
  if (c < 0) return fail_at_peek(SyntaxCode::EofWhileParsingValue);
  if (c != '"') return invalid_type_at_peek("a string");
  eat();
  std::string_view s;
  if (!parse_str(s)) return false;
  // Has to be a copy, as the view may point into scratch_. out is left as it was on every failure
  // before this.
  out.assign(s);
  return true;
}

bool TextReader::read_bool(bool& out) {
  int c = parse_whitespace();
  if (c < 0) return fail_at_peek(SyntaxCode::EofWhileParsingValue);
  if (c == 't') {
    eat();
    // Set before the rest of the word is checked, so out means something only when the result is
    // true.
    out = true;
    return parse_ident("rue");
  }
  if (c == 'f') {
    eat();
    out = false;
    return parse_ident("alse");
  }
  return invalid_type_at_peek("a boolean");
}

// max is the largest value the target can hold, and expected names that target in the message.
// With max 255, 300 and -3 are invalid values.
bool TextReader::read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected) {
  int c = parse_whitespace();
  if (c < 0) return fail_at_peek(SyntaxCode::EofWhileParsingValue);
  if (c != '-' && !is_digit(c)) return invalid_type_at_peek(expected);
  Number n;
  if (!read_number(c, n)) return false;
  if (n.kind == Number::U64 && n.u <= max) {
    out = n.u;
    return true;
  }
  // Only integers can be out of range. Whatever was read as a float has the wrong type: 1.5, but
  // also 5.0, -0 and integers too long for 64 bits.
  std::string what = n.kind == Number::F64 ? "invalid type: " : "invalid value: ";
  fail_data(what + describe(n) + ", expected " + std::string(expected));
  fix_position();
  return false;
}

bool TextReader::read_f64(double& out) {
  int c = parse_whitespace();
  if (c < 0) return fail_at_peek(SyntaxCode::EofWhileParsingValue);
  if (c != '-' && !is_digit(c)) return invalid_type_at_peek("f64");
  Number n;
  if (!read_number(c, n)) return false;
  // Integers are welcome too; those above 2^53 may be rounded to the nearest double.
  out = n.kind == Number::U64 ? static_cast<double>(n.u) : n.kind == Number::I64 ? static_cast<double>(n.i) : n.f;
  return true;
}

// Asks whether a null comes next and eats it if so. Any other value is no failure and stays under
// the cursor for the caller to read; at the end of the input, too, the result is true and the next
// read reports the error.
bool TextReader::read_null(bool& is_null) {
  is_null = parse_whitespace() == 'n';
  if (!is_null) return true;
  eat();
  return parse_ident("ull");
}

// Steps to the next element of an array whose opening bracket is eaten. 1 leaves the cursor on an
// element, 0 leaves it on the closing bracket for end_seq(), and -1 means that the error is set.
// first starts as true in the caller: for 1,2] the calls find the 1, eat the comma and find the 2,
// then stop at the bracket.
int TextReader::next_element(bool& first) {
  int c = parse_whitespace();
  if (c == ']') return 0;
  if (c == ',' && !first) {
    eat();
    c = parse_whitespace();
  } else if (c >= 0) {
    // Between two elements only a comma will do. A comma before the first element comes through
    // here as if it were an element, and the reader of the value refuses it.
    if (!first) return fail_at_peek(SyntaxCode::ExpectedListCommaOrEnd), -1;
    first = false;
  } else {
    return fail_at_peek(SyntaxCode::EofWhileParsingList), -1;
  }
  // A closing bracket seen at this point follows a comma that was just eaten.
  if (c == ']') return fail_at_peek(SyntaxCode::TrailingComma), -1;
  if (c < 0) return fail_at_peek(SyntaxCode::EofWhileParsingValue), -1;
  return 1;
}

// The same protocol as next_element(), for the keys of an object: 1 leaves the cursor on the
// opening quote for read_key(), and 0 leaves it on the closing brace for end_map().
int TextReader::next_key(bool& first) {
  int c = parse_whitespace();
  if (c == '}') return 0;
  if (c == ',' && !first) {
    eat();
    c = parse_whitespace();
  } else if (c >= 0) {
    if (!first) return fail_at_peek(SyntaxCode::ExpectedObjectCommaOrEnd), -1;
    first = false;
  } else {
    return fail_at_peek(SyntaxCode::EofWhileParsingObject), -1;
  }
  if (c == '"') return 1;
  if (c == '}') return fail_at_peek(SyntaxCode::TrailingComma), -1;
  if (c >= 0) return fail_at_peek(SyntaxCode::KeyMustBeAString), -1;
  return fail_at_peek(SyntaxCode::EofWhileParsingValue), -1;
}

// Valid only after next_key() returned 1. The view it gives dies when the next string is parsed,
// so a key has to be used up or copied before its value is read.
bool TextReader::read_key(std::string_view& key) {
  eat();  // the opening quote
  return parse_str(key);
}

bool TextReader::parse_object_colon() {
  int c = parse_whitespace();
  if (c == ':') {
    eat();
    return true;
  }
  return fail_at_peek(c < 0 ? SyntaxCode::EofWhileParsingObject : SyntaxCode::ExpectedColon);
}

// Eats the closing bracket that next_element() left in place. It also meets arrays longer than a
// positional record: with two fields, [1,2,3] ends as trailing characters, and [1,2,] as a
// trailing comma.
bool TextReader::end_seq() {
  int c = parse_whitespace();
  if (c == ']') {
    eat();
    return true;
  }
  if (c == ',') {
    eat();
    return fail_at_peek(parse_whitespace() == ']' ? SyntaxCode::TrailingComma : SyntaxCode::TrailingCharacters);
  }
  return fail_at_peek(c < 0 ? SyntaxCode::EofWhileParsingList : SyntaxCode::TrailingCharacters);
}

// Eats the closing brace that next_key() left in place.
bool TextReader::end_map() {
  int c = parse_whitespace();
  if (c == '}') {
    eat();
    return true;
  }
  if (c == ',') return fail_at_peek(SyntaxCode::TrailingComma);
  return fail_at_peek(c < 0 ? SyntaxCode::EofWhileParsingObject : SyntaxCode::TrailingCharacters);
}

// Only whitespace may follow the value; without this call, text after a complete value would go
// unnoticed.
bool TextReader::end() {
  if (parse_whitespace() >= 0) return fail_at_peek(SyntaxCode::TrailingCharacters);
  return true;
}

// Reads any value into a tree, calling itself for nested ones. out is written as the reading goes
// on, so after a failure it may hold part of a value.
bool TextReader::read_json(nlohmann::json& out) {
  int c = parse_whitespace();
  if (c < 0) return fail_at_peek(SyntaxCode::EofWhileParsingValue);
  switch (c) {
    case 'n':
      eat();
      out = nullptr;
      return parse_ident("ull");
    case 't':
      eat();
      out = true;
      return parse_ident("rue");
    case 'f':
      eat();
      out = false;
      return parse_ident("alse");
    case '"': {
      eat();
      std::string_view s;
      if (!parse_str(s)) return false;
      out = std::string(s);
      return true;
    }
    case '[': {
      if (!enter()) return false;
      eat();
      out = nlohmann::json::array();
      // The elements are built in place inside out. The reference stays good because the nested
      // call touches only the new element, not the array that holds it.
      auto& arr = out.get_ref<nlohmann::json::array_t&>();
      bool first = true;
      for (;;) {
        int e = next_element(first);
        if (e < 0) return false;
        if (e == 0) break;
        if (!read_json(arr.emplace_back())) return false;
      }
      leave();
      return end_seq();
    }
    case '{': {
      out = nlohmann::json::object();
      auto& obj = out.get_ref<nlohmann::json::object_t&>();
      return read_map([&](std::string name) {
        nlohmann::json v;
        if (!read_json(v)) return false;
        // A repeated name keeps its last value here, whereas read_map_body() refuses a repeated
        // field. The name is a string of its own, since reading the value may overwrite scratch_.
        obj.insert_or_assign(std::move(name), std::move(v));
        return true;
      });
    }
    default:
      break;
  }
  if (c == '-' || is_digit(c)) {
    Number n;
    if (!read_number(c, n)) return false;
    // The kind survives in the tree: 5 is stored as unsigned, -5 as signed, 5.0 as a float.
    // ValueReader::read_unsigned() depends on this to tell an integer from a float.
    switch (n.kind) {
      case Number::U64: out = n.u; break;
      case Number::I64: out = n.i; break;
      case Number::F64: out = n.f; break;
    }
    return true;
  }
  return fail_at_peek(SyntaxCode::ExpectedSomeValue);
}

bool TextReader::skip_value() {
  // Iterative, with no nesting limit, and with the error texts serde_json gives for values it
  // ignores (a trailing comma here reads as a missing value or key).
  std::vector<char> frames;
  // Each pass starts where a value is due. frames holds one opening bracket for each container
  // still open, innermost last, in place of recursion. For {"a":[1]} the brace is pushed and the
  // key and colon are eaten, the bracket is pushed, the 1 is passed over, and both closing
  // brackets then empty the stack.
  for (;;) {
    int c = parse_whitespace();
    if (c < 0) return fail_at_peek(SyntaxCode::EofWhileParsingValue);
    bool opened = false;
    switch (c) {
      case 'n': eat(); if (!parse_ident("ull")) return false; break;
      case 't': eat(); if (!parse_ident("rue")) return false; break;
      case 'f': eat(); if (!parse_ident("alse")) return false; break;
      case '"': eat(); if (!ignore_str()) return false; break;
      case '[':
      case '{':
        eat();
        frames.push_back(static_cast<char>(c));
        opened = true;
        break;
      default:
        // ignore_integer() takes the first digit itself, so here only the minus is eaten.
        if (c == '-') {
          eat();
          if (!ignore_integer()) return false;
        } else if (is_digit(c)) {
          if (!ignore_integer()) return false;
        } else {
          return fail_at_peek(SyntaxCode::ExpectedSomeValue);
        }
    }
    // After a value (or an opening bracket): close finished containers, then find the next
    // value of the innermost open one.
    bool accept_comma = !opened;
    for (;;) {
      // Nothing is open any more, so the value is complete; the cursor stays right behind it. A
      // scalar at the outermost level ends here at once.
      if (frames.empty()) return true;
      char frame = frames.back();
      int p = parse_whitespace();
      if (p == ',' && accept_comma) {
        eat();
        break;
      }
      // The closing bracket must match the innermost open one. The closed container is itself a
      // finished value of the one around it, so a comma may follow.
      if ((p == ']' && frame == '[') || (p == '}' && frame == '{')) {
        eat();
        frames.pop_back();
        accept_comma = true;
        continue;
      }
      if (p < 0) {
        return fail_at_peek(frame == '[' ? SyntaxCode::EofWhileParsingList : SyntaxCode::EofWhileParsingObject);
      }
      // After a finished value anything but a comma or the right closing bracket is an error,
      // which covers the wrong bracket in [1}.
      if (accept_comma) {
        return fail_at_peek(frame == '[' ? SyntaxCode::ExpectedListCommaOrEnd : SyntaxCode::ExpectedObjectCommaOrEnd);
      }
      // Right after an opening bracket: the first value or key starts here, and whether it is one
      // is checked next.
      break;
    }
    // The stack cannot be empty at this point, as the loop above would have returned. In an object
    // a key and its colon come before the value.
    if (frames.back() == '{') {
      int p = parse_whitespace();
      if (p == '"') {
        eat();
      } else {
        return fail_at_peek(p < 0 ? SyntaxCode::EofWhileParsingObject : SyntaxCode::KeyMustBeAString);
      }
      if (!ignore_str()) return false;
      p = parse_whitespace();
      if (p != ':') return fail_at_peek(p < 0 ? SyntaxCode::EofWhileParsingObject : SyntaxCode::ExpectedColon);
      eat();
    }
  }
}

// ---------------------------------------------------------------- ValueReader

bool ValueReader::invalid_type(const nlohmann::json& found, std::string_view expected) {
  // A tree has no lines or columns, so the message is complete as it is.
  return fail("invalid type: " + describe_unexpected(found) + ", expected " + std::string(expected));
}

bool ValueReader::read_unsigned(const nlohmann::json& v, std::uint64_t& out, std::uint64_t max,
                                std::string_view expected) {
  // A tree can hold a small positive number as signed or as unsigned, depending on how it was
  // made; both are accepted.
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
    std::uint64_t u = v.get<std::uint64_t>();
    if (u > max) return fail("invalid value: integer `" + u64_text(u) + "`, expected " + std::string(expected));
    out = u;
    return true;
  }
  // Only negative integers are left here. They are a bad value, while a float falls through to a
  // bad type, the same split as in TextReader.
  if (v.is_number_integer()) {
    return fail("invalid value: integer `" + std::to_string(v.get<std::int64_t>()) + "`, expected " +
                std::string(expected));
  }
  return invalid_type(v, expected);
}

// ---------------------------------------------------------------- records

namespace {

// Reads the members between the braces, which read_record() takes care of. Members may come in any
// order, and unknown ones are passed over. A field that is absent and not required keeps what the
// record already held.
bool read_map_body(TextReader& r, void* rec, const RecordSpec& spec) {
  const auto& fields = spec.fields;
  // Bit i is set once field i has been met, which limits a record to 64 fields.
  std::uint64_t seen = 0;
  std::size_t hint = 0;
  bool first = true;
  for (;;) {
    int k = r.next_key(first);
    if (k < 0) return false;
    if (k == 0) break;
    std::string_view key;
    if (!r.read_key(key)) return false;
    int idx = find_field(spec, key, hint);
    // A repeated member fails as soon as its key is read, before its value.
    if (idx >= 0 && (seen >> idx & 1))
      return r.fail_data("duplicate field `" + std::string(fields[idx].name) + "`");
    if (!r.parse_object_colon()) return false;
    // r.skips() is asked before the value is read, while key still points at valid text. A skipped
    // field counts as seen, so it does not end up as missing and still may not be repeated, but
    // the record's member is left alone.
    if (idx < 0 || r.skips(key)) {
      if (idx >= 0) seen |= std::uint64_t{1} << idx;
      if (!r.skip_value()) return false;
      continue;
    }
    seen |= std::uint64_t{1} << idx;
    // A field that is itself a record comes back to read_record() from here.
    if (!fields[idx].read_text(r, rec)) return false;
    hint = static_cast<std::size_t>(idx) + 1;
  }
  // The fields are checked in the order of the spec, so with several missing the first of them is
  // named.
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].required && !(seen >> i & 1))
      return r.fail_data("missing field `" + std::string(fields[i].name) + "`");
  return true;
}

// Reads a record written as an array, where the position alone says which field a value belongs
// to. It stops after the last field; elements beyond it are left for end_seq() to refuse.
bool read_seq_body(TextReader& r, void* rec, const RecordSpec& spec) {
  bool first = true;
  for (std::size_t i = 0; i < spec.fields.size(); ++i) {
    int e = r.next_element(first);
    if (e < 0) return false;
    if (e == 0) {
      if (spec.fields[i].required) return r.fail_data(invalid_length(i, spec));
      // The closing bracket stays unread, so next_element() gives 0 for each field that follows,
      // and a required one among them still fails.
      continue;  // the member keeps its default
    }
    if (!spec.fields[i].read_text(r, rec)) return false;
  }
  return true;
}

}  // namespace

// Reads one record from text, from its opening bracket to its closing one. An object is accepted
// for any record, an array only where the spec is positional. After a failure the record may be
// partly filled.
bool read_record(TextReader& r, void* rec, const RecordSpec& spec) {
  // The bit set of seen fields has 64 bits; a longer spec would shift past its end.
  assert(spec.fields.size() <= 64);
  int c = r.parse_whitespace();
  if (c < 0) return r.fail_at_peek(SyntaxCode::EofWhileParsingValue);
  const bool map = c == '{';
  if (!map && !(c == '[' && spec.positional)) return r.invalid_type_at_peek(expecting_struct(spec));
  // Comes before the bracket is eaten, so that the nesting error is placed at the bracket.
  if (!r.enter()) return false;
  r.eat();
  bool ok = map ? read_map_body(r, rec, spec) : read_seq_body(r, rec, spec);
  // Done on success and failure alike, to balance the enter() above.
  r.leave();
  if (ok) return map ? r.end_map() : r.end_seq();
  // Errors from inside a value mostly have their place already and keep it; only one that
  // fail_data() left open is placed here.
  if (!r.error_positioned()) {
    // The record's own errors (missing, duplicate, length) are placed where the reading of the
    // container's end leaves the cursor, as serde_json places them.
    int p = r.parse_whitespace();
    // For a missing field the cursor is still on the closing brace, and eating it puts the error
    // behind the record. For a duplicate field the cursor is after the key, so nothing is eaten.
    if (p == (map ? '}' : ']')) {
      r.eat();
    } else if (!map && p == ',') {
      // end_seq() would eat a comma and look at what follows, so the cursor is brought to the same
      // spot.
      r.eat();
      r.parse_whitespace();
    }
    r.fix_position();
  }
  return false;
}

// The same reading from a parsed tree. There is no syntax left to check and no nesting to count,
// so what remains is matching members to fields, the required ones and the length of an array.
bool read_record(ValueReader& r, const nlohmann::json& v, void* rec, const RecordSpec& spec) {
  const auto& fields = spec.fields;
  if (v.is_object()) {
    // Used only to find missing fields: a tree's object holds each key once, so there is no check
    // for duplicates.
    std::uint64_t seen = 0;
    std::size_t hint = 0;
    for (auto it = v.begin(); it != v.end(); ++it) {
      int idx = find_field(spec, it.key(), hint);
      if (idx < 0) continue;
      seen |= std::uint64_t{1} << idx;
      if (!fields[idx].read_value(r, it.value(), rec)) return false;
      hint = static_cast<std::size_t>(idx) + 1;
    }
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (fields[i].required && !(seen >> i & 1))
        return r.fail("missing field `" + std::string(fields[i].name) + "`");
    return true;
  }
  if (v.is_array() && spec.positional) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i < v.size()) {
        if (!fields[i].read_value(r, v[i], rec)) return false;
      } else if (fields[i].required) {
        // Only a required field fails on a short array; an optional one keeps its default.
        return r.fail(invalid_length(i, spec));
      }
    }
    // Tested after the fields are read, so a bad element is reported ahead of the length. Three
    // elements for two fields give "invalid length 3".
    if (v.size() > fields.size())
      return r.fail("invalid length " + u64_text(v.size()) + ", expected fewer elements in array");
    return true;
  }
  return r.invalid_type(v, expecting_struct(spec));
}

// Writes the members in the order of the spec, which is also the order in which find_field() finds
// them fastest when the text is read back. A value comes from the source of the same name if there
// is one, else from the record.
void write_record(JsonWriter& w, const void* rec, const RecordSpec& spec, const WriteOptions& o) {
  // The sources name members of this record only: the ones nested in it are written as theirs.
  WriteOptions inner = o;
  inner.outer_sources = {};
  w.begin_object();
  for (const FieldOps& f : spec.fields) {
    // Such a field can be read but does not appear in the output, and a source that bears its name
    // is not used either.
    if (!f.written) continue;
    w.key(f.name);
    const auto source = std::find_if(o.outer_sources.begin(), o.outer_sources.end(),
                                     [&](const MemberSource& m) { return m.name == f.name; });
    if (source != o.outer_sources.end())
      source->write(w);
    else
      f.write_text(w, rec, inner);
  }
  w.end_object();
}

// The tree form of a record, with the same choice of fields as write_record(). Member sources are
// not looked up here: each value comes from the field's to_value, which gets the options
// unchanged.
nlohmann::json record_to_value(const void* rec, const RecordSpec& spec, const WriteOptions& o) {
  nlohmann::json v = nlohmann::json::object();
  auto& obj = v.get_ref<nlohmann::json::object_t&>();
  for (const FieldOps& f : spec.fields)
    if (f.written) obj.emplace(std::string(f.name), f.to_value(rec, o));
  return v;
}

// ---------------------------------------------------------------- Debug escapes

namespace {

// Code points above U+007F that Rust's Debug form of a string escapes: those that are not
// printable (controls, format characters, separators other than the space, private use,
// surrogates, unassigned) and the grapheme extenders. Generated from Rust's Unicode tables;
// inclusive ranges, ascending.
constexpr std::uint32_t kDebugEscapeRanges[][2] = {
    {0x80, 0xA0}, {0xAD, 0xAD}, {0x300, 0x36F}, {0x378, 0x379}, {0x380, 0x383}, {0x38B, 0x38B},
    {0x38D, 0x38D}, {0x3A2, 0x3A2}, {0x483, 0x489}, {0x530, 0x530}, {0x557, 0x558}, {0x58B, 0x58C},
    {0x590, 0x5BD}, {0x5BF, 0x5BF}, {0x5C1, 0x5C2}, {0x5C4, 0x5C5}, {0x5C7, 0x5CF}, {0x5EB, 0x5EE},
    {0x5F5, 0x605}, {0x610, 0x61A}, {0x61C, 0x61C}, {0x64B, 0x65F}, {0x670, 0x670}, {0x6D6, 0x6DD},
    {0x6DF, 0x6E4}, {0x6E7, 0x6E8}, {0x6EA, 0x6ED}, {0x70E, 0x70F}, {0x711, 0x711}, {0x730, 0x74C},
    {0x7A6, 0x7B0}, {0x7B2, 0x7BF}, {0x7EB, 0x7F3}, {0x7FB, 0x7FD}, {0x816, 0x819}, {0x81B, 0x823},
    {0x825, 0x827}, {0x829, 0x82F}, {0x83F, 0x83F}, {0x859, 0x85D}, {0x85F, 0x85F}, {0x86B, 0x86F},
    {0x890, 0x89F}, {0x8CA, 0x902}, {0x93A, 0x93A}, {0x93C, 0x93C}, {0x941, 0x948}, {0x94D, 0x94D},
    {0x951, 0x957}, {0x962, 0x963}, {0x981, 0x981}, {0x984, 0x984}, {0x98D, 0x98E}, {0x991, 0x992},
    {0x9A9, 0x9A9}, {0x9B1, 0x9B1}, {0x9B3, 0x9B5}, {0x9BA, 0x9BC}, {0x9BE, 0x9BE}, {0x9C1, 0x9C6},
    {0x9C9, 0x9CA}, {0x9CD, 0x9CD}, {0x9CF, 0x9DB}, {0x9DE, 0x9DE}, {0x9E2, 0x9E5}, {0x9FE, 0xA02},
    {0xA04, 0xA04}, {0xA0B, 0xA0E}, {0xA11, 0xA12}, {0xA29, 0xA29}, {0xA31, 0xA31}, {0xA34, 0xA34},
    {0xA37, 0xA37}, {0xA3A, 0xA3D}, {0xA41, 0xA58}, {0xA5D, 0xA5D}, {0xA5F, 0xA65}, {0xA70, 0xA71},
    {0xA75, 0xA75}, {0xA77, 0xA82}, {0xA84, 0xA84}, {0xA8E, 0xA8E}, {0xA92, 0xA92}, {0xAA9, 0xAA9},
    {0xAB1, 0xAB1}, {0xAB4, 0xAB4}, {0xABA, 0xABC}, {0xAC1, 0xAC8}, {0xACA, 0xACA}, {0xACD, 0xACF},
    {0xAD1, 0xADF}, {0xAE2, 0xAE5}, {0xAF2, 0xAF8}, {0xAFA, 0xB01}, {0xB04, 0xB04}, {0xB0D, 0xB0E},
    {0xB11, 0xB12}, {0xB29, 0xB29}, {0xB31, 0xB31}, {0xB34, 0xB34}, {0xB3A, 0xB3C}, {0xB3E, 0xB3F},
    {0xB41, 0xB46}, {0xB49, 0xB4A}, {0xB4D, 0xB5B}, {0xB5E, 0xB5E}, {0xB62, 0xB65}, {0xB78, 0xB82},
    {0xB84, 0xB84}, {0xB8B, 0xB8D}, {0xB91, 0xB91}, {0xB96, 0xB98}, {0xB9B, 0xB9B}, {0xB9D, 0xB9D},
    {0xBA0, 0xBA2}, {0xBA5, 0xBA7}, {0xBAB, 0xBAD}, {0xBBA, 0xBBE}, {0xBC0, 0xBC0}, {0xBC3, 0xBC5},
    {0xBC9, 0xBC9}, {0xBCD, 0xBCF}, {0xBD1, 0xBE5}, {0xBFB, 0xC00}, {0xC04, 0xC04}, {0xC0D, 0xC0D},
    {0xC11, 0xC11}, {0xC29, 0xC29}, {0xC3A, 0xC3C}, {0xC3E, 0xC40}, {0xC45, 0xC57}, {0xC5B, 0xC5B},
    {0xC5E, 0xC5F}, {0xC62, 0xC65}, {0xC70, 0xC76}, {0xC81, 0xC81}, {0xC8D, 0xC8D}, {0xC91, 0xC91},
    {0xCA9, 0xCA9}, {0xCB4, 0xCB4}, {0xCBA, 0xCBC}, {0xCBF, 0xCC0}, {0xCC2, 0xCC2}, {0xCC5, 0xCDB},
    {0xCDF, 0xCDF}, {0xCE2, 0xCE5}, {0xCF0, 0xCF0}, {0xCF4, 0xD01}, {0xD0D, 0xD0D}, {0xD11, 0xD11},
    {0xD3B, 0xD3C}, {0xD3E, 0xD3E}, {0xD41, 0xD45}, {0xD49, 0xD49}, {0xD4D, 0xD4D}, {0xD50, 0xD53},
    {0xD57, 0xD57}, {0xD62, 0xD65}, {0xD80, 0xD81}, {0xD84, 0xD84}, {0xD97, 0xD99}, {0xDB2, 0xDB2},
    {0xDBC, 0xDBC}, {0xDBE, 0xDBF}, {0xDC7, 0xDCF}, {0xDD2, 0xDD7}, {0xDDF, 0xDE5}, {0xDF0, 0xDF1},
    {0xDF5, 0xE00}, {0xE31, 0xE31}, {0xE34, 0xE3E}, {0xE47, 0xE4E}, {0xE5C, 0xE80}, {0xE83, 0xE83},
    {0xE85, 0xE85}, {0xE8B, 0xE8B}, {0xEA4, 0xEA4}, {0xEA6, 0xEA6}, {0xEB1, 0xEB1}, {0xEB4, 0xEBC},
    {0xEBE, 0xEBF}, {0xEC5, 0xEC5}, {0xEC7, 0xECF}, {0xEDA, 0xEDB}, {0xEE0, 0xEFF}, {0xF18, 0xF19},
    {0xF35, 0xF35}, {0xF37, 0xF37}, {0xF39, 0xF39}, {0xF48, 0xF48}, {0xF6D, 0xF7E}, {0xF80, 0xF84},
    {0xF86, 0xF87}, {0xF8D, 0xFBD}, {0xFC6, 0xFC6}, {0xFCD, 0xFCD}, {0xFDB, 0xFFF},
    {0x102D, 0x1030}, {0x1032, 0x1037}, {0x1039, 0x103A}, {0x103D, 0x103E}, {0x1058, 0x1059},
    {0x105E, 0x1060}, {0x1071, 0x1074}, {0x1082, 0x1082}, {0x1085, 0x1086}, {0x108D, 0x108D},
    {0x109D, 0x109D}, {0x10C6, 0x10C6}, {0x10C8, 0x10CC}, {0x10CE, 0x10CF}, {0x1249, 0x1249},
    {0x124E, 0x124F}, {0x1257, 0x1257}, {0x1259, 0x1259}, {0x125E, 0x125F}, {0x1289, 0x1289},
    {0x128E, 0x128F}, {0x12B1, 0x12B1}, {0x12B6, 0x12B7}, {0x12BF, 0x12BF}, {0x12C1, 0x12C1},
    {0x12C6, 0x12C7}, {0x12D7, 0x12D7}, {0x1311, 0x1311}, {0x1316, 0x1317}, {0x135B, 0x135F},
    {0x137D, 0x137F}, {0x139A, 0x139F}, {0x13F6, 0x13F7}, {0x13FE, 0x13FF}, {0x1680, 0x1680},
    {0x169D, 0x169F}, {0x16F9, 0x16FF}, {0x1712, 0x171E}, {0x1732, 0x1734}, {0x1737, 0x173F},
    {0x1752, 0x175F}, {0x176D, 0x176D}, {0x1771, 0x177F}, {0x17B4, 0x17B5}, {0x17B7, 0x17BD},
    {0x17C6, 0x17C6}, {0x17C9, 0x17D3}, {0x17DD, 0x17DF}, {0x17EA, 0x17EF}, {0x17FA, 0x17FF},
    {0x180B, 0x180F}, {0x181A, 0x181F}, {0x1879, 0x187F}, {0x1885, 0x1886}, {0x18A9, 0x18A9},
    {0x18AB, 0x18AF}, {0x18F6, 0x18FF}, {0x191F, 0x1922}, {0x1927, 0x1928}, {0x192C, 0x192F},
    {0x1932, 0x1932}, {0x1939, 0x193F}, {0x1941, 0x1943}, {0x196E, 0x196F}, {0x1975, 0x197F},
    {0x19AC, 0x19AF}, {0x19CA, 0x19CF}, {0x19DB, 0x19DD}, {0x1A17, 0x1A18}, {0x1A1B, 0x1A1D},
    {0x1A56, 0x1A56}, {0x1A58, 0x1A60}, {0x1A62, 0x1A62}, {0x1A65, 0x1A6C}, {0x1A73, 0x1A7F},
    {0x1A8A, 0x1A8F}, {0x1A9A, 0x1A9F}, {0x1AAE, 0x1B03}, {0x1B34, 0x1B3D}, {0x1B42, 0x1B44},
    {0x1B4D, 0x1B4D}, {0x1B6B, 0x1B73}, {0x1B80, 0x1B81}, {0x1BA2, 0x1BA5}, {0x1BA8, 0x1BAD},
    {0x1BE6, 0x1BE6}, {0x1BE8, 0x1BE9}, {0x1BED, 0x1BED}, {0x1BEF, 0x1BFB}, {0x1C2C, 0x1C33},
    {0x1C36, 0x1C3A}, {0x1C4A, 0x1C4C}, {0x1C8B, 0x1C8F}, {0x1CBB, 0x1CBC}, {0x1CC8, 0x1CD2},
    {0x1CD4, 0x1CE0}, {0x1CE2, 0x1CE8}, {0x1CED, 0x1CED}, {0x1CF4, 0x1CF4}, {0x1CF8, 0x1CF9},
    {0x1CFB, 0x1CFF}, {0x1DC0, 0x1DFF}, {0x1F16, 0x1F17}, {0x1F1E, 0x1F1F}, {0x1F46, 0x1F47},
    {0x1F4E, 0x1F4F}, {0x1F58, 0x1F58}, {0x1F5A, 0x1F5A}, {0x1F5C, 0x1F5C}, {0x1F5E, 0x1F5E},
    {0x1F7E, 0x1F7F}, {0x1FB5, 0x1FB5}, {0x1FC5, 0x1FC5}, {0x1FD4, 0x1FD5}, {0x1FDC, 0x1FDC},
    {0x1FF0, 0x1FF1}, {0x1FF5, 0x1FF5}, {0x1FFF, 0x200F}, {0x2028, 0x202F}, {0x205F, 0x206F},
    {0x2072, 0x2073}, {0x208F, 0x208F}, {0x209D, 0x209F}, {0x20C2, 0x20FF}, {0x218C, 0x218F},
    {0x242A, 0x243F}, {0x244B, 0x245F}, {0x2B74, 0x2B75}, {0x2CEF, 0x2CF1}, {0x2CF4, 0x2CF8},
    {0x2D26, 0x2D26}, {0x2D28, 0x2D2C}, {0x2D2E, 0x2D2F}, {0x2D68, 0x2D6E}, {0x2D71, 0x2D7F},
    {0x2D97, 0x2D9F}, {0x2DA7, 0x2DA7}, {0x2DAF, 0x2DAF}, {0x2DB7, 0x2DB7}, {0x2DBF, 0x2DBF},
    {0x2DC7, 0x2DC7}, {0x2DCF, 0x2DCF}, {0x2DD7, 0x2DD7}, {0x2DDF, 0x2DFF}, {0x2E5E, 0x2E7F},
    {0x2E9A, 0x2E9A}, {0x2EF4, 0x2EFF}, {0x2FD6, 0x2FEF}, {0x3000, 0x3000}, {0x302A, 0x302F},
    {0x3040, 0x3040}, {0x3097, 0x309A}, {0x3100, 0x3104}, {0x3130, 0x3130}, {0x318F, 0x318F},
    {0x31E6, 0x31EE}, {0x321F, 0x321F}, {0xA48D, 0xA48F}, {0xA4C7, 0xA4CF}, {0xA62C, 0xA63F},
    {0xA66F, 0xA672}, {0xA674, 0xA67D}, {0xA69E, 0xA69F}, {0xA6F0, 0xA6F1}, {0xA6F8, 0xA6FF},
    {0xA7DD, 0xA7F0}, {0xA802, 0xA802}, {0xA806, 0xA806}, {0xA80B, 0xA80B}, {0xA825, 0xA826},
    {0xA82C, 0xA82F}, {0xA83A, 0xA83F}, {0xA878, 0xA87F}, {0xA8C4, 0xA8CD}, {0xA8DA, 0xA8F1},
    {0xA8FF, 0xA8FF}, {0xA926, 0xA92D}, {0xA947, 0xA951}, {0xA953, 0xA95E}, {0xA97D, 0xA982},
    {0xA9B3, 0xA9B3}, {0xA9B6, 0xA9B9}, {0xA9BC, 0xA9BD}, {0xA9C0, 0xA9C0}, {0xA9CE, 0xA9CE},
    {0xA9DA, 0xA9DD}, {0xA9E5, 0xA9E5}, {0xA9FF, 0xA9FF}, {0xAA29, 0xAA2E}, {0xAA31, 0xAA32},
    {0xAA35, 0xAA3F}, {0xAA43, 0xAA43}, {0xAA4C, 0xAA4C}, {0xAA4E, 0xAA4F}, {0xAA5A, 0xAA5B},
    {0xAA7C, 0xAA7C}, {0xAAB0, 0xAAB0}, {0xAAB2, 0xAAB4}, {0xAAB7, 0xAAB8}, {0xAABE, 0xAABF},
    {0xAAC1, 0xAAC1}, {0xAAC3, 0xAADA}, {0xAAEC, 0xAAED}, {0xAAF6, 0xAB00}, {0xAB07, 0xAB08},
    {0xAB0F, 0xAB10}, {0xAB17, 0xAB1F}, {0xAB27, 0xAB27}, {0xAB2F, 0xAB2F}, {0xAB6C, 0xAB6F},
    {0xABE5, 0xABE5}, {0xABE8, 0xABE8}, {0xABED, 0xABEF}, {0xABFA, 0xABFF}, {0xD7A4, 0xD7AF},
    {0xD7C7, 0xD7CA}, {0xD7FC, 0xF8FF}, {0xFA6E, 0xFA6F}, {0xFADA, 0xFAFF}, {0xFB07, 0xFB12},
    {0xFB18, 0xFB1C}, {0xFB1E, 0xFB1E}, {0xFB37, 0xFB37}, {0xFB3D, 0xFB3D}, {0xFB3F, 0xFB3F},
    {0xFB42, 0xFB42}, {0xFB45, 0xFB45}, {0xFDD0, 0xFDEF}, {0xFE00, 0xFE0F}, {0xFE1A, 0xFE2F},
    {0xFE53, 0xFE53}, {0xFE67, 0xFE67}, {0xFE6C, 0xFE6F}, {0xFE75, 0xFE75}, {0xFEFD, 0xFF00},
    {0xFF9E, 0xFF9F}, {0xFFBF, 0xFFC1}, {0xFFC8, 0xFFC9}, {0xFFD0, 0xFFD1}, {0xFFD8, 0xFFD9},
    {0xFFDD, 0xFFDF}, {0xFFE7, 0xFFE7}, {0xFFEF, 0xFFFB}, {0xFFFE, 0xFFFF}, {0x1000C, 0x1000C},
    {0x10027, 0x10027}, {0x1003B, 0x1003B}, {0x1003E, 0x1003E}, {0x1004E, 0x1004F},
    {0x1005E, 0x1007F}, {0x100FB, 0x100FF}, {0x10103, 0x10106}, {0x10134, 0x10136},
    {0x1018F, 0x1018F}, {0x1019D, 0x1019F}, {0x101A1, 0x101CF}, {0x101FD, 0x1027F},
    {0x1029D, 0x1029F}, {0x102D1, 0x102E0}, {0x102FC, 0x102FF}, {0x10324, 0x1032C},
    {0x1034B, 0x1034F}, {0x10376, 0x1037F}, {0x1039E, 0x1039E}, {0x103C4, 0x103C7},
    {0x103D6, 0x103FF}, {0x1049E, 0x1049F}, {0x104AA, 0x104AF}, {0x104D4, 0x104D7},
    {0x104FC, 0x104FF}, {0x10528, 0x1052F}, {0x10564, 0x1056E}, {0x1057B, 0x1057B},
    {0x1058B, 0x1058B}, {0x10593, 0x10593}, {0x10596, 0x10596}, {0x105A2, 0x105A2},
    {0x105B2, 0x105B2}, {0x105BA, 0x105BA}, {0x105BD, 0x105BF}, {0x105F4, 0x105FF},
    {0x10737, 0x1073F}, {0x10756, 0x1075F}, {0x10768, 0x1077F}, {0x10786, 0x10786},
    {0x107B1, 0x107B1}, {0x107BB, 0x107FF}, {0x10806, 0x10807}, {0x10809, 0x10809},
    {0x10836, 0x10836}, {0x10839, 0x1083B}, {0x1083D, 0x1083E}, {0x10856, 0x10856},
    {0x1089F, 0x108A6}, {0x108B0, 0x108DF}, {0x108F3, 0x108F3}, {0x108F6, 0x108FA},
    {0x1091C, 0x1091E}, {0x1093A, 0x1093E}, {0x1095A, 0x1097F}, {0x109B8, 0x109BB},
    {0x109D0, 0x109D1}, {0x10A01, 0x10A0F}, {0x10A14, 0x10A14}, {0x10A18, 0x10A18},
    {0x10A36, 0x10A3F}, {0x10A49, 0x10A4F}, {0x10A59, 0x10A5F}, {0x10AA0, 0x10ABF},
    {0x10AE5, 0x10AEA}, {0x10AF7, 0x10AFF}, {0x10B36, 0x10B38}, {0x10B56, 0x10B57},
    {0x10B73, 0x10B77}, {0x10B92, 0x10B98}, {0x10B9D, 0x10BA8}, {0x10BB0, 0x10BFF},
    {0x10C49, 0x10C7F}, {0x10CB3, 0x10CBF}, {0x10CF3, 0x10CF9}, {0x10D24, 0x10D2F},
    {0x10D3A, 0x10D3F}, {0x10D66, 0x10D6D}, {0x10D86, 0x10D8D}, {0x10D90, 0x10E5F},
    {0x10E7F, 0x10E7F}, {0x10EAA, 0x10EAC}, {0x10EAE, 0x10EAF}, {0x10EB2, 0x10EC1},
    {0x10EC8, 0x10ECF}, {0x10ED9, 0x10EFF}, {0x10F28, 0x10F2F}, {0x10F46, 0x10F50},
    {0x10F5A, 0x10F6F}, {0x10F82, 0x10F85}, {0x10F8A, 0x10FAF}, {0x10FCC, 0x10FDF},
    {0x10FF7, 0x10FFF}, {0x11001, 0x11001}, {0x11038, 0x11046}, {0x1104E, 0x11051},
    {0x11070, 0x11070}, {0x11073, 0x11074}, {0x11076, 0x11081}, {0x110B3, 0x110B6},
    {0x110B9, 0x110BA}, {0x110BD, 0x110BD}, {0x110C2, 0x110CF}, {0x110E9, 0x110EF},
    {0x110FA, 0x11102}, {0x11127, 0x1112B}, {0x1112D, 0x11135}, {0x11148, 0x1114F},
    {0x11173, 0x11173}, {0x11177, 0x11181}, {0x111B6, 0x111BE}, {0x111C0, 0x111C0},
    {0x111C9, 0x111CC}, {0x111CF, 0x111CF}, {0x111E0, 0x111E0}, {0x111F5, 0x111FF},
    {0x11212, 0x11212}, {0x1122F, 0x11231}, {0x11234, 0x11237}, {0x1123E, 0x1123E},
    {0x11241, 0x1127F}, {0x11287, 0x11287}, {0x11289, 0x11289}, {0x1128E, 0x1128E},
    {0x1129E, 0x1129E}, {0x112AA, 0x112AF}, {0x112DF, 0x112DF}, {0x112E3, 0x112EF},
    {0x112FA, 0x11301}, {0x11304, 0x11304}, {0x1130D, 0x1130E}, {0x11311, 0x11312},
    {0x11329, 0x11329}, {0x11331, 0x11331}, {0x11334, 0x11334}, {0x1133A, 0x1133C},
    {0x1133E, 0x1133E}, {0x11340, 0x11340}, {0x11345, 0x11346}, {0x11349, 0x1134A},
    {0x1134D, 0x1134F}, {0x11351, 0x1135C}, {0x11364, 0x1137F}, {0x1138A, 0x1138A},
    {0x1138C, 0x1138D}, {0x1138F, 0x1138F}, {0x113B6, 0x113B6}, {0x113B8, 0x113B8},
    {0x113BB, 0x113C9}, {0x113CB, 0x113CB}, {0x113CE, 0x113D0}, {0x113D2, 0x113D2},
    {0x113D6, 0x113D6}, {0x113D9, 0x113FF}, {0x11438, 0x1143F}, {0x11442, 0x11444},
    {0x11446, 0x11446}, {0x1145C, 0x1145C}, {0x1145E, 0x1145E}, {0x11462, 0x1147F},
    {0x114B0, 0x114B0}, {0x114B3, 0x114B8}, {0x114BA, 0x114BA}, {0x114BD, 0x114BD},
    {0x114BF, 0x114C0}, {0x114C2, 0x114C3}, {0x114C8, 0x114CF}, {0x114DA, 0x1157F},
    {0x115AF, 0x115AF}, {0x115B2, 0x115B7}, {0x115BC, 0x115BD}, {0x115BF, 0x115C0},
    {0x115DC, 0x115FF}, {0x11633, 0x1163A}, {0x1163D, 0x1163D}, {0x1163F, 0x11640},
    {0x11645, 0x1164F}, {0x1165A, 0x1165F}, {0x1166D, 0x1167F}, {0x116AB, 0x116AB},
    {0x116AD, 0x116AD}, {0x116B0, 0x116B7}, {0x116BA, 0x116BF}, {0x116CA, 0x116CF},
    {0x116E4, 0x116FF}, {0x1171B, 0x1171D}, {0x1171F, 0x1171F}, {0x11722, 0x11725},
    {0x11727, 0x1172F}, {0x11747, 0x117FF}, {0x1182F, 0x11837}, {0x11839, 0x1183A},
    {0x1183C, 0x1189F}, {0x118F3, 0x118FE}, {0x11907, 0x11908}, {0x1190A, 0x1190B},
    {0x11914, 0x11914}, {0x11917, 0x11917}, {0x11930, 0x11930}, {0x11936, 0x11936},
    {0x11939, 0x1193E}, {0x11943, 0x11943}, {0x11947, 0x1194F}, {0x1195A, 0x1199F},
    {0x119A8, 0x119A9}, {0x119D4, 0x119DB}, {0x119E0, 0x119E0}, {0x119E5, 0x119FF},
    {0x11A01, 0x11A0A}, {0x11A33, 0x11A38}, {0x11A3B, 0x11A3E}, {0x11A47, 0x11A4F},
    {0x11A51, 0x11A56}, {0x11A59, 0x11A5B}, {0x11A8A, 0x11A96}, {0x11A98, 0x11A99},
    {0x11AA3, 0x11AAF}, {0x11AF9, 0x11AFF}, {0x11B0A, 0x11B60}, {0x11B62, 0x11B64},
    {0x11B66, 0x11B66}, {0x11B68, 0x11BBF}, {0x11BE2, 0x11BEF}, {0x11BFA, 0x11BFF},
    {0x11C09, 0x11C09}, {0x11C30, 0x11C3D}, {0x11C3F, 0x11C3F}, {0x11C46, 0x11C4F},
    {0x11C6D, 0x11C6F}, {0x11C90, 0x11CA8}, {0x11CAA, 0x11CB0}, {0x11CB2, 0x11CB3},
    {0x11CB5, 0x11CFF}, {0x11D07, 0x11D07}, {0x11D0A, 0x11D0A}, {0x11D31, 0x11D45},
    {0x11D47, 0x11D4F}, {0x11D5A, 0x11D5F}, {0x11D66, 0x11D66}, {0x11D69, 0x11D69},
    {0x11D8F, 0x11D92}, {0x11D95, 0x11D95}, {0x11D97, 0x11D97}, {0x11D99, 0x11D9F},
    {0x11DAA, 0x11DAF}, {0x11DDC, 0x11DDF}, {0x11DEA, 0x11EDF}, {0x11EF3, 0x11EF4},
    {0x11EF9, 0x11F01}, {0x11F11, 0x11F11}, {0x11F36, 0x11F3D}, {0x11F40, 0x11F42},
    {0x11F5A, 0x11FAF}, {0x11FB1, 0x11FBF}, {0x11FF2, 0x11FFE}, {0x1239A, 0x123FF},
    {0x1246F, 0x1246F}, {0x12475, 0x1247F}, {0x12544, 0x12F8F}, {0x12FF3, 0x12FFF},
    {0x13430, 0x13440}, {0x13447, 0x1345F}, {0x143FB, 0x143FF}, {0x14647, 0x160FF},
    {0x1611E, 0x16129}, {0x1612D, 0x1612F}, {0x1613A, 0x167FF}, {0x16A39, 0x16A3F},
    {0x16A5F, 0x16A5F}, {0x16A6A, 0x16A6D}, {0x16ABF, 0x16ABF}, {0x16ACA, 0x16ACF},
    {0x16AEE, 0x16AF4}, {0x16AF6, 0x16AFF}, {0x16B30, 0x16B36}, {0x16B46, 0x16B4F},
    {0x16B5A, 0x16B5A}, {0x16B62, 0x16B62}, {0x16B78, 0x16B7C}, {0x16B90, 0x16D3F},
    {0x16D7A, 0x16E3F}, {0x16E9B, 0x16E9F}, {0x16EB9, 0x16EBA}, {0x16ED4, 0x16EFF},
    {0x16F4B, 0x16F4F}, {0x16F88, 0x16F92}, {0x16FA0, 0x16FDF}, {0x16FE4, 0x16FF1},
    {0x16FF7, 0x16FFF}, {0x18CD6, 0x18CFE}, {0x18D1F, 0x18D7F}, {0x18DF3, 0x1AFEF},
    {0x1AFF4, 0x1AFF4}, {0x1AFFC, 0x1AFFC}, {0x1AFFF, 0x1AFFF}, {0x1B123, 0x1B131},
    {0x1B133, 0x1B14F}, {0x1B153, 0x1B154}, {0x1B156, 0x1B163}, {0x1B168, 0x1B16F},
    {0x1B2FC, 0x1BBFF}, {0x1BC6B, 0x1BC6F}, {0x1BC7D, 0x1BC7F}, {0x1BC89, 0x1BC8F},
    {0x1BC9A, 0x1BC9B}, {0x1BC9D, 0x1BC9E}, {0x1BCA0, 0x1CBFF}, {0x1CCFD, 0x1CCFF},
    {0x1CEB4, 0x1CEB9}, {0x1CED1, 0x1CEDF}, {0x1CEF1, 0x1CF4F}, {0x1CFC4, 0x1CFFF},
    {0x1D0F6, 0x1D0FF}, {0x1D127, 0x1D128}, {0x1D165, 0x1D169}, {0x1D16D, 0x1D182},
    {0x1D185, 0x1D18B}, {0x1D1AA, 0x1D1AD}, {0x1D1EB, 0x1D1FF}, {0x1D242, 0x1D244},
    {0x1D246, 0x1D2BF}, {0x1D2D4, 0x1D2DF}, {0x1D2F4, 0x1D2FF}, {0x1D357, 0x1D35F},
    {0x1D379, 0x1D3FF}, {0x1D455, 0x1D455}, {0x1D49D, 0x1D49D}, {0x1D4A0, 0x1D4A1},
    {0x1D4A3, 0x1D4A4}, {0x1D4A7, 0x1D4A8}, {0x1D4AD, 0x1D4AD}, {0x1D4BA, 0x1D4BA},
    {0x1D4BC, 0x1D4BC}, {0x1D4C4, 0x1D4C4}, {0x1D506, 0x1D506}, {0x1D50B, 0x1D50C},
    {0x1D515, 0x1D515}, {0x1D51D, 0x1D51D}, {0x1D53A, 0x1D53A}, {0x1D53F, 0x1D53F},
    {0x1D545, 0x1D545}, {0x1D547, 0x1D549}, {0x1D551, 0x1D551}, {0x1D6A6, 0x1D6A7},
    {0x1D7CC, 0x1D7CD}, {0x1DA00, 0x1DA36}, {0x1DA3B, 0x1DA6C}, {0x1DA75, 0x1DA75},
    {0x1DA84, 0x1DA84}, {0x1DA8C, 0x1DEFF}, {0x1DF1F, 0x1DF24}, {0x1DF2B, 0x1E02F},
    {0x1E06E, 0x1E0FF}, {0x1E12D, 0x1E136}, {0x1E13E, 0x1E13F}, {0x1E14A, 0x1E14D},
    {0x1E150, 0x1E28F}, {0x1E2AE, 0x1E2BF}, {0x1E2EC, 0x1E2EF}, {0x1E2FA, 0x1E2FE},
    {0x1E300, 0x1E4CF}, {0x1E4EC, 0x1E4EF}, {0x1E4FA, 0x1E5CF}, {0x1E5EE, 0x1E5EF},
    {0x1E5FB, 0x1E5FE}, {0x1E600, 0x1E6BF}, {0x1E6DF, 0x1E6DF}, {0x1E6E3, 0x1E6E3},
    {0x1E6E6, 0x1E6E6}, {0x1E6EE, 0x1E6EF}, {0x1E6F5, 0x1E6FD}, {0x1E700, 0x1E7DF},
    {0x1E7E7, 0x1E7E7}, {0x1E7EC, 0x1E7EC}, {0x1E7EF, 0x1E7EF}, {0x1E7FF, 0x1E7FF},
    {0x1E8C5, 0x1E8C6}, {0x1E8D0, 0x1E8FF}, {0x1E944, 0x1E94A}, {0x1E94C, 0x1E94F},
    {0x1E95A, 0x1E95D}, {0x1E960, 0x1EC70}, {0x1ECB5, 0x1ED00}, {0x1ED3E, 0x1EDFF},
    {0x1EE04, 0x1EE04}, {0x1EE20, 0x1EE20}, {0x1EE23, 0x1EE23}, {0x1EE25, 0x1EE26},
    {0x1EE28, 0x1EE28}, {0x1EE33, 0x1EE33}, {0x1EE38, 0x1EE38}, {0x1EE3A, 0x1EE3A},
    {0x1EE3C, 0x1EE41}, {0x1EE43, 0x1EE46}, {0x1EE48, 0x1EE48}, {0x1EE4A, 0x1EE4A},
    {0x1EE4C, 0x1EE4C}, {0x1EE50, 0x1EE50}, {0x1EE53, 0x1EE53}, {0x1EE55, 0x1EE56},
    {0x1EE58, 0x1EE58}, {0x1EE5A, 0x1EE5A}, {0x1EE5C, 0x1EE5C}, {0x1EE5E, 0x1EE5E},
    {0x1EE60, 0x1EE60}, {0x1EE63, 0x1EE63}, {0x1EE65, 0x1EE66}, {0x1EE6B, 0x1EE6B},
    {0x1EE73, 0x1EE73}, {0x1EE78, 0x1EE78}, {0x1EE7D, 0x1EE7D}, {0x1EE7F, 0x1EE7F},
    {0x1EE8A, 0x1EE8A}, {0x1EE9C, 0x1EEA0}, {0x1EEA4, 0x1EEA4}, {0x1EEAA, 0x1EEAA},
    {0x1EEBC, 0x1EEEF}, {0x1EEF2, 0x1EFFF}, {0x1F02C, 0x1F02F}, {0x1F094, 0x1F09F},
    {0x1F0AF, 0x1F0B0}, {0x1F0C0, 0x1F0C0}, {0x1F0D0, 0x1F0D0}, {0x1F0F6, 0x1F0FF},
    {0x1F1AE, 0x1F1E5}, {0x1F203, 0x1F20F}, {0x1F23C, 0x1F23F}, {0x1F249, 0x1F24F},
    {0x1F252, 0x1F25F}, {0x1F266, 0x1F2FF}, {0x1F6D9, 0x1F6DB}, {0x1F6ED, 0x1F6EF},
    {0x1F6FD, 0x1F6FF}, {0x1F7DA, 0x1F7DF}, {0x1F7EC, 0x1F7EF}, {0x1F7F1, 0x1F7FF},
    {0x1F80C, 0x1F80F}, {0x1F848, 0x1F84F}, {0x1F85A, 0x1F85F}, {0x1F888, 0x1F88F},
    {0x1F8AE, 0x1F8AF}, {0x1F8BC, 0x1F8BF}, {0x1F8C2, 0x1F8CF}, {0x1F8D9, 0x1F8FF},
    {0x1FA58, 0x1FA5F}, {0x1FA6E, 0x1FA6F}, {0x1FA7D, 0x1FA7F}, {0x1FA8B, 0x1FA8D},
    {0x1FAC7, 0x1FAC7}, {0x1FAC9, 0x1FACC}, {0x1FADD, 0x1FADE}, {0x1FAEB, 0x1FAEE},
    {0x1FAF9, 0x1FAFF}, {0x1FB93, 0x1FB93}, {0x1FBFB, 0x1FFFF}, {0x2A6E0, 0x2A6FF},
    {0x2B81E, 0x2B81F}, {0x2CEAE, 0x2CEAF}, {0x2EBE1, 0x2EBEF}, {0x2EE5E, 0x2F7FF},
    {0x2FA1E, 0x2FFFF}, {0x3134B, 0x3134F}, {0x3347A, 0x10FFFF},
};

// Finds the first range that starts after cp; the one before it is the only one that can contain
// cp, which holds because the ranges ascend and do not overlap. For 0x85 the next start is 0xAD,
// and the range before it, 0x80 to 0xA0, contains it. For 0xE9 the range before is 0xAD alone, so
// the letter is not escaped.
bool debug_escapes(std::uint32_t cp) {
  auto it = std::upper_bound(std::begin(kDebugEscapeRanges), std::end(kDebugEscapeRanges), cp,
                             [](std::uint32_t v, const std::uint32_t(&r)[2]) { return v < r[0]; });
  // With no range before it, cp lies below the whole table; the test comes first because it - 1
  // would then point outside.
  return it != std::begin(kDebugEscapeRanges) && cp <= (*(it - 1))[1];
}

}  // namespace

}  // namespace qyx::core
