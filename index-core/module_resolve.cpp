#include "index-core/module_resolve.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <unordered_map>
#include <vector>

#include "common/core/parallel.hpp"
#include "common/core/strings.hpp"
#include "index-core/file_entry.hpp"
#include "index-core/index_files.hpp"
#include "index-core/json_member.hpp"
#include "index-core/scan_text.hpp"

namespace qyx::index {

using nlohmann::json;

namespace {

constexpr std::string_view kProbeExts[] = {"py", "pyw", "js",  "jsx",  "ts",   "tsx", "vue", "svelte", "rs",
                                           "go", "cs",  "dart", "html", "htm", "css", "md",  "java",   "kt"};
constexpr std::string_view kFileSuffixes[] = {".js", ".ts", ".py", ".md", ".html", ".css"};

std::string_view text_member(const json& entry, const char* key) {
  if (!entry.is_object()) return {};
  auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? std::string_view(it->get_ref<const std::string&>()) : std::string_view();
}

// The file name without the text from its last "." on; a name whose only dot leads keeps it.
std::string_view file_stem(std::string_view path) {
  const auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  return name;
}

// The languages whose files import one another: the stem fallback links a file only to files
// of its own family (a Python "import json" never names a json.js).
enum class Family : std::uint8_t { python, script, c, rust, go, csharp, jvm, dart, markup, other, count };

Family family_of(std::string_view ext) {
  static constexpr std::pair<std::string_view, Family> kFamilies[] = {
      {"py", Family::python},  {"pyw", Family::python},    {"js", Family::script},  {"jsx", Family::script},
      {"mjs", Family::script}, {"cjs", Family::script},    {"ts", Family::script},  {"tsx", Family::script},
      {"vue", Family::script}, {"svelte", Family::script}, {"c", Family::c},        {"h", Family::c},
      {"cc", Family::c},       {"cpp", Family::c},         {"hpp", Family::c},      {"rs", Family::rust},
      {"go", Family::go},      {"cs", Family::csharp},     {"java", Family::jvm},   {"kt", Family::jvm},
      {"dart", Family::dart},  {"html", Family::markup},   {"htm", Family::markup}, {"css", Family::markup},
      {"md", Family::markup}};
  for (const auto& [e, f] : kFamilies)
    if (e == ext) return f;
  return Family::other;
}

// The family of an indexed file: of its entry's `ext`, else of its name's.
Family family_of_entry(std::string_view key, const json& entry) {
  const std::string_view ext = text_member(entry, "ext");
  return family_of(ext.empty() ? std::string_view(file_ext(key)) : ext);
}

// The folder part of a path: before its last "/", empty at the root.
std::string_view parent_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  for (std::size_t pos = 0;;) {
    const auto at = s.find(from, pos);
    if (at == std::string_view::npos) {
      out += s.substr(pos);
      return out;
    }
    out += s.substr(pos, at - pos);
    out += to;
    pos = at + from.size();
  }
}

std::string_view strip_repeated_prefix(std::string_view s, std::string_view prefix) {
  while (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return s;
}

std::string clean_import(std::string_view raw) {
  std::string out(strip_both(strip_both(core::trim_unicode(raw), '"'), '\''));
  std::replace(out.begin(), out.end(), '\\', '/');
  if (const auto cut = out.find_first_of("#?"); cut != std::string::npos) out.resize(cut);
  return out;
}

// A path of the files map that a lookup found: a view of the map's own key and, for an indexed
// lookup, its place in the map's order (npos otherwise).
struct Found {
  std::string_view key;
  std::size_t place = std::string::npos;
};

// What the files map answers: exact keys, the first path of a stem and the first C# file of a
// namespace. Built once for a whole pass, the three are indexed, a few at once: runs of paths
// make their texts side by side, each text going to the part its hash picks, and each part
// then takes its texts in the map's order, so every "first" is the one a single pass keeps.
// For a single string the map itself is probed and scanned.
class Lookup {
 public:
  Lookup(const json& files, bool indexed) : files_(files) {
    if (!indexed) return;
    std::vector<const json*> members;
    members.reserve(files.size());
    keys_.reserve(files.size());
    for (auto it = files.begin(); it != files.end(); ++it) {
      keys_.push_back(&it.key());
      members.push_back(&*it);
    }
    const std::size_t workers = index_workers();
    parts_.resize(workers);
    // offers[run][part]: the texts of a run of paths that fall to a part, in the map's order.
    const std::size_t runs = std::min(members.size(), workers * 8);
    std::vector<std::vector<std::vector<Offer>>> offers(runs, std::vector<std::vector<Offer>>(workers));
    core::parallel_for(runs, workers, [&](std::size_t r) {
      auto& mine = offers[r];
      const auto [from, to] = core::run_range(members.size(), runs, r);
      for (std::size_t i = from; i < to; ++i) {
        auto offer = [&](Offer::Kind kind, std::string_view text, int rank) {
          const Text t = text_of(text);
          mine[t.hash % mine.size()].push_back(Offer{t, i, rank, kind});
        };
        const std::string& key = *keys_[i];
        const json& entry = *members[i];
        offer_forms(key, [&](std::string_view c, int rank) { offer(Offer::form, c, rank); });
        offer(Offer::stem, file_stem(key), static_cast<int>(family_of_entry(key, entry)));
        if (text_member(entry, "ext") != "cs") continue;
        const std::string_view ns = text_member(entry, "namespace");
        // Every prefix that ends before a "." and the whole: `s` matches when it is one of them.
        for (std::size_t k = 0; k < ns.size(); ++k)
          if (ns[k] == '.') offer(Offer::space, ns.substr(0, k), 0);
        offer(Offer::space, ns, 0);
      }
    });
    core::parallel_for(workers, workers, [&](std::size_t p) {
      Part& part = parts_[p];
      for (const auto& run : offers)
        for (const Offer& o : run[p]) {
          if (o.kind == Offer::stem) {
            part.stems[static_cast<std::size_t>(o.rank)].try_emplace(o.text, o.place);
          } else if (o.kind == Offer::space) {
            part.namespaces.try_emplace(o.text, o.place);
          } else {
            auto [it, fresh] = part.forms.try_emplace(o.text, o.rank, o.place);
            if (!fresh && o.rank < it->second.first) it->second = {o.rank, o.place};
          }
        }
    });
  }

  // The first candidate form of `c` that is a path of the map: c itself; then for each probe
  // extension x, c.x, c/mod.rs, c/index.x and c/__init__.py.
  std::optional<Found> first_form(const std::string& c) const {
    if (!parts_.empty()) return first_indexed(&Part::forms, c);
    std::string form;
    auto key_of = [&](std::string_view a, std::string_view b) -> std::optional<Found> {
      form.assign(c);
      form += a;
      form += b;
      auto it = files_.find(form);
      if (it == files_.end()) return std::nullopt;
      return Found{it.key()};
    };
    if (auto hit = key_of("", "")) return hit;
    for (std::string_view x : kProbeExts) {
      if (auto hit = key_of(".", x)) return hit;
      if (auto hit = key_of("/mod.rs", "")) return hit;
      if (auto hit = key_of("/index.", x)) return hit;
      if (auto hit = key_of("/__init__.py", "")) return hit;
    }
    return std::nullopt;
  }

  // The first path of the family whose stem is `stem`.
  std::optional<Found> first_with_stem(std::string_view stem, Family family) const {
    if (!parts_.empty()) {
      const Text t = text_of(stem);
      const auto& answers = parts_[t.hash % parts_.size()].stems[static_cast<std::size_t>(family)];
      const auto it = answers.find(t);
      if (it == answers.end()) return std::nullopt;
      return at_place(it->second);
    }
    for (auto it = files_.begin(); it != files_.end(); ++it)
      if (file_stem(it.key()) == stem && family_of_entry(it.key(), *it) == family) return Found{it.key()};
    return std::nullopt;
  }

  std::optional<Found> first_in_namespace(std::string_view s) const {
    if (!parts_.empty()) return first_indexed(&Part::namespaces, s);
    for (auto it = files_.begin(); it != files_.end(); ++it) {
      if (text_member(*it, "ext") != "cs") continue;
      const std::string_view ns = text_member(*it, "namespace");
      if (ns == s || (ns.size() > s.size() && ns.starts_with(s) && ns[s.size()] == '.')) return Found{it.key()};
    }
    return std::nullopt;
  }

 private:
  // A text with its hash, made once where the text is offered.
  struct Text {
    std::string_view view;
    std::size_t hash;
    bool operator==(const Text& o) const { return view == o.view; }
  };
  struct TextHash {
    std::size_t operator()(const Text& t) const { return t.hash; }
  };
  static Text text_of(std::string_view s) { return Text{s, std::hash<std::string_view>{}(s)}; }
  struct Offer {
    enum Kind : std::uint8_t { form, stem, space };
    Text text;
    std::size_t place;  // of the path in the map's order
    int rank;  // a form's place in the probe order; a stem's family
    Kind kind;
  };
  // Every form is a prefix of its key, every stem a part of it and every namespace prefix a part
  // of the entry's `namespace`: all are views of the map's own texts, which outlive the lookup.
  // Each answers the place of its path.
  struct Part {
    std::unordered_map<Text, std::pair<int, std::size_t>, TextHash> forms;
    std::unordered_map<Text, std::size_t, TextHash> namespaces;
    std::array<std::unordered_map<Text, std::size_t, TextHash>, static_cast<std::size_t>(Family::count)> stems;
  };
  Found at_place(std::size_t place) const { return Found{*keys_[place], place}; }
  static std::size_t place_in(std::size_t place) { return place; }
  static std::size_t place_in(const std::pair<int, std::size_t>& ranked) { return ranked.second; }
  // What one of the parts' tables answers for `s`: the part is the one its hash picks.
  template <class Table>
  std::optional<Found> first_indexed(Table Part::*table, std::string_view s) const {
    const Text t = text_of(s);
    const Table& answers = parts_[t.hash % parts_.size()].*table;
    const auto it = answers.find(t);
    if (it == answers.end()) return std::nullopt;
    return at_place(place_in(it->second));
  }

  // Each key stands for the candidates whose forms it is, at the form's place in the probe
  // order; a candidate keeps the key of its earliest form. One lookup then answers the up to
  // 73 probes of a candidate, most of them misses.
  template <class Fn>
  static void offer_forms(const std::string& key, const Fn& offer) {
    const std::string_view k = key;
    offer(k, 0);
    for (int e = 0; e < static_cast<int>(std::size(kProbeExts)); ++e) {
      const std::string_view x = kProbeExts[e];
      if (k.size() <= x.size() || !k.ends_with(x) || k[k.size() - x.size() - 1] != '.') continue;
      const std::string_view c = k.substr(0, k.size() - x.size() - 1);
      offer(c, 1 + 4 * e);
      if (c.ends_with("/index")) offer(c.substr(0, c.size() - 6), 3 + 4 * e);
    }
    // These two forms are first probed with the first extension, "py".
    if (k.ends_with("/mod.rs")) offer(k.substr(0, k.size() - 7), 2);
    if (k.ends_with("/__init__.py")) offer(k.substr(0, k.size() - 12), 4);
  }

  const json& files_;
  std::vector<const std::string*> keys_;  // in the map's order, when indexed
  std::vector<Part> parts_;               // none: not indexed
};

std::optional<Found> resolve_clean(const Lookup& lookup, std::string_view ext, std::string_view dir,
                                   const std::string& s) {
  // An empty string names nothing; left alone it would equal the empty namespace of a C# file.
  if (s.empty()) return std::nullopt;
  if (ext == "cs")
    if (auto hit = lookup.first_in_namespace(s)) return hit;

  std::vector<std::string> candidates;
  auto add_joined = [&](std::string_view base, std::string_view rel) {
    if (auto j = join_normalized(base, rel)) candidates.push_back(std::move(*j));
  };
  if (s.starts_with('.')) {
    if (ext == "py" || ext == "pyw") {
      std::size_t dots = 0;
      while (dots < s.size() && s[dots] == '.') ++dots;
      std::string_view folder = dir;
      for (std::size_t i = 1; i < dots; ++i) folder = parent_of(folder);
      std::string_view rest = strip_both(std::string_view(s).substr(dots), '/');
      add_joined(folder, rest.empty() ? std::string_view("__init__.py") : rest);
    } else {
      add_joined(dir, s);
    }
  } else if (s.starts_with("crate::")) {
    candidates.push_back(replace_all(strip_repeated_prefix(s, "crate::"), "::", "/"));
  } else if (s.starts_with("super::")) {
    const std::string r = replace_all(strip_repeated_prefix(s, "super::"), "::", "/");
    add_joined(parent_of(dir), r);
    add_joined(parent_of(parent_of(dir)), r);
  } else if (s.starts_with("self::")) {
    add_joined(dir, replace_all(strip_repeated_prefix(s, "self::"), "::", "/"));
  } else if (ext == "rs" && s.find('/') == std::string::npos) {
    std::string r = replace_all(s, "::", "/");
    add_joined(dir, r);
    candidates.push_back(std::move(r));
  } else if (s.starts_with("@/") || s.starts_with("~/")) {
    candidates.push_back("src/" + s.substr(2));
    candidates.push_back(s.substr(2));
  } else if (s.find("::") != std::string::npos) {
    candidates.push_back(replace_all(strip_repeated_prefix(s, "crate::"), "::", "/"));
  } else {
    const bool file_name = std::any_of(std::begin(kFileSuffixes), std::end(kFileSuffixes),
                                       [&](std::string_view x) { return s.ends_with(x); });
    if (s.find('/') == std::string::npos && s.find('.') != std::string::npos && !file_name) {
      std::string dotted = s;
      std::replace(dotted.begin(), dotted.end(), '.', '/');
      candidates.push_back(std::move(dotted));
    } else {
      candidates.push_back(s);
      if (ext == "html" || ext == "md" || ext == "css") add_joined(dir, s);
    }
  }

  for (const auto& c : candidates)
    if (auto hit = lookup.first_form(c)) return hit;
  // A relative form whose join leaves nothing names no file at all: no fallback either.
  if (candidates.empty()) return std::nullopt;
  const std::string& last = candidates.back();
  const auto slash = last.rfind('/');
  const std::string_view seg = slash == std::string::npos ? std::string_view(last) : std::string_view(last).substr(slash + 1);
  if (seg.size() <= 2) return std::nullopt;
  return lookup.first_with_stem(seg, family_of(ext));
}

std::string_view importer_ext(std::string_view importer, const json& files, std::string& own) {
  if (files.is_object())
    if (auto it = files.find(std::string(importer)); it != files.end()) return text_member(*it, "ext");
  own = file_ext(importer);
  return own;
}

}  // namespace

namespace {

bool word_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c >= 0x80;
}

template <class Fn>
void for_each_word(std::string_view text, const Fn& fn) {
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && !word_byte(static_cast<unsigned char>(text[i]))) ++i;
    const std::size_t start = i;
    while (i < text.size() && word_byte(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start) fn(text.substr(start, i - start));
  }
}

}  // namespace

std::optional<NewFileWords> new_file_words(const std::vector<std::string>& added) {
  NewFileWords words;
  for (const auto& path : added) {
    const std::string_view name = std::string_view(path).substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    if (name.starts_with("index.") || name == "mod.rs" || name == "__init__.py" || file_ext(path) == "cs")
      return std::nullopt;
    for_each_word(name, [&](std::string_view w) { words.emplace(w); });
    const std::string_view dir = parent_of(path);
    for_each_word(dir.substr(dir.rfind('/') == std::string_view::npos ? 0 : dir.rfind('/') + 1),
                  [&](std::string_view w) { words.emplace(w); });
  }
  return words;
}

bool may_name_new_file(const NewFileWords& words, std::string_view spec) {
  bool hit = false;
  for_each_word(spec, [&](std::string_view w) { hit = hit || words.contains(w); });
  return hit;
}

std::optional<std::vector<std::string>> importers_of_new_files(const json& files, const std::vector<std::string>& added) {
  const auto words = new_file_words(added);
  if (!words) return std::nullopt;
  std::vector<std::string> out;
  if (!files.is_object()) return out;
  for (auto it = files.begin(); it != files.end(); ++it) {
    const json& imports = json_member(*it, "imports");
    if (!imports.is_array()) continue;
    for (const auto& spec : imports)
      if (spec.is_string() && may_name_new_file(*words, spec.get_ref<const std::string&>())) {
        out.push_back(it.key());
        break;
      }
  }
  return out;
}

std::optional<std::string> join_normalized(std::string_view base, std::string_view rel) {
  std::vector<std::string_view> parts;
  auto walk = [&](std::string_view path) {
    for (std::size_t pos = 0; pos <= path.size();) {
      const auto cut = path.find_first_of("/\\", pos);
      const std::size_t end = cut == std::string_view::npos ? path.size() : cut;
      const std::string_view part = path.substr(pos, end - pos);
      if (part == "..") {
        if (!parts.empty()) parts.pop_back();
      } else if (!part.empty() && part != ".") {
        parts.push_back(part);
      }
      if (cut == std::string_view::npos) break;
      pos = cut + 1;
    }
  };
  // A rel that starts at a separator starts from the root: base does not count.
  if (rel.empty() || (rel.front() != '/' && rel.front() != '\\')) walk(base);
  walk(rel);
  if (parts.empty()) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  // Most joins are of valid texts already: no repaired copy then.
  return core::is_valid_utf8(out) ? out : core::utf8_lossy(out);
}

std::optional<std::string> resolve_import_path(std::string_view importer, std::string_view spec, const json& files) {
  if (!files.is_object()) return std::nullopt;
  std::string own;
  const std::string_view ext = importer_ext(importer, files, own);
  const Lookup lookup(files, false);
  auto hit = resolve_clean(lookup, ext, parent_of(importer), clean_import(spec));
  return hit ? std::optional<std::string>(hit->key) : std::nullopt;
}

struct ImportResolver::Impl {
  Impl(const json& f, bool indexed) : files(f), lookup(f, indexed) {}
  const json& files;
  Lookup lookup;
};

ImportResolver::ImportResolver(const json& files, bool indexed)
    : impl_(files.is_object() ? std::make_unique<Impl>(files, indexed) : nullptr) {}
ImportResolver::~ImportResolver() = default;

std::optional<std::string> ImportResolver::resolve(std::string_view importer, std::string_view spec) const {
  if (!impl_) return std::nullopt;
  std::string own;
  const std::string_view ext = importer_ext(importer, impl_->files, own);
  auto hit = resolve_clean(impl_->lookup, ext, parent_of(importer), clean_import(spec));
  return hit ? std::optional<std::string>(hit->key) : std::nullopt;
}

std::vector<bool> resolve_module_imports(json& files) {
  if (!files.is_object()) return {};
  // Entries by their place in the map's (ascending) order: a target's place sorts as its path.
  const std::size_t n = files.size();
  std::vector<json*> entries;
  std::vector<const std::string*> keys;
  entries.reserve(n);
  keys.reserve(n);
  for (auto it = files.begin(); it != files.end(); ++it) {
    entries.push_back(&*it);
    keys.push_back(&it.key());
  }
  const std::size_t workers = index_workers();
  std::vector<std::vector<std::size_t>> deps(n);
  {
    // Reads see only keys, `ext` and `namespace`, which nothing changes meanwhile.
    const Lookup lookup(files, true);
    core::parallel_for(n, workers, [&](std::size_t i) {
      const json& e = *entries[i];
      if (!e.is_object()) return;
      const std::string& path = *keys[i];
      const std::string_view ext = text_member(e, "ext");
      auto imports = e.find("imports");
      if (imports == e.end() || !imports->is_array()) return;
      for (const auto& spec : *imports) {
        if (!spec.is_string()) continue;
        auto target = resolve_clean(lookup, ext, parent_of(path), clean_import(spec.get_ref<const std::string&>()));
        // The indexed lookup answers the place of the path it found.
        if (target && target->place != i) deps[i].push_back(target->place);
      }
      std::sort(deps[i].begin(), deps[i].end());
      deps[i].erase(std::unique(deps[i].begin(), deps[i].end()), deps[i].end());
    });
  }
  std::vector<std::vector<std::size_t>> dependents(n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t d : deps[i]) dependents[d].push_back(i);
  std::vector<char> changed(n, 0);
  core::parallel_for(n, workers, [&](std::size_t i) {
    json& e = *entries[i];
    if (!e.is_object()) return;
    auto set = [&](const char* key, const std::vector<std::size_t>& places) {
      json list = json::array();
      for (std::size_t p : places) list.push_back(*keys[p]);
      if (auto it = e.find(key); it != e.end() && *it == list) return false;
      e[key] = std::move(list);
      return true;
    };
    const bool new_deps = set("deps", deps[i]);
    const bool new_dependents = set("dependents", dependents[i]);
    changed[i] = new_deps || new_dependents;
  });
  return std::vector<bool>(changed.begin(), changed.end());
}

}  // namespace qyx::index
