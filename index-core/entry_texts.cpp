// Kept serialised entries (see entry_texts.hpp).
#include "index-core/entry_texts.hpp"

#include <map>
#include <algorithm>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>

#include "common/core/json_write.hpp"
#include "common/core/parallel.hpp"
#include "index-core/index_files.hpp"

namespace qyx::index {

using nlohmann::json;

namespace {

// json_pretty's text of a value nested `indent` spaces deep.
std::string pretty_at(const json& value, int indent) {
  std::string out;
  core::JsonWriter w(out, true, static_cast<std::size_t>(indent));
  w.value(value);
  return out;
}

// The members of the reduced query entry besides `path`, in ascending order.
constexpr const char* kQueryMembers[] = {"dependents", "deps",  "doc",     "ext",           "imports",
                                         "keywords",   "layer", "symbols", "symbols_detail"};

// json_compact of reduced_query_entry(path, ·): `value(out, key)` appends the text of the
// entry's member `key`, or null.
template <class Value>
std::string query_form(const std::string& path, Value&& value) {
  std::string out = "{";
  bool first = true, path_written = false;
  auto put_key = [&](std::string_view key) {
    if (!first) out += ',';
    first = false;
    core::append_json_string(out, key);
    out += ':';
  };
  auto put_path = [&] {
    put_key("path");
    core::append_json_string(out, path);
    path_written = true;
  };
  for (const char* key : kQueryMembers) {
    if (!path_written && std::string_view(key) > "path") put_path();
    put_key(key);
    value(out, key);
  }
  if (!path_written) put_path();
  out += '}';
  return out;
}

// The query text written from the entry itself, without the reduced copy.
std::string query_text(const std::string& path, const json& entry) {
  return query_form(path, [&](std::string& out, const char* key) {
    auto v = entry.is_object() ? entry.find(key) : entry.end();
    if (entry.is_object() && v != entry.end())
      core::JsonWriter(out).value(*v);
    else
      out += "null";
  });
}

// An object entry's compact text and its query text together: the query form's members are cut
// out of the compact text, so each value is serialised once.
std::pair<std::string, std::string> compact_and_query(const std::string& path, const json& entry) {
  struct Span {
    std::string_view key;
    std::size_t from, to;
  };
  std::vector<Span> spans;
  spans.reserve(entry.size());
  std::string compact = "{";
  for (auto it = entry.begin(); it != entry.end(); ++it) {
    if (!spans.empty()) compact += ',';
    core::append_json_string(compact, it.key());
    compact += ':';
    const std::size_t from = compact.size();
    core::JsonWriter(compact).value(*it);
    spans.push_back({it.key(), from, compact.size()});
  }
  compact += '}';
  std::string query = query_form(path, [&](std::string& out, const char* key) {
    for (const Span& m : spans)
      if (m.key == key) return void(out.append(compact, m.from, m.to - m.from));
    out += "null";
  });
  return {std::move(compact), std::move(query)};
}

constexpr std::size_t kFewMissing = 256;

struct KeptTexts {
  std::weak_ptr<const json> aoci, chunks;
  EntryTexts texts;
};

KeptTexts& kept_of(const std::filesystem::path& root) {
  static auto* kept = new std::map<std::string, KeptTexts>;  // never destroyed, like the file cache
  if (kept->size() >= 4 && !kept->contains(root.string())) kept->clear();
  return (*kept)[root.string()];
}

}  // namespace

EntryTexts& kept_entry_texts(const std::filesystem::path& root, const JsonValue& aoci, const JsonValue& chunks,
                             bool* kept, EntryTexts* dropped) {
  KeptTexts& k = kept_of(root);
  const bool held = aoci && chunks && k.aoci.lock() == aoci && k.chunks.lock() == chunks;
  if (!held && dropped) std::swap(*dropped, k.texts);
  if (!held) k.texts.clear();
  if (kept) *kept = held;
  k.aoci.reset();
  k.chunks.reset();
  return k.texts;
}

void keep_entry_texts(const std::filesystem::path& root, const JsonValue& aoci, const JsonValue& chunks) {
  KeptTexts& k = kept_of(root);
  k.aoci = aoci;
  k.chunks = chunks;
}

json reduced_query_entry(const std::string& path, const json& entry) {
  json out = json::object();
  for (const char* key : kQueryMembers) {
    auto v = entry.is_object() ? entry.find(key) : entry.end();
    out[key] = entry.is_object() && v != entry.end() ? *v : json(nullptr);
  }
  out["path"] = path;
  return out;
}

namespace {

std::string make_text(EntryTexts::Form form, const std::string& path, const json& value) {
  switch (form) {
    case EntryTexts::pretty: return pretty_at(value, 4);
    case EntryTexts::query: return query_text(path, value);
    default: return core::json_compact(value);
  }
}

}  // namespace

const std::string& EntryTexts::text(Form form, const std::string& path, const json& value) {
  auto& map = texts_[form];
  if (auto it = map.find(path); it != map.end()) return it->second;
  return map.emplace(path, make_text(form, path, value)).first->second;
}

void EntryTexts::make_missing(Form form, const json& members) {
  auto& map = texts_[form];
  // A pass that changed a few entries makes their texts one by one as it meets them.
  if (!members.is_object() || map.size() + kFewMissing >= members.size()) return;
  std::vector<json::const_iterator> missing;
  for (auto it = members.cbegin(); it != members.cend(); ++it)
    if (!map.contains(it.key())) missing.push_back(it);
  // The compact and the query text of an entry are made together where both are missing.
  const bool paired = form == compact || form == query;
  auto& partner = texts_[form == compact ? query : compact];
  std::vector<std::string> made(missing.size());
  std::vector<std::optional<std::string>> made_partner(paired ? missing.size() : 0);
  core::parallel_for(missing.size(), index_workers(), [&](std::size_t i) {
    const std::string& path = missing[i].key();
    const json& value = missing[i].value();
    if (paired && value.is_object() && !partner.contains(path)) {
      auto [c, q] = compact_and_query(path, value);
      made[i] = std::move(form == compact ? c : q);
      made_partner[i] = std::move(form == compact ? q : c);
    } else {
      made[i] = make_text(form, path, value);
    }
  });
  for (std::size_t i = 0; i < missing.size(); ++i) {
    map.emplace(missing[i].key(), std::move(made[i]));
    if (paired && made_partner[i]) partner.emplace(missing[i].key(), std::move(*made_partner[i]));
  }
}

void EntryTexts::forget(const std::string& path) {
  for (auto& map : texts_) map.erase(path);
}

void EntryTexts::forget(Form form, const std::string& path) { texts_[form].erase(path); }

void EntryTexts::retain(Form form, const std::function<bool(const std::string&)>& keep) {
  std::erase_if(texts_[form], [&](const auto& text) { return !keep(text.first); });
}

void EntryTexts::clear() {
  for (auto& map : texts_) map.clear();
}

void TextPieces::extend_own(std::size_t from) {
  if (own_.size() == from) return;
  if (!parts_.empty() && !parts_.back().kept && parts_.back().offset + parts_.back().size == from)
    parts_.back().size += own_.size() - from;
  else
    parts_.push_back(Part{nullptr, from, own_.size() - from});
}

void TextPieces::add(std::string_view s) {
  const std::size_t from = own_.size();
  own_ += s;
  extend_own(from);
}

void TextPieces::add_json_string(std::string_view s) {
  const std::size_t from = own_.size();
  core::append_json_string(own_, s);
  extend_own(from);
}

void TextPieces::add_view(const std::string& s) {
  if (!s.empty()) parts_.push_back(Part{s.data(), 0, s.size()});
}

std::vector<std::string_view> TextPieces::pieces() const {
  std::vector<std::string_view> out;
  out.reserve(parts_.size());
  for (const auto& p : parts_)
    out.emplace_back(p.kept ? std::string_view(p.kept, p.size) : std::string_view(own_).substr(p.offset, p.size));
  return out;
}

std::string TextPieces::str() const {
  std::string out;
  for (auto piece : pieces()) out += piece;
  return out;
}

namespace {

void put(std::string& out, std::string_view s) { out += s; }
void put(TextPieces& out, std::string_view s) { out.add(s); }
void put_key(std::string& out, std::string_view key) { core::append_json_string(out, key); }
void put_key(TextPieces& out, std::string_view key) { out.add_json_string(key); }
void put_text(std::string& out, const std::string& text) { out += text; }
void put_text(TextPieces& out, const std::string& text) { out.add_view(text); }
void reserve_for(std::string& out, std::size_t size) { out.reserve(size); }
void reserve_for(TextPieces&, std::size_t) {}

// The members' texts first, so that `out` grows once to its final size: the files of a large
// project run to tens of megabytes, which doubling would copy over and over.
template <class Out, class Members>
void append_members(Out& out, const Members& members, bool pretty, int indent, const MemberText& text_of) {
  std::vector<const std::string*> texts;
  texts.reserve(members.size());
  std::size_t size = 2 + (pretty ? static_cast<std::size_t>(indent) + 1 : 0);
  for (const auto& it : members) {
    texts.push_back(&text_of(it.key(), it.value()));
    size += texts.back()->size() + it.key().size() + 6 + (pretty ? static_cast<std::size_t>(indent) + 4 : 0);
  }
  if constexpr (std::is_same_v<Out, std::string>) size += out.size();
  reserve_for(out, size);
  const std::string before_key = pretty ? "\n" + std::string(static_cast<std::size_t>(indent + 2), ' ') : "";
  put(out, "{");
  std::size_t i = 0;
  for (const auto& it : members) {
    if (i > 0) put(out, ",");
    put(out, before_key);
    put_key(out, it.key());
    put(out, pretty ? ": " : ":");
    put_text(out, *texts[i++]);
  }
  if (pretty) put(out, "\n" + std::string(static_cast<std::size_t>(indent), ' '));
  put(out, "}");
}

// The members of a JSON object as a range of its iterators.
struct ObjectMembers {
  const json& map;
  struct Iter {
    json::const_iterator it;
    json::const_iterator operator*() const { return it; }
    Iter& operator++() {
      ++it;
      return *this;
    }
    bool operator!=(const Iter& o) const { return it != o.it; }
  };
  Iter begin() const { return {map.cbegin()}; }
  Iter end() const { return {map.cend()}; }
  std::size_t size() const { return map.size(); }
};

}  // namespace

void append_object_of_texts(std::string& out, const json& map, bool pretty, int indent, const MemberText& text_of) {
  if (!map.is_object() || map.empty()) {
    out += "{}";
    return;
  }
  append_members(out, ObjectMembers{map}, pretty, indent, text_of);
}

void append_object_of_texts(TextPieces& out, const json& map, bool pretty, int indent, const MemberText& text_of) {
  if (!map.is_object() || map.empty()) {
    out.add("{}");
    return;
  }
  append_members(out, ObjectMembers{map}, pretty, indent, text_of);
}

void append_object_of_texts(std::string& out, const std::vector<json::const_iterator>& members,
                            const MemberText& text_of) {
  append_members(out, members, false, 0, text_of);
}

}  // namespace qyx::index
