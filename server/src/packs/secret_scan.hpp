// The credential patterns `security_secrets` hands to ripgrep, and the masking of what it found:
// a finding reaches the model (and the chat, and a remote model) as its place, its kind and the
// first four characters of the value, never the value.
#pragma once
#include <array>
#include <string>
#include <string_view>

namespace qyx::packs {

// A cloud access-key id, a PEM private-key header, a credential assignment of 12+ characters.
inline constexpr std::array<std::string_view, 3> kSecretPatterns = {
    "AKIA[A-Z0-9]{16}",
    "BEGIN (RSA|OPENSSH|EC) PRIVATE KEY",
    "(api[_-]?key|secret|token)[ \\t]*[:=][ \\t]*[^ ]{12,}",
};

// ripgrep's "path\0line:text" lines as "path:line: kind abcd…".
std::string mask_secret_matches(std::string_view rg_output);

}  // namespace qyx::packs
