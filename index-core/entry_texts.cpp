// Kept serialised entries (see entry_texts.hpp).
#include "index-core/entry_texts.hpp"

#include <map>
#include <memory>

#include "common/core/json_write.hpp"

namespace qyx::index {

using nlohmann::json;

namespace {

// json_pretty's text of a value nested `indent` spaces deep: a JSON text holds no raw
// newline inside a string, so every newline is a line break to indent further.
std::string pretty_at(const json& value, int indent) {
  const std::string flat = core::json_pretty(value);
  std::string out;
  out.reserve(flat.size() + flat.size() / 8);
  for (char c : flat) {
    out += c;
    if (c == '\n') out.append(static_cast<std::size_t>(indent), ' ');
  }
  return out;
}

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

EntryTexts& kept_entry_texts(const std::filesystem::path& root, const JsonValue& aoci, const JsonValue& chunks) {
  KeptTexts& k = kept_of(root);
  if (!aoci || !chunks || k.aoci.lock() != aoci || k.chunks.lock() != chunks) k.texts.clear();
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
  static constexpr const char* kCopied[] = {"dependents", "deps",   "doc",     "ext",           "imports",
                                            "keywords",   "layer", "symbols", "symbols_detail"};
  json out = json::object();
  for (const char* key : kCopied) {
    auto v = entry.is_object() ? entry.find(key) : entry.end();
    out[key] = entry.is_object() && v != entry.end() ? *v : json(nullptr);
  }
  out["path"] = path;
  return out;
}

const std::string& EntryTexts::text(Form form, const std::string& path, const json& value) {
  auto& map = texts_[form];
  if (auto it = map.find(path); it != map.end()) return it->second;
  std::string made;
  switch (form) {
    case pretty: made = pretty_at(value, 4); break;
    case query: made = core::json_compact(reduced_query_entry(path, value)); break;
    default: made = core::json_compact(value); break;
  }
  return map.emplace(path, std::move(made)).first->second;
}

void EntryTexts::forget(const std::string& path) {
  for (auto& map : texts_) map.erase(path);
}

void EntryTexts::clear() {
  for (auto& map : texts_) map.clear();
}

namespace {

// The members' texts first, so that `out` grows once to its final size: the files of a large
// project run to tens of megabytes, which doubling would copy over and over.
template <class Members>
void append_members(std::string& out, const Members& members, bool pretty, int indent, const MemberText& text_of) {
  std::vector<const std::string*> texts;
  texts.reserve(members.size());
  std::size_t size = out.size() + 2 + (pretty ? static_cast<std::size_t>(indent) + 1 : 0);
  for (const auto& it : members) {
    texts.push_back(&text_of(it.key(), it.value()));
    size += texts.back()->size() + it.key().size() + 6 + (pretty ? static_cast<std::size_t>(indent) + 4 : 0);
  }
  out.reserve(size);
  out += '{';
  std::size_t i = 0;
  for (const auto& it : members) {
    if (i > 0) out += ',';
    if (pretty) {
      out += '\n';
      out.append(static_cast<std::size_t>(indent + 2), ' ');
    }
    core::append_json_string(out, it.key());
    out += pretty ? ": " : ":";
    out += *texts[i++];
  }
  if (pretty) {
    out += '\n';
    out.append(static_cast<std::size_t>(indent), ' ');
  }
  out += '}';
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

void append_object_of_texts(std::string& out, const std::vector<json::const_iterator>& members,
                            const MemberText& text_of) {
  append_members(out, members, false, 0, text_of);
}

}  // namespace qyx::index
