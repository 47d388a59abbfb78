// The code index's per-file extractors on any text a cloned repository may bring. The input's
// first line names the extension (else its first byte picks one); the rest, made valid UTF-8
// as the build only reads valid UTF-8, is the file. Checked: two runs agree; every name,
// import, doc, keyword and chunk text is valid UTF-8 within its byte and count limits; text
// after line 8000 changes no symbol, import, doc or keyword; resolution names only indexed
// files, never the importer.
#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/core/strings.hpp"
#include "fuzz/fuzz_check.hpp"
#include "index-core/doc_keywords.hpp"
#include "index-core/import_extract.hpp"
#include "index-core/module_resolve.hpp"
#include "index-core/symbol_extract.hpp"

using namespace qyx;
using nlohmann::json;

namespace {

constexpr const char* kExts[] = {"py", "pyw", "js",  "ts", "jsx", "tsx", "vue",  "svelte", "dart", "rs",  "cs",
                                 "go", "java", "kt", "css", "html", "htm", "md",  "c",      "h",    "cpp", "hpp",
                                 "cc", "txt",  "json", ""};

struct Extracted {
  index::FileSymbols symbols;
  std::vector<std::string> imports;
  std::string doc;
  std::vector<std::string> keywords;
  bool operator==(const Extracted& o) const {
    return symbols.names == o.symbols.names && symbols.detail == o.symbols.detail && imports == o.imports &&
           doc == o.doc && keywords == o.keywords;
  }
};

Extracted extract(const std::string& path, std::string_view ext, std::string_view text) {
  Extracted e;
  e.symbols = index::extract_file_symbols(ext, text);
  e.imports = index::extract_file_imports(ext, text);
  e.doc = index::extract_file_doc(ext, text);
  e.keywords = index::extract_file_keywords(path, e.symbols.names, e.doc);
  return e;
}

std::size_t count_lines(std::string_view text) {
  if (text.empty()) return 0;
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + (text.back() == '\n' ? 0 : 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  const auto nl = input.find('\n');
  std::string ext = nl == std::string_view::npos ? std::string() : std::string(input.substr(0, nl));
  std::string_view body = input;
  if (std::find(std::begin(kExts), std::end(kExts), ext) != std::end(kExts)) {
    body = input.substr(nl + 1);
  } else {
    ext = size == 0 ? "" : kExts[data[0] % std::size(kExts)];
  }
  const std::string text = core::utf8_lossy(body);
  const std::string path = ext.empty() ? "dir/file" : "dir/file." + ext;

  const Extracted once = extract(path, ext, text);
  FUZZ_CHECK(extract(path, ext, text) == once);

  const auto& names = once.symbols.names;
  FUZZ_CHECK(names.size() <= index::kMaxFileSymbols);
  FUZZ_CHECK(once.symbols.detail.size() == names.size());
  FUZZ_CHECK(std::is_sorted(names.begin(), names.end()));
  FUZZ_CHECK(std::adjacent_find(names.begin(), names.end()) == names.end());
  for (const auto& n : names) FUZZ_CHECK(!n.empty() && core::is_valid_utf8(n));
  for (const auto& d : once.symbols.detail) {
    FUZZ_CHECK(std::binary_search(names.begin(), names.end(), d["name"].get<std::string>()));
    FUZZ_CHECK(d["line"].get<std::size_t>() >= 1 && d["line"].get<std::size_t>() <= index::kMaxScannedLines);
  }

  // A line may add several imports, so the list ends at most one line's worth above the stop.
  for (const auto& s : once.imports) FUZZ_CHECK(!s.empty() && s.size() < index::kMaxImportBytes && core::is_valid_utf8(s));
  std::vector<std::string> sorted_imports = once.imports;
  std::sort(sorted_imports.begin(), sorted_imports.end());
  FUZZ_CHECK(std::adjacent_find(sorted_imports.begin(), sorted_imports.end()) == sorted_imports.end());

  FUZZ_CHECK(core::is_valid_utf8(once.doc));
  FUZZ_CHECK(core::utf8_length(once.doc) <= (ext == "md" ? 500u : 240u));
  FUZZ_CHECK(once.keywords.size() <= index::kMaxFileKeywords);
  FUZZ_CHECK(std::is_sorted(once.keywords.begin(), once.keywords.end()));
  FUZZ_CHECK(std::adjacent_find(once.keywords.begin(), once.keywords.end()) == once.keywords.end());
  for (const auto& k : once.keywords) FUZZ_CHECK(!k.empty() && core::is_valid_utf8(k));

  if (auto chunks = index::build_file_chunks(path, text, 1, text.size())) {
    const json& list = (*chunks)["chunks"];
    FUZZ_CHECK(!list.empty() && list.size() <= 8);
    std::size_t last = 0;
    for (const auto& c : list) {
      const std::size_t line = c["line"].get<std::size_t>();
      FUZZ_CHECK(line > last && (line - 1) % 40 == 0);
      last = line;
      const std::string& t = c["text"].get_ref<const std::string&>();
      FUZZ_CHECK(core::is_valid_utf8(t) && core::utf8_length(t) <= 4000);
      FUZZ_CHECK(core::trim_unicode(t).size() >= 13 || core::utf8_length(t) == 4000);
    }
  }

  // The same text as exactly 8000 lines, and with more text after them. A Markdown doc is
  // its first twelve non-empty lines wherever they stand, so there only symbols and imports.
  if (const std::size_t n = count_lines(text); n < index::kMaxScannedLines) {
    std::string padded = text;
    if (!padded.empty() && padded.back() != '\n') padded += '\n';
    padded.append(index::kMaxScannedLines - 1 - n, '\n');
    padded += "end";
    const Extracted base = extract(path, ext, padded);
    const Extracted more = extract(path, ext, padded + "\n" + text);
    if (ext == "md") {
      FUZZ_CHECK(more.symbols.detail == base.symbols.detail && more.imports == base.imports);
    } else {
      FUZZ_CHECK(more == base);
    }
  }

  json files = json::object();
  for (const char* p : {"dir/file", "dir/other.py", "dir/sub/index.ts", "src/lib.rs", "a/b/c.md", "Sys/Text.cs"})
    files[p] = json{{"ext", ""}, {"imports", json::array()}};
  files[path] = json{{"ext", ext}, {"imports", once.imports}, {"namespace", "Sys.Text"}};
  for (const auto& s : once.imports)
    if (auto r = index::resolve_import_path(path, s, files)) FUZZ_CHECK(files.contains(*r));
  json resolved = files;
  index::resolve_module_imports(resolved);
  for (const auto& d : resolved[path]["deps"]) FUZZ_CHECK(d != path && files.contains(d.get<std::string>()));
  return 0;
}
