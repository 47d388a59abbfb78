/*
 * Moves prices in two directions. A refresh fetches the price page, decodes it to UTF-8, strips
 * the markup, reads three rows of four numbers and replaces pricing.json; a fetch, page or store
 * failure is returned under its own kind. The cost of a turn goes the other way: the file is
 * loaded anew, the model name picks the tier and the UTC clock picks peak or off-peak. The file is
 * the only state the two paths share, and the mutex covers its writing, not its reading. The
 * RecordTraits specialisations stand first because they must be declared before the JSON templates
 * are instantiated for Tier and Prices.
 */
#include "common/core/json_value.hpp"
#include "llm/pricing.hpp"

#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include <charconv>
#include <climits>
#include <cmath>
#include <mutex>
#include <optional>

#include "app/settings.hpp"
#include "common/core/env.hpp"
#include "common/core/fs.hpp"
#include "common/core/record_reader.hpp"
#include "common/core/strings.hpp"
#include "common/core/time.hpp"
#include "common/core/unicode.hpp"
#include "common/net/http_client.hpp"

namespace qyx::core {
using llm::Prices;
using llm::Tier;
// These strings are the JSON keys of pricing.json. Every one is required, so renaming or adding a
// key makes files already on disk fail to parse, and load_prices then falls back to the defaults.
inline constexpr FieldOps kTierFields[] = {
    required<&Tier::hit_peak>("hit_peak"),   required<&Tier::hit_off>("hit_off"),
    required<&Tier::miss_peak>("miss_peak"), required<&Tier::miss_off>("miss_off"),
    required<&Tier::out_peak>("out_peak"),   required<&Tier::out_off>("out_off"),
};
template <>
struct RecordTraits<Tier> {
  static const RecordSpec& spec() {
    static constexpr RecordSpec s{"Tier", kTierFields};
    return s;
  }
};
// The two tiers nest through RecordTraits<Tier>, so that specialisation has to come first. The
// order here is also the key order in the written file.
inline constexpr FieldOps kPricesFields[] = {
    required<&Prices::flash>("flash"),
    required<&Prices::pro>("pro"),
    required<&Prices::updated_at>("updated_at"),
    required<&Prices::source>("source"),
};
template <>
struct RecordTraits<Prices> {
  static const RecordSpec& spec() {
    static constexpr RecordSpec s{"Prices", kPricesFields};
    return s;
  }
};
}  // namespace qyx::core

namespace qyx::llm {

using nlohmann::json;

namespace {

std::mutex& pricing_file_mutex() {
  static std::mutex m;
  return m;
}

std::string setting_or(const char* env, const char* fallback) {
  auto v = core::env_get(env);
  return v ? *v : std::string(fallback);
}

// ---- Body text

// The charset parameter of a Content-Type value, without quotes; empty when none.
std::string charset_of(std::string_view content_type) {
  // ASCII lowering keeps every byte at its index, so positions found in the lowered copy are valid
  // in the original, from which the value is cut with its case intact. For example, text/html;
  // Charset="GBK" gives GBK.
  std::string lower = core::ascii_lower(content_type);
  std::size_t at = 0;
  while ((at = lower.find("charset", at)) != std::string::npos) {
    std::size_t i = at + 7;
    while (i < lower.size() && (lower[i] == ' ' || lower[i] == '\t')) ++i;
    // Blanks may stand before the equals sign. A "charset" with no equals sign after it is passed
    // over and the search goes on behind it.
    if (i < lower.size() && lower[i] == '=') {
      std::string_view rest = std::string_view(content_type).substr(i + 1);
      rest = rest.substr(0, rest.find(';'));
      rest = core::trim(rest);
      if (rest.size() >= 2 && rest.front() == '"' && rest.back() == '"') rest = rest.substr(1, rest.size() - 2);
      return std::string(rest);
    }
    at = i;
  }
  return {};
}

// Goes through UTF-16, because ICU converters decode to that form. Gives nullopt when ICU does not
// know the charset or the conversion fails, which lets the caller try the next decoding.
std::optional<std::string> convert_to_utf8(std::string_view bytes, const char* charset) {
  UErrorCode st = U_ZERO_ERROR;
  UConverter* cnv = ucnv_open(charset, &st);
  if (U_FAILURE(st)) return std::nullopt;
  // Ill-formed input becomes the converter's substitute (U+FFFD for the Unicode charsets).
  const auto len = static_cast<int32_t>(std::min<std::size_t>(bytes.size(), INT32_MAX / 2));
  // One unit per input byte is the first guess, with one more for the terminator.
  std::u16string wide(static_cast<std::size_t>(len) + 1, u'\0');
  int32_t n = ucnv_toUChars(cnv, wide.data(), static_cast<int32_t>(wide.size()), bytes.data(), len, &st);
  // On overflow ICU still returns the full length needed, so one second call with n + 1 units is
  // enough. The status must be reset first, since ICU functions do nothing when handed a failure
  // code.
  if (st == U_BUFFER_OVERFLOW_ERROR) {
    st = U_ZERO_ERROR;
    wide.assign(static_cast<std::size_t>(n) + 1, u'\0');
    n = ucnv_toUChars(cnv, wide.data(), static_cast<int32_t>(wide.size()), bytes.data(), len, &st);
  }
  // Closed before the status is tested, so the failure return does not leak the converter.
  ucnv_close(cnv);
  if (U_FAILURE(st)) return std::nullopt;
  std::string out;
  icu::UnicodeString(wide.data(), n).toUTF8String(out);
  return out;
}

// ---- Page text


// A token of digits and dots as a number: at least one digit, at most one dot.
std::optional<double> read_decimal(std::string_view tok) {
  // Everything but a dot is counted as a digit, so the caller must pass only digits and dots, as
  // numbers_after does. "1.2.3" and "." give nullopt.
  std::size_t dots = 0, digits = 0;
  for (char c : tok) (c == '.' ? dots : digits)++;
  if (digits == 0 || dots > 1) return std::nullopt;
  double v = 0;
  auto [ptr, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), v);
  if (ec == std::errc::result_out_of_range) {
    // Too many digits for a double: an integer part above zero overflows, anything else is 0.
    std::string_view whole = tok.substr(0, tok.find('.'));
    return whole.find_first_not_of('0') == std::string_view::npos ? 0.0 : HUGE_VAL;
  }
  if (ec != std::errc() || ptr != tok.data() + tok.size()) return std::nullopt;
  return v;
}

// The first `want` numbers after `from`, tokens cut at every byte that is no digit and no dot.
std::vector<double> numbers_after(std::string_view text, std::size_t from, std::size_t want) {
  // Units and currency signs simply separate tokens: "$0.003 $0.022" gives 0.003 and 0.022. A
  // token that is no number, such as a full stop, is skipped without counting towards `want`, and
  // the result is shorter than `want` when the text runs out.
  std::vector<double> out;
  std::size_t i = from;
  while (i < text.size() && out.size() < want) {
    std::size_t start = i;
    while (i < text.size() && ((text[i] >= '0' && text[i] <= '9') || text[i] == '.')) ++i;
    if (i > start) {
      if (auto v = read_decimal(text.substr(start, i - start))) out.push_back(*v);
    } else {
      ++i;
    }
  }
  return out;
}

// Pairs a row's marker with the Tier members it fills, so one loop serves all three rows and both
// tiers.
struct PageRow {
  const char* marker;
  const char* error;
  double Tier::*off;
  double Tier::*peak;
};

// Markers are matched case-sensitively against the stripped text, so they need single blanks
// between words. They hold no digit or dot, which matters because number reading starts at the
// marker itself.
constexpr PageRow kPageRows[] = {
    {"CACHE HIT) OFF-PEAK", "не нашёл cache hit", &Tier::hit_off, &Tier::hit_peak},
    {"CACHE MISS) OFF-PEAK", "не нашёл cache miss", &Tier::miss_off, &Tier::miss_peak},
    {"OUTPUT TOKENS OFF-PEAK", "не нашёл output", &Tier::out_off, &Tier::out_peak},
};

// Halves round away from zero: 0.0000000015 is meant for nine places and 1.23456789012 becomes
// 1.23456789.
double round9(double v) { return std::round(v * 1e9) / 1e9; }

using core::finite_or_null;

}  // namespace

std::string price_page_url() { return setting_or("QYX_PRICE_PAGE_URL", kPricePageUrl); }
std::string price_page_host() { return setting_or("QYX_PRICE_PAGE_HOST", kPricePageHost); }

Prices default_prices() {
  Prices p;
  // Values follow the member order of Tier: hit, miss and output, each with peak before off-peak.
  // Here each peak price is twice the off-peak one.
  p.flash = Tier{0.006, 0.003, 0.3, 0.15, 1.2, 0.6};
  p.pro = Tier{0.044, 0.022, 1.32, 0.66, 3.96, 1.98};
  p.source = "defaults";
  return p;
}

std::filesystem::path pricing_file_path() { return app::resolve_data_dir() / "pricing.json"; }

std::expected<Prices, std::string> parse_prices(std::string_view text) {
  auto r = core::read_json_text<Prices>(text);
  if (!r) return std::unexpected(r.error().text);
  return std::move(*r);
}

std::string prices_file_text(const Prices& p) { return core::write_json_text(p, true); }

Prices load_prices() {
  auto text = core::read_file(pricing_file_path());
  // A missing file, ill-formed UTF-8 and a failed parse all end in the complete defaults; stored
  // and default values are never mixed.
  if (!text || !core::is_valid_utf8(*text)) return default_prices();
  auto p = parse_prices(*text);
  return p ? std::move(*p) : default_prices();
}

json prices_to_json(const Prices& p) { return core::write_json_value(p); }

std::string decode_page_body(std::string_view body, std::string_view content_type) {
  const std::string charset = charset_of(content_type);
  const std::string lower = core::ascii_lower(charset);
  const bool utf8 = charset.empty() || lower == "utf-8" || lower == "utf8";
  // Valid UTF-8 is returned unchanged. Otherwise the named charset is tried, then UTF-8 with
  // substitutes for bad bytes, and the raw bytes are the last resort if ICU cannot convert at all.
  if (utf8 && core::is_valid_utf8(body)) return std::string(body);
  if (!utf8)
    if (auto s = convert_to_utf8(body, charset.c_str())) return std::move(*s);
  if (auto s = convert_to_utf8(body, "UTF-8")) return std::move(*s);
  return std::string(body);
}

std::string strip_page_markup(std::string_view html) {
  std::string plain;
  plain.reserve(html.size());
  // The first pass drops what lies between "<" and ">". The blank added for ">" keeps neighbouring
  // cells apart: without it, <td>1</td><td>2</td> would read as 12.
  bool in_tag = false;
  for (char c : html) {
    if (c == '<') {
      in_tag = true;
    } else if (c == '>') {
      in_tag = false;
      plain += ' ';
    } else if (!in_tag) {
      plain += c;
    }
  }
  std::string out;
  out.reserve(plain.size());
  // A run of white space is only remembered, and written as one blank when another byte follows.
  // That trims the end, while the test for an empty `out` trims the start.
  bool gap = false;
  for (std::size_t i = 0; i < plain.size();) {
    if (std::size_t n = core::unicode_space_len(plain, i)) {
      gap = true;
      i += n;
      continue;
    }
    if (gap && !out.empty()) out += ' ';
    gap = false;
    out += plain[i++];
  }
  return out;
}

// All three rows must be found with four numbers each, or the first failing row's error is
// returned and no partial prices escape. updated_at and source stay empty for the caller to fill.
std::expected<Prices, std::string> parse_price_page(std::string_view html) {
  const std::string text = strip_page_markup(html);
  Prices p;
  for (const PageRow& row : kPageRows) {
    std::size_t at = text.find(row.marker);
    if (at == std::string::npos) return std::unexpected(std::string(row.error));
    // Reading does not stop at the end of the row, so a row with fewer than four numbers would
    // take the missing ones from the text after it.
    std::vector<double> n = numbers_after(text, at, 4);
    if (n.size() < 4) return std::unexpected(std::string(row.error));
    // Off-peak flash and pro, then peak flash and pro.
    p.flash.*row.off = n[0];
    p.pro.*row.off = n[1];
    p.flash.*row.peak = n[2];
    p.pro.*row.peak = n[3];
  }
  return p;
}

std::expected<Prices, PricingFailure> fetch_provider_pricing() {
  const net::HttpClient client;
  net::HttpRequest req;
  req.url = price_page_url();
  req.timeouts.total = std::chrono::seconds(30);
  auto resp = client.send(req);
  if (!resp) return std::unexpected(PricingFailure{PricingFailure::Kind::Fetch, resp.error().text});
  const auto content_type = resp->headers.get("content-type");
  auto prices = parse_price_page(decode_page_body(resp->body, content_type.value_or(std::string_view())));
  if (!prices) return std::unexpected(PricingFailure{PricingFailure::Kind::Page, prices.error()});
  // Stamped only after a successful parse and before the write, so the file and the returned value
  // carry the same time and source.
  prices->updated_at = core::now_rfc3339();
  prices->source = price_page_host();
  {
    // write_atomic shares one ".tmp" name per target, so concurrent refreshes take turns.
    std::lock_guard lk(pricing_file_mutex());
    if (auto w = core::write_atomic(pricing_file_path(), prices_file_text(*prices)); !w)
      return std::unexpected(PricingFailure{PricingFailure::Kind::Store, w.error()});
  }
  return std::move(*prices);
}

bool is_peak_hour(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  // Flooring to days gives midnight UTC, and the difference from it the hour of the day. Wednesday
  // 03:59 is peak, 04:00 is not, and 06:00 is again.
  const auto day = floor<days>(now);
  const unsigned wd = weekday(sys_days(day)).c_encoding();  // 0 is Sunday
  if (wd == 0 || wd == 6) return false;
  const auto h = floor<hours>(now - day).count();
  return (h >= 1 && h < 4) || (h >= 6 && h < 10);
}

json compute_turn_cost(std::string_view model, std::uint64_t cached, std::uint64_t uncached, std::uint64_t output,
                       std::chrono::system_clock::time_point now) {
  const Prices prices = load_prices();
  // Any model name containing "pro" in any case takes the pro tier; every other name is priced as
  // flash.
  const bool pro = core::unicode_lower(model).find("pro") != std::string::npos;
  const Tier& t = pro ? prices.pro : prices.flash;
  const bool peak = is_peak_hour(now);
  const double hit = peak ? t.hit_peak : t.hit_off;
  const double miss = peak ? t.miss_peak : t.miss_off;
  const double out = peak ? t.out_peak : t.out_off;
  // With the default flash prices at peak, 1,000,000 cached, 500,000 uncached and 100,000 output
  // tokens cost 0.006 + 0.15 + 0.12 = 0.276 dollars.
  const double raw_cached = static_cast<double>(cached) / 1e6 * hit;
  const double raw_uncached = static_cast<double>(uncached) / 1e6 * miss;
  const double raw_output = static_cast<double>(output) / 1e6 * out;
  const auto part = [](std::uint64_t tokens, double raw) {
    return json{{"tokens", tokens}, {"usd", finite_or_null(round9(raw))}};
  };
  return json{
      {"model", std::string(model)},
      {"tier", pro ? "pro" : "flash"},
      {"peak", peak},
      {"price", {{"hit", finite_or_null(hit)}, {"miss", finite_or_null(miss)}, {"out", finite_or_null(out)}}},
      {"parts",
       {{"cached", part(cached, raw_cached)},
        {"uncached", part(uncached, raw_uncached)},
        {"output", part(output, raw_output)}}},
      {"total_usd", finite_or_null(round9(raw_uncached + raw_cached + raw_output))},
      {"updated_at", prices.updated_at},
      {"source", prices.source},
  };
}

}  // namespace qyx::llm
