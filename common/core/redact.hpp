// Masks credential-like pairs ("api_key=abc" → "api_key=[REDACTED]") and the password of a
// URL's user-info ("http://u:pw@host/" → "http://u:[REDACTED]@host/") before any log write.
#pragma once
#include <string>
#include <string_view>

namespace qyx::core {

// Also masks every value given to add_redacted_value, wherever it stands in the text.
std::string redact_secrets(std::string_view text);

// A secret this process holds (the access token): from now on redact_secrets masks it as
// "[REDACTED]" even where no credential word names it. Values under 8 bytes are ignored.
// Thread-safe.
void add_redacted_value(std::string value);
// Only that part of redact_secrets: the values given to add_redacted_value masked.
std::string mask_known_secrets(std::string_view text);

// password, passwd, token, secret, authorization, cookie, api key (any spelling), invite, device_code.
bool is_credential_name(std::string_view key);

}  // namespace qyx::core
