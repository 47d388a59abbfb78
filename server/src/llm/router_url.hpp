// Where the LLM router is reached right now: QYX_ROUTER_URL, else a router listening on the
// loopback port 47900, else the vendor service's router, else the loopback address anyway.
// Asked anew on every call.
#pragma once
#include <string>

namespace qyx::llm {

inline constexpr const char* kLocalRouterUrl = "http://127.0.0.1:47900";

// Without a trailing "/"; never empty. May block for a loopback connection attempt.
std::string resolve_router_url();

}  // namespace qyx::llm
