// JSON text writer: compact or two-space pretty, the byte layout every file and answer of the
// system uses. Keys come out in the value's own order (nlohmann::json: ascending bytes;
// nlohmann::ordered_json: insertion, which records use for their field order).
#pragma once
#include <nlohmann/json.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qyx::core {

std::string json_compact(const nlohmann::json& v);
std::string json_pretty(const nlohmann::json& v);
std::string json_compact(const nlohmann::ordered_json& v);
std::string json_pretty(const nlohmann::ordered_json& v);

// Shortest text that reads back to the same double; whole numbers keep ".0"; very large or
// small magnitudes use an exponent ("1e21", "1.5e-7"). Not-finite values are the caller's
// business (they are written as null in JSON); here they give "NaN", "inf" and "-inf".
std::string format_f64(double v);

// Appends v as format_f64 does.
void append_f64(std::string& out, double v);
// The same for a 32-bit float, with the 32-bit layout (plain notation for 1e-6 <= v < 1e13).
void append_f32(std::string& out, float v);

// Appends s as a JSON string literal, quotes included. Only '"', '\\' and bytes below 0x20 are
// escaped; every other byte (DEL, UTF-8) is copied as it is, except invalid UTF-8: each maximal
// invalid sequence becomes U+FFFD, so the text always reads back as JSON.
void append_json_string(std::string& out, std::string_view s);

// Streaming writer with the same layout as json_compact / json_pretty, for records that write
// their members straight to text without building a JSON value first. The caller keeps the
// calls balanced (a key before each value inside an object); the writer does not check.
class JsonWriter {
 public:
  // `indent`: the spaces every pretty line break adds besides the nesting, for a value that
  // stands that deep inside a larger text.
  explicit JsonWriter(std::string& out, bool pretty = false, std::size_t indent = 0)
      : out_(out), pretty_(pretty), indent_(indent) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void key(std::string_view k);

  void null() { before_value(); out_ += "null"; }
  void boolean(bool b) { before_value(); out_ += b ? "true" : "false"; }
  void integer(std::int64_t v);
  void unsigned_integer(std::uint64_t v);
  // Not-finite values are written as null.
  void number(double v);
  // The 32-bit layout of append_f32; not-finite values are written as null.
  void number_f32(float v);
  void string(std::string_view s) { before_value(); append_json_string(out_, s); }
  void value(const nlohmann::json& v);
  void value(const nlohmann::ordered_json& v);

 private:
  template <class J>
  void write_value(const J& v);
  void open(char c);
  void close(char c);
  void before_value();
  void newline_indent();

  std::string& out_;
  bool pretty_;
  std::size_t indent_;
  bool after_key_ = false;
  // One entry per open container: whether it has no member yet.
  std::vector<bool> empty_;
};

}  // namespace qyx::core
