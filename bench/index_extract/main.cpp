// Figures of the index's scanning half against universal-ctags on the same trees: the walk,
// the reading and each extraction (symbols, imports, doc, keywords, chunks) over the Python
// standard library, the Go source tree when installed, and generated trees of 10,000 and
// 50,000 files; definitions found in the Python tree against ctags' f/c/v tags; and module
// resolution over 12,500 to 50,000 entries of 30 imports each, half of them unresolved.
//   index_extract [trees|quick|resolve]   (quick: the Python tree and 10,000 generated files)
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <spawn.h>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/support/bench_support.hpp"
#include "common/core/fs.hpp"
#include "index-core/doc_keywords.hpp"
#include "index-core/file_entry.hpp"
#include "index-core/import_extract.hpp"
#include "index-core/module_resolve.hpp"
#include "index-core/project_walker.hpp"
#include "index-core/symbol_extract.hpp"

// Passed to posix_spawnp, so that ctags runs with this process's environment, PATH included.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace index = qyx::index;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Keeps fractions of a millisecond: scan adds up one span per file and phase, and whole
// milliseconds would round most of those to zero.
double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// ---- generated trees: Python, TypeScript, Rust, Go and C files of about 60 lines each.
std::string generated_text(int i, int kind) {
  const std::string n = std::to_string(i);
  std::string t;
  switch (kind) {
    case 0:
      // The import names file i + 1, which has another language: m0.py names .m1, but file 1 is
      // m1.ts. That does no harm here, since scan only extracts import strings and never resolves
      // them.
      t = "\"\"\"Module " + n + " of the generated tree.\"\"\"\nimport os\nfrom .m" + std::to_string(i + 1) +
          " import helper\nLIMIT_" + n + " = 10\n";
      for (int f = 0; f < 8; ++f)
        t += "\ndef handle_" + n + "_" + std::to_string(f) + "(value):\n    \"\"\"Handles one value.\"\"\"\n"
             "    total = value * 2\n    return total + LIMIT_" + n + "\n";
      t += "\nclass Service" + n + ":\n    def run(self):\n        return handle_" + n + "_0(1)\n";
      break;
    case 1:
      t = "// View " + n + " of the generated tree.\nimport { api } from './m" + std::to_string(i + 1) +
          "';\nimport React from 'react';\nexport const ROUTE_" + n + " = '/r" + n + "';\n";
      for (int f = 0; f < 8; ++f)
        t += "\nexport function render" + n + "_" + std::to_string(f) + "(props) {\n  const x = props.value;\n"
             "  return api.get(x);\n}\n";
      t += "\nexport class View" + n + " {\n  show() { return render" + n + "_0({}); }\n}\n";
      break;
    case 2:
      t = "//! Crate part " + n + " of the generated tree.\nuse crate::m" + std::to_string(i + 1) +
          "::Helper;\nuse std::collections::{HashMap, HashSet};\nmod inner;\n";
      for (int f = 0; f < 8; ++f)
        t += "\npub fn compute_" + n + "_" + std::to_string(f) + "(x: u64) -> u64 {\n    let y = x * 2;\n"
             "    y + 1\n}\n";
      t += "\npub struct Engine" + n + " {\n    size: usize,\n}\n";
      break;
    case 3:
      t = "// Package part of the generated tree, file " + n + ".\npackage gen\n\nimport (\n\t\"fmt\"\n\t\"strings\"\n)\n";
      for (int f = 0; f < 8; ++f)
        t += "\nfunc Process" + n + "_" + std::to_string(f) + "(s string) string {\n\tv := strings.ToUpper(s)\n"
             "\treturn fmt.Sprint(v)\n}\n";
      t += "\ntype Worker" + n + " struct {\n\tid int\n}\n";
      break;
    // Kind 4, the C files: generate passes i % 5, so nothing else lands here.
    default:
      t = "/* Unit " + n + " of the generated tree. */\n#include <stdio.h>\n#include \"m" + std::to_string(i + 1) +
          ".h\"\n";
      for (int f = 0; f < 8; ++f)
        t += "\nint step_" + n + "_" + std::to_string(f) + "(int x) {\n    int y = x * 2;\n    return y + 1;\n}\n";
      t += "\nstruct record_" + n + " {\n    int id;\n};\n";
  }
  return t;
}

fs::path generate(const fs::path& root, int files) {
  // The order must match the cases of generated_text, as one kind picks both the extension and the
  // text.
  static const char* kExt[] = {"py", "ts", "rs", "go", "c"};
  for (int i = 0; i < files; ++i) {
    const int kind = i % 5;
    // File 2345 becomes area1/part23/m2345.py: 2345 / 2000 is 1, 2345 / 100 is 23, and 2345 % 5 is
    // 0, Python.
    const fs::path dir = root / ("area" + std::to_string(i / 2000)) / ("part" + std::to_string(i / 100));
    // Files come in rising order and both folder numbers change only at multiples of 100, so the
    // first file of a part makes the folder for the other 99. Without the folder the stream below
    // would fail to open and write nothing, with no error shown.
    if (i % 100 == 0) fs::create_directories(dir);
    std::ofstream(dir / ("m" + std::to_string(i) + "." + kExt[kind]), std::ios::binary) << generated_text(i, kind);
  }
  return root;
}

// ---- one scan of a tree, phase by phase.
struct Scan {
  // Counts files that were read, not paths walked: a path whose read gives no value adds to
  // read_ms but not to files or bytes.
  std::size_t files = 0;
  double bytes = 0;
  double walk_ms = 0, read_ms = 0, symbols_ms = 0, imports_ms = 0, doc_ms = 0, keywords_ms = 0, chunks_ms = 0;
  std::map<std::string, std::size_t> defs;  // our definitions per .py path
  double extract_ms() const { return symbols_ms + imports_ms + doc_ms + keywords_ms + chunks_ms; }
  // The sum of the timed phases, not the wall time of scan, so the bookkeeping between phases is
  // left out.
  double total_ms() const { return walk_ms + read_ms + extract_ms(); }
};

Scan scan(const fs::path& root) {
  Scan s;
  auto t = Clock::now();
  std::vector<std::string> paths;
  index::walk_project_files(root, root, paths, 0);
  // The sort counts as walking time and gives a file order that doesn't depend on how the file
  // system lists folders.
  std::sort(paths.begin(), paths.end());
  s.walk_ms = ms_since(t);
  for (const auto& rel : paths) {
    t = Clock::now();
    auto file = index::read_indexable_file(root / rel);
    s.read_ms += ms_since(t);
    if (!file) continue;
    ++s.files;
    s.bytes += static_cast<double>(file->text.size());
    const std::string ext = index::file_ext(rel);
    t = Clock::now();
    auto symbols = index::extract_file_symbols(ext, file->text);
    s.symbols_ms += ms_since(t);
    t = Clock::now();
    auto imports = index::extract_file_imports(ext, file->text);
    s.imports_ms += ms_since(t);
    t = Clock::now();
    auto doc = index::extract_file_doc(ext, file->text);
    s.doc_ms += ms_since(t);
    t = Clock::now();
    // Must follow the symbol and doc phases, whose results it takes as input; its time covers only
    // the keyword work itself.
    auto keywords = index::extract_file_keywords(rel, symbols.names, doc);
    s.keywords_ms += ms_since(t);
    t = Clock::now();
    auto chunks = index::build_file_chunks(rel, file->text, file->mtime, file->size);
    s.chunks_ms += ms_since(t);
    // A Python file without definitions still gets an entry, of 0, so the size of defs is the
    // number of Python files read.
    if (ext == "py") s.defs[rel] = symbols.detail.size();
  }
  return s;
}

// Runs a program with its arguments, output to a file; its wall time in ms, or -1.
double run_timed(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // The pointers refer to the caller's strings, which outlive the spawn and the wait; the cast
  // only satisfies the char* signature of posix_spawnp.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto t = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  // The status is looked at only once waitpid has answered for this child. A program that could
  // not be started may also show up here, as exit status 127, so a missing ctags gives -1 either
  // way.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return ms_since(t);
}

// ctags parses only the languages listed, so files of other languages add no tags to the timed
// runs.
const char* kCtagsLanguages = "--languages=Python,Go,C,C++,JavaScript,Rust";

// ctags' tags of the given kinds per .py path of a tags file written with --excmd=number.
std::map<std::string, std::size_t> ctags_defs(const fs::path& tags, const fs::path& root, std::string_view kinds) {
  std::map<std::string, std::size_t> out;
  std::ifstream in(tags);
  std::string line;
  // ctags is given the absolute root and writes paths below it. Cutting this prefix turns
  // /usr/lib/python3.11/json/decoder.py into json/decoder.py, the form of the keys in Scan::defs,
  // without which the two maps would not match.
  const std::string prefix = root.string() + "/";
  while (std::getline(in, line)) {
    // Lines starting with !_ are ctags' own header records, not definitions.
    if (line.starts_with("!_")) continue;
    std::vector<std::string> fields;
    // Splits at tabs, with the last field running to the end of the line. The kind is expected at
    // index 3, after name, file and address. That is why the file must hold line numbers: a search
    // pattern as address could contain tabs itself and shift the kind.
    for (std::size_t pos = 0;;) {
      const auto tab = line.find('\t', pos);
      fields.push_back(line.substr(pos, tab == std::string::npos ? std::string::npos : tab - pos));
      if (tab == std::string::npos) break;
      pos = tab + 1;
    }
    if (fields.size() < 4) continue;
    std::string file = fields[1];
    if (file.starts_with(prefix)) file = file.substr(prefix.size());
    if (!file.ends_with(".py")) continue;
    // The size test makes sure there is a first character to read and keeps longer extension
    // fields from being counted by their first letter.
    if (fields[3].size() == 1 && kinds.find(fields[3][0]) != std::string_view::npos) ++out[file];
  }
  return out;
}

void tree_figures(const std::string& label, const fs::path& root, const fs::path& scratch, bool count_defs) {
  scan(root);  // warms the page cache for both tools
  const Scan s = scan(root);
  const fs::path tags = scratch / ("tags-" + label);
  run_timed({"ctags", "-R", kCtagsLanguages, "-f", tags.string(), root.string()});  // warm
  const double ctags_ms = run_timed({"ctags", "-R", kCtagsLanguages, "-f", tags.string(), root.string()});
  // Megabytes of 10^6 bytes, from the text that scan read, not from file sizes on disk.
  const double mb = s.bytes / 1e6;
  std::printf("%s: %zu files, %.1f MB\n", label.c_str(), s.files, mb);
  std::printf("  ours:  %.0f ms (walk %.0f, read %.0f, extract %.0f: symbols %.0f, imports %.0f, doc %.0f, keywords %.0f, "
              "chunks %.0f); %.0f files/s, %.1f MB/s\n",
              s.total_ms(), s.walk_ms, s.read_ms, s.extract_ms(), s.symbols_ms, s.imports_ms, s.doc_ms, s.keywords_ms,
              s.chunks_ms, s.files / (s.total_ms() / 1000), mb / (s.total_ms() / 1000));
  // The three shares add up to 100% apart from rounding, because total_ms is the sum of exactly
  // these parts.
  std::printf("  shares: walk %.0f%%, read %.0f%%, extract %.0f%%\n", 100 * s.walk_ms / s.total_ms(),
              100 * s.read_ms / s.total_ms(), 100 * s.extract_ms() / s.total_ms());
  // Leaves before the definition counts too, as they need a working ctags.
  if (ctags_ms < 0) {
    std::printf("  ctags: not run (universal-ctags missing or failed)\n");
    return;
  }
  // Both tools' rates use our file and byte counts, so they differ only by time. A ratio below 1
  // means ours was faster: 600 ms against 1,200 ms prints 0.50.
  std::printf("  ctags -R: %.0f ms; %.0f files/s, %.1f MB/s; ours / ctags = %.2f (extraction alone %.2f)\n", ctags_ms,
              s.files / (ctags_ms / 1000), mb / (ctags_ms / 1000), s.total_ms() / ctags_ms, s.extract_ms() / ctags_ms);
  if (!count_defs) return;
  const fs::path numbered = scratch / ("tags-n-" + label);
  // A separate, untimed run: ctags_defs needs line numbers as addresses, while the timed runs keep
  // ctags' default.
  run_timed({"ctags", "-R", "--languages=Python", "--excmd=number", "-f", numbered.string(), root.string()});
  const auto fcv = ctags_defs(numbered, root, "fcv"), with_members = ctags_defs(numbered, root, "fcvm");
  std::size_t ours_total = 0, fcv_total = 0, members_total = 0;
  // Goes by our paths, so tags in files that scan did not read are left out, and a file for which
  // ctags has no such tag adds 0. With 90 of ours against 60 f/c/v tags the line below prints
  // 150%; a total of 0 prints 0% instead of dividing by it.
  for (const auto& [path, n] : s.defs) {
    ours_total += n;
    if (auto it = fcv.find(path); it != fcv.end()) fcv_total += it->second;
    if (auto it = with_members.find(path); it != with_members.end()) members_total += it->second;
  }
  // Our "def" pattern also finds methods, which ctags tags as members (m).
  std::printf("  definitions in %zu .py files: ours %zu, ctags f/c/v %zu (ours %.0f%% of it), f/c/v/m %zu\n",
              s.defs.size(), ours_total, fcv_total, fcv_total ? 100.0 * ours_total / fcv_total : 0.0, members_total);
}

// ---- resolution: n entries in folders of 100, each with 15 imports that resolve (relative,
// dotted, folder index) and 15 that do not (no such module, stems of 3 or more letters).
json resolve_map(int n) {
  json files = json::object();
  for (int i = 0; i < n; ++i) {
    const std::string dir = "pkg" + std::to_string(i / 100);
    const std::string path = dir + "/m" + std::to_string(i) + ".py";
    json imports = json::array();
    for (int k = 1; k <= 15; ++k) {
      // Steps of 37 spread the targets over nearby folders, and the modulo wraps at the end so
      // that each target exists. The offset runs from 37 to 555, below the smallest n used, so no
      // entry imports itself. For i = 0: k = 1 gives .m37, k = 3 gives pkg1.m111 and k = 4 gives
      // pkg1/m148.
      const int j = (i + k * 37) % n;
      if (k % 3 == 0) imports.push_back("pkg" + std::to_string(j / 100) + ".m" + std::to_string(j));
      else if (j / 100 == i / 100) imports.push_back(".m" + std::to_string(j));
      else imports.push_back("pkg" + std::to_string(j / 100) + "/m" + std::to_string(j));
    }
    // Entry 100 gets external_lib0.missing3 to external_lib14.missing3, as 100 % 97 is 3. With 15
    // stems and 97 endings there are at most 1,455 distinct names, so the same unresolved names
    // recur across entries.
    for (int k = 0; k < 15; ++k) imports.push_back("external_lib" + std::to_string(k) + ".missing" + std::to_string(i % 97));
    files[path] = json{{"ext", "py"}, {"imports", std::move(imports)}};
  }
  return files;
}

void resolve_figures() {
  std::printf("resolve_module_imports (30 imports per entry, half unresolved):\n");
  // The size doubles each time: if the work grows linearly, the milliseconds double too and the
  // microseconds per import stay level.
  for (int n : {12500, 25000, 50000}) {
    // Built anew for each size and outside the timed span, because the resolver writes its results
    // into the map.
    json files = resolve_map(n);
    const auto t = Clock::now();
    index::resolve_module_imports(files);
    const double ms = ms_since(t);
    std::size_t edges = 0;
    // Entries start without deps, so this counts what the resolver wrote. The const operator[]
    // requires the key to exist, so the resolver must have set it on every entry, even those with
    // no match.
    for (const auto& e : files) edges += e["deps"].size();
    // 12,500 entries make 375,000 imports, so 750 ms would print as 2.00 us per import.
    std::printf("  %d entries: %.0f ms (%.2f us per import), %zu edges\n", n, ms, 1000 * ms / (n * 30.0), edges);
    if (n == 50000) {
      const auto& entry = files["pkg0/m0.py"];
      const auto t1 = Clock::now();
      std::size_t hits = 0;
      for (const auto& s : entry["imports"])
        hits += index::resolve_import_path("pkg0/m0.py", s.get<std::string>(), files).has_value();
      std::printf("  one file's 30 imports one by one (the update's relink), 50000 entries: %.1f ms, %zu resolved\n",
                  ms_since(t1), hits);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // No argument runs both halves, quick runs a shortened first half without the resolution, and an
  // unknown word runs nothing.
  const std::string only = argc > 1 ? argv[1] : "";
  const fs::path scratch = qyx::bench::scratch_dir("index-extract");
  // The file cap is raised before the first walk, since the largest generated tree has 50,000
  // files.
  if (only.empty() || only == "trees" || only == "quick") {
    ::setenv("QYX_INDEX_MAX_FILES", "100000", 1);
    tree_figures("python3.11 stdlib", "/usr/lib/python3.11", scratch, true);
    // Stops at the first folder found, since both paths can lead to the same tree, which would
    // then be measured twice.
    for (const char* go : {"/usr/share/go-1.19/src", "/usr/lib/go-1.19/src"})
      if (fs::is_directory(go)) {
        tree_figures("go 1.19 src", go, scratch, false);
        break;
      }
    for (int n : {10000, 50000}) {
      // Sizes come in rising order, so leaving the loop here skips only the 50,000-file tree.
      if (only == "quick" && n > 10000) break;
      const fs::path root = scratch / ("gen" + std::to_string(n));
      generate(root, n);
      tree_figures("generated " + std::to_string(n), root, scratch, false);
      std::error_code ec;
      // Removes each tree before the next is generated, so the two never take up disk space
      // together. The error_code form doesn't throw, so a failed removal doesn't end the run.
      fs::remove_all(root, ec);
    }
  }
  if (only.empty() || only == "resolve") resolve_figures();
  return 0;
}
