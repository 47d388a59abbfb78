#include "tools/utility_tools.hpp"

#include <charconv>
#include <cmath>

#include "common/core/base64.hpp"
#include "common/core/digest.hpp"
#include "common/core/ids.hpp"
#include "common/core/json_read.hpp"
#include "common/core/strings.hpp"
#include "common/core/time.hpp"
#include "common/core/unicode.hpp"
#include "tools/tool_args.hpp"

namespace qyx::tools {
namespace {

using nlohmann::json;

constexpr const char* kDivByZero = "деление на ноль";
constexpr const char* kUnparsable = "не удалось вычислить выражение";

// Recursive descent over the expression without its white space. Nesting is bounded so that a
// wall of "(" or "-" cannot run the stack out.
class Calc {
 public:
  explicit Calc(std::string_view s) : s_(s) {}

  std::expected<double, std::string> run() {
    auto v = expr();
    if (v && pos_ != s_.size()) return std::unexpected(std::string(kUnparsable));
    return v;
  }

 private:
  static constexpr int kMaxDepth = 512;
  using R = std::expected<double, std::string>;

  bool eat(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  static R bad() { return std::unexpected(std::string(kUnparsable)); }

  R expr() {
    if (++depth_ > kMaxDepth) return bad();
    R v = term();
    while (v && pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) {
      const char op = s_[pos_++];
      R rhs = term();
      if (!rhs) return rhs;
      *v = op == '+' ? *v + *rhs : *v - *rhs;
    }
    --depth_;
    return v;
  }

  R term() {
    R v = power();
    while (v && pos_ < s_.size() && (s_[pos_] == '*' || s_[pos_] == '/' || s_[pos_] == '%')) {
      const char op = s_[pos_++];
      R rhs = power();
      if (!rhs) return rhs;
      if (op != '*' && *rhs == 0.0) return std::unexpected(std::string(kDivByZero));
      *v = op == '*' ? *v * *rhs : op == '/' ? *v / *rhs : std::fmod(*v, *rhs);
    }
    return v;
  }

  R power() {
    if (++depth_ > kMaxDepth) return bad();
    R base = unary();
    if (base && eat('^')) {
      R exp = power();
      if (!exp) return exp;
      *base = std::pow(*base, *exp);
    }
    --depth_;
    return base;
  }

  R unary() {
    while (eat('+')) {
    }
    if (eat('-')) {
      if (++depth_ > kMaxDepth) return bad();
      R v = unary();
      --depth_;
      if (v) *v = -*v;
      return v;
    }
    if (eat('(')) {
      R v = expr();
      if (!v) return v;
      if (!eat(')')) return bad();
      return v;
    }
    return number();
  }

  R number() {
    const std::size_t start = pos_;
    while (pos_ < s_.size() && ((s_[pos_] >= '0' && s_[pos_] <= '9') || s_[pos_] == '.')) ++pos_;
    const std::string_view run = s_.substr(start, pos_ - start);
    if (run.empty()) return bad();
    double d = 0;
    auto [p, ec] = std::from_chars(run.data(), run.data() + run.size(), d, std::chars_format::fixed);
    if (ec != std::errc() || p != run.data() + run.size()) return bad();
    return d;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

agent::ToolResult calculator(const json& args) {
  const std::string expression(core::trim_unicode(arg_text(args, "expression").value_or("")));
  if (expression.empty()) return std::unexpected(std::string("calculator: пустое выражение"));
  std::string compact;
  compact.reserve(expression.size());
  for (std::size_t i = 0; i < expression.size();) {
    if (std::size_t n = core::unicode_space_len(expression, i)) {
      i += n;
      continue;
    }
    compact += expression[i++];
  }
  auto v = evaluate_expression(compact);
  if (!v) return std::unexpected(std::move(v.error()));
  return json{{"result", std::isfinite(*v) ? json(*v) : json(nullptr)}};
}

agent::ToolResult hash_text(const json& args) {
  const auto algo = arg_text(args, "algo");
  const std::string name = core::unicode_lower(algo.value_or("sha256"));
  const auto digest = name.empty() ? std::optional(core::Digest::Sha256) : core::digest_by_name(name);
  if (!digest) return std::unexpected("неизвестный алгоритм: " + name);
  return json{{"algo", algo.value_or("sha256")}, {"hash", core::digest_hex(*digest, arg_text(args, "text").value_or(""))}};
}

}  // namespace

std::expected<double, std::string> evaluate_expression(std::string_view expression) {
  return Calc(expression).run();
}

std::expected<std::string, std::string> decode_base64_text(std::string_view text, bool decode) {
  if (!decode) return core::base64_encode(text);
  auto bytes = core::base64_decode(core::trim_unicode(text));
  if (!bytes) return std::unexpected("base64: " + bytes.error());
  if (!core::is_valid_utf8(*bytes)) return std::unexpected(std::string("base64: не UTF-8"));
  return std::move(*bytes);
}

std::expected<json, std::string> wrap_result_json(std::expected<std::string, std::string> text) {
  if (!text) return std::unexpected(std::move(text.error()));
  return json{{"result", std::move(*text)}};
}

std::string url_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::expected<json, std::string> json_query(std::string_view document, std::string_view pointer) {
  auto doc = core::parse_json(document);
  if (!doc) return std::unexpected("json: " + doc.error().text);
  if (core::trim_unicode(pointer).empty()) return std::move(*doc);
  std::string used(pointer);
  if (!used.starts_with('/')) used.insert(used.begin(), '/');
  const json* at = &*doc;
  std::string_view rest = std::string_view(used).substr(1);
  while (true) {
    const std::size_t slash = rest.find('/');
    std::string token(rest.substr(0, slash));
    // "~1" before "~0", so "~01" stays "~1".
    for (std::size_t i = 0; (i = token.find("~1", i)) != std::string::npos; ++i) token.replace(i, 2, "/");
    for (std::size_t i = 0; (i = token.find("~0", i)) != std::string::npos; ++i) token.replace(i, 2, "~");
    const json* next = nullptr;
    if (at->is_object()) {
      if (auto it = at->find(token); it != at->end()) next = &*it;
    } else if (at->is_array()) {
      const bool canonical = !token.empty() && (token == "0" || token[0] != '0') &&
                             token.find_first_not_of("0123456789") == std::string::npos;
      if (canonical)
        if (auto i = core::parse_unsigned(token, UINT64_MAX, false); i && *i < at->size()) next = &(*at)[*i];
    }
    if (!next) return std::unexpected("путь не найден: " + used);
    at = next;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return *at;
}

json timestamp_json(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count();
  return json{{"iso", core::rfc3339_utc(now)}, {"ms", ms}, {"unix", duration_cast<seconds>(now.time_since_epoch()).count()}};
}

std::string uuid_v4_text() {
  std::string hex = core::uuid_v4_hex();
  for (std::size_t at : {20u, 16u, 12u, 8u}) hex.insert(at, 1, '-');
  return hex;
}

ArmReply run_utility_tool(std::string_view name, const json& args) {
  if (name == "calculator") return ArmReply::done(calculator(args));
  if (name == "base64_text") {
    const bool decode = args.is_object() && args.value("decode", json()) == json(true);
    return ArmReply::done(wrap_result_json(decode_base64_text(arg_text(args, "text").value_or(""), decode)));
  }
  if (name == "hash_text") return ArmReply::done(hash_text(args));
  if (name == "timestamp") return ArmReply::done(timestamp_json(std::chrono::system_clock::now()));
  if (name == "uuid") return ArmReply::done(json{{"uuid", uuid_v4_text()}});
  if (name == "url_encode") return ArmReply::done(json{{"result", url_encode(arg_text(args, "text").value_or(""))}});
  if (name == "json_query") {
    auto v = json_query(arg_text(args, "json").value_or(""), arg_text(args, "pointer").value_or(""));
    if (!v) return ArmReply::done(std::unexpected(std::move(v.error())));
    return ArmReply::done(json{{"result", std::move(*v)}});
  }
  return ArmReply::not_mine();
}

}  // namespace qyx::tools
