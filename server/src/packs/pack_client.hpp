// How the pack families reach the desktop client: a command line in the project folder, a file
// job, a file's text, each answered as a value.
#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "packs/pack_shared.hpp"

namespace qyx::packs {

// The client's answer or {"error": text} as the call's result; nothing when stopped.
PackResult as_result(std::optional<nlohmann::json> v);

// `line` run by bash in the project folder within `timeout_ms`.
std::optional<nlohmann::json> run_line(const PackCall& call, std::string_view line, std::uint64_t timeout_ms);
std::optional<nlohmann::json> local_fs(const PackCall& call, const nlohmann::json& args);
std::optional<std::string> read_text(const PackCall& call, std::string_view path);

// The "entries" array of a client's answer; empty when there is none.
const nlohmann::json& entries_of(const nlohmann::json& answer);

}  // namespace qyx::packs
