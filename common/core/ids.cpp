/*
 * Makes random ids and checks ids for use as file names. The two functions share no state.
 */
#include "common/core/ids.hpp"

#include <openssl/rand.h>

#include <random>

namespace qyx::core {

std::string uuid_v4_hex() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    std::random_device rd;
    for (auto& x : b) x = static_cast<unsigned char>(rd());
  }
  // Sets version 4 and the variant bits 10: bytes of 0xFF become 0x4F and 0xBF, so the 13th digit
  // is 4 and the 17th 8, 9, a or b.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char x : b) {
    out += hex[x >> 4];
    out += hex[x & 0x0F];
  }
  return out;
}

bool is_safe_id(std::string_view id) {
  if (id.empty() || id.size() > 64 || id == "." || id == "..") return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace qyx::core
