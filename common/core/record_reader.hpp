// Strict reading of typed records from JSON text or from a parsed JSON value, and the matching
// writers, so that a record's members are declared once in a field table.
//
// The error texts and positions are those of serde_json and serde-derive, which the earlier
// versions of the system used: clients and stored files depend on them. Text errors read
// "<message> at line L column C"; value errors carry no position.
//
// A record R is declared by specialising RecordTraits<R> with a `static const RecordSpec&
// spec()` whose field table lists the members in declaration order:
//
//   constexpr FieldOps kFields[] = {required<&Msg::role>("role"), field<&Msg::ts>("ts")};
//   template <> struct RecordTraits<Msg> {
//     static const RecordSpec& spec() { static constexpr RecordSpec s{"Msg", kFields}; return s; }
//   };
//
// Members absent from the input keep the values of a default-constructed R, so defaults are the
// member initialisers. Member types are read and written by Codec<T>; a field may name its own
// codec (field<&R::m, MyCodec>) to change how one member is written.
#pragma once
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/json_read.hpp"
#include "common/core/json_write.hpp"

namespace qyx::core {

struct ReadOptions {
  // Levels of '[' / '{' the whole document may open: the max_depth-th nested one fails with
  // "recursion limit exceeded" (128: 127 levels read). Reading recurses once per level, so this
  // also bounds the stack; keep it positive (zero or less means no limit).
  int max_depth = 128;
  // Strings must be well-formed UTF-8 ("invalid unicode code point"). Off for documents this
  // program wrote itself, so a stray byte never makes a stored record unreadable: each bad
  // sequence is read as U+FFFD.
  bool validate_utf8 = true;
  // Members of the outermost record, in its object form, read past and not kept (they keep
  // their defaults): for a reader that replaces them whatever they hold. Their text must still
  // be well-formed.
  std::span<const std::string_view> skip_outer;
};

enum class SyntaxCode : std::uint8_t {
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  EofWhileParsingValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedSomeIdent,
  ExpectedSomeValue,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicodeCodePoint,
  ControlCharacterWhileParsingString,
  KeyMustBeAString,
  LoneLeadingSurrogateInHexEscape,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
  RecursionLimitExceeded,
};

std::string_view syntax_message(SyntaxCode c);

// How an unexpected value is named in "invalid type: <found>, expected ...".
std::string describe_unexpected(const nlohmann::json& v);
// s in double quotes with the escapes of Rust's Debug form of a string.
std::string debug_quoted(std::string_view s);

// A cursor over JSON text. Every read returns false after storing its error; the first error
// ends the reading (the reader is not usable afterwards). Not thread-safe; the text must outlive
// the reader.
class TextReader {
 public:
  struct Position {
    std::size_t line;
    std::size_t column;
  };

  explicit TextReader(std::string_view text, ReadOptions opt = {})
      : s_(text),
        depth_(opt.max_depth),
        outer_depth_(opt.max_depth - 1),
        validate_utf8_(opt.validate_utf8),
        skip_outer_(opt.skip_outer) {}
  TextReader(const TextReader&) = delete;
  TextReader& operator=(const TextReader&) = delete;

  // line: 1 + newlines before the index; column: bytes since the last newline.
  Position position_of(std::size_t index) const;
  Position position() const { return position_of(i_); }
  Position peek_position() const { return position_of(i_ < s_.size() ? i_ + 1 : s_.size()); }

  // Skips ' ', '\n', '\t', '\r'; returns the next byte or -1 at the end.
  int parse_whitespace() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
      ++i_;
    }
    return -1;
  }
  int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }
  void eat() { ++i_; }
  // The index of the next byte to read, for a caller that keeps a value's span of text.
  std::size_t offset() const { return i_; }

  // ---- Values (white space before them is skipped)
  bool read_string(std::string& out);
  bool read_bool(bool& out);
  // A non-negative integer up to max; `expected` names the type in errors ("u32", "u64").
  bool read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected);
  bool read_f64(double& out);  // integers are accepted
  bool read_json(nlohmann::json& out);  // any value; a repeated key keeps the later member
  bool skip_value();                    // any value, read and dropped
  // Reads "null" when it comes next and sets is_null; otherwise reads nothing.
  bool read_null(bool& is_null);
  // A JSON array; element() reads one element and returns false on error.
  template <class F>
  bool read_seq(F&& element);
  // A JSON object; member(key) reads the value after the key's colon, false on error.
  template <class F>
  bool read_map(F&& member);
  // Only white space may follow ("trailing characters").
  bool end();

  // ---- Building blocks of containers
  bool enter();  // counts one nesting level before its '[' or '{' is eaten
  void leave() { ++depth_; }
  // Whether member `key` of the record being read is one of ReadOptions::skip_outer.
  bool skips(std::string_view key) const {
    if (skip_outer_.empty() || depth_ != outer_depth_) return false;
    for (std::string_view k : skip_outer_)
      if (k == key) return true;
    return false;
  }
  // 1: an element follows; 0: ']' comes next (not eaten); -1: error.
  int next_element(bool& first);
  // 1: a key follows; 0: '}' comes next (not eaten); -1: error.
  int next_key(bool& first);
  // Reads the key string; the view lives until the next read.
  bool read_key(std::string_view& key);
  bool parse_object_colon();
  bool end_seq();
  bool end_map();
  bool parse_ident(std::string_view rest);  // the rest of "null", "true", "false"

  // ---- Errors
  bool fail(SyntaxCode c);          // at position()
  bool fail_at_peek(SyntaxCode c);  // at peek_position()
  // A shape error without a position yet; the enclosing record places it (fix_position).
  bool fail_data(std::string message);
  bool error_positioned() const { return positioned_; }
  void fix_position();
  // What follows is read as far as needed to name it: "invalid type: <found>, expected <exp>".
  bool invalid_type_at_peek(std::string_view expected);
  JsonError take_error();

 private:
  struct Number {
    enum Kind { U64, I64, F64 } kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
  };
  bool parse_str(std::string_view& out);
  bool ignore_str();
  bool parse_escape();
  bool ignore_escape();
  bool decode_hex_escape(std::uint16_t& n);
  bool parse_unicode_escape();
  void skip_to_escape();
  bool parse_integer(bool positive, std::size_t start, Number& out);
  bool parse_number(bool positive, std::uint64_t significand, std::size_t start, Number& out);
  bool parse_decimal(std::size_t start, bool zero_significand, Number& out);
  bool parse_exponent(std::size_t start, bool zero_significand, Number& out);
  bool float_from_text(std::size_t start, Number& out);
  bool read_number(int first, Number& out);
  bool ignore_integer();
  bool ignore_decimal();
  bool ignore_exponent();
  bool fail_with(JsonError::Kind kind, std::string_view message, Position pos);
  static std::string describe(const Number& n);

  std::string_view s_;
  std::size_t i_ = 0;
  int depth_;
  int outer_depth_;  // depth_ inside the outermost container
  bool validate_utf8_;
  std::span<const std::string_view> skip_outer_;
  std::string scratch_;
  JsonError err_;
  bool positioned_ = true;
};

template <class F>
bool TextReader::read_seq(F&& element) {
  int c = parse_whitespace();
  if (c < 0) return fail_at_peek(SyntaxCode::EofWhileParsingValue);
  if (c != '[') return invalid_type_at_peek("a sequence");
  if (!enter()) return false;
  eat();
  bool first = true;
  for (;;) {
    int e = next_element(first);
    if (e < 0) return false;
    if (e == 0) break;
    if (!element()) return false;
  }
  leave();
  return end_seq();
}

template <class F>
bool TextReader::read_map(F&& member) {
  int c = parse_whitespace();
  if (c < 0) return fail_at_peek(SyntaxCode::EofWhileParsingValue);
  if (c != '{') return invalid_type_at_peek("a map");
  if (!enter()) return false;
  eat();
  bool first = true;
  for (;;) {
    int k = next_key(first);
    if (k < 0) return false;
    if (k == 0) break;
    std::string_view key;
    if (!read_key(key)) return false;
    std::string name(key);
    if (!parse_object_colon() || !member(std::move(name))) return false;
  }
  leave();
  return end_map();
}

// Reads from a parsed value; errors carry no position.
class ValueReader {
 public:
  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }
  bool invalid_type(const nlohmann::json& found, std::string_view expected);
  bool read_unsigned(const nlohmann::json& v, std::uint64_t& out, std::uint64_t max,
                     std::string_view expected);
  std::string take_error() { return std::move(error_); }

 private:
  std::string error_;
};

// A member of the outermost record written by `write` in place of the record's own: for a
// caller that lends the value from where it lives rather than copying it into the record.
struct MemberSource {
  std::string_view name;
  std::function<void(JsonWriter&)> write;
};

struct WriteOptions {
  // The public form of a record: members holding credentials leave them out.
  bool public_form = false;
  // Members of the outermost record written from elsewhere (nested records write their own);
  // the text form only.
  std::span<const MemberSource> outer_sources;
};

// ---- Codecs of member types: read from text and value, write to text and value.
template <class T>
struct Codec;

template <>
struct Codec<std::string> {
  static bool read(TextReader& r, std::string& out) { return r.read_string(out); }
  static bool read(ValueReader& r, const nlohmann::json& v, std::string& out) {
    if (!v.is_string()) return r.invalid_type(v, "a string");
    out = v.get_ref<const std::string&>();
    return true;
  }
  static void write(JsonWriter& w, const std::string& v, const WriteOptions&) { w.string(v); }
  static nlohmann::json to_value(const std::string& v, const WriteOptions&) { return v; }
};

template <>
struct Codec<bool> {
  static bool read(TextReader& r, bool& out) { return r.read_bool(out); }
  static bool read(ValueReader& r, const nlohmann::json& v, bool& out) {
    if (!v.is_boolean()) return r.invalid_type(v, "a boolean");
    out = v.get<bool>();
    return true;
  }
  static void write(JsonWriter& w, bool v, const WriteOptions&) { w.boolean(v); }
  static nlohmann::json to_value(bool v, const WriteOptions&) { return v; }
};

template <class U, std::uint64_t Max, const char* Name>
struct UnsignedCodec {
  static bool read(TextReader& r, U& out) {
    std::uint64_t v;
    if (!r.read_unsigned(v, Max, Name)) return false;
    out = static_cast<U>(v);
    return true;
  }
  static bool read(ValueReader& r, const nlohmann::json& v, U& out) {
    std::uint64_t u;
    if (!r.read_unsigned(v, u, Max, Name)) return false;
    out = static_cast<U>(u);
    return true;
  }
  static void write(JsonWriter& w, U v, const WriteOptions&) { w.unsigned_integer(v); }
  static nlohmann::json to_value(U v, const WriteOptions&) { return static_cast<std::uint64_t>(v); }
};

inline constexpr char kU32Name[] = "u32";
inline constexpr char kU64Name[] = "u64";
template <>
struct Codec<std::uint32_t> : UnsignedCodec<std::uint32_t, 0xFFFFFFFFu, kU32Name> {};
template <>
struct Codec<std::uint64_t> : UnsignedCodec<std::uint64_t, ~std::uint64_t{0}, kU64Name> {};

template <>
struct Codec<double> {
  static bool read(TextReader& r, double& out) { return r.read_f64(out); }
  static bool read(ValueReader& r, const nlohmann::json& v, double& out) {
    if (!v.is_number()) return r.invalid_type(v, "f64");
    out = v.get<double>();
    return true;
  }
  static void write(JsonWriter& w, double v, const WriteOptions&) { w.number(v); }
  static nlohmann::json to_value(double v, const WriteOptions&) {
    return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr);
  }
};

// A free JSON value: any JSON, objects with their keys in byte order.
template <>
struct Codec<nlohmann::json> {
  static bool read(TextReader& r, nlohmann::json& out) { return r.read_json(out); }
  static bool read(ValueReader&, const nlohmann::json& v, nlohmann::json& out) {
    out = v;
    return true;
  }
  static void write(JsonWriter& w, const nlohmann::json& v, const WriteOptions&) { w.value(v); }
  static nlohmann::json to_value(const nlohmann::json& v, const WriteOptions&) { return v; }
};

// Optional: null reads as unset, unset writes as null.
template <class T>
struct Codec<std::optional<T>> {
  static bool read(TextReader& r, std::optional<T>& out) {
    bool is_null;
    if (!r.read_null(is_null)) return false;
    if (is_null) {
      out.reset();
      return true;
    }
    return Codec<T>::read(r, out.emplace());
  }
  static bool read(ValueReader& r, const nlohmann::json& v, std::optional<T>& out) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    return Codec<T>::read(r, v, out.emplace());
  }
  static void write(JsonWriter& w, const std::optional<T>& v, const WriteOptions& o) {
    if (v)
      Codec<T>::write(w, *v, o);
    else
      w.null();
  }
  static nlohmann::json to_value(const std::optional<T>& v, const WriteOptions& o) {
    return v ? Codec<T>::to_value(*v, o) : nlohmann::json(nullptr);
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static bool read(TextReader& r, std::vector<T>& out) {
    out.clear();
    return r.read_seq([&] { return Codec<T>::read(r, out.emplace_back()); });
  }
  static bool read(ValueReader& r, const nlohmann::json& v, std::vector<T>& out) {
    if (!v.is_array()) return r.invalid_type(v, "a sequence");
    out.clear();
    out.reserve(v.size());
    for (const auto& e : v)
      if (!Codec<T>::read(r, e, out.emplace_back())) return false;
    return true;
  }
  static void write(JsonWriter& w, const std::vector<T>& v, const WriteOptions& o) {
    w.begin_array();
    for (const auto& e : v) Codec<T>::write(w, e, o);
    w.end_array();
  }
  static nlohmann::json to_value(const std::vector<T>& v, const WriteOptions& o) {
    nlohmann::json a = nlohmann::json::array();
    auto& arr = a.get_ref<nlohmann::json::array_t&>();
    arr.reserve(v.size());
    for (const auto& e : v) arr.push_back(Codec<T>::to_value(e, o));
    return a;
  }
};

// A map from text keys: a JSON object, a repeated key keeping its later value.
template <class T>
struct Codec<std::map<std::string, T>> {
  static bool read(TextReader& r, std::map<std::string, T>& out) {
    out.clear();
    return r.read_map([&](std::string name) {
      T value{};
      if (!Codec<T>::read(r, value)) return false;
      out.insert_or_assign(std::move(name), std::move(value));
      return true;
    });
  }
  static bool read(ValueReader& r, const nlohmann::json& v, std::map<std::string, T>& out) {
    if (!v.is_object()) return r.invalid_type(v, "a map");
    out.clear();
    for (auto it = v.begin(); it != v.end(); ++it)
      if (!Codec<T>::read(r, it.value(), out[it.key()])) return false;
    return true;
  }
  static void write(JsonWriter& w, const std::map<std::string, T>& v, const WriteOptions& o) {
    w.begin_object();
    for (const auto& [k, e] : v) {
      w.key(k);
      Codec<T>::write(w, e, o);
    }
    w.end_object();
  }
  static nlohmann::json to_value(const std::map<std::string, T>& v, const WriteOptions& o) {
    nlohmann::json m = nlohmann::json::object();
    for (const auto& [k, e] : v) m[k] = Codec<T>::to_value(e, o);
    return m;
  }
};

// A 32-bit float: any JSON number, rounded to the nearest float; written in the shortest form
// that reads back as the same float, and as null when not finite.
template <>
struct Codec<float> {
  static bool read(TextReader& r, float& out) {
    int c = r.parse_whitespace();
    if (c >= 0 && c != '-' && !(c >= '0' && c <= '9')) return r.invalid_type_at_peek("f32");
    double d;
    if (!r.read_f64(d)) return false;
    out = static_cast<float>(d);
    return true;
  }
  static bool read(ValueReader& r, const nlohmann::json& v, float& out) {
    if (!v.is_number()) return r.invalid_type(v, "f32");
    out = static_cast<float>(v.get<double>());
    return true;
  }
  static void write(JsonWriter& w, float v, const WriteOptions&) { w.number_f32(v); }
  static nlohmann::json to_value(float v, const WriteOptions&) {
    return std::isfinite(v) ? nlohmann::json(static_cast<double>(v)) : nlohmann::json(nullptr);
  }
};

// ---- Records
struct FieldOps {
  std::string_view name;
  bool required = false;
  bool written = true;  // false: read when present, never written
  bool (*read_text)(TextReader&, void* rec) = nullptr;
  bool (*read_value)(ValueReader&, const nlohmann::json&, void* rec) = nullptr;
  void (*write_text)(JsonWriter&, const void* rec, const WriteOptions&) = nullptr;
  nlohmann::json (*to_value)(const void* rec, const WriteOptions&) = nullptr;
};

struct RecordSpec {
  std::string_view name;  // named in errors as "struct <name>"
  std::span<const FieldOps> fields;  // at most 64
  // A JSON array of the members in declaration order is read as well as an object.
  bool positional = true;
};

template <class M>
struct member_pointer;
template <class R, class T>
struct member_pointer<T R::*> {
  using record = R;
  using type = T;
};

template <auto M, class C = Codec<typename member_pointer<decltype(M)>::type>>
constexpr FieldOps field(std::string_view name) {
  using R = typename member_pointer<decltype(M)>::record;
  FieldOps f;
  f.name = name;
  f.read_text = [](TextReader& r, void* p) { return C::read(r, static_cast<R*>(p)->*M); };
  f.read_value = [](ValueReader& r, const nlohmann::json& v, void* p) {
    return C::read(r, v, static_cast<R*>(p)->*M);
  };
  f.write_text = [](JsonWriter& w, const void* p, const WriteOptions& o) {
    C::write(w, static_cast<const R*>(p)->*M, o);
  };
  f.to_value = [](const void* p, const WriteOptions& o) -> nlohmann::json {
    return C::to_value(static_cast<const R*>(p)->*M, o);
  };
  return f;
}

template <auto M, class C = Codec<typename member_pointer<decltype(M)>::type>>
constexpr FieldOps required(std::string_view name) {
  FieldOps f = field<M, C>(name);
  f.required = true;
  return f;
}

constexpr FieldOps read_only(FieldOps f) {
  f.written = false;
  return f;
}

bool read_record(TextReader& r, void* rec, const RecordSpec& spec);
bool read_record(ValueReader& r, const nlohmann::json& v, void* rec, const RecordSpec& spec);
void write_record(JsonWriter& w, const void* rec, const RecordSpec& spec, const WriteOptions& o);
nlohmann::json record_to_value(const void* rec, const RecordSpec& spec, const WriteOptions& o);

template <class R>
struct RecordTraits;

// Traits straight from a spec with static storage:
//   inline constexpr RecordSpec kReqSpec{"Req", kReqFields};
//   template <> struct RecordTraits<Req> : RecordOf<kReqSpec> {};
template <const RecordSpec& S>
struct RecordOf {
  static const RecordSpec& spec() { return S; }
};

template <class R>
concept Record = requires {
  { RecordTraits<R>::spec() } -> std::convertible_to<const RecordSpec&>;
};

template <class R>
  requires Record<R>
struct Codec<R> {
  static bool read(TextReader& r, R& out) { return read_record(r, &out, RecordTraits<R>::spec()); }
  static bool read(ValueReader& r, const nlohmann::json& v, R& out) {
    return read_record(r, v, &out, RecordTraits<R>::spec());
  }
  static void write(JsonWriter& w, const R& v, const WriteOptions& o) {
    write_record(w, &v, RecordTraits<R>::spec(), o);
  }
  static nlohmann::json to_value(const R& v, const WriteOptions& o) {
    return record_to_value(&v, RecordTraits<R>::spec(), o);
  }
};

// ---- Whole documents
template <class T>
std::expected<T, JsonError> read_json_text(std::string_view text, ReadOptions opt = {}) {
  TextReader r(text, opt);
  T out{};
  if (!Codec<T>::read(r, out) || !r.end()) return std::unexpected(r.take_error());
  return out;
}

template <class T>
std::expected<T, JsonError> read_json_value(const nlohmann::json& v) {
  ValueReader r;
  T out{};
  if (!Codec<T>::read(r, v, out)) return std::unexpected(JsonError{JsonError::Kind::Data, r.take_error()});
  return out;
}

template <class T>
std::string write_json_text(const T& v, bool pretty, const WriteOptions& o = {}) {
  std::string s;
  JsonWriter w(s, pretty);
  Codec<T>::write(w, v, o);
  return s;
}

template <class T>
nlohmann::json write_json_value(const T& v, const WriteOptions& o = {}) {
  return Codec<T>::to_value(v, o);
}

}  // namespace qyx::core
