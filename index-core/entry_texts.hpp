// Serialised forms of the index's entries, kept between the client's update passes so that a
// pass serialises only the entries it changed. Each form is exactly the bytes the writers would
// make for the value, so a file assembled from kept texts equals one serialised whole.
#pragma once
#include <array>
#include <memory>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "index-core/json_file_cache.hpp"

namespace qyx::index {

class EntryTexts {
 public:
  enum Form {
    pretty,   // an aoci.json entry, two-space pretty as it stands under "files" (indent 4)
    compact,  // a layer shard's entry
    query,    // the reduced entry of aoci.query.json
    chunks,   // a chunk set, as chunks.json and the chunk shards hold it
    kForms
  };

  EntryTexts() = default;
  EntryTexts(EntryTexts&&) noexcept = default;
  EntryTexts& operator=(EntryTexts&&) noexcept = default;

  // The text of `value` (path's entry or chunk set) in `form`: made on first use, then kept
  // until the path is forgotten. The caller forgets every path whose value it changed. A text
  // stays where it is until forget, retain or clear (which may move the kept ones together).
  std::string_view text(Form form, const std::string& path, const nlohmann::json& value);
  // Makes the missing texts of `form` for the members of `map` (path -> value) a few at once,
  // when many are missing (a build starts with none); text() then finds them.
  void make_missing(Form form, const nlohmann::json& map);
  // Makes every missing text of `form` for the members of `map`, a few at once when many are
  // missing: afterwards text() of a member only reads, so that threads may ask it side by side.
  void make_all(Form form, const nlohmann::json& map);
  void forget(const std::string& path);
  void forget(Form form, const std::string& path);
  std::size_t size(Form form) const { return counts_[form]; }
  // Forgets every text of `form` whose path `keep` refuses.
  void retain(Form form, const std::function<bool(std::string_view path)>& keep);
  void clear();

 private:
  // A path's texts; empty where none is made (no text is empty).
  using Slot = std::array<std::string_view, kForms>;
  Slot& slot_of(std::string_view path);
  void drop(Slot& slot, Form form);
  std::string_view store(std::string_view bytes);
  void settle();

  // The bytes of every text and path, in blocks that never move: a project's texts are
  // hundreds of thousands, and as few large allocations they are made and freed quickly.
  // Texts forgotten leave their bytes behind until settle() copies the kept ones together.
  std::vector<std::unique_ptr<std::string>> blocks_;
  std::size_t open_ = 0;  // the block small texts go into while it has room; none at its end
  std::size_t live_ = 0, dead_ = 0;
  std::unordered_map<std::string_view, Slot> slots_;  // keys in blocks_ too
  std::array<std::size_t, kForms> counts_{};
};

// The texts this process's last writer of `root` (a build or an update) made. They still hold
// when the file cache serves the very aoci.json and chunks.json documents that writer stored:
// the cache keeps a value until its file is replaced, so another process's write, or any
// failure in between, leaves them cleared. Either way they are marked as belonging to no file
// until keep_entry_texts. A few projects at most; the caller holds the build mutex.
// `kept` tells whether they still held (the documents are the ones that writer stored). Texts
// that no longer hold move into `dropped` when given (an empty set), for the caller to free
// where it suits it: those of a large project take a while.
EntryTexts& kept_entry_texts(const std::filesystem::path& root, const JsonValue& aoci, const JsonValue& chunks,
                             bool* kept = nullptr, EntryTexts* dropped = nullptr);
// After every file was written from the texts: they belong to these stored documents.
void keep_entry_texts(const std::filesystem::path& root, const JsonValue& aoci, const JsonValue& chunks);

// The reduced entry of the query cache: dependents, deps, doc, ext, imports, keywords, layer,
// path, symbols and symbols_detail (null where the full entry lacks one).
nlohmann::json reduced_query_entry(const std::string& path, const nlohmann::json& entry);

// A file's text as pieces: small parts of its own and views of kept texts, which are written out
// with gathered writes instead of being copied into one string (the index files of a large
// project run to tens of megabytes). The viewed texts must outlive it.
class TextPieces {
 public:
  void add(std::string_view s);             // a copy
  void add_json_string(std::string_view s);  // s as a JSON string, a copy
  void add_view(std::string_view s);       // a view
  std::vector<std::string_view> pieces() const;
  std::string str() const;

 private:
  struct Part {
    const char* kept;  // null: own_[offset, offset + size)
    std::size_t offset, size;
  };
  void extend_own(std::size_t from);
  std::string own_;
  std::vector<Part> parts_;
};

// Appends `"key":text` members of one object in the map's order: `{…}` compact, or `{…}` in the
// two-space pretty layout at `indent` spaces (texts already indented). `text_of(path, value)`
// gives each member's text.
using MemberText = std::function<std::string_view(const std::string& key, const nlohmann::json& value)>;
void append_object_of_texts(std::string& out, const nlohmann::json& map, bool pretty, int indent,
                            const MemberText& text_of);
void append_object_of_texts(TextPieces& out, const nlohmann::json& map, bool pretty, int indent,
                            const MemberText& text_of);
// The same over members picked out of a map (a layer's entries), in the order given.
void append_object_of_texts(std::string& out, const std::vector<nlohmann::json::const_iterator>& members,
                            const MemberText& text_of);

}  // namespace qyx::index
