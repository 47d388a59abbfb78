// Stand-in until the language-server tools are built.
#include "codetools/code_tools.hpp"

namespace qyx::client::codetools {

namespace {
nlohmann::json not_yet(const char* job) { return {{"error", std::string(job) + ": not available in this build yet"}}; }
}  // namespace

nlohmann::json run_lsp_request(const std::string&, const std::string&, std::uint64_t, std::uint64_t,
                               const std::string&, const std::string&) {
  return not_yet("local_lsp");
}

}  // namespace qyx::client::codetools
