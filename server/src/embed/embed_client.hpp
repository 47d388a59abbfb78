// The server's side of the embedding worker: texts in, one vector per text out, the worker
// started when none is running.
#pragma once
#include <expected>
#include <string>
#include <vector>

namespace qyx::embed {

// One vector per text, in the order of the texts, or an error text when the worker cannot be
// started or reached or answers with an error.
std::expected<std::vector<std::vector<float>>, std::string> embed_via_worker(const std::vector<std::string>& texts);

}  // namespace qyx::embed
