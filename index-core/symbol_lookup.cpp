#include "index-core/symbol_lookup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/core/strings.hpp"
#include "common/core/unicode.hpp"
#include "index-core/file_membership.hpp"
#include "index-core/index_files.hpp"
#include "index-core/json_file_cache.hpp"
#include "index-core/query_engine.hpp"
#include "index-core/index_health.hpp"
#include "index-core/json_member.hpp"
#include "index-core/symbol_extract.hpp"
#include "index-core/symbol_table.hpp"

namespace qyx::index {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kOutlineSymbols = 12;
constexpr std::size_t kTablesKept = 8;

// Whether an entry carries `symbols_detail`. The query cache writes null for an entry that
// lacked the key, so null counts as no key.
bool has_detail_key(const json& entry) {
  if (!entry.is_object()) return false;
  auto d = entry.find("symbols_detail");
  return d != entry.end() && !d->is_null();
}

json failure(const char* state, const char* error) { return json{{"error", error}, {"ok", false}, {"state", state}}; }

// A `symbols_detail` element that names a symbol: an object with a non-empty string "name".
const std::string* symbol_name(const json& element) {
  if (!element.is_object()) return nullptr;
  auto name = element.find("name");
  if (name == element.end() || !name->is_string() || name->get_ref<const std::string&>().empty()) return nullptr;
  return &name->get_ref<const std::string&>();
}

std::string lowered(std::string_view text) {
  if (auto view = core::unicode_lower_view(text)) return std::string(*view);
  return core::unicode_lower(text);
}

// Every named symbol of one index, its name lower-cased once, in the order a lookup walks them,
// with the kind and line its record answers. The views lead into the document (which the
// caller holds while it reads them) or into the symbol files the table keeps.
struct NameTable {
  struct File {
    std::string_view key;
    bool has_detail_key;
    bool inside_root;
    std::uint32_t first, end;  // [first, end) of `symbols`
    std::uint32_t row = 0;     // the symbol file it is of, in `rows`
  };
  struct Symbol {
    std::string_view name, kind;
    std::uint64_t line;
    std::uint32_t file;
    std::uint32_t offset, length;  // of the lower-cased name in `names`
  };
  std::vector<File> files;
  std::vector<Symbol> symbols;
  std::string names;  // the lower-cased names, each followed by a NUL
  std::vector<SymbolFileRows> rows;  // the symbol files read, when the table is made of them

  void add_symbol(std::string_view name, std::string_view lower, std::string_view kind, std::uint64_t line) {
    symbols.push_back({name, kind, line, static_cast<std::uint32_t>(files.size()), static_cast<std::uint32_t>(names.size()),
                       static_cast<std::uint32_t>(lower.size())});
    names += lower;
    names.push_back('\0');
  }
};

json symbol_record(std::string_view file, const NameTable::Symbol& s) {
  return json{{"file", file}, {"kind", s.kind}, {"line", s.line}, {"name", s.name}};
}

std::shared_ptr<const NameTable> make_name_table(const json& files) {
  auto table = std::make_shared<NameTable>();
  table->files.reserve(files.size());
  for (auto it = files.begin(); it != files.end(); ++it) {
    NameTable::File f{it.key(), false, index_key_inside_root(it.key()), static_cast<std::uint32_t>(table->symbols.size()), 0};
    if (has_detail_key(*it))
      if (auto d = it->find("symbols_detail"); d != it->end()) {
        f.has_detail_key = true;
        if (d->is_array())
          for (const auto& element : *d)
            if (const std::string* name = symbol_name(element)) {
              auto kind = element.find("kind");
              auto line = element.find("line");
              table->add_symbol(*name, lowered(*name),
                                kind != element.end() && kind->is_string() ? std::string_view(kind->get_ref<const std::string&>())
                                                                           : std::string_view("fn"),
                                line != element.end() && line->is_number_unsigned() ? line->get<std::uint64_t>() : 0);
            }
      }
    f.end = static_cast<std::uint32_t>(table->symbols.size());
    table->files.push_back(f);
  }
  return table;
}

// The table made of the symbol files the layer manifest names, in path order across the layers.
std::shared_ptr<const NameTable> table_of_rows(std::vector<SymbolFileRows> rows) {
  struct Ref {
    std::string_view path;
    const SymbolFileRows* rows;
    const SymbolFileRows::File* file;
  };
  std::size_t symbols = 0, files = 0;
  for (const auto& r : rows) {
    files += r.files.size();
    symbols += r.symbols.size();
  }
  // Each file is in path order: laid end to end in the order of their first paths, they usually
  // are as a whole already (a layer is a folder), and are sorted only when they are not.
  std::sort(rows.begin(), rows.end(), [](const SymbolFileRows& a, const SymbolFileRows& b) {
    if (a.files.empty() || b.files.empty()) return !a.files.empty() < !b.files.empty();
    return a.files.front().path < b.files.front().path;
  });
  std::vector<Ref> refs;
  refs.reserve(files);
  for (const auto& r : rows)
    for (const auto& f : r.files) refs.push_back({f.path, &r, &f});
  if (!std::is_sorted(refs.begin(), refs.end(), [](const Ref& a, const Ref& b) { return a.path < b.path; }))
    std::sort(refs.begin(), refs.end(), [](const Ref& a, const Ref& b) { return a.path < b.path; });
  for (std::size_t i = 1; i < refs.size(); ++i)
    if (refs[i].path == refs[i - 1].path) return nullptr;  // a path in two layers: no index of one pass
  auto table = std::make_shared<NameTable>();
  table->files.reserve(refs.size());
  table->symbols.reserve(symbols);
  for (const Ref& ref : refs) {
    NameTable::File f{ref.path, ref.file->has_detail_key, index_key_inside_root(ref.path),
                      static_cast<std::uint32_t>(table->symbols.size()), 0,
                      static_cast<std::uint32_t>(ref.rows - rows.data())};
    for (std::uint32_t i = ref.file->first; i < ref.file->end; ++i) {
      const auto& s = ref.rows->symbols[i];
      table->add_symbol(s.name, s.lower, s.kind, s.line);
    }
    f.end = static_cast<std::uint32_t>(table->symbols.size());
    table->files.push_back(f);
  }
  table->rows = std::move(rows);
  return table;
}

struct TableCache {
  struct Entry {
    std::weak_ptr<const json> doc;
    const json* raw;
    std::shared_ptr<const NameTable> table;
  };
  std::mutex mu;
  std::vector<Entry> entries;
};

TableCache& table_cache() {
  static auto* cache = new TableCache;  // never destroyed: lookups may run while the process ends
  return *cache;
}

// The document's table, made once while the JSON file cache serves the same parsed value (a
// replaced file is a new value, so its table is made afresh).
std::shared_ptr<const NameTable> name_table(const JsonValue& doc, const json& files) {
  TableCache& cache = table_cache();
  {
    std::lock_guard lk(cache.mu);
    for (const auto& e : cache.entries)
      if (e.raw == doc.get() && e.doc.lock() == doc) return e.table;
  }
  auto table = make_name_table(files);
  std::lock_guard lk(cache.mu);
  for (const auto& e : cache.entries)
    if (e.raw == doc.get() && e.doc.lock() == doc) return e.table;  // another thread was quicker
  std::erase_if(cache.entries, [](const TableCache::Entry& e) { return e.doc.expired(); });
  if (cache.entries.size() >= kTablesKept) cache.entries.erase(cache.entries.begin());
  cache.entries.push_back({doc, doc.get(), table});
  return table;
}

// A file's identity and state: a writer replaces index files whole, so a file with the same
// stamp holds the same bytes.
struct Stamp {
  std::int64_t mtime_ns = -1, size = -1;
  std::uint64_t ino = 0, dev = 0;
  bool operator==(const Stamp&) const = default;
};
Stamp stamp_of(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return {stat_mtime_ns(st), static_cast<std::int64_t>(st.st_size), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint64_t>(st.st_dev)};
}

// The tables made of symbol files, by root, under the stamps of the files they were judged by.
struct FileTableCache {
  struct Entry {
    std::string root;
    IndexDocument over;
    Stamp manifest, query_cache, aoci;
    std::shared_ptr<const NameTable> table;
  };
  std::mutex mu;
  std::vector<Entry> entries;
};
FileTableCache& file_table_cache() {
  static auto* cache = new FileTableCache;  // never destroyed, as the table cache
  return *cache;
}

// The table of the index as the layer manifest's symbol files hold it, when they hold what the
// whole-index documents would answer: the query cache (else aoci.json) is of the full pass the
// shards lie over (its `indexed_at` read from its last bytes) and no newer than the manifest,
// every shard newer than it is in
// step with the manifest, and every layer's record names a symbol file that is there whole.
// Null otherwise (an index of the form before them, a writer stopped between its files): the
// lookup then reads the documents.
std::shared_ptr<const NameTable> symbol_files_table(const fs::path& root,
                                                    IndexDocument over = IndexDocument::query_cache_first) {
  const Stamp manifest_stamp = stamp_of(index_shards_manifest_path(root));
  if (manifest_stamp.mtime_ns < 0) return nullptr;
  const Stamp query_stamp = stamp_of(query_cache_path(root)), aoci_stamp = stamp_of(aoci_json_path(root));
  const std::string key = root.string();
  FileTableCache& cache = file_table_cache();
  {
    std::lock_guard lk(cache.mu);
    for (const auto& e : cache.entries)
      if (e.root == key && e.over == over && e.manifest == manifest_stamp && e.query_cache == query_stamp &&
          e.aoci == aoci_stamp)
        return e.table;
  }
  const JsonValue manifest = shards_hold_document(root, over);
  if (!manifest) return nullptr;
  const json& layers = json_member(*manifest, "layers");
  const fs::path dir = qyx_dir(root) / kLayerShardsDir;
  std::vector<SymbolFileRows> rows;
  rows.reserve(layers.size());
  for (const auto& record : layers) {
    const json& name = json_member(record, kSymbolFileKey);
    const json& hash = json_member(record, kSymbolHashKey);
    if (!name.is_string() || !hash.is_string() || !is_plain_shard_name(name.get_ref<const std::string&>())) return nullptr;
    auto r = read_symbol_file(dir / name.get_ref<const std::string&>(), hash.get_ref<const std::string&>());
    if (!r) return nullptr;
    rows.push_back(std::move(*r));
  }
  auto table = table_of_rows(std::move(rows));
  // An index whose entries carry no symbols_detail: the documents decide what it answers.
  if (!table || (!table->files.empty() && std::none_of(table->files.begin(), table->files.end(),
                                                        [](const NameTable::File& f) { return f.has_detail_key; })))
    return nullptr;
  std::lock_guard lk(cache.mu);
  std::erase_if(cache.entries, [&](const FileTableCache::Entry& e) { return e.root == key && e.over == over; });
  if (cache.entries.size() >= kTablesKept) cache.entries.erase(cache.entries.begin());
  cache.entries.push_back({key, over, manifest_stamp, query_stamp, aoci_stamp, table});
  return table;
}

// The document both lookups read: the query cache when one of its entries carries
// `symbols_detail`, else the full index (null when neither exists).
JsonValue symbol_document(const fs::path& root) {
  JsonValue q = load_query_cache_json(root);
  if (q && q->is_object())
    if (auto files = q->find("files"); files != q->end() && files->is_object())
      for (const auto& e : *files)
        if (has_detail_key(e)) return q;
  return load_aoci_json(root);
}

const json* files_object(const JsonValue& doc) {
  if (!doc || !doc->is_object()) return nullptr;
  auto files = doc->find("files");
  return files != doc->end() && files->is_object() ? &*files : nullptr;
}

std::optional<std::int64_t> mtime_ns(int dir, const char* path) {
  struct stat st {};
  if (::fstatat(dir, path, &st, 0) != 0) return std::nullopt;
  return stat_mtime_ns(st);
}

thread_local bool documents_only = false;    // a test's look at what the documents answer
thread_local bool read_symbol_files = false;  // what the thread's last lookup read

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

JsonValue shards_hold_document(const fs::path& root, IndexDocument over) {
  if (documents_only) return nullptr;
  const Stamp manifest_stamp = stamp_of(index_shards_manifest_path(root));
  if (manifest_stamp.mtime_ns < 0) return nullptr;
  const Stamp query_stamp = stamp_of(query_cache_path(root)), aoci_stamp = stamp_of(aoci_json_path(root));
  JsonValue manifest = load_shards_manifest(root);
  if (!manifest || !manifest->is_object()) return nullptr;
  const json& layers = json_member(*manifest, "layers");
  const json& full_at = json_member(*manifest, "full_index_at");
  if (!layers.is_object() || !full_at.is_string()) return nullptr;
  // The document the reader would read, as the full pass wrote it before its manifest: of that
  // pass, and not written since (a file replaced after the manifest may hold anything).
  const bool query_there = query_stamp.mtime_ns >= 0 && over == IndexDocument::query_cache_first;
  const Stamp& base = query_there ? query_stamp : aoci_stamp;
  const json base_at = base.mtime_ns < 0 ? json()
                       : query_there    ? tail_indexed_at(query_cache_path(root), "\"indexed_at\":")
                                        : tail_indexed_at(aoci_json_path(root), "\n  \"indexed_at\": ");
  if (base_at != full_at || base.mtime_ns > manifest_stamp.mtime_ns || !newer_shards_in_step(root, *manifest, kLayerShardsDir))
    return nullptr;
  return manifest;
}

json lookup_symbols_detail(std::string_view root_text, std::string_view query, std::size_t limit,
                           SymbolLookupTimes* times) {
  using Clock = std::chrono::steady_clock;
  auto t0 = Clock::now();
  const fs::path root{std::string(root_text)};
  // The symbol files when they hold the index's answer, else the documents (held while the
  // table's views lead into them).
  std::shared_ptr<const NameTable> table = documents_only ? nullptr : symbol_files_table(root);
  read_symbol_files = table != nullptr;
  JsonValue doc;
  if (!table) {
    doc = symbol_document(root);
    if (!doc || doc->is_null()) return failure("absent", "index не построен");
  }

  // The index time: aoci.json's last write, or the layer manifest's when later (an update
  // writes the shards and the manifest, not aoci.json), in ns. Unknown: no file is judged stale.
  std::optional<std::int64_t> index_time = mtime_ns(AT_FDCWD, aoci_json_path(root).c_str());
  if (auto m = mtime_ns(AT_FDCWD, index_shards_manifest_path(root).c_str()); index_time && m && *m > *index_time)
    index_time = m;
  if (!table) {
    const json* files = files_object(doc);
    if (files && !files->empty()) table = name_table(doc, *files);
  }
  if (!table || table->files.empty())
    return json{{"ok", true}, {"source", "aoci"}, {"symbols", json::array()}, {"truncated", false}};
  if (times) times->choose_ns += ns_since(t0);

  const std::string needle = lowered(core::trim_unicode(query));
  const std::string_view names = table->names;
  // The next symbol (index into table->symbols) whose name holds the needle, from `from` on.
  auto next_match = [&](std::size_t from) -> std::size_t {
    if (needle.empty() || from >= table->symbols.size()) return from;
    std::size_t pos = table->symbols[from].offset;
    for (;;) {
      pos = names.find(needle, pos);
      if (pos == std::string_view::npos) return table->symbols.size();
      auto s = std::upper_bound(table->symbols.begin(), table->symbols.end(), pos,
                                [](std::size_t p, const NameTable::Symbol& sym) { return p < sym.offset; }) - 1;
      if (pos + needle.size() <= s->offset + s->length) return static_cast<std::size_t>(s - table->symbols.begin());
      pos = s->offset + s->length + 1;  // the match ran into the next name: look on from there
    }
  };

  Fd dir;
  if (index_time) dir.fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  std::uint64_t match_ns = 0, stat_ns = 0;
  json symbols = json::array();
  bool seen_detail = false;
  auto tm = Clock::now();
  std::size_t next = next_match(0);
  match_ns += ns_since(tm);
  for (std::size_t fi = 0; fi < table->files.size(); ++fi) {
    if (fi > 0 && symbols.size() >= limit) break;
    const NameTable::File& f = table->files[fi];
    seen_detail = seen_detail || f.has_detail_key;
    tm = Clock::now();
    for (bool checked = false; next < f.end;) {
      // Only a file the reply takes symbols from is asked for its time: a pass over every file
      // would cost a stat each (the dirty marker and the watcher tell of edits elsewhere).
      if (!checked && index_time && dir.fd >= 0 && f.inside_root) {
        checked = true;
        auto ts = Clock::now();
        const auto t = mtime_ns(dir.fd, std::string(f.key).c_str());
        stat_ns += ns_since(ts);
        if (t && *t > *index_time) return failure("stale", "файл новее индекса");
      }
      const NameTable::Symbol& s = table->symbols[next];
      symbols.push_back(symbol_record(f.key, s));
      next = next_match(next + 1);
      if (symbols.size() >= limit) break;
    }
    match_ns += ns_since(tm);
  }
  if (times) {
    times->match_ns += match_ns;
    times->stat_ns += stat_ns;
  }
  if (!seen_detail) return failure("building", "в индексе нет symbols_detail");
  const bool truncated = symbols.size() >= limit;
  return json{{"ok", true}, {"source", "aoci"}, {"symbols", std::move(symbols)}, {"truncated", truncated}};
}

json lookup_symbols_detail(std::string_view root, std::string_view query, std::size_t limit) {
  return lookup_symbols_detail(root, query, limit, nullptr);
}

std::optional<FileEntryFromShards> file_entry_from_shards(const fs::path& root, std::string_view path,
                                                         IndexDocument over, bool read_entry) {
  const auto table = documents_only ? nullptr : symbol_files_table(root, over);
  if (!table) return std::nullopt;
  const std::string target = index_target(path);
  FileEntryFromShards out;
  const auto f = std::find_if(table->files.begin(), table->files.end(),
                              [&](const NameTable::File& file) { return key_matches_target(file.key, target); });
  if (f == table->files.end()) return out;
  out.key = std::string(f->key);
  if (!read_entry) return out;
  // The shard file of its layer's record that holds it (the layer's shards are as the table is).
  const JsonValue manifest = load_shards_manifest(root);
  const std::string layer(table->rows[f->row].layer);
  const json* part = manifest ? shard_part_holding(json_member(json_member(*manifest, "layers"), layer.c_str()), out.key)
                              : nullptr;
  static const json kNone;
  const json& name = part ? json_member(*part, "shard") : kNone;
  if (!name.is_string() || !is_plain_shard_name(name.get_ref<const std::string&>())) return std::nullopt;
  out.shard = load_json_file_cached(qyx_dir(root) / kLayerShardsDir / name.get_ref<const std::string&>());
  const json& files = out.shard ? json_member(*out.shard, "files") : kNone;
  auto e = files.is_object() ? files.find(out.key) : files.end();
  if (!files.is_object() || e == files.end()) return std::nullopt;
  out.entry = &*e;
  return out;
}

std::vector<json> file_symbol_outline(std::string_view root, std::string_view path) {
  const fs::path root_path{std::string(root)};
  const json* entry = nullptr;
  JsonValue doc;
  std::optional<FileEntryFromShards> from_shards = file_entry_from_shards(root_path, path);
  if (from_shards) {
    entry = from_shards->entry;
  } else {
    doc = symbol_document(root_path);
    const json* files = files_object(doc);
    if (!files) return {};
    const IndexMatch match = find_index_entry(*files, index_target(path));
    entry = match ? match.entry : nullptr;
  }
  if (!entry || !entry->is_object()) return {};
  auto detail = entry->find("symbols_detail");
  if (detail == entry->end() || !detail->is_array()) return {};
  const std::size_t n = std::min(detail->size(), kOutlineSymbols);
  return std::vector<json>(detail->begin(), detail->begin() + static_cast<std::ptrdiff_t>(n));
}

void retain_symbols_of_layer(json& symbols, std::string_view layer) {
  if (!symbols.is_array()) return;
  json kept = json::array();
  for (auto& s : symbols) {
    const json* file = s.is_object() && s.contains("file") ? &s["file"] : nullptr;
    const std::string path = file && file->is_string() ? file->get<std::string>() : std::string();
    if (layer_of_path(path) == layer) kept.push_back(std::move(s));
  }
  symbols = std::move(kept);
}

json layer_symbols(std::string_view root_text, std::string_view layer_text, std::string_view filter,
                   std::uint64_t limit) {
  const std::string layer(core::trim_unicode(layer_text));
  if (limit == 0) limit = 1;
  if (layer.empty()) return lookup_symbols_detail(root_text, filter, limit);
  const fs::path root{std::string(root_text)};
  auto shard = read_layer_shard(root, layer);
  if (!shard) {
    if (shard.error().state != ShardReadState::absent)
      return json{{"detail", shard.error().path.string()},
                  {"error", "shard слоя битый"},
                  {"hint", "вызови repair_shards, чтобы пересобрать shards из aoci.json"},
                  {"layer", layer},
                  {"ok", false},
                  {"state", "corrupt_shard"}};
    json reply = lookup_symbols_detail(root_text, filter, limit);
    if (auto ok = reply.find("ok"); ok == reply.end() || !ok->is_boolean() || !ok->get<bool>()) return reply;
    if (auto s = reply.find("symbols"); s != reply.end()) retain_symbols_of_layer(*s, layer);
    reply["layer"] = layer;
    reply["fallback"] = true;
    reply["layers_read"] = "all";
    return reply;
  }
  const json& doc = **shard;
  const std::string needle = lowered(core::trim_unicode(filter));
  const json* files = nullptr;
  if (doc.is_object())
    if (auto f = doc.find("files"); f != doc.end() && f->is_object()) files = &*f;
  json symbols = json::array();
  bool seen_detail = false;
  if (files)
    for (auto it = files->begin(); it != files->end() && symbols.size() < limit; ++it) {
      if (!it->is_object()) continue;
      auto detail = it->find("symbols_detail");
      if (detail == it->end()) continue;
      seen_detail = true;
      if (!detail->is_array()) continue;
      for (const auto& element : *detail) {
        const std::string* name = symbol_name(element);
        if (!name || (!needle.empty() && !core::contains(lowered(*name), needle))) continue;
        auto kind = element.find("kind");
        auto line = element.find("line");
        symbols.push_back(json{{"file", it.key()},
                               {"kind", kind != element.end() && kind->is_string() ? kind->get<std::string>() : std::string("fn")},
                               {"line", line != element.end() && line->is_number_unsigned() ? line->get<std::uint64_t>() : 0},
                               {"name", *name}});
        if (symbols.size() >= limit) break;
      }
    }
  const std::size_t count = files ? files->size() : 0;
  if (!seen_detail && count > 0)
    return json{{"error", "в shard нет symbols_detail"}, {"layer", layer}, {"ok", false}, {"state", "building"}};
  const bool truncated = symbols.size() >= limit;
  return json{{"files", count},          {"layer", layer},      {"layers_read", 1},
              {"ok", true},              {"shard", shard_file_stem(layer) + ".json"},
              {"source", "aoci"},        {"symbols", std::move(symbols)}, {"truncated", truncated}};
}

namespace testing {
void reset_symbol_tables() {
  {
    std::lock_guard lk(table_cache().mu);
    table_cache().entries.clear();
  }
  std::lock_guard lk(file_table_cache().mu);
  file_table_cache().entries.clear();
}

bool last_lookup_read_symbol_files() { return read_symbol_files; }

bool documents_only() { return qyx::index::documents_only; }
DocumentsOnly::DocumentsOnly() { qyx::index::documents_only = true; }
DocumentsOnly::~DocumentsOnly() { qyx::index::documents_only = false; }

json lookup_symbols_from_documents(std::string_view root, std::string_view query, std::size_t limit) {
  DocumentsOnly guard;
  return lookup_symbols_detail(root, query, limit);
}
}  // namespace testing

}  // namespace qyx::index
