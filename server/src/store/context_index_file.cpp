#include "store/context_index_file.hpp"

#include <charconv>
#include <cmath>

#include "app/settings.hpp"
#include "common/core/fs.hpp"
#include "common/core/record_reader.hpp"
#include "common/core/strings.hpp"

namespace qyx::store {
namespace {

using core::FieldOps;
using core::RecordSpec;

// A vector component: any JSON number, rounded to the nearest float; null is refused.
struct F32Codec {
  static bool read(core::TextReader& r, float& out) {
    int c = r.parse_whitespace();
    if (c >= 0 && c != '-' && !(c >= '0' && c <= '9')) return r.invalid_type_at_peek("f32");
    double d;
    if (!r.read_f64(d)) return false;
    out = static_cast<float>(d);
    return true;
  }
  static bool read(core::ValueReader& r, const nlohmann::json& v, float& out) {
    if (!v.is_number()) return r.invalid_type(v, "f32");
    out = static_cast<float>(v.get<double>());
    return true;
  }
  // The file itself is written by index_file_to_text, in the float layout; these serve only
  // the generic value form.
  static void write(core::JsonWriter& w, float v, const core::WriteOptions&) { w.number(v); }
  static nlohmann::json to_value(float v, const core::WriteOptions&) {
    return std::isfinite(v) ? nlohmann::json(static_cast<double>(v)) : nlohmann::json(nullptr);
  }
};

struct F32VecCodec {
  static bool read(core::TextReader& r, std::vector<float>& out) {
    out.clear();
    return r.read_seq([&] { return F32Codec::read(r, out.emplace_back()); });
  }
  static bool read(core::ValueReader& r, const nlohmann::json& v, std::vector<float>& out) {
    if (!v.is_array()) return r.invalid_type(v, "a sequence");
    out.clear();
    for (const auto& e : v)
      if (!F32Codec::read(r, e, out.emplace_back())) return false;
    return true;
  }
  static void write(core::JsonWriter& w, const std::vector<float>& v, const core::WriteOptions& o) {
    w.begin_array();
    for (float x : v) F32Codec::write(w, x, o);
    w.end_array();
  }
  static nlohmann::json to_value(const std::vector<float>& v, const core::WriteOptions& o) {
    nlohmann::json a = nlohmann::json::array();
    for (float x : v) a.push_back(F32Codec::to_value(x, o));
    return a;
  }
};

constexpr FieldOps kEntryFields[] = {
    core::required<&IndexEntry::id>("id"),
    core::required<&IndexEntry::role>("role"),
    core::required<&IndexEntry::seq>("seq"),
    core::required<&IndexEntry::text>("text"),
    core::required<&IndexEntry::hash>("hash"),
    core::field<&IndexEntry::vec, F32VecCodec>("vec"),
};

constexpr FieldOps kFileFields[] = {
    core::required<&IndexFile::version>("version"),
    core::required<&IndexFile::model>("model"),
    core::required<&IndexFile::source>("source"),
    core::required<&IndexFile::entries>("entries"),
};

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace
}  // namespace qyx::store

// Kept to this file: the file is written by index_file_to_text, not by the generic writer.
template <>
struct qyx::core::RecordTraits<qyx::store::IndexEntry> {
  static const RecordSpec& spec() {
    static constexpr RecordSpec s{"Entry", store::kEntryFields};
    return s;
  }
};
template <>
struct qyx::core::RecordTraits<qyx::store::IndexFile> {
  static const RecordSpec& spec() {
    static constexpr RecordSpec s{"IndexFile", store::kFileFields};
    return s;
  }
};

namespace qyx::store {

std::filesystem::path context_index_dir(std::string_view chat_id) {
  std::string name;
  name.reserve(chat_id.size() + 5);
  for (std::size_t i = 0; i < chat_id.size();) {
    const std::size_t at = i;
    core::decode_utf8(chat_id, i);  // one "_" per character (or ill-formed subpart)
    name += i - at == 1 && ascii_alnum(chat_id[at]) ? chat_id[at] : '_';
  }
  name += ".json";
  return app::resolve_data_dir() / "context_index" / name;
}

std::expected<IndexFile, std::string> parse_index_file(std::string_view bytes) {
  auto r = core::read_json_text<IndexFile>(bytes);
  if (!r) return std::unexpected(std::move(r.error().text));
  return std::move(*r);
}

void append_f32(std::string& out, float v) { core::append_f32(out, v); }

std::string index_file_to_text(const IndexFile& file) {
  std::string out;
  std::size_t guess = 64;
  for (const auto& e : file.entries) guess += e.text.size() + e.vec.size() * 12 + 96;
  out.reserve(guess);
  auto key = [&](std::string_view k) {
    core::append_json_string(out, k);
    out += ':';
  };
  auto uint = [&](std::uint64_t v) {
    char b[24];
    auto r = std::to_chars(b, b + sizeof b, v);
    out.append(b, r.ptr);
  };
  out += '{';
  key("version");
  uint(file.version);
  out += ',';
  key("model");
  core::append_json_string(out, file.model);
  out += ',';
  key("source");
  core::append_json_string(out, file.source);
  out += ',';
  key("entries");
  out += '[';
  for (std::size_t i = 0; i < file.entries.size(); ++i) {
    const IndexEntry& e = file.entries[i];
    if (i) out += ',';
    out += '{';
    key("id");
    core::append_json_string(out, e.id);
    out += ',';
    key("role");
    core::append_json_string(out, e.role);
    out += ',';
    key("seq");
    uint(e.seq);
    out += ',';
    key("text");
    core::append_json_string(out, e.text);
    out += ',';
    key("hash");
    core::append_json_string(out, e.hash);
    out += ',';
    key("vec");
    out += '[';
    for (std::size_t j = 0; j < e.vec.size(); ++j) {
      if (j) out += ',';
      if (std::isfinite(e.vec[j]))
        append_f32(out, e.vec[j]);
      else
        out += "null";
    }
    out += "]}";
  }
  out += "]}";
  return out;
}

std::expected<void, std::string> write_index_file(const std::filesystem::path& path, const IndexFile& file) {
  return core::write_atomic(path, index_file_to_text(file));
}

}  // namespace qyx::store
