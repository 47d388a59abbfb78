/*
 * Works out when a chat's history must be compacted and how much of it stays, and wraps a finished
 * summary for the prompt. resolve_compact_policy takes its figures from the first matching policy
 * entry, or from the environment when none matches, then fits them to the window. The policy
 * source is read again on every call, so a changed file takes effect without a restart.
 */
#include "context/compact_policy.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <limits>

#include "base/settings.hpp"
#include "common/core/env.hpp"
#include "common/core/fs.hpp"
#include "common/core/strings.hpp"
#include "common/core/unicode.hpp"

namespace qyx::context {

using nlohmann::json;

namespace {

// The whole string must be a number: "0.8x" gives nothing and the caller's default applies.
// from_chars also accepts "nan" and "inf", hence the NaN tests further down.
std::optional<double> parse_double(const std::optional<std::string>& v) {
  if (!v || v->empty()) return std::nullopt;
  double d = 0;
  const char* begin = v->data();
  const char* end = v->data() + v->size();
  // One leading "+" is part of a decimal number here; from_chars would refuse it.
  if (*begin == '+' && end - begin > 1 && begin[1] != '-') ++begin;
  auto [p, ec] = std::from_chars(begin, end, d);
  if (ec != std::errc() || p != end) return std::nullopt;
  return d;
}

// The variable, when set, replaces the file even if its text is not a JSON array; the list is then
// empty.
json policy_list() {
  std::string text;
  if (auto env = core::env_get("QYX_COMPACT_POLICIES")) {
    text = *env;
  } else {
    auto file = core::read_file(base::resolve_data_dir() / "compact_policies.json");
    if (!file) return json::array();
    text = std::move(*file);
  }
  json j = json::parse(text, nullptr, false);
  return j.is_array() ? j : json::array();
}

std::string text_of(const json& o, const char* key) {
  if (!o.is_object()) return {};
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<double> number_of(const json& o, const char* key) {
  if (!o.is_object()) return std::nullopt;
  auto it = o.find(key);
  if (it == o.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// Converting a double outside the target's range is undefined behaviour in C++, so both ends and
// NaN are settled before the cast.
std::uint64_t to_u64(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

}  // namespace

CompactBudget resolve_compact_policy(const llm::LlmSettings& settings, std::uint64_t reserve_in) {
  // With a context of 128000 and a reserve of 8000, the default headroom is 19200 and usable is
  // 120000; the threshold is min(102400, 100800) = 100800 and 19200 tokens are kept.
  const double window = static_cast<double>(std::max<std::uint64_t>(settings.context_size, 4096));
  const double reserve = static_cast<double>(std::max<std::uint64_t>(reserve_in, 256));
  const double default_headroom = std::min(window * 0.15, 65536.0);
  double ratio = 0.8, headroom = default_headroom, retain = 0.16;
  double summary = std::floor(std::min(default_headroom, 4096.0));
  bool matched = false;
  const std::string base_low = core::unicode_lower(settings.api_base);
  for (const auto& entry : policy_list()) {
    const std::string model = text_of(entry, "model");
    const std::string provider = core::unicode_lower(text_of(entry, "provider"));
    // A missing, empty or "*" model fits every model, and a provider need only occur somewhere in
    // the lower-cased api_base. Specific entries must therefore come before general ones.
    if (!(model.empty() || model == "*" || model == settings.model)) continue;
    if (!provider.empty() && !core::contains(base_low, provider)) continue;
    matched = true;
    // A field missing from the matched entry takes the built-in default; the environment is not
    // asked.
    ratio = number_of(entry, "threshold_ratio").value_or(0.8);
    headroom = number_of(entry, "headroom_tokens").value_or(default_headroom);
    retain = number_of(entry, "retain_ratio").value_or(0.16);
    if (auto it = entry.find("max_tokens"); it != entry.end() && (it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0)))
      summary = static_cast<double>(it->get<std::uint64_t>());
    break;
  }
  if (!matched) {
    ratio = parse_double(core::env_get("QYX_COMPACT_RATIO")).value_or(0.8);
    headroom = parse_double(core::env_get("QYX_COMPACT_HEADROOM")).value_or(default_headroom);
    retain = parse_double(core::env_get("QYX_RETAIN_RATIO")).value_or(0.16);
    if (auto v = core::env_get("QYX_SUMMARY_MAX"))
      if (auto n = core::parse_unsigned(*v, std::numeric_limits<std::uint64_t>::max())) summary = static_cast<double>(*n);
  }
  const double usable = window - reserve;
  const double a = ratio * window, b = usable - headroom;
  double threshold = std::isnan(a) ? b : std::isnan(b) ? a : std::min(a, b);
  if (std::isnan(threshold) || threshold < 2048) threshold = 2048;
  double kept = usable * retain;
  // A tail close to the threshold would leave the history ready to trigger again right after
  // compaction, so it is cut to half the threshold.
  if (0.9 * threshold <= kept) kept = 0.5 * threshold;
  return CompactBudget{to_u64(threshold), to_u64(kept), to_u64(summary)};
}

std::string append_if_nonempty(std::string_view prompt, std::string_view summary) {
  std::string out(prompt);
  // Trimming serves the test only; the summary goes in with its own spacing.
  if (core::trim_unicode(summary).empty()) return out;
  out += "\n\n<compacted-summary>\n";
  out += summary;
  out += "\n</compacted-summary>";
  return out;
}

}  // namespace qyx::context
