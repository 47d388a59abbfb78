// Provider prices: the stored prices (pricing.json in the data folder) with their built-in
// defaults, the refresh from the provider's public price page, peak time, and the cost of a turn.
//
// Every reader loads the file afresh, so an edited file counts at the next call. Writes of the
// file are serialised by one process-wide mutex and go through write_atomic, so a reader sees
// either the old or the new file, never a torn one. Nothing here throws.
#pragma once
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace qyx::llm {

// US dollars per million tokens of one model class.
struct Tier {
  double hit_peak = 0;
  double hit_off = 0;
  double miss_peak = 0;
  double miss_off = 0;
  double out_peak = 0;
  double out_off = 0;

  bool operator==(const Tier&) const = default;
};

struct Prices {
  Tier flash;
  Tier pro;
  std::string updated_at;  // RFC 3339 UTC of the fetch; empty for the defaults
  std::string source;      // the price page's host, or "defaults"

  bool operator==(const Prices&) const = default;
};

// The page the refresh reads and the host stored as `source`. QYX_PRICE_PAGE_URL and
// QYX_PRICE_PAGE_HOST replace them (tests point them at a loopback page).
inline constexpr const char* kPricePageUrl = "https://api-docs.deepseek.com/quick_start/pricing";
inline constexpr const char* kPricePageHost = "api-docs.deepseek.com";
std::string price_page_url();
std::string price_page_host();

Prices default_prices();

std::filesystem::path pricing_file_path();

// Strict reading of pricing.json: every key present, numbers and strings of the right JSON type,
// nothing but white space after the value; the positional array form reads as well.
std::expected<Prices, std::string> parse_prices(std::string_view text);
// The file's layout: two-space pretty, keys in field order, whole numbers with ".0", no final
// line feed.
std::string prices_file_text(const Prices& p);

// pricing.json, or the defaults on any failure. Never fails, logs nothing.
Prices load_prices();

// As a free JSON value (keys in byte order); not-finite prices become null.
nlohmann::json prices_to_json(const Prices& p);

// A page body as UTF-8 text: decoded from the charset that `content_type` names, else (and for a
// charset this build does not know) from UTF-8; ill-formed bytes become U+FFFD.
std::string decode_page_body(std::string_view body, std::string_view content_type);

// The page's text with its markup removed: each tag dropped, each ">" a blank, white space runs
// (Unicode white space) collapsed to one blank, both ends trimmed.
std::string strip_page_markup(std::string_view html);

// The six prices of both classes read from the price page's text (markup included). Error texts
// name the row that was not found.
std::expected<Prices, std::string> parse_price_page(std::string_view html);

struct PricingFailure {
  enum class Kind {
    Fetch,  // the page could not be fetched or read: the HTTP client's text
    Page,   // the page does not hold the rows
    Store,  // the prices were read but pricing.json could not be written
  };
  Kind kind = Kind::Fetch;
  std::string text;
};

// One GET of the price page (30 s for the whole request, any status), the rows read, and
// pricing.json replaced. A failure before the write leaves the file untouched.
std::expected<Prices, PricingFailure> fetch_provider_pricing();

// Monday to Friday (UTC), 01:00 to 04:00 and 06:00 to 10:00 UTC, ends excluded.
bool is_peak_hour(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The cost view of one turn at `now`: {model, tier, peak, price{hit,miss,out},
// parts{cached,uncached,output}{tokens,usd}, total_usd, updated_at, source}, keys in byte order.
// Amounts are rounded to 9 decimal places; the total is the rounded sum of the raw amounts.
nlohmann::json compute_turn_cost(std::string_view model, std::uint64_t cached, std::uint64_t uncached,
                                 std::uint64_t output,
                                 std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace qyx::llm
