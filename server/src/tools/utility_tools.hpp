// The executor's small tools that need no client and no network: calculator, base64_text,
// hash_text, timestamp, uuid, url_encode and json_query.
#pragma once
#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "tools/tool_arm.hpp"

namespace qyx::tools {

// One of the seven tools by name; not_mine for any other name.
ArmReply run_utility_tool(std::string_view name, const nlohmann::json& args);

// The arithmetic of `calculator`: + - * / % ^ (right-associative, below unary minus),
// parentheses and decimal numbers, white space ignored anywhere. The value may be infinite or
// NaN; fails with "деление на ноль" or "не удалось вычислить выражение".
std::expected<double, std::string> evaluate_expression(std::string_view expression);

// The body of base64_text: the encoding of `text`, or with `decode` the text of the trimmed
// canonical base64; "base64: <decoder's reason>" or "base64: не UTF-8".
std::expected<std::string, std::string> decode_base64_text(std::string_view text, bool decode);

// {"result": text}, or the failure passed on.
std::expected<nlohmann::json, std::string> wrap_result_json(std::expected<std::string, std::string> text);

// Percent-encoding of every byte but ASCII letters, digits and "-._~".
std::string url_encode(std::string_view text);

// The value at the JSON Pointer (a missing leading "/" added; blank: the whole document);
// "json: <parser's message>" or "путь не найден: <pointer>".
std::expected<nlohmann::json, std::string> json_query(std::string_view document, std::string_view pointer);

// {"iso", "ms", "unix"} of one clock reading.
nlohmann::json timestamp_json(std::chrono::system_clock::time_point now);

// A random version-4 UUID, lower-case 8-4-4-4-12.
std::string uuid_v4_text();

}  // namespace qyx::tools
