#include "embed/embed_client.hpp"

namespace qyx::embed {

// The worker is not started from the server yet, so every request fails the same way and
// callers take their fallbacks.
std::expected<std::vector<std::vector<float>>, std::string> embed_via_worker(const std::vector<std::string>&) {
  return std::unexpected(std::string("embedding worker is not available"));
}

}  // namespace qyx::embed
