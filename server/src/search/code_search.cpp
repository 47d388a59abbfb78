#include "search/code_search.hpp"

namespace qyx::search {

nlohmann::json code_search(const hub::HubDispatchPtr&, const nlohmann::json&, std::string_view, std::stop_token) {
  return nlohmann::json{{"error", "code_search: not available"}};
}

}  // namespace qyx::search
