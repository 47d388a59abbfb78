// Masks credential-like pairs ("api_key=abc" → "api_key=[REDACTED]") and the password of a
// URL's user-info ("http://u:pw@host/" → "http://u:[REDACTED]@host/") before any log write.
#pragma once
#include <string>
#include <string_view>

namespace qyx::core {

std::string redact_secrets(std::string_view text);

// password, passwd, token, secret, authorization, cookie, api key (any spelling), invite, device_code.
bool is_credential_name(std::string_view key);

}  // namespace qyx::core
