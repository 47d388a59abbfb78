// The client's code index as the other client areas reach it: the dirty marker that file
// changes call, and the symbol query behind the local_symbols job and the local API.
#pragma once
#include <cstddef>
#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qyx::client::bridge {

// Tells the index of a changed path, after the change succeeded; never fails.
void mark_index_dirty(const std::filesystem::path& path);
// Symbols of the project at `root` matching `query`, at most `limit`; never waits for an
// index pass.
nlohmann::json query_local_symbols(std::string_view root, std::string_view query, std::size_t limit);

}  // namespace qyx::client::bridge
