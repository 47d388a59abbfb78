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

// json_pretty's text of a value nested `indent` spaces deep, appended.
void append_pretty_at(std::string& out, const json& value, int indent) {
  core::JsonWriter w(out, true, static_cast<std::size_t>(indent));
  w.value(value);
}

// The members of the reduced query entry besides `path`, in ascending order.
constexpr const char* kQueryMembers[] = {"dependents", "deps",  "doc",     "ext",           "imports",
                                         "keywords",   "layer", "symbols", "symbols_detail"};

// Appends json_compact of reduced_query_entry(path, ·): `value(out, key)` appends the text of
// the entry's member `key`, or null.
template <class Value>
void append_query_form(std::string& out, const std::string& path, Value&& value) {
  out += '{';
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
}

// The query text written from the entry itself, without the reduced copy.
void append_query_text(std::string& out, const std::string& path, const json& entry) {
  append_query_form(out, path, [&](std::string& o, const char* key) {
    auto v = entry.is_object() ? entry.find(key) : entry.end();
    if (entry.is_object() && v != entry.end())
      core::JsonWriter(o).value(*v);
    else
      o += "null";
  });
}

// An object entry's compact text and its query text together: the query form's members are cut
// out of the compact text, so each value is serialised once.
void append_compact_and_query(std::string& compact, std::string& query, const std::string& path, const json& entry) {
  struct Span {
    std::string_view key;
    std::size_t from, to;
  };
  std::vector<Span> spans;
  spans.reserve(entry.size());
  compact += '{';
  for (auto it = entry.begin(); it != entry.end(); ++it) {
    if (!spans.empty()) compact += ',';
    core::append_json_string(compact, it.key());
    compact += ':';
    const std::size_t from = compact.size();
    core::JsonWriter(compact).value(*it);
    spans.push_back({it.key(), from, compact.size()});
  }
  compact += '}';
  append_query_form(query, path, [&](std::string& out, const char* key) {
    for (const Span& m : spans)
      if (m.key == key) return void(out.append(compact, m.from, m.to - m.from));
    out += "null";
  });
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

void append_text(std::string& out, EntryTexts::Form form, const std::string& path, const json& value) {
  switch (form) {
    case EntryTexts::pretty: return append_pretty_at(out, value, 4);
    case EntryTexts::query: return append_query_text(out, path, value);
    default: core::JsonWriter(out).value(value);
  }
}

// Small texts share blocks of this size; a block of a many-text step holds all of its part.
constexpr std::size_t kBlockBytes = 256 * 1024;

}  // namespace

std::string_view EntryTexts::store(std::string_view bytes) {
  if (open_ == blocks_.size() || blocks_[open_]->capacity() - blocks_[open_]->size() < bytes.size()) {
    auto block = std::make_unique<std::string>();
    block->reserve(std::max(kBlockBytes, bytes.size()));
    blocks_.push_back(std::move(block));
    open_ = blocks_.size() - 1;
  }
  // Within its capacity the block never reallocates: the texts already in it stay put.
  std::string& block = *blocks_[open_];
  const std::size_t at = block.size();
  block.append(bytes);
  return std::string_view(block).substr(at, bytes.size());
}

EntryTexts::Slot& EntryTexts::slot_of(std::string_view path) {
  if (auto it = slots_.find(path); it != slots_.end()) return it->second;
  const std::string_view key = store(path);
  live_ += key.size();
  return slots_.emplace(key, Slot{}).first->second;
}

void EntryTexts::drop(Slot& slot, Form form) {
  if (slot[form].empty()) return;
  dead_ += slot[form].size();
  live_ -= slot[form].size();
  slot[form] = {};
  --counts_[form];
}

std::string_view EntryTexts::text(Form form, const std::string& path, const json& value) {
  Slot& slot = slot_of(path);
  if (slot[form].empty()) {
    std::string made;
    append_text(made, form, path, value);
    slot[form] = store(made);
    live_ += made.size();
    ++counts_[form];
  }
  return slot[form];
}

void EntryTexts::make_missing(Form form, const json& members) {
  // A pass that changed a few entries makes their texts one by one as it meets them.
  if (!members.is_object() || counts_[form] + kFewMissing >= members.size()) return;
  auto has = [&](Form f, const std::string& path) {
    auto it = slots_.find(path);
    return it != slots_.end() && !it->second[f].empty();
  };
  std::vector<json::const_iterator> missing;
  for (auto it = members.cbegin(); it != members.cend(); ++it)
    if (!has(form, it.key())) missing.push_back(it);
  // The compact and the query text of an entry are made together where both are missing.
  const bool paired = form == compact || form == query;
  const Form partner = form == compact ? query : compact;
  // Runs of entries, each written into blocks of its own: a block is final once its run is done.
  struct Run {
    std::unique_ptr<std::string> own = std::make_unique<std::string>(), other = std::make_unique<std::string>();
    std::vector<std::size_t> ends, other_ends;  // where each text ends; other: npos where none
  };
  const std::size_t workers = index_workers();
  std::vector<Run> runs(std::min(missing.size(), workers * 8));
  auto run_range = [&](std::size_t r) { return core::run_range(missing.size(), runs.size(), r); };
  core::parallel_for(runs.size(), workers, [&](std::size_t r) {
    Run& run = runs[r];
    const auto [from, to] = run_range(r);
    run.ends.reserve(to - from);
    if (paired) run.other_ends.reserve(to - from);
    for (std::size_t i = from; i < to; ++i) {
      const std::string& path = missing[i].key();
      const json& value = missing[i].value();
      if (paired && value.is_object() && !has(partner, path)) {
        if (form == compact)
          append_compact_and_query(*run.own, *run.other, path, value);
        else
          append_compact_and_query(*run.other, *run.own, path, value);
        run.other_ends.push_back(run.other->size());
      } else {
        append_text(*run.own, form, path, value);
        if (paired) run.other_ends.push_back(std::string::npos);
      }
      run.ends.push_back(run.own->size());
    }
  });
  for (std::size_t r = 0; r < runs.size(); ++r) {
    Run& run = runs[r];
    const std::string_view own = *run.own, other = *run.other;
    blocks_.push_back(std::move(run.own));
    if (!other.empty()) blocks_.push_back(std::move(run.other));
    const auto [from, to] = run_range(r);
    std::size_t own_at = 0, other_at = 0;
    for (std::size_t i = from; i < to; ++i) {
      Slot& slot = slot_of(missing[i].key());
      const std::size_t k = i - from;
      slot[form] = own.substr(own_at, run.ends[k] - own_at);
      own_at = run.ends[k];
      ++counts_[form];
      if (paired && run.other_ends[k] != std::string::npos) {
        slot[partner] = other.substr(other_at, run.other_ends[k] - other_at);
        other_at = run.other_ends[k];
        ++counts_[partner];
      }
    }
    live_ += own.size() + other.size();
  }
  // The blocks of the runs are full: small texts start a block of their own after them.
  open_ = blocks_.size();
}

void EntryTexts::make_all(Form form, const json& members) {
  make_missing(form, members);
  if (!members.is_object()) return;
  for (auto it = members.cbegin(); it != members.cend(); ++it) text(form, it.key(), it.value());
}

void EntryTexts::forget(const std::string& path) {
  auto it = slots_.find(path);
  if (it == slots_.end()) return;
  for (int f = 0; f < kForms; ++f) drop(it->second, static_cast<Form>(f));
  dead_ += it->first.size();
  live_ -= it->first.size();
  slots_.erase(it);
  settle();
}

void EntryTexts::forget(Form form, const std::string& path) {
  if (auto it = slots_.find(path); it != slots_.end()) drop(it->second, form);
  settle();
}

void EntryTexts::retain(Form form, const std::function<bool(std::string_view)>& keep) {
  for (auto& [path, slot] : slots_)
    if (!slot[form].empty() && !keep(path)) drop(slot, form);
  settle();
}

void EntryTexts::clear() { *this = EntryTexts(); }

// Once the bytes left behind outweigh the kept ones (and are more than a few blocks), the kept
// texts move together into fresh blocks; a path without texts goes.
void EntryTexts::settle() {
  if (dead_ < live_ || dead_ < 4 * kBlockBytes) return;
  EntryTexts moved;
  for (const auto& [path, slot] : slots_) {
    bool any = false;
    for (auto t : slot) any = any || !t.empty();
    if (!any) continue;
    Slot& to = moved.slot_of(path);
    for (int f = 0; f < kForms; ++f) {
      if (slot[f].empty()) continue;
      to[f] = moved.store(slot[f]);
      moved.live_ += slot[f].size();
      ++moved.counts_[f];
    }
  }
  *this = std::move(moved);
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

void TextPieces::add_view(std::string_view s) {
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
void put_text(std::string& out, std::string_view text) { out += text; }
void put_text(TextPieces& out, std::string_view text) { out.add_view(text); }
void reserve_for(std::string& out, std::size_t size) { out.reserve(size); }
void reserve_for(TextPieces&, std::size_t) {}

// The members' texts first, so that `out` grows once to its final size: the files of a large
// project run to tens of megabytes, which doubling would copy over and over.
template <class Out, class Members>
void append_members(Out& out, const Members& members, bool pretty, int indent, const MemberText& text_of) {
  std::vector<std::string_view> texts;
  texts.reserve(members.size());
  std::size_t size = 2 + (pretty ? static_cast<std::size_t>(indent) + 1 : 0);
  for (const auto& it : members) {
    texts.push_back(text_of(it.key(), it.value()));
    size += texts.back().size() + it.key().size() + 6 + (pretty ? static_cast<std::size_t>(indent) + 4 : 0);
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
    put_text(out, texts[i++]);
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
