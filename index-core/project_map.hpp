// A compact map of a whole project: its code files richest in symbols, with the symbols their
// current text defines, joined by "defines" and "imports" edges, within a budget of files and
// symbols. The file list and the dependencies come from the full index, the symbols from the
// files on disk at the time of the call.
#pragma once
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qyx::index {

// Whether an indexed path is a code file for the map: its lower-cased extension is one of py,
// pyw, rs, js, jsx, ts, tsx, go, cs, dart, java, kt.
bool is_map_code_file(std::string_view path);

// The root is trimmed of white space, then of double quotes. Answers {ok true, mode "symbols",
// target "*", project, nodes, edges, edges_count, stats {files, symbols, nodes, edges,
// max_files, max_symbols}, truncated, source "project_map"}; fails with "project не найден:
// <root>", the build's error when there is no index yet, or "AOCI: индекс не создан".
// `max_files` is at least 1. Reads at most `max_files` project files, each through
// read_indexable_file and only under a key that index_key_inside_root accepts.
std::expected<nlohmann::json, std::string> build_project_map(std::string_view root, std::size_t max_files,
                                                             std::size_t max_symbols);

}  // namespace qyx::index
