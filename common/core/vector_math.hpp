// Similarity of embedding vectors, shared by the server's and the client's searches by meaning.
#pragma once
#include <algorithm>
#include <cmath>
#include <vector>

namespace qyx::core {

// Cosine similarity over the first n components, n the shorter length, in single precision;
// 0 when either vector has no length (or is not finite).
inline float cosine_similarity(const std::vector<float>& a, const std::vector<float>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  float dot = 0, na = 0, nb = 0;
  for (std::size_t i = 0; i < n; ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  if (n == 0 || !(na > 0) || !(nb > 0)) return 0.0f;
  return dot / (std::sqrt(na) * std::sqrt(nb));
}

}  // namespace qyx::core
