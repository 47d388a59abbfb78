// Stand-in scanner and full build (see index_scan.hpp).
#include "index-core/index_scan.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>

#include "common/core/strings.hpp"
#include "common/core/time.hpp"
#include "common/core/unicode.hpp"
#include "index-core/dirty_marker.hpp"
#include "index-core/file_entry.hpp"
#include "index-core/index_store.hpp"

namespace qyx::index {

using nlohmann::json;

std::string layer_of_path(std::string_view path) {
  const auto cut = path.find_first_of("/\\");
  if (cut == std::string_view::npos) return "(root)";
  return std::string(path.substr(0, cut));
}

namespace {

bool ident_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

std::string_view take_ident(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && ident_char(s[n])) ++n;
  return s.substr(0, n);
}

// Calls f(line_number, line) for every line, the carriage return before a line feed dropped.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  std::size_t pos = 0, no = 1;
  while (pos < text.size()) {
    const auto nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!f(no, line)) return;
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
    ++no;
  }
}

std::string_view after_word(std::string_view line, std::string_view word) {
  if (!line.starts_with(word) || line.size() <= word.size()) return {};
  const char next = line[word.size()];
  if (next != ' ' && next != '\t') return {};
  return core::trim(line.substr(word.size()));
}

}  // namespace

FileSymbols extract_file_symbols(std::string_view ext, std::string_view text) {
  FileSymbols out;
  if (ext != "py") return out;
  for_each_line(text, [&](std::size_t no, std::string_view line) {
    line = core::trim(line);
    std::string_view kind, rest;
    if (auto r = after_word(line, "async"); !r.empty()) line = r;
    if (auto r = after_word(line, "def"); !r.empty()) kind = "fn", rest = r;
    else if (auto c = after_word(line, "class"); !c.empty()) kind = "class", rest = c;
    const std::string_view name = take_ident(rest);
    if (!name.empty()) {
      out.names.emplace_back(name);
      out.detail.push_back(json{{"name", name}, {"kind", kind}, {"line", no}});
    }
    return true;
  });
  return out;
}

std::string extract_file_doc(std::string_view ext, std::string_view text) {
  if (ext != "py") return {};
  std::string doc;
  for_each_line(text, [&](std::size_t, std::string_view line) {
    line = core::trim(line);
    if (line.empty() || line.starts_with("#!")) return true;
    if (line.starts_with("\"\"\"") || line.starts_with("'''")) {
      std::string_view body = line.substr(3);
      if (auto end = body.find(line.substr(0, 3)); end != std::string_view::npos) body = body.substr(0, end);
      doc = std::string(core::trim(body));
    } else if (line.starts_with("#")) {
      doc = std::string(core::trim(line.substr(1)));
    }
    return false;
  });
  return std::string(core::utf8_prefix(doc, 200));
}

std::vector<std::string> extract_file_keywords(std::string_view path, const std::vector<std::string>& symbols,
                                               std::string_view) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](std::string_view word) {
    std::string w = core::unicode_lower(word);
    if (w.size() >= 2 && seen.insert(w).second && out.size() < 32) out.push_back(std::move(w));
  };
  const auto slash = path.find_last_of("/\\");
  std::string_view stem = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (auto dot = stem.rfind('.'); dot != std::string_view::npos && dot > 0) stem = stem.substr(0, dot);
  add(stem);
  for (const auto& s : symbols) add(s);
  return out;
}

std::vector<std::string> extract_file_imports(std::string_view ext, std::string_view text) {
  std::vector<std::string> out;
  if (ext != "py") return out;
  auto module_name = [](std::string_view s) {
    std::size_t n = 0;
    while (n < s.size() && (ident_char(s[n]) || s[n] == '.')) ++n;
    return s.substr(0, n);
  };
  for_each_line(text, [&](std::size_t, std::string_view line) {
    line = core::trim(line);
    if (auto from = after_word(line, "from"); !from.empty()) {
      const std::string_view m = module_name(from);
      if (!m.empty()) out.emplace_back(m);
    } else if (auto imp = after_word(line, "import"); !imp.empty()) {
      while (!imp.empty()) {
        const std::string_view m = module_name(core::trim(imp));
        if (!m.empty()) out.emplace_back(m);
        const auto comma = imp.find(',');
        if (comma == std::string_view::npos) break;
        imp = imp.substr(comma + 1);
      }
    }
    return true;
  });
  return out;
}

std::optional<json> build_file_chunks(std::string_view path, std::string_view text, std::uint64_t mtime,
                                      std::uint64_t size) {
  static const std::set<std::string, std::less<>> kExts = {
      "c",  "h",   "rs",  "py",  "ts",  "js",  "go",  "cs",   "md",   "kt",   "rb",   "sh",   "tsx", "jsx",
      "cpp", "txt", "yml", "css", "sql", "ps1", "bat", "php", "java", "json", "toml", "yaml", "html", "dart"};
  const auto slash = path.find_last_of("/\\");
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  if (!kExts.contains(core::ascii_lower(name.substr(dot + 1)))) return std::nullopt;
  std::vector<std::string_view> lines;
  for_each_line(text, [&](std::size_t, std::string_view line) {
    lines.push_back(line);
    return true;
  });
  json chunks = json::array();
  for (std::size_t start = 0; start < lines.size() && chunks.size() < 8; start += 40) {
    std::string block;
    for (std::size_t i = start; i < std::min(lines.size(), start + 40); ++i) {
      if (i > start) block += '\n';
      block += lines[i];
    }
    if (core::trim(block).size() < 13) continue;
    chunks.push_back(json{{"line", start + 1}, {"text", std::string(core::utf8_prefix(block, 4000))}});
  }
  if (chunks.empty()) return std::nullopt;
  return json{{"mtime", mtime}, {"size", size}, {"chunks", std::move(chunks)}};
}

std::optional<std::string> resolve_import_path(std::string_view importer, std::string_view spec, const json& files) {
  if (spec.empty() || !files.is_object()) return std::nullopt;
  static constexpr const char* kExts[] = {".py", ".ts", ".tsx", ".js", ".jsx", ".rs", ".go", ".cs"};
  const fs::path dir = fs::path(std::string(importer)).parent_path();
  std::vector<std::string> candidates;
  auto add_module = [&](const fs::path& base) {
    const std::string b = base.lexically_normal().generic_string();
    if (b.empty() || b.starts_with("..")) return;
    candidates.push_back(b + ".py");
    candidates.push_back(b + "/__init__.py");
  };
  std::string dotted(spec);
  if (spec.starts_with("./") || spec.starts_with("../")) {
    const std::string joined = (dir / dotted).lexically_normal().generic_string();
    if (joined.starts_with("..")) return std::nullopt;
    candidates.push_back(joined);
    for (const char* e : kExts) candidates.push_back(joined + e);
    for (const char* e : kExts) candidates.push_back(joined + "/index" + e);
    candidates.push_back(joined + "/__init__.py");
    candidates.push_back(joined + "/mod.rs");
  } else if (spec.starts_with('.')) {
    // Python's relative form: one dot is the importer's package, each further dot one up.
    std::size_t dots = 0;
    while (dots < spec.size() && spec[dots] == '.') ++dots;
    fs::path base = dir;
    for (std::size_t i = 1; i < dots; ++i) base = base.parent_path();
    std::string rest(spec.substr(dots));
    std::replace(rest.begin(), rest.end(), '.', '/');
    if (rest.empty()) candidates.push_back((base / "__init__.py").lexically_normal().generic_string());
    else add_module(base / rest);
  } else {
    std::replace(dotted.begin(), dotted.end(), '.', '/');
    if (!dir.empty()) add_module(dir / dotted);
    add_module(fs::path(dotted));
  }
  for (const auto& c : candidates)
    if (files.contains(c)) return c;
  return std::nullopt;
}

void resolve_module_imports(json& files) {
  if (!files.is_object()) return;
  std::map<std::string, std::vector<std::string>> dependents;
  for (auto it = files.begin(); it != files.end(); ++it) {
    if (!it->is_object()) continue;
    std::vector<std::string> deps;
    if (auto imports = it->find("imports"); imports != it->end() && imports->is_array())
      for (const auto& spec : *imports) {
        if (!spec.is_string()) continue;
        auto target = resolve_import_path(it.key(), spec.get_ref<const std::string&>(), files);
        if (target && *target != it.key()) deps.push_back(*target);
      }
    std::sort(deps.begin(), deps.end());
    deps.erase(std::unique(deps.begin(), deps.end()), deps.end());
    for (const auto& d : deps) dependents[d].push_back(it.key());
    (*it)["deps"] = std::move(deps);
  }
  for (auto it = files.begin(); it != files.end(); ++it) {
    if (!it->is_object()) continue;
    auto found = dependents.find(it.key());
    (*it)["dependents"] = found == dependents.end() ? json::array() : json(found->second);
  }
}

namespace {

bool ignored_folder(const std::string& name) {
  static const std::set<std::string, std::less<>> kIgnored = {".qyx", ".git", "dist", ".venv",
                                                              "target", "__pycache__", "node_modules"};
  return kIgnored.contains(name);
}

std::mutex& build_mutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

std::expected<json, std::string> build_index(const fs::path& root, bool clear_marker) {
  std::lock_guard process_lock(build_mutex());
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return std::unexpected("project не найден: " + root.string());
  const auto t0 = std::chrono::steady_clock::now();
  auto lock = acquire_index_lock(root);
  if (!lock) return std::unexpected("index.lock занят: " + root.string());
  IndexLockRelease release(*lock);
  const auto seen_marker = snapshot_dirty_marker(root);

  json files = json::object();
  json chunk_map = json::object();
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const auto st = it->symlink_status(ec);
    if (ec) {
      ec.clear();
      continue;
    }
    if (fs::is_directory(st)) {
      if (ignored_folder(it->path().filename().string())) it.disable_recursion_pending();
      continue;
    }
    if (!fs::is_regular_file(st)) continue;
    const std::string rel = it->path().lexically_relative(root).generic_string();
    auto file = read_indexable_file(it->path());
    if (!file) continue;
    files[rel] = build_file_entry(rel, *file);
    if (auto chunks = build_file_chunks(rel, file->text, file->mtime, file->size)) chunk_map[rel] = std::move(*chunks);
  }
  resolve_module_imports(files);

  json layers = json::object();
  std::size_t symbols = 0, edges = 0;
  for (const auto& entry : files) {
    const std::string layer = entry.contains("layer") && entry["layer"].is_string() ? entry["layer"].get<std::string>() : "";
    layers[layer] = layers.value(layer, 0) + 1;
    symbols += entry["symbols"].size();
    edges += entry["deps"].size();
  }
  const std::string indexed_at = core::now_rfc3339();
  const std::size_t count = files.size();
  json doc{{"version", 1},
           {"project", root.string()},
           {"indexed_at", indexed_at},
           {"stats", {{"files", count}, {"symbols", symbols}, {"reused", 0}, {"skipped", 0}, {"edges", edges}}},
           {"layers", std::move(layers)},
           {"files", std::move(files)}};
  auto ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  };
  json builder{{"mode", "build"}, {"build_ms", ms()}, {"files", count}, {"finished_at", core::now_rfc3339()}};
  if (auto r = write_aoci_json(root, doc); !r) return std::unexpected(r.error());
  if (auto r = write_chunks_json(root, chunk_map, indexed_at, true); !r) return std::unexpected(r.error());
  if (auto r = write_chunk_shards(root, chunk_map, indexed_at, true); !r) return std::unexpected(r.error());
  if (auto r = write_query_cache(root, build_query_cache(doc)); !r) return std::unexpected(r.error());
  if (auto r = write_index_shards(root, doc, "build", builder); !r) return std::unexpected(r.error());
  if (clear_marker) clear_dirty_marker(root, seen_marker);
  return json{{"ok", true}, {"files", count}, {"symbols", symbols}, {"ms", ms()}};
}

}  // namespace qyx::index
