#include "agent/tool_output_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <set>
#include <unordered_set>

#include "agent/tool_result_truncate.hpp"
#include "base/settings.hpp"
#include "common/core/env.hpp"
#include "common/core/fs.hpp"
#include "common/core/json_write.hpp"
#include "common/core/plural.hpp"
#include "common/core/strings.hpp"
#include "common/core/record_reader.hpp"

namespace qyx::core {
namespace {
constexpr FieldOps kStoredToolOutputFields[] = {
    field<&agent::StoredToolOutput::path>("path"),
    field<&agent::StoredToolOutput::url>("url"),
    field<&agent::StoredToolOutput::bytes>("bytes"),
    field<&agent::StoredToolOutput::chars>("chars"),
    field<&agent::StoredToolOutput::lines>("lines"),
    field<&agent::StoredToolOutput::format>("format"),
    field<&agent::StoredToolOutput::structure>("structure"),
    field<&agent::StoredToolOutput::size>("size"),
};
constexpr RecordSpec kStoredToolOutputSpec{"StoredToolOutput", kStoredToolOutputFields};
}  // namespace

const RecordSpec& RecordTraits<agent::StoredToolOutput>::spec() { return kStoredToolOutputSpec; }
}  // namespace qyx::core

namespace qyx::agent {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kPartMax = 80;
constexpr int kShapeDepth = 3;
constexpr std::size_t kShapeKeys = 10;
constexpr std::size_t kFirstLineMax = 100;
// Names tried for one stamp, tool and call before giving up.
constexpr int kMaxSuffix = 10000;

bool is_part_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

std::string text_structure(std::string_view text, std::uint64_t lines) {
  std::string_view first;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!core::trim_unicode(line).empty()) {
      first = line;
      break;
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  std::string out = "text: ";
  out += core::ru_count(lines, "строка", "строки", "строк");
  out += ", первый непустой: ";
  out += core::utf8_prefix(first, kFirstLineMax);
  return out;
}

std::string object_shape(std::size_t count, const std::set<std::string>& first_keys) {
  std::string out = "object(" + std::to_string(count) + "){";
  bool sep = false;
  for (const auto& k : first_keys) {
    if (sep) out += ", ";
    out += k;
    sep = true;
  }
  if (count > kShapeKeys) {
    out += ", +";
    out += std::to_string(count - kShapeKeys);
    out += " ключей";
  }
  out += '}';
  return out;
}

// describe_json_shape of the next value of r, read as core::parse_json reads it but without
// building the value: only the first element of each array and the smallest keys of each object
// are looked at. With out == nullptr the value is only checked.
bool describe_next(core::TextReader& r, int depth, std::string* out) {
  if (out == nullptr) return read_shrunk_json(r, 0, nullptr);
  if (depth >= kShapeDepth) {
    *out = "…";
    return read_shrunk_json(r, 0, nullptr);
  }
  int c = r.parse_whitespace();
  if (c == '"') {
    std::string_view s;
    if (!r.read_key(s)) return false;  // eats the opening quote, reads the string
    *out = "string[" + std::to_string(core::utf8_length(s)) + "]";
    return true;
  }
  if (c == '[') {
    if (!r.enter()) return false;
    r.eat();
    std::string first_shape;
    std::size_t count = 0;
    bool first = true;
    for (;;) {
      int e = r.next_element(first);
      if (e < 0) return false;
      if (e == 0) break;
      if (!describe_next(r, depth + 1, count == 0 ? &first_shape : nullptr)) return false;
      ++count;
    }
    r.leave();
    if (!r.end_seq()) return false;
    *out = "array[" + std::to_string(count) + "] of " + (count == 0 ? std::string("?") : first_shape);
    return true;
  }
  if (c == '{') {
    if (!r.enter()) return false;
    r.eat();
    std::unordered_set<std::string> names;
    std::set<std::string> smallest;
    bool first = true;
    for (;;) {
      int k = r.next_key(first);
      if (k < 0) return false;
      if (k == 0) break;
      std::string_view key;
      if (!r.read_key(key)) return false;
      std::string name(key);
      if (!r.parse_object_colon() || !read_shrunk_json(r, 0, nullptr)) return false;
      if (smallest.size() < kShapeKeys || name < *smallest.rbegin()) {
        smallest.insert(name);
        if (smallest.size() > kShapeKeys) smallest.erase(std::prev(smallest.end()));
      }
      names.insert(std::move(name));
    }
    r.leave();
    if (!r.end_map()) return false;
    *out = object_shape(names.size(), smallest);
    return true;
  }
  json v;
  if (!r.read_json(v)) return false;
  *out = core::json_compact(v);
  return true;
}

struct Analysis {
  bool json_container = false;  // a JSON object or array
  std::string structure;
};

Analysis analyse(std::string_view text, std::uint64_t lines) {
  Analysis a;
  core::TextReader r(text);
  const int c = r.parse_whitespace();
  if (describe_next(r, 0, &a.structure) && r.end()) {
    a.json_container = c == '[' || c == '{';
    return a;
  }
  a.structure = text_structure(text, lines);
  return a;
}

std::string utc_stamp(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return std::string(buf, n);
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Creates dir/<base><suffix>.<ext> with the data, never replacing a file; the name used.
std::optional<std::string> write_new_file(const fs::path& dir, const std::string& base, const std::string& ext,
                                          std::string_view data) {
  for (int k = 1; k <= kMaxSuffix; ++k) {
    std::string name = base;
    if (k > 1) name += "-" + std::to_string(k);
    name += "." + ext;
    const fs::path p = dir / name;
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      if (errno == EINTR) {
        --k;
        continue;
      }
      return std::nullopt;
    }
    bool ok = write_all(fd, data);
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
      ::unlink(p.c_str());
      return std::nullopt;
    }
    return name;
  }
  return std::nullopt;
}

}  // namespace

json stored_tool_output_to_json(const StoredToolOutput& s) { return core::write_json_value(s); }

std::string safe_file_part(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out += is_part_char(b) ? static_cast<char>(b) : '_';
      ++i;
    } else {
      core::decode_utf8(s, i);  // one "_" per character (or ill-formed subpart), not per byte
      out += '_';
    }
  }
  // A dot next to another dot would make ".." (a parent folder, and a name the tool-output
  // route refuses), so every dot of such a run becomes "_".
  std::string fixed = out;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '.' && ((i > 0 && out[i - 1] == '.') || (i + 1 < out.size() && out[i + 1] == '.'))) fixed[i] = '_';
  }
  std::string_view v = fixed;
  while (!v.empty() && v.front() == '_') v.remove_prefix(1);
  while (!v.empty() && v.back() == '_') v.remove_suffix(1);
  if (v.size() > kPartMax) v = v.substr(0, kPartMax);
  // A lone "." would name the folder above (tool_outputs itself, for a chat id).
  if (v.empty() || v == ".") return "out";
  return std::string(v);
}

std::string describe_json_shape(const json& v, int depth) {
  if (depth >= kShapeDepth) return "…";
  switch (v.type()) {
    case json::value_t::string:
      return "string[" + std::to_string(core::utf8_length(v.get_ref<const std::string&>())) + "]";
    case json::value_t::array:
      return "array[" + std::to_string(v.size()) + "] of " + (v.empty() ? std::string("?") : describe_json_shape(v[0], depth + 1));
    case json::value_t::object: {
      std::set<std::string> first;
      for (auto it = v.begin(); it != v.end() && first.size() < kShapeKeys; ++it) first.insert(it.key());
      return object_shape(v.size(), first);
    }
    default:
      return core::json_compact(v);
  }
}

std::uint64_t count_lines(std::string_view text) {
  if (text.empty()) return 0;
  std::uint64_t n = 0;
  for (char c : text) n += c == '\n';
  return n + (text.back() == '\n' ? 0 : 1);
}

namespace {

// The text a JSON result carries as its output (a command's stdout, a job's output, a page's
// text), whose lines are the result's lines: the JSON text itself is one line.
const std::string* carried_text(const json& v) {
  if (!v.is_object()) return nullptr;
  for (const char* key : {"stdout", "output", "text", "content"})
    if (auto it = v.find(key); it != v.end() && it->is_string()) return &it->get_ref<const std::string&>();
  return nullptr;
}

// How much of a command's output the client kept, when it kept only the head of it.
std::string kept_note(const json& v, std::uint64_t kept_lines) {
  const auto cut = v.find("stdout_truncated");
  const auto total = v.find("stdout_lines");
  if (cut == v.end() || !cut->is_boolean() || !cut->get<bool>() || total == v.end() || !total->is_number_integer() ||
      total->get<std::int64_t>() < 0)
    return "";
  return "; клиент сохранил " + std::to_string(kept_lines) + " из " + std::to_string(total->get<std::int64_t>()) +
         " строк вывода";
}

}  // namespace

std::string tool_output_structure(std::string_view text) { return analyse(text, count_lines(text)).structure; }

std::string tool_output_size(std::uint64_t bytes) {
  char buf[48];
  if (bytes < 1024) {
    std::snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(bytes));
  } else if (bytes < 1048576) {
    std::snprintf(buf, sizeof buf, "%.1f KB", static_cast<double>(bytes) / 1024.0);
  } else {
    std::snprintf(buf, sizeof buf, "%.2f MB", static_cast<double>(bytes) / 1048576.0);
  }
  return buf;
}

std::optional<StoredToolOutput> store_tool_output_in(const fs::path& data_dir, std::chrono::system_clock::time_point now,
                                                     std::string_view chat_id, std::string_view tool,
                                                     std::string_view call_id, std::string_view text,
                                                     const json* value) {
  if (text.empty()) return std::nullopt;
  const std::string chat = safe_file_part(chat_id);
  std::error_code ec;
  fs::path dir = fs::absolute(data_dir / "tool_outputs" / chat, ec);
  if (ec || !core::ensure_dir(dir)) return std::nullopt;

  StoredToolOutput out;
  out.bytes = text.size();
  out.chars = core::utf8_length(text);
  out.lines = count_lines(text);
  Analysis a;
  if (value) {
    // The caller's parsed value is the text's shape: a 10 MB result is not read again for it.
    a.json_container = value->is_object() || value->is_array();
    a.structure = describe_json_shape(*value, 0);
    if (const std::string* carried = carried_text(*value)) {
      out.lines = count_lines(*carried);
      a.structure += kept_note(*value, out.lines);
    }
  } else {
    a = analyse(text, out.lines);
  }
  out.format = a.json_container ? "json" : "text";
  out.structure = std::move(a.structure);
  out.size = tool_output_size(out.bytes);

  std::string call = safe_file_part(call_id);
  // The extension's dot after a call id ending in "." would make ".." in the name.
  if (call.back() == '.') call.back() = '_';
  const std::string base = utc_stamp(now) + "-" + safe_file_part(tool) + "-" + call;
  auto name = write_new_file(dir, base, a.json_container ? "json" : "log", text);
  if (!name) return std::nullopt;
  out.path = (dir / *name).generic_string();
  out.url = "/api/tool-outputs/" + chat + "/" + *name;
  return out;
}

namespace {

std::optional<StoredToolOutput> store_and_prune(std::string_view chat_id, std::string_view tool, std::string_view call_id,
                                                std::string_view text, const json* value) {
  if (text.empty()) return std::nullopt;
  const fs::path data_dir = base::resolve_data_dir();
  auto out = store_tool_output_in(data_dir, std::chrono::system_clock::now(), chat_id, tool, call_id, text, value);
  if (out) maybe_prune_tool_outputs(data_dir);
  return out;
}

}  // namespace

std::optional<StoredToolOutput> store_tool_output(std::string_view chat_id, std::string_view tool,
                                                  std::string_view call_id, std::string_view text) {
  return store_and_prune(chat_id, tool, call_id, text, nullptr);
}

std::optional<StoredToolOutput> store_tool_output(std::string_view chat_id, std::string_view tool,
                                                  std::string_view call_id, std::string_view text, const json& value) {
  return store_and_prune(chat_id, tool, call_id, text, &value);
}

std::uint64_t tool_outputs_budget() {
  auto v = core::env_get("QYX_TOOL_OUTPUTS_MAX_BYTES");
  if (!v) return kDefaultToolOutputsBudget;
  auto n = core::parse_unsigned(*v, std::numeric_limits<std::uint64_t>::max());
  return n && *n > 0 ? *n : kDefaultToolOutputsBudget;
}

std::uint64_t prune_tool_outputs(const fs::path& data_dir, std::uint64_t budget) {
  struct File {
    fs::file_time_type time;
    fs::path path;
    std::uint64_t size;
  };
  std::vector<File> files;
  std::uint64_t total = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(data_dir / "tool_outputs", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (!it->is_regular_file(e2)) continue;
    const auto size = it->file_size(e2);
    if (e2) continue;
    const auto time = it->last_write_time(e2);
    if (e2) continue;
    files.push_back({time, it->path(), size});
    total += size;
  }
  if (total <= budget) return 0;
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) {
    return a.time != b.time ? a.time < b.time : a.path < b.path;
  });
  std::uint64_t removed = 0;
  for (const auto& f : files) {
    if (total <= budget) break;
    std::error_code e2;
    if (fs::remove(f.path, e2)) {
      total -= f.size;
      ++removed;
    }
  }
  return removed;
}

void maybe_prune_tool_outputs(const fs::path& data_dir) {
  static std::mutex mu;
  static std::map<std::string, std::chrono::steady_clock::time_point> last_check;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lk(mu);
    auto [it, fresh] = last_check.try_emplace(data_dir.string(), now);
    if (!fresh && now - it->second < kToolOutputsCheckEvery) return;
    it->second = now;
  }
  (void)prune_tool_outputs(data_dir, tool_outputs_budget());
}

std::string compact_tool_output(const StoredToolOutput& stored, std::string_view text, std::size_t cap) {
  const std::size_t n = core::utf8_length(text);
  const std::string_view head = core::utf8_prefix(text, std::min(2 * cap / 3, n));
  const std::size_t tail_n = cap / 5;
  const std::string_view tail = n > tail_n ? core::utf8_suffix(text, tail_n) : std::string_view();
  const std::uint64_t used = core::utf8_length(head) + core::utf8_length(tail);
  const std::uint64_t omitted = stored.chars > used ? stored.chars - used : 0;

  std::string out = "⚠️ **ВЫВОД ИНСТРУМЕНТА ОБРЕЗАН ДЛЯ КОНТЕКСТА — ПОЛНЫЙ ФАЙЛ СОХРАНЁН**\n\n- файл: '";
  out += stored.path;
  out += "'\n- размер: ";
  out += stored.size;
  out += " · ";
  out += std::to_string(stored.chars);
  out += " симв · ";
  out += core::ru_count(stored.lines, "строка", "строки", "строк");
  out += "\n- формат: '";
  out += stored.format;
  out += "'\n- структура: '";
  out += stored.structure;
  out += "'\n- открыть: ";
  out += stored.url;
  out += "\n\nИспользуй read_file/read по пути выше, чтобы посмотреть нужный участок. Ниже — начало и конец.\n\n";
  out += head;
  out += "\n…[пропущено ";
  out += std::to_string(omitted);
  out += " симв]…\n";
  out += tail;
  return out;
}

}  // namespace qyx::agent
