// Stand-in until the client's code index is built.
#include "bridge/index_service.hpp"

namespace qyx::client::bridge {

void mark_index_dirty(const std::filesystem::path&) {}

nlohmann::json query_local_symbols(std::string_view, std::string_view, std::size_t) {
  return {{"error", "local_symbols: not available in this build yet"}};
}

}  // namespace qyx::client::bridge
