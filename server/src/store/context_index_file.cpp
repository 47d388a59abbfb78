#include "store/context_index_file.hpp"

#include "base/settings.hpp"
#include "common/core/fs.hpp"
#include "common/core/record_reader.hpp"
#include "common/core/strings.hpp"

namespace qyx::store {
namespace {

using core::FieldOps;
using core::RecordSpec;

constexpr FieldOps kEntryFields[] = {
    core::required<&IndexEntry::id>("id"),
    core::required<&IndexEntry::role>("role"),
    core::required<&IndexEntry::seq>("seq"),
    core::required<&IndexEntry::text>("text"),
    core::required<&IndexEntry::hash>("hash"),
    core::field<&IndexEntry::vec>("vec"),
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
  return base::resolve_data_dir() / "context_index" / name;
}

std::expected<IndexFile, std::string> parse_index_file(std::string_view bytes) {
  auto r = core::read_json_text<IndexFile>(bytes);
  if (!r) return std::unexpected(std::move(r.error().text));
  return std::move(*r);
}

void append_f32(std::string& out, float v) { core::append_f32(out, v); }

std::string index_file_to_text(const IndexFile& file) { return core::write_json_text(file, false); }

std::expected<void, std::string> write_index_file(const std::filesystem::path& path, const IndexFile& file) {
  return core::write_atomic(path, index_file_to_text(file));
}

}  // namespace qyx::store
