// Stand-in until the code tools are built.
#include "codetools/code_tools.hpp"

namespace qyx::client::codetools {

namespace {
nlohmann::json not_yet(const char* job) { return {{"error", std::string(job) + ": not available in this build yet"}}; }
}  // namespace

nlohmann::json capture_screenshot(const nlohmann::json&) { return not_yet("take_screenshot"); }

nlohmann::json run_lsp_request(const std::string&, const std::string&, std::uint64_t, std::uint64_t,
                               const std::string&, const std::string&) {
  return not_yet("local_lsp");
}

nlohmann::json local_semantic_search(const std::string&, const std::string&, const std::string&, std::uint64_t,
                                     const std::string&, const std::string&, const std::string&) {
  return not_yet("local_semantic");
}

}  // namespace qyx::client::codetools
