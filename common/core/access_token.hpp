// Shared secrets that a peer presents: making one, and checking a presented value against it
// without leaking through timing how much of it, or how long a part, matched.
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace qyx::core {

// 32 bytes of OpenSSL's generator as 64 lower-case hex digits; an error when it has no entropy.
std::expected<std::string, std::string> new_access_token();

// Holds only the SHA-256 digest of the expected value. matches() hashes what is presented and
// compares the two digests with CRYPTO_memcmp, so neither the length nor a common prefix of a
// wrong value shows in the time taken. An empty expected value matches nothing.
class TokenCheck {
 public:
  TokenCheck() = default;
  explicit TokenCheck(std::string_view expected);
  bool matches(std::string_view presented) const;
  bool empty() const { return empty_; }

 private:
  std::array<std::uint8_t, 32> digest_{};
  bool empty_ = true;
};

}  // namespace qyx::core
