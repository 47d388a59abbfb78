// The page probe: a GET of a web address from the server itself, with its status and title.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "tier2/t2_frame.hpp"

namespace qyx::tier2 {

inline constexpr std::string_view kClientUiUrl = "http://127.0.0.1:47800/";
// The most body bytes read for the title; the rest of a page is never fetched.
inline constexpr std::size_t kPageBytes = 2 * 1024 * 1024;

// The text between the first "<title>" and the next "</title>", as written; without a closing
// tag, up to the next "<title>" or the end; "" without any "<title>".
std::string page_title(std::string_view body);

// {ok, status, title, url} of an answer (any status), or {error, url}.
nlohmann::json check_url(std::string url, std::stop_token stop = {});

// check_url, browser_check, ui_probe, ui_dod (one operation); nothing for any other name.
std::optional<tools::ArmReply> url_check(const T2Call& call);

}  // namespace qyx::tier2
