/*
 * Turns the argument text of a tool call into JSON, repairs values that arrived as text, and fits
 * the arguments of client jobs to the project folder. The repair walks the value in place and
 * decides by the member name a text sits under, so the same text can become a number under one key
 * and stay as it is under another. The member readers convert nothing: a "5" counts as a number
 * for them only if the repair ran first.
 */
#include "tools/tool_args.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "agent/assist_text.hpp"
#include "common/core/env.hpp"
#include "common/core/json_read.hpp"
#include "common/core/json_value.hpp"
#include "common/core/strings.hpp"

namespace qyx::tools {
namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 7> kPathKeys = {"cwd", "dir", "path", "root", "file", "project", "directory"};
constexpr std::array<std::string_view, 24> kNumericKeys = {
    "width", "height", "limit", "offset", "timeout_ms", "lineweight", "color", "radius",
    "x1",    "y1",     "x2",    "y2",     "x",          "y",          "z",     "angle",
    "start_angle", "end_angle", "rotation", "scale", "count", "wait_ms", "level", "size"};
// Keys whose texts are the model's prose, code or patterns: "true" or "[x]" there is meant as text.
constexpr std::array<std::string_view, 14> kTextKeys = {"content", "text",    "json",   "body",        "code",
                                                        "cmd",     "message", "pattern", "query",      "prompt",
                                                        "rule",    "description", "title", "note"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& keys, std::string_view k) {
  return std::find(keys.begin(), keys.end(), k) != keys.end();
}
// Numeric keys match in any case, while the path and text keys go through the exact comparison
// above.
template <std::size_t N>
bool listed_nocase(const std::array<std::string_view, N>& keys, std::string_view k) {
  return std::any_of(keys.begin(), keys.end(), [&](std::string_view e) { return core::iequals(e, k); });
}

std::optional<json> parse_number(std::string_view t) {
  std::string_view s = t;
  // `from_chars` accepts no leading plus, so one is dropped. "+-5" keeps its plus and thus fails,
  // instead of passing as -5.
  if (s.size() > 1 && s[0] == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::int64_t i = 0;
  // Integers are tried first so that "5" stays an integer. The whole text must be used up: "10px"
  // is no number. "2.5" and integers beyond 64 bits fall through to the floating-point attempt.
  if (auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), i); ec == std::errc() && p == s.data() + s.size())
    return json(i);
  double d = 0;
  // `from_chars` also reads "inf" and "nan", which JSON cannot express, so only finite values
  // pass.
  if (auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d); ec == std::errc() && p == s.data() + s.size() &&
                                                                        std::isfinite(d))
    return json(d);
  return std::nullopt;
}

void normalize_string(json& value, std::optional<std::string_view> key) {
  // `raw` and `t` look into `value` itself and are dead once it is assigned, so nothing may read
  // them after an assignment below.
  const std::string& raw = value.get_ref<const std::string&>();
  const std::string_view t = core::trim(raw);
  const bool prose = key && listed(kTextKeys, *key);
  if (!prose) {
    if (core::iequals(t, "true") || core::iequals(t, "false")) {
      value = core::iequals(t, "true");
      return;
    }
    if (t.starts_with('[') || t.starts_with('{')) {
      // Text that only looks like JSON, such as "[draft", fails to parse and goes on as text. A
      // parsed value is taken as it is; the texts inside it are not repaired in turn.
      if (auto parsed = core::parse_json(t)) {
        value = std::move(*parsed);
        return;
      }
    }
  }
  if (!key) return;
  if (listed(kPathKeys, *key)) {
    std::string clean = assist::unquote_arg(t);
    if (clean != raw) value = std::move(clean);
    return;
  }
  if (listed_nocase(kNumericKeys, *key))
    if (auto n = parse_number(t)) value = std::move(*n);
}

}  // namespace

bool is_path_key(std::string_view key) { return listed(kPathKeys, key); }

std::expected<json, std::string> parse_raw_tool_args(std::string_view text) {
  const std::string_view t = core::trim(text);
  if (t.empty()) return json::object();
  auto parsed = core::parse_json(t);
  if (!parsed) return std::unexpected("bad arguments json: " + parsed.error().text);
  return std::move(*parsed);
}

std::expected<json, std::string> parse_tool_args(std::string_view text) {
  auto args = parse_raw_tool_args(text);
  if (args) normalize_tool_args(*args);
  return args;
}

void normalize_tool_args(json& value, std::optional<std::string_view> key) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) normalize_tool_args(it.value(), std::string_view(it.key()));
  } else if (value.is_array()) {
    // Elements do not inherit the array's key. A "5" in an array therefore stays text, while a
    // "true" there becomes a boolean.
    for (auto& e : value) normalize_tool_args(e, std::nullopt);
  } else if (value.is_string()) {
    normalize_string(value, key);
  }
}

bool env_flag_is_one(const char* name) { return core::env_equals(name, "1"); }

std::optional<std::string> arg_text(const json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::uint64_t> arg_u64(const json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // The library keeps signed and unsigned integers apart. A number made by `parse_number` is
  // stored signed, so a non-negative signed value has to be accepted too.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

std::string arg_str(const json& args, const char* key) {
  return std::string(core::trim(core::string_member(args, key)));
}

std::uint64_t arg_count(const json& args, const char* key, std::uint64_t fallback) {
  return core::count_member(args, key).value_or(fallback);
}

std::string project_root(std::string_view project) {
  std::string_view p = core::trim(project);
  while (!p.empty() && (p.back() == '/' || p.back() == '\\')) p.remove_suffix(1);
  return std::string(p);
}

std::uint64_t local_exec_timeout_cap() {
  constexpr std::uint64_t kDefault = 120000;
  const auto raw = core::env_get("QYX_LOCAL_EXEC_MAX_TIMEOUT");
  if (!raw) return kDefault;
  const auto v = core::parse_unsigned(*raw, UINT64_MAX, true);
  if (!v) return kDefault;
  // A number outside the range is pulled to its nearer end, not refused: 1000 gives 5000 and
  // 900000 gives 600000.
  return std::clamp<std::uint64_t>(*v, 5000, 600000);
}

json prepare_client_job_args(std::string_view job, json args, std::string_view project) {
  const std::string root = project_root(project);
  if (root.empty() || !args.is_object()) return args;
  if (job == "local_exec") {
    const auto cwd = arg_text(args, "cwd");
    if (!cwd || core::trim(*cwd).empty()) args["cwd"] = root;
    const std::uint64_t cap = local_exec_timeout_cap();
    // A missing, negative or non-integer limit counts as 120000 before the cap applies: with a cap
    // of 60000 it ends at 60000, while a requested 30000 stays.
    args["timeout_ms"] = std::min(cap, arg_u64(args, "timeout_ms").value_or(120000));
    return args;
  }
  static constexpr std::array<std::string_view, 6> kPathJobs = {"local_fs",       "local_lsp",          "local_symbols",
                                                                "local_semantic", "local_project_info", "local_check_project"};
  if (listed(kPathJobs, job)) {
    const auto path = arg_text(args, "path");
    // A leading slash or backslash, or a colon in second place as in "C:\x", marks a path that is
    // not relative. Under the root "C:\proj", "src/a.cpp" becomes "C:\proj/src/a.cpp".
    if (path && !path->empty() && !path->starts_with('/') && !path->starts_with('\\') &&
        !(path->size() > 1 && (*path)[1] == ':'))
      args["path"] = root + "/" + *path;
  }
  return args;
}

}  // namespace qyx::tools
