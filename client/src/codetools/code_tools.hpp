// What the local jobs use of the client's code tools: screenshots, language-server requests and
// the search by meaning over a project's indexed chunks.
#pragma once
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace qyx::client::codetools {

// The whole argument object of a take_screenshot or screenshot_context job; the captured
// image's description, or an object with "error".
nlohmann::json capture_screenshot(const nlohmann::json& args);
// One operation against the language server of the file's language.
nlohmann::json run_lsp_request(const std::string& op, const std::string& path, std::uint64_t line,
                               std::uint64_t col, const std::string& root, const std::string& new_name);
// The hits of a search by meaning; blocks its thread. The endpoint's vector of a query is kept
// in memory (the 64 latest, by model, endpoint and text), so searches for the same text ask the
// endpoint once.
nlohmann::json local_semantic_search(const std::string& folder, const std::string& query, const std::string& prefix,
                                     std::uint64_t limit, const std::string& url, const std::string& model,
                                     const std::string& key);

namespace testing {
// Empties the kept query vectors.
void forget_query_vectors();
}  // namespace testing

}  // namespace qyx::client::codetools
