#include "runner/recent_terms.hpp"

namespace qyx::runner {

std::vector<std::string> collect_recent_terms(std::vector<std::string> start, const std::vector<nlohmann::json>&,
                                              const std::vector<store::Message>&) {
  return start;
}

}  // namespace qyx::runner
