#include "agent/tool_result_truncate.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <unordered_set>

#include "common/core/json_write.hpp"
#include "common/core/strings.hpp"
#include "common/core/record_reader.hpp"

namespace qyx::agent {

using nlohmann::json;

namespace {

constexpr int kMaxDepth = 7;
constexpr std::size_t kStringMax = 800;
constexpr std::size_t kArrayKeep = 20;   // an array of kArrayKeep + 1 or more is cut
constexpr std::size_t kObjectKeep = 30;  // an object of kObjectKeep + 1 or more keys is cut
constexpr std::size_t kTopItems = 30;    // elements of a top-level array moved into "items"
constexpr const char* kDepthMarker = "…[глубина]";

std::string shrunk_string(std::string_view s) {
  const std::size_t n = core::utf8_length(s);
  if (n <= kStringMax) return std::string(s);
  std::string out(core::utf8_prefix(s, kStringMax));
  out += "…[+";
  out += std::to_string(n - kStringMax);
  out += ']';
  return out;
}

json array_marker(std::size_t total, int depth) {
  json m = {{"_truncated", true}, {"total", total}};
  shrink_json(m, depth);
  return m;
}

json shrunk_scalar(json v, int depth) {
  shrink_json(v, depth);
  return v;
}

// Builds the shrunk value while reading, with the same calls on the reader that
// TextReader::read_json makes, so exactly the same texts are accepted. Only the kept part of
// each container is built: the first elements of an array, and for an object the members whose
// keys are among the smallest so far (later keys can only push larger ones out).
class Shrinker {
 public:
  explicit Shrinker(core::TextReader& r) : r_(r) {}

  bool value(int depth, json* out) {
    const bool keep = out != nullptr && depth < kMaxDepth;
    int c = r_.parse_whitespace();
    if (c == '"') {
      std::string_view s;
      if (!r_.read_key(s)) return false;  // eats the opening quote, reads the string
      if (keep) *out = shrunk_string(s);
    } else if (c == '[') {
      json::array_t* arr = nullptr;
      if (keep) {
        *out = json::array();
        arr = &out->get_ref<json::array_t&>();
      }
      std::size_t count = 0;
      if (!array(depth, arr, std::numeric_limits<std::size_t>::max(), count)) return false;
    } else if (c == '{') {
      json::object_t* obj = nullptr;
      if (keep) {
        *out = json::object();
        obj = &out->get_ref<json::object_t&>();
      }
      if (!object(depth, obj)) return false;
    } else {
      json v;
      if (!r_.read_json(v)) return false;  // scalars, and every syntax error of a value start
      if (keep) *out = std::move(v);
    }
    if (out != nullptr && !keep) *out = kDepthMarker;
    return true;
  }

  // The array at the reader (its '[' next). Its elements are values at depth + 1; the array is
  // treated as holding min(count, length_cap) elements when deciding on the cut marker.
  bool array(int depth, json::array_t* keep, std::size_t length_cap, std::size_t& count) {
    if (!r_.enter()) return false;
    r_.eat();
    if (keep) keep->reserve(kArrayKeep + 1);
    bool first = true;
    count = 0;
    for (;;) {
      int e = r_.next_element(first);
      if (e < 0) return false;
      if (e == 0) break;
      json* slot = keep != nullptr && count < kArrayKeep ? &keep->emplace_back() : nullptr;
      if (!value(depth + 1, slot)) return false;
      ++count;
    }
    r_.leave();
    if (!r_.end_seq()) return false;
    const std::size_t length = std::min(count, length_cap);
    if (keep != nullptr && length > kArrayKeep) keep->push_back(array_marker(length, depth + 1));
    return true;
  }

 private:
  bool object(int depth, json::object_t* keep) {
    if (!r_.enter()) return false;
    r_.eat();
    std::unordered_set<std::string> names;  // distinct keys, for the key count
    bool first = true;
    for (;;) {
      int k = r_.next_key(first);
      if (k < 0) return false;
      if (k == 0) break;
      std::string_view key;
      if (!r_.read_key(key)) return false;
      if (keep == nullptr) {
        if (!r_.parse_object_colon() || !value(depth + 1, nullptr)) return false;
        continue;
      }
      std::string name(key);
      if (!r_.parse_object_colon()) return false;
      names.insert(name);
      if (auto it = keep->find(name); it != keep->end()) {
        // A repeated key: the later member wins, as in read_json.
        if (!value(depth + 1, &it->second)) return false;
      } else if (keep->size() < kObjectKeep || name < keep->rbegin()->first) {
        json v;
        if (!value(depth + 1, &v)) return false;
        if (keep->size() == kObjectKeep) keep->erase(std::prev(keep->end()));
        keep->emplace(std::move(name), std::move(v));
      } else if (!value(depth + 1, nullptr)) {
        return false;
      }
    }
    r_.leave();
    if (!r_.end_map()) return false;
    if (keep != nullptr && names.size() > kObjectKeep) {
      (*keep)["_truncated"] = shrunk_scalar(true, depth + 1);
      (*keep)["_total_keys"] = shrunk_scalar(names.size(), depth + 1);
    }
    return true;
  }

  core::TextReader& r_;
};

// The value that truncate_tool_result serializes: the text parsed, a top-level array moved into
// {"items", "total", "truncated"}, and shrunk at depth 0. Nothing when the text is not JSON.
std::optional<json> shrunk_document(std::string_view text) {
  core::TextReader r(text);
  Shrinker s(r);
  json out;
  if (r.parse_whitespace() == '[') {
    // {"items": first 30, "total": L, "truncated": true} shrunk at depth 0: its three members
    // are shrunk at depth 1, so the items array is an array at depth 1 of min(L, 30) elements.
    json items = json::array();
    std::size_t total = 0;
    if (!s.array(1, &items.get_ref<json::array_t&>(), kTopItems, total)) return std::nullopt;
    out = json::object();
    out["items"] = std::move(items);
    out["total"] = shrunk_scalar(total, 1);
    out["truncated"] = shrunk_scalar(true, 1);
  } else if (!s.value(0, &out)) {
    return std::nullopt;
  }
  if (!r.end()) return std::nullopt;
  return out;
}

}  // namespace

void shrink_json(json& v, int depth) {
  if (depth >= kMaxDepth) {
    v = kDepthMarker;
    return;
  }
  if (v.is_string()) {
    auto& s = v.get_ref<std::string&>();
    if (core::utf8_length(s) > kStringMax) s = shrunk_string(s);
  } else if (v.is_array()) {
    auto& a = v.get_ref<json::array_t&>();
    if (a.size() > kArrayKeep) {
      const std::size_t total = a.size();
      a.resize(kArrayKeep);
      a.push_back(json{{"_truncated", true}, {"total", total}});
    }
    for (json& e : a) shrink_json(e, depth + 1);
  } else if (v.is_object()) {
    auto& o = v.get_ref<json::object_t&>();
    if (o.size() > kObjectKeep) {
      const std::size_t total = o.size();
      o.erase(std::next(o.begin(), kObjectKeep), o.end());
      o["_truncated"] = true;
      o["_total_keys"] = total;
    }
    for (auto& [key, e] : o) shrink_json(e, depth + 1);
  }
}

bool read_shrunk_json(core::TextReader& r, int depth, json* out) { return Shrinker(r).value(depth, out); }

std::string truncate_tool_result(std::string_view text, std::size_t cap) {
  const std::size_t n = core::utf8_length(text);
  if (n <= cap) return std::string(text);

  if (auto value = shrunk_document(text)) {
    std::string compact = core::json_compact(*value);
    if (core::utf8_length(compact) <= cap) return compact;
    json fallback = {{"truncated", true},
                     {"original_chars", n},
                     {"preview", std::string(core::utf8_prefix(text, 3 * cap / 4))}};
    return core::json_compact(fallback);
  }

  const std::size_t head_n = 7 * cap / 10;
  const std::size_t tail_n = cap / 4;
  const std::size_t skip = n - tail_n;
  const std::size_t omitted = skip > head_n ? skip - head_n : 0;
  std::string out(core::utf8_prefix(text, head_n));
  out += "\n…[обрезано ";
  out += std::to_string(omitted);
  out += " симв]…\n";
  out += core::utf8_suffix(text, tail_n);
  return out;
}

}  // namespace qyx::agent
