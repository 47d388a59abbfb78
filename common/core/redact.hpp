// Masks credential-like pairs ("api_key=abc" → "api_key=[REDACTED]") before any log write.
#pragma once
#include <string>
#include <string_view>

namespace qyx::core {

std::string redact_secrets(std::string_view text);

}  // namespace qyx::core
