// A small project on disk for the code-index tests: files written by relative path, the index
// files read back, and their modification times compared.
#pragma once
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/core/fs.hpp"
#include "common/proc/process.hpp"
#include "index-core/index_files.hpp"
#include "index-core/json_file_cache.hpp"
#include "tests/fixtures/build_paths.hpp"
#include "tests/fixtures/command_output.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace qyx::index::testing {

namespace fs = std::filesystem;

// The path below the root of the symbol file a layer manifest names for a layer.
inline std::string symbol_file_path(const nlohmann::json& manifest, const std::string& layer) {
  return ".qyx/aoci.shards/" + manifest["layers"][layer].value("symbol_file", std::string("?"));
}
inline std::string token_file_path(const nlohmann::json& manifest, const std::string& layer) {
  return ".qyx/aoci.shards/" + manifest["layers"][layer].value("token_file", std::string("?"));
}

class Project {
 public:
  const fs::path& root() const { return dir_.path(); }
  fs::path operator/(const std::string& rel) const { return dir_ / rel; }
  void write(const std::string& rel, const std::string& text) const {
    fs::create_directories((dir_ / rel).parent_path());
    qyx::testing::write_text(dir_ / rel, text);
  }
  // The full index and the chunk store as a reader sees them: the files with the shards of
  // later updates laid over them (an update writes those shards, not the files).
  nlohmann::json aoci() const { return *load_aoci_json(root()); }
  nlohmann::json files() const { return aoci()["files"]; }
  nlohmann::json chunks() const { return *load_chunks_json(root()); }
  nlohmann::json manifest() const { return read_json(index_shards_manifest_path(root())); }
  static nlohmann::json read_json(const fs::path& p) {
    auto text = core::read_file(p);
    return text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
  }
  // python3's json module reads every *.json file below .qyx as strict UTF-8 JSON: "ok N" for
  // N files, else the first file it could not read and why.
  std::string python_reads_index() const {
    return qyx::testing::command_output(
        "python3 -c 'import json,pathlib,sys\n"
        "n=0\n"
        "for p in sorted(pathlib.Path(sys.argv[1]).rglob(\"*.json\")):\n"
        "  try: json.loads(p.read_bytes().decode(\"utf-8\")); n+=1\n"
        "  except Exception as e: print(p, e); sys.exit(0)\n"
        "print(\"ok\", n)' '" +
        (root() / ".qyx").string() + "'");
  }
  // Every file below .qyx with its bytes and modification time.
  std::map<std::string, std::pair<std::string, fs::file_time_type>> index_files() const {
    std::map<std::string, std::pair<std::string, fs::file_time_type>> out;
    for (const auto& e : fs::recursive_directory_iterator(root() / ".qyx"))
      if (e.is_regular_file())
        out[e.path().lexically_relative(root()).string()] = {*core::read_file(e.path()), e.last_write_time()};
    return out;
  }

 private:
  qyx::testing::TempDir dir_;
};

// A top-level layer of `files` modules m000.py… (each importing the next, with 60 functions)
// whose layer shard and chunk shard run to several parts each, and a small layer pkg/.
inline void write_large_top_layer(const Project& p, int files = 80) {
  for (int i = 0; i < files; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "m%03d", i);
    char next[16];
    std::snprintf(next, sizeof next, "m%03d", (i + 1) % files);
    std::string text = std::string("import ") + next + "\n\n";
    for (int f = 0; f < 60; ++f)
      text += "def " + std::string(name) + "_function_" + std::to_string(f) + "(value):\n    return value + " +
              std::to_string(f) + "\n\n";
    p.write(std::string(name) + ".py", text);
  }
  p.write("pkg/util.py", "def util():\n    return 1\n");
}

// `aoci_cli hold-lock <root>` running, once it holds the project's index lock; killed (with
// its lock released by the kernel) when the value goes.
inline std::unique_ptr<proc::Child> hold_index_lock(const fs::path& root) {
  proc::SpawnOptions opts;
  opts.argv = {qyx::testing::aoci_cli_bin(), "hold-lock", root.string()};
  auto child = proc::Child::spawn(opts);
  if (!child) return nullptr;
  const bool locked = (*child)->wait_output(
      [](const std::string& out, const std::string&) { return out.find("locked") != std::string::npos; },
      std::chrono::seconds(30));
  return locked ? std::move(*child) : nullptr;
}

// True when nobody holds the project's index lock (its file may be there or not).
inline bool index_lock_is_free(const fs::path& root) {
  const int fd = ::open(index_lock_path(root).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// The error of an index folder that a plain file stands in for.
inline std::string not_a_folder_error(const fs::path& file) {
  return "AOCI: " + file.string() + " — файл, а не папка, и индекс не может храниться в нём; " +
         "удалите или переименуйте этот файл, и индекс создаст папку " + file.filename().string() + " заново";
}

}  // namespace qyx::index::testing
