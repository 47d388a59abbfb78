/*
 * Runs the shared record reader for a generic JSON value, with the caller's depth limit.
 */
#include "common/core/json_read.hpp"

#include "common/core/record_reader.hpp"

namespace qyx::core {

std::expected<nlohmann::json, JsonError> parse_json(std::string_view text, int max_depth) {
  ReadOptions opt;
  opt.max_depth = max_depth;
  return read_json_text<nlohmann::json>(text, opt);
}

}  // namespace qyx::core
