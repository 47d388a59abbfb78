// UTF-8 validity: the vectorised check behind core::is_valid_utf8 (AVX2 where the processor
// has it, chosen once at run time) and the scalar reading it must agree with.
#pragma once
#include <string_view>

namespace qyx::core {

// The character-by-character check: the reference for the vectorised one.
bool is_valid_utf8_scalar(std::string_view s);

// The AVX2 check; on a processor without AVX2 the scalar one.
bool is_valid_utf8_avx2(std::string_view s);

// Whether this processor runs the AVX2 path.
bool utf8_avx2_available();

}  // namespace qyx::core
