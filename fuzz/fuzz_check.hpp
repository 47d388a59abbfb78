// What a fuzz harness asserts beyond "no crash": a failed check prints itself and aborts, so
// libFuzzer keeps the input and the corpus run fails.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace qyx::fuzz {

[[noreturn]] inline void check_failed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", what, file, line);
  std::abort();
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace qyx::fuzz

#define FUZZ_CHECK(cond) ((cond) ? (void)0 : ::qyx::fuzz::check_failed(#cond, __FILE__, __LINE__))
