// The code index's functions in a process of their own, for tests that need a second process
// at the same files:
//   aoci_cli write-shards <root> <doc.json> [<doc.json>...] [--rounds N]
//       write_index_shards(root, doc, "build", {}) for each document in turn, N times over
//       (default 1); prints the last manifest, compact. Exit 1 with the error on failure.
//   aoci_cli read <file>
//       load_json_file_cached(file), printed compact ("null" when there is no usable file).
//   aoci_cli walk <root>
//       the walker's list for the project, sorted, as a JSON array (one path a line).
//   aoci_cli extract <file>
//       what the build extracts from one file: ext, symbols, symbols_detail, doc, keywords,
//       imports and chunks, pretty-printed.
//   aoci_cli build <root> [--force]
//       build_index; prints the result compact. Exit 1 with the error on failure.
//   aoci_cli query <root> <query> [<layer> <limit> <offset>]
//       query_index (limit 8, offset 0 by default); prints the reply compact. Exit 1 with the
//       error on failure.
//   aoci_cli hold-lock <root>
//       takes the project's index lock, prints "locked" and waits to be killed.
//   aoci_cli map <root> [<max_files> <max_symbols>]          (140 and 700 by default)
//   aoci_cli graph <root> <target> [<direction> <depth>]     ("" and 1 by default)
//   aoci_cli symbols <root> <query> [<limit>]                (limit 50 by default)
//   aoci_cli outline <root> <path>
//   aoci_cli layer-symbols <root> <layer> [<filter> <limit>] ("" and 50 by default)
//   aoci_cli dependents <root> <path> [<limit>]              (limit 20 by default)
//   aoci_cli contains <root> <path>
//       the index's read side: the reply printed compact (outline and dependents as arrays,
//       contains as true/false). Exit 1 with the error when map or graph fail.
//   aoci_cli health|verify|status <root>
//       check_index_health, verify_shards, index_status_report; the report printed compact.
//   aoci_cli repair <root>
//       repair_index_shards; prints the reply compact. Exit 1 with the error on failure.
//   aoci_cli chunks <root> [--layer L] [--limit N] [file...]
//       read_chunks_for_files with the files, else read_chunks_for_layer (limit 500).
//   aoci_cli hang-check <root> <file>
//       one thread writes <root>/.qyx/probe.json through write_file_atomic; once its temporary
//       file is there, the main thread loads <file> through the file cache and prints
//       {"loaded":…,"writer_done":…}, then ends the process.
// Every command runs under the process's own QYX_FAULT_POINTS: a "panic" is printed to
// standard error with exit code 3.
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/core/fs.hpp"
#include "common/core/json_read.hpp"
#include "common/core/json_write.hpp"
#include "index-core/query_engine.hpp"
#include "common/core/strings.hpp"
#include "index-core/chunk_reading.hpp"
#include "index-core/doc_keywords.hpp"
#include "index-core/fault_points.hpp"
#include "index-core/index_files.hpp"
#include "index-core/index_health.hpp"
#include "index-core/index_status.hpp"
#include "index-core/shard_repair.hpp"
#include "index-core/file_entry.hpp"
#include "index-core/index_build.hpp"
#include "index-core/index_lock.hpp"
#include "index-core/import_extract.hpp"
#include "index-core/json_file_cache.hpp"
#include "index-core/file_membership.hpp"
#include "index-core/module_graph.hpp"
#include "index-core/project_map.hpp"
#include "index-core/symbol_lookup.hpp"
#include "index-core/project_walker.hpp"
#include "index-core/shard_writer.hpp"
#include "index-core/symbol_extract.hpp"
#include "index-core/update_index.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
namespace index = qyx::index;

int usage() {
  std::fprintf(stderr, "usage: aoci_cli write-shards <root> <doc.json>... [--rounds N] | read <file> | walk <root> | extract <file> | build <root> [--force] | update <root> <path>... | hold-lock <root> | map|graph|symbols|outline|layer-symbols|dependents|contains <root> ...\n");
  return 2;
}

int write_shards(const std::vector<std::string>& args) {
  if (args.size() < 2) return usage();
  const fs::path root = args[0];
  long rounds = 1;
  std::vector<json> docs;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--rounds" && i + 1 < args.size()) {
      rounds = std::strtol(args[++i].c_str(), nullptr, 10);
      continue;
    }
    auto text = qyx::core::read_file(args[i]);
    auto doc = text ? qyx::core::parse_json(*text) : std::unexpected(qyx::core::JsonError{});
    if (!doc) {
      std::fprintf(stderr, "cannot read %s\n", args[i].c_str());
      return 1;
    }
    docs.push_back(std::move(*doc));
  }
  if (docs.empty()) return usage();
  json manifest;
  for (long r = 0; r < rounds; ++r)
    for (const auto& doc : docs) {
      auto m = index::write_index_shards(root, doc, "build", json::object());
      if (!m) {
        std::fprintf(stderr, "%s\n", m.error().c_str());
        return 1;
      }
      manifest = std::move(*m);
    }
  std::printf("%s\n", qyx::core::json_compact(manifest).c_str());
  return 0;
}

int walk(const fs::path& root) {
  std::vector<std::string> paths;
  index::walk_project_files(root, root, paths, 0);
  std::sort(paths.begin(), paths.end());
  std::printf("%s\n", json(paths).dump(0).c_str());
  return 0;
}

int extract(const fs::path& file) {
  auto text = qyx::core::read_file(file);
  if (!text || !qyx::core::is_valid_utf8(*text)) {
    std::fprintf(stderr, "cannot read %s as UTF-8 text\n", file.c_str());
    return 1;
  }
  const std::string path = file.generic_string();
  const std::string ext = index::file_ext(path);
  auto symbols = index::extract_file_symbols(ext, *text);
  std::string doc = index::extract_file_doc(ext, *text);
  auto keywords = index::extract_file_keywords(path, symbols.names, doc);
  auto chunks = index::build_file_chunks(path, *text, 0, text->size());
  json out{{"ext", ext},
           {"symbols", symbols.names},
           {"symbols_detail", symbols.detail},
           {"doc", doc},
           {"keywords", keywords},
           {"imports", index::extract_file_imports(ext, *text)},
           {"chunks", chunks ? (*chunks)["chunks"] : json::array()}};
  std::printf("%s\n", out.dump(2).c_str());
  return 0;
}

int build(const std::vector<std::string>& args) {
  if (args.empty() || args.size() > 2 || (args.size() == 2 && args[1] != "--force")) return usage();
  auto r = index::build_index(args[0], {.force = args.size() == 2});
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().c_str());
    return 1;
  }
  std::printf("%s\n", qyx::core::json_compact(*r).c_str());
  return 0;
}

// update <root> <path>...: the incremental update of the listed paths.
int update(const std::vector<std::string>& args) {
  if (args.size() < 2) return usage();
  auto r = index::update_project_index(args[0], std::vector<std::string>(args.begin() + 1, args.end()));
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().c_str());
    return 1;
  }
  std::printf("%s\n", qyx::core::json_compact(*r).c_str());
  return 0;
}

int query(const std::vector<std::string>& args) {
  if (args.size() < 2 || args.size() > 5) return usage();
  auto number = [&](std::size_t i, std::uint64_t def) {
    return i < args.size() ? std::strtoull(args[i].c_str(), nullptr, 10) : def;
  };
  auto r = index::query_index(args[0], args[1], args.size() > 2 ? args[2] : std::string(), number(3, 8), number(4, 0));
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().c_str());
    return 1;
  }
  std::printf("%s\n", qyx::core::json_compact(*r).c_str());
  return 0;
}

std::uint64_t number_arg(const std::vector<std::string>& args, std::size_t i, std::uint64_t def) {
  return i < args.size() ? std::strtoull(args[i].c_str(), nullptr, 10) : def;
}

int print_reply(const std::expected<json, std::string>& r) {
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().c_str());
    return 1;
  }
  std::printf("%s\n", qyx::core::json_compact(*r).c_str());
  return 0;
}

// The read side: map, graph, symbols, outline, layer-symbols, dependents, contains.
int read_side(std::string_view command, const std::vector<std::string>& args) {
  auto arg = [&](std::size_t i) { return i < args.size() ? args[i] : std::string(); };
  if (args.empty()) return usage();
  if (command == "map") return print_reply(index::build_project_map(args[0], number_arg(args, 1, 140), number_arg(args, 2, 700)));
  if (command == "graph" && args.size() >= 2)
    return print_reply(index::module_graph(args[0], args[1], arg(2), number_arg(args, 3, 1)));
  if (command == "symbols" && args.size() >= 2)
    return print_reply(index::lookup_symbols_detail(args[0], args[1], number_arg(args, 2, 50)));
  if (command == "outline" && args.size() == 2) return print_reply(json(index::file_symbol_outline(args[0], args[1])));
  if (command == "layer-symbols" && args.size() >= 2)
    return print_reply(index::layer_symbols(args[0], args[1], arg(2), number_arg(args, 3, 50)));
  if (command == "dependents" && args.size() >= 2)
    return print_reply(json(index::file_dependents(args[0], args[1], number_arg(args, 2, 20))));
  if (command == "contains" && args.size() == 2) return print_reply(json(index::index_contains_file(args[0], args[1])));
  return usage();
}

int hold_lock(const fs::path& root) {
  auto lock = index::IndexLock::acquire(root);
  if (!lock) {
    std::fprintf(stderr, "%s\n", lock.error().c_str());
    return 1;
  }
  std::printf("locked\n");
  std::fflush(stdout);
  for (;;) ::pause();
}

int print(const json& value) {
  std::printf("%s\n", qyx::core::json_compact(value).c_str());
  return 0;
}

int repair(const fs::path& root) {
  auto r = index::repair_index_shards(root);
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().c_str());
    return 1;
  }
  return print(*r);
}

int chunks(const std::vector<std::string>& args) {
  if (args.empty()) return usage();
  std::string layer;
  std::uint64_t limit = 500;
  std::vector<std::string> files;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--layer" && i + 1 < args.size())
      layer = args[++i];
    else if (args[i] == "--limit" && i + 1 < args.size())
      limit = std::strtoull(args[++i].c_str(), nullptr, 10);
    else
      files.push_back(args[i]);
  }
  return print(files.empty() ? index::read_chunks_for_layer(args[0], layer, limit)
                             : index::read_chunks_for_files(args[0], files, limit));
}

bool probe_temp_exists(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  bool found = false;
  while (dirent* e = ::readdir(d))
    if (std::string_view(e->d_name).starts_with(".probe.json.tmp")) found = true;
  ::closedir(d);
  return found;
}

int hang_check(const fs::path& root, const fs::path& file) {
  std::atomic<bool> done{false};
  std::thread writer([&] {
    (void)index::write_file_atomic(root / ".qyx" / "probe.json", "{}");
    done = true;
  });
  writer.detach();
  while (!probe_temp_exists(root / ".qyx") && !done) std::this_thread::yield();
  const json loaded = *index::load_json_file_cached(file);
  std::printf("%s\n", qyx::core::json_compact(json{{"loaded", loaded}, {"writer_done", done.load()}}).c_str());
  std::fflush(stdout);
  ::_exit(0);
}

int run(const std::string_view command, const std::vector<std::string>& args) {
  if (command == "write-shards") return write_shards(args);
  if (command == "health" && args.size() == 1) return print(index::check_index_health(args[0]));
  if (command == "verify" && args.size() == 1) return print(index::verify_shards(args[0]));
  if (command == "status" && args.size() == 1) return print(index::index_status_report(args[0]));
  if (command == "repair" && args.size() == 1) return repair(args[0]);
  if (command == "chunks") return chunks(args);
  if (command == "hang-check" && args.size() == 2) return hang_check(args[0], args[1]);
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  try {
    if (int rc = run(argv[1], std::vector<std::string>(argv + 2, argv + argc)); rc >= 0) return rc;
  } catch (const index::FaultPointPanic& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 3;
  }
  const std::string_view command = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  if (command == "write-shards") return write_shards(args);
  if (command == "read" && args.size() == 1) {
    std::printf("%s\n", qyx::core::json_compact(*index::load_json_file_cached(args[0])).c_str());
    return 0;
  }
  if (command == "walk" && args.size() == 1) return walk(args[0]);
  if (command == "extract" && args.size() == 1) return extract(args[0]);
  if (command == "build") return build(args);
  if (command == "update") return update(args);
  if (command == "query") return query(args);
  if (command == "hold-lock" && args.size() == 1) return hold_lock(args[0]);
  return read_side(command, args);
}
