// The redaction of redact.hpp over a JSON value's texts, so a record stays the same JSON with
// its secrets masked (a key with a quote or a backslash would not match in the dumped text).
#pragma once
#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace qyx::core {

// Every string of `value` (member names kept) through mask_known_secrets.
void mask_known_secrets_in(nlohmann::json& value);
// Every string of `value` (member names kept) through redact_secrets. Members are judged by their
// texts only: a record's own names ("tokens", "tokenizer") are no credentials.
void redact_secrets_in(nlohmann::json& value);

// The values of the variables with credential names (is_credential_name) given to
// add_redacted_value: what the server passes on to a plugin or an MCP program.
void add_redacted_credentials(const std::map<std::string, std::string>& vars);

}  // namespace qyx::core
