// Short digests of tool results that are not about one source file: command output, jobs,
// todo lists, fetched pages, web searches, images and lessons. Each appends its insights to the
// enrichment's list.
#pragma once
#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "context/enrich_facts.hpp"

namespace qyx::context {

// One vector per text in the texts' order, or an error; empty: no semantic comparison.
using Embedder =
    std::function<std::expected<std::vector<std::vector<float>>, std::string>(const std::vector<std::string>& texts)>;

// Lines of a text: pieces split at "\n", a final empty piece not counted.
std::size_t digest_line_count(std::string_view text);
// Cosine of two vectors over their common positions, lengths taken at least 1e-6.
double cosine(const std::vector<float>& a, const std::vector<float>& b);

// run_command, run_python, local_exec.
void command_digest(std::string_view tool, const std::string& root, const nlohmann::json& result, Insights& out);
// job_start, job_output.
void job_digest(const nlohmann::json& result, Insights& out);
// todo_write.
void todo_digest(const nlohmann::json& result, Insights& out);
// web_fetch.
void page_digest(const nlohmann::json& result, Insights& out);
// web_search; `embed` only when the semantic comparison is on.
void web_search_digest(const nlohmann::json& args, const nlohmann::json& result, const Embedder& embed, Insights& out);
// read_image.
void image_digest(const nlohmann::json& result, Insights& out);
// lesson_add, lesson_list; `embed` only when the semantic comparison is on.
void lesson_digest(const nlohmann::json& result, const Embedder& embed, Insights& out);

}  // namespace qyx::context
