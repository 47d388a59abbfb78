#include "index-core/index_build.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <random>
#include <thread>

#include "common/core/hash.hpp"
#include "common/core/json_read.hpp"
#include "common/core/os_error.hpp"
#include "index-core/dirty_marker.hpp"
#include "index-core/index_health.hpp"
#include "index-core/index_lock.hpp"
#include "index-core/index_writers.hpp"
#include "index-core/json_file_cache.hpp"
#include "index-core/json_member.hpp"
#include "index-core/query_engine.hpp"
#include "index-core/shard_writer.hpp"
#include "index-core/tests/index_test_support.hpp"
#include "index-core/update_index.hpp"

namespace qyx::index {
namespace {

using nlohmann::json;
using testing::Project;

json build_ok(const Project& p, BuildOptions o = {}) {
  auto r = build_index(p.root(), o);
  EXPECT_TRUE(r.has_value()) << r.error();
  return r ? *r : json();
}

// Project files a minute in the past, so that a build made now does not count them as written
// in its own second.
void backdate(const Project& p, const std::string& rel) {
  fs::last_write_time(p / rel, fs::file_time_type::clock::now() - std::chrono::minutes(1));
}

void write_old(const Project& p, const std::string& rel, const std::string& text) {
  p.write(rel, text);
  backdate(p, rel);
}

TEST(IndexBuild, AnEmptyProjectWritesEveryFileAndAMissingRootNone) {
  Project p;
  json r = build_ok(p);
  const std::string root = p.root().string();
  EXPECT_EQ(r["ok"], true);
  for (const char* k : {"chunks", "files", "reused", "skipped", "symbols", "shard_layers", "chunk_layers"})
    EXPECT_EQ(r[k], 0) << k;
  EXPECT_EQ(r["layers"], json::object());
  EXPECT_EQ(r["path"], root + "/.qyx/aoci.json");
  EXPECT_EQ(r["manifest"], root + "/.qyx/aoci.shards/manifest.json");
  EXPECT_EQ(r["chunk_manifest"], root + "/.qyx/chunks.shards/manifest.json");
  EXPECT_EQ(r["project"], root);
  const json& b = r["builder"];
  EXPECT_EQ(b["mode"], "build");
  for (const char* k : {"scan_ms", "parse_ms", "graph_ms"}) EXPECT_TRUE(b["phases"].contains(k)) << k;
  for (const char* k : {"lock_wait_ms", "finished_at", "total_ms", "write_ms", "build_ms"}) EXPECT_TRUE(b.contains(k)) << k;
  for (const char* f : {"aoci.json", "chunks.json", "aoci.query.json", "aoci.shards/manifest.json", "chunks.shards/manifest.json"})
    EXPECT_TRUE(fs::is_regular_file(p / (std::string(".qyx/") + f))) << f;
  const std::string chunks = *core::read_file(chunks_json_path(p.root()));
  EXPECT_EQ(chunks, R"({"complete":true,"files":{},"indexed_at":")" + r["indexed_at"].get<std::string>() + R"(","version":1})");
  // aoci.json's keys come in ascending order, pretty-printed.
  EXPECT_TRUE(core::read_file(aoci_json_path(p.root()))->starts_with("{\n  \"files\": {},\n  \"indexed_at\": "));

  auto missing = build_index(p / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "project не найден: " + (p / "nope").string());
  EXPECT_FALSE(fs::exists(p / "nope"));
  p.write("file", "x");
  EXPECT_EQ(build_index(p / "file").error(), "project не найден: " + (p / "file").string());
  EXPECT_FALSE(fs::exists(p / "file/.qyx"));

  // A .qyx that is a plain file: the error says what is in the way and what to do.
  Project q;
  q.write(".qyx", "not a folder");
  auto blocked = build_index(q.root());
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), testing::not_a_folder_error(q / ".qyx"));
  auto queried = query_index(q.root().string(), "x", "", 5, 0);
  ASSERT_FALSE(queried);
  EXPECT_EQ(queried.error(), blocked.error());
  EXPECT_EQ(*core::read_file(q / ".qyx"), "not a folder");
}

// A project in a git work tree: every file the build writes under .qyx stays out of the
// repository (its own exclude file lists the folder), and the user's .gitignore is untouched.
TEST(IndexBuild, TheIndexOfAGitWorkTreeNeverShowsInItsStatus) {
  Project p;
  const std::string cd = "cd '" + p.root().string() + "' && ";
  ASSERT_EQ(qyx::testing::command_output(cd + "git init -q && echo ok"), "ok");
  p.write("src/a.py", "def alpha():\n    pass\n");
  build_ok(p);
  ASSERT_TRUE(fs::exists(p / ".qyx/aoci.json"));
  EXPECT_EQ(qyx::testing::command_output(cd + "git status --porcelain --untracked-files=all"), "?? src/a.py");
  EXPECT_EQ(qyx::testing::command_output(cd + "git add -A --dry-run"), "add 'src/a.py'");
  EXPECT_FALSE(fs::exists(p / ".gitignore"));
}

TEST(IndexBuild, UnchangedFilesAreReusedUnlessForcedOrOldOrRacy) {
  Project p;
  write_old(p, "src/a.py", "import src.b\n\ndef alpha():\n    pass\n");
  write_old(p, "src/b.py", "def beta():\n    pass\n");
  write_old(p, "lib/c.rs", "pub fn gamma() {}\n");
  json first = build_ok(p);
  EXPECT_EQ(first["files"], 3);
  EXPECT_EQ(first["reused"], 0);
  const json files = p.files();
  EXPECT_FALSE(files["src/a.py"].contains("namespace"));
  EXPECT_EQ(files["src/a.py"]["deps"], json::array({"src/b.py"}));

  json second = build_ok(p);
  EXPECT_EQ(second["reused"], 3);
  EXPECT_EQ(second["skipped"], 0);
  EXPECT_EQ(p.files(), files);
  EXPECT_EQ(build_ok(p, {.force = true})["reused"], 0);
  EXPECT_EQ(p.files(), files);

  // An entry of an older index without symbols_detail is extracted again.
  json doc = p.aoci();
  doc["files"]["lib/c.rs"].erase("symbols_detail");
  ASSERT_TRUE(write_aoci_json(p.root(), doc));
  EXPECT_EQ(build_ok(p)["reused"], 2);
  EXPECT_EQ(p.files()["lib/c.rs"], files["lib/c.rs"]);

  // A same-size edit stamped with the index's own second (or later) cannot be told by its
  // stamp: it is extracted again.
  for (int later : {0, 1}) {
    const std::string at = p.aoci()["indexed_at"].get<std::string>();
    std::tm tm{};
    ::strptime(at.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
    const std::string text = later ? "def betb():\n    pass\n" : "def bet2():\n    pass\n";
    p.write("src/b.py", text);
    const timespec times[2] = {{::timegm(&tm) + later, 0}, {::timegm(&tm) + later, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (p / "src/b.py").c_str(), times, 0), 0);
    json r = build_ok(p);
    EXPECT_EQ(r["reused"], 2) << later;
    EXPECT_EQ(p.files()["src/b.py"]["content_hash"], core::fnv1a64_hex(text)) << later;
    backdate(p, "src/b.py");
    build_ok(p);
  }
}

// A build whose inputs did not change writes and syncs nothing, and still says what it found.
// Only files stamped in the second of the last pass are read (their hashes decide); every
// derived file must be of that pass, or the build writes them all again.
TEST(IndexBuild, ABuildThatFindsNothingChangedWritesNothing) {
  Project p;
  write_old(p, "src/a.py", "import src.b\n\ndef alpha():\n    pass\n");
  write_old(p, "src/b.py", "def beta():\n    pass\n");
  write_old(p, "lib/c.rs", "pub fn gamma() {}\n");
  write_old(p, "src/__init__.py", "");  // an entry without chunks
  const json first = build_ok(p);
  // The derived files (the lock's own file is taken anew by every writer).
  auto derived = [&] {
    auto files = p.index_files();
    files.erase(".qyx/index.lock");
    return files;
  };
  const auto on_disk = derived();
  // A folder whose time moved with no file changed (a temporary file came and went): the
  // folder record is left as it is too.
  p.write("src/scratch.tmp", "x");
  fs::remove(p / "src/scratch.tmp");
  json again = build_ok(p);
  EXPECT_EQ(again["unchanged"], true) << again.dump();
  EXPECT_EQ(again["builder"]["mode"], "unchanged");
  for (const char* k : {"files", "symbols", "chunks", "indexed_at", "layers", "shard_layers", "chunk_layers", "shard_bytes"})
    EXPECT_EQ(again[k], first[k]) << k;
  EXPECT_EQ(again["reused"], 4);
  EXPECT_EQ(derived(), on_disk);  // bytes and modification times

  // The same bytes stamped in (or after) the second of the last pass: a stamp cannot tell an
  // edit there, the stored hash says nothing changed.
  const auto b_stamp = fs::last_write_time(p / "src/b.py");
  fs::last_write_time(p / "src/b.py", fs::file_time_type::clock::now() + std::chrono::hours(1));
  EXPECT_EQ(build_ok(p)["unchanged"], nullptr) << "the stamp differs from the entry's";
  const auto written = derived();
  EXPECT_EQ(build_ok(p)["unchanged"], true);
  EXPECT_EQ(derived(), written);
  fs::last_write_time(p / "src/b.py", b_stamp);

  // A derived file missing or of another pass, an edit, a new file, a removed one: written again.
  // A file or two changed: written as an update writes them, unless the shards earlier updates
  // laid over the whole-index files outgrew them (in a project this small, after one update).
  struct Case {
    const char* what;
    const char* mode;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"query cache gone", "build", [&] { fs::remove(query_cache_path(p.root())); }},
      {"chunk manifest of another pass", "build",
       [&] {
         json m = Project::read_json(chunk_shards_manifest_path(p.root()));
         m["indexed_at"] = "2000-01-01T00:00:00Z";
         ASSERT_TRUE(core::write_atomic(chunk_shards_manifest_path(p.root()), m.dump()));
         forget_cached_json(IndexJsonCache::chunk_shards_manifest, p.root());
       }},
      {"edit", "update", [&] { write_old(p, "src/b.py", "def beta_two():\n    pass\n"); }},
      {"new file", "build", [&] { write_old(p, "src/d.py", "def delta():\n    pass\n"); }},
      {"removed file", "update", [&] { fs::remove(p / "src/d.py"); }},
  };
  for (const auto& c : cases) {
    c.change();
    json w = build_ok(p);
    EXPECT_EQ(w["unchanged"], nullptr) << c.what;
    EXPECT_EQ(w["builder"]["mode"], c.mode) << c.what;
    EXPECT_TRUE(index_pass_complete(p.root(), p.aoci())) << c.what;
    EXPECT_EQ(build_ok(p)["unchanged"], true) << c.what;
  }
}

TEST(IndexBuild, OnlyTheExactValueOneOfTheVerifySettingRereadsAFileWithItsStampRestored) {
  struct Case {
    const char* value;
    bool reread;
  };
  for (const Case c : {Case{"1", true}, Case{"true", false}, Case{" 1", false}, Case{nullptr, false}}) {
    Project p;
    write_old(p, "m.py", "def one():\n    pass\n");
    build_ok(p);
    const auto stamp = fs::last_write_time(p / "m.py");
    p.write("m.py", "def two():\n    pass\n");
    fs::last_write_time(p / "m.py", stamp);
    qyx::testing::ScopedEnv env("QYX_INDEX_VERIFY_HASH", c.value);
    json r = build_ok(p);
    EXPECT_EQ(r["reused"], c.reread ? 0 : 1) << (c.value ? c.value : "unset");
    EXPECT_EQ(p.files()["m.py"]["symbols"], json::array({c.reread ? "two" : "one"})) << (c.value ? c.value : "unset");
  }
}

TEST(IndexBuild, SizeEncodingAndDeletedFilesDecideWhatIsIndexed) {
  Project p;
  p.write("big/exact.md", std::string(2'000'000, 'a'));
  p.write("big/over.md", std::string(2'000'001, 'a'));
  p.write("bad.py", "def x():\n    return '\xff\xfe'\n");
  p.write("hello.md", "hello\n");
  p.write("gone/g.py", "def g():\n    pass\n");
  p.write("name\xff.py", "def unnamed():\n    pass\n");  // no index key can name it
  json r = build_ok(p);
  EXPECT_EQ(r["files"], 3);
  EXPECT_EQ(r["skipped"], 3);
  EXPECT_EQ(p.aoci()["stats"]["skipped"], 3);
  EXPECT_EQ(build_ok(p)["skipped"], 3);  // found again by a build that changes nothing
  json files = p.files();
  EXPECT_TRUE(files.contains("big/exact.md"));
  EXPECT_FALSE(files.contains("big/over.md"));
  EXPECT_FALSE(files.contains("bad.py"));
  EXPECT_EQ(files["hello.md"]["content_hash"], "a9bc80cca21f28b3");
  EXPECT_EQ(content_hash_hex("hello\n"), "a9bc80cca21f28b3");
  ASSERT_TRUE(p.chunks()["files"].contains("gone/g.py"));

  fs::remove_all(p / "gone");
  r = build_ok(p);
  EXPECT_FALSE(p.files().contains("gone/g.py"));
  EXPECT_FALSE(p.aoci()["layers"].contains("gone"));
  EXPECT_FALSE(r["layers"].contains("gone"));
  EXPECT_FALSE(p.chunks()["files"].contains("gone/g.py"));
}

// The files of the walk are indexed by several workers and merged in path order: the index must
// be what one worker writes, byte for byte, for fresh, reused and skipped files alike; and a
// build that keeps the texts of unchanged entries must write what one from nothing writes.
TEST(IndexBuild, AnyWorkerCountWritesTheSameBytes) {
  Project p;
  const char* exts[] = {"py", "ts", "rs", "go", "md", "cs", "vue"};
  for (int n = 0; n < 240; ++n) {
    const std::string s = std::to_string(n), t = std::to_string((n * 7 + 3) % 240);
    const std::string ext = exts[n % 7];
    const std::string rel = "l" + std::to_string(n % 5) + "/d" + std::to_string(n % 3) + "/m" + s + "." + ext;
    std::string text = "// m" + s + "\nimport m" + t + "\nclass C" + s + " {}\nnamespace N" + s + " {}\n";
    for (int line = 0; line < n % 90; ++line) text += "def f" + s + "_" + std::to_string(line) + "(): pass\n";
    write_old(p, rel, text);
  }
  write_old(p, "bad.py", "x = '\xff'\n");
  write_old(p, "top.md", "# Top\n\nSee [a](l0/d0/m0.py).\n");
  // Index files with the build's own time stamps taken out: the texts that differ between two
  // builds of the same tree.
  auto snapshot = [&] {
    const std::string at = p.aoci()["indexed_at"];
    std::map<std::string, std::string> out;
    for (auto& [name, file] : p.index_files()) {
      if (name.ends_with(".lock") || name.ends_with("index.folders.json")) continue;
      std::string bytes = file.first;
      if (name.ends_with("manifest.json")) {
        json m = json::parse(bytes);
        m.erase("builder");
        // The hash and size of bytes with the time in them: a time is written with 3, 6 or 9
        // digits of its second, whichever it needs. The shards are compared, their times masked.
        for (auto& layer : m["layers"]) {
          layer.erase("hash");
          layer.erase("bytes");
        }
        m["stats"].erase("shard_bytes");
        bytes = m.dump();
      }
      for (std::size_t at_pos; (at_pos = bytes.find(at)) != std::string::npos;) bytes.replace(at_pos, at.size(), "T");
      out[name] = std::move(bytes);
    }
    return out;
  };
  // Names the files that differ and where, rather than printing whole indexes.
  auto expect_same = [](const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b,
                        const char* label) {
    EXPECT_EQ(a.size(), b.size()) << label;
    for (const auto& [name, bytes] : a) {
      auto other = b.find(name);
      if (other == b.end()) {
        ADD_FAILURE() << label << ": only one has " << name;
        continue;
      }
      if (bytes == other->second) continue;
      const auto at = std::mismatch(bytes.begin(), bytes.end(), other->second.begin(), other->second.end()).first - bytes.begin();
      const auto from = at > 60 ? at - 60 : 0;
      ADD_FAILURE() << label << ": " << name << " differs at " << at << ":\n" << bytes.substr(from, 120) << "\n"
                    << other->second.substr(from, 120);
    }
  };
  auto built_with = [&](const char* workers, BuildOptions o) {
    qyx::testing::ScopedEnv env("QYX_INDEX_WORKERS", workers);
    build_ok(p, o);
    return snapshot();
  };
  const auto one = built_with("1", {.force = true});
  ASSERT_EQ(p.files().size(), 241u);
  expect_same(built_with("7", {.force = true}), one, "7 workers");
  expect_same(built_with("16", {.force = true}), one, "16 workers");

  // Some files changed, added and removed: a build reusing the rest equals one from nothing.
  for (int n : {5, 77, 150}) write_old(p, "l" + std::to_string(n % 5) + "/d" + std::to_string(n % 3) + "/m" + std::to_string(n) + "." + exts[n % 7], "def changed():\n    pass\n");
  write_old(p, "l9/new.py", "import m1\n");
  fs::remove(p / "l1/d1/m1.ts");
  const json reused = [&] {
    qyx::testing::ScopedEnv env("QYX_INDEX_WORKERS", "7");
    return build_ok(p);
  }();
  EXPECT_EQ(reused["reused"], 237);
  EXPECT_EQ(reused["files"], 241);
  // Those few are taken in as an update takes them (their layers' shards over the files of the
  // last full pass): what readers make of the index is what a build from nothing writes.
  auto current = [&] {
    json doc = p.aoci();
    doc["stats"].erase("reused");
    return json{{"files", doc["files"]},
                {"layers", doc["layers"]},
                {"stats", doc["stats"]},
                {"chunks", p.chunks()["files"]},
                {"query", json_member(*load_query_cache_json(p.root()), "files")}};
  };
  const json parallel = current();
  built_with("1", {.force = true});
  const json fresh = current();
  for (const char* k : {"files", "layers", "stats", "chunks", "query"}) EXPECT_EQ(parallel[k], fresh[k]) << k;
}

TEST(IndexBuild, AnUpdateSkipsFifosAndLinksAsTheWalkDoes) {
  Project p;
  write_old(p, "a.py", "def a():\n    pass\n");
  p.write("../outside-" + std::to_string(::getpid()) + ".py", "def secret():\n    pass\n");
  const fs::path outside = p.root().parent_path() / ("outside-" + std::to_string(::getpid()) + ".py");
  build_ok(p);
  ASSERT_EQ(::mkfifo((p / "pipe.py").c_str(), 0644), 0);
  fs::create_symlink(p / "a.py", p / "inner.py");
  fs::create_symlink(outside, p / "outer.py");
  auto r = update_project_index(p.root(), {"pipe.py", "inner.py", "outer.py"});  // returns: nothing blocks
  ASSERT_TRUE(r) << r.error();
  json files = p.files();
  EXPECT_EQ(files.size(), 1u);
  EXPECT_FALSE(files.contains("outer.py"));
  EXPECT_EQ(build_ok(p)["files"], 1);
  fs::remove(outside);
}

TEST(IndexBuild, TheIndexLockAcrossProcesses) {
  Project p;
  write_old(p, "a.py", "def a():\n    pass\n");
  build_ok(p);
  p.write(".qyx/index.dirty.json", R"([{"path":"a.py","ts":"x"}])");
  auto before = p.index_files();
  before.erase(".qyx/index.lock");
  {
    // Held through all attempts: about 5 s, then the refusal, nothing written.
    auto holder = testing::hold_index_lock(p.root());
    ASSERT_TRUE(holder);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = build_index(p.root());
    const auto waited = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "index.lock занят: " + p.root().string());
    EXPECT_GE(waited, std::chrono::milliseconds(4500));
    EXPECT_LE(waited, std::chrono::seconds(20));
    auto after = p.index_files();
    after.erase(".qyx/index.lock");
    EXPECT_EQ(after, before);

    // The holder dies without a word: the kernel lets go of its lock.
    holder->kill_tree(SIGKILL);
    ASSERT_TRUE(holder->wait_for(std::chrono::seconds(30)));
    const auto t1 = std::chrono::steady_clock::now();
    json taken = build_ok(p);
    EXPECT_LT(taken["builder"]["lock_wait_ms"].get<std::uint64_t>(), 1000u);
    EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::seconds(4));
  }
  EXPECT_FALSE(fs::exists(p / ".qyx/index.dirty.json"));

  // A leftover file of any age is taken at once and kept, holding the last holder's pid.
  fs::last_write_time(index_lock_path(p.root()), fs::file_time_type::clock::now() - std::chrono::hours(1));
  EXPECT_LT(build_ok(p)["builder"]["lock_wait_ms"].get<std::uint64_t>(), 1000u);
  EXPECT_EQ(*core::read_file(index_lock_path(p.root())), std::to_string(::getpid()) + "\n");
  EXPECT_TRUE(testing::index_lock_is_free(p.root()));

  // Two processes at once: one waits, both succeed, every file whole.
  for (int i = 0; i < 30; ++i) write_old(p, "m/f" + std::to_string(i) + ".py", "def f" + std::to_string(i) + "():\n    pass\n");
  proc::SpawnOptions opts;
  opts.argv = {qyx::testing::aoci_cli_bin(), "build", p.root().string(), "--force"};
  auto one = proc::Child::spawn(opts);
  auto two = proc::Child::spawn(opts);
  ASSERT_TRUE(one && two);
  EXPECT_EQ((*one)->wait_for(std::chrono::seconds(60)), 0) << (*one)->err();
  EXPECT_EQ((*two)->wait_for(std::chrono::seconds(60)), 0) << (*two)->err();
  EXPECT_TRUE(p.python_reads_index().starts_with("ok ")) << p.python_reads_index();
  EXPECT_EQ(p.files().size(), 31u);
}

TEST(IndexBuild, BuildsAndUpdatesOfEightThreadsRunOneAfterAnother) {
  Project p;
  write_old(p, "a.py", "def a():\n    pass\n");
  build_ok(p);
  std::atomic<int> inside{0}, most{0}, ok{0};
  set_update_step_hook_for_tests([&](std::string_view step) {
    if (step == "locked") {
      const int now = ++inside;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } else {
      --inside;
    }
  });
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&, i] {
        const std::string rel = "t" + std::to_string(i) + ".py";
        p.write(rel, "def t" + std::to_string(i) + "():\n    pass\n");
        const bool done = i % 2 ? build_index(p.root()).has_value() : update_project_index(p.root(), {rel}).has_value();
        if (done) ++ok;
      });
  }
  set_update_step_hook_for_tests({});
  EXPECT_EQ(ok, 8);
  EXPECT_EQ(most, 1);
  EXPECT_EQ(p.files().size(), 9u);
  EXPECT_TRUE(p.python_reads_index().starts_with("ok ")) << p.python_reads_index();
}

TEST(IndexBuild, AFailedWriterKeepsTheMarkerAndWhatWasWrittenBeforeIt) {
  Project p;
  write_old(p, "a.py", "def a():\n    pass\n");
  build_ok(p);
  const auto before = p.index_files();
  write_old(p, "b.py", "def b():\n    pass\n");
  p.write(".qyx/index.dirty.json", R"([{"path":"b.py","ts":"x"}])");
  fs::remove_all(p / ".qyx/aoci.shards");
  p.write(".qyx/aoci.shards", "not a folder");
  auto r = build_index(p.root());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), testing::not_a_folder_error(p / ".qyx/aoci.shards"));
  const auto after = p.index_files();
  for (const char* f : {".qyx/aoci.json", ".qyx/chunks.json", ".qyx/aoci.query.json", ".qyx/chunks.shards/manifest.json"})
    EXPECT_NE(after.at(f).first, before.at(f).first) << f;
  EXPECT_TRUE(fs::exists(p / ".qyx/index.dirty.json"));
  EXPECT_TRUE(testing::index_lock_is_free(p.root()));

  // A marking made while a build runs survives it.
  fs::remove(p / ".qyx/aoci.shards");
  set_update_step_hook_for_tests([&](std::string_view step) {
    if (step != "locked") return;
    std::lock_guard lock(dirty_marker_mutex());
    qyx::testing::write_text(dirty_marker_path(p.root()), R"([{"path":"b.py","ts":"x"},{"path":"c.py","ts":"2"}])");
  });
  build_ok(p);
  set_update_step_hook_for_tests({});
  EXPECT_TRUE(fs::exists(p / ".qyx/index.dirty.json"));
  build_ok(p);
  EXPECT_FALSE(fs::exists(p / ".qyx/index.dirty.json"));
}

TEST(IndexBuild, AReaderNeverMeetsAMissingOrPartialIndexWhileBuildsRun) {
  Project p;
  for (int i = 0; i < 200; ++i)
    write_old(p, "l" + std::to_string(i % 5) + "/f" + std::to_string(i) + ".py", "def f" + std::to_string(i) + "():\n    pass\n");
  build_ok(p);
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::string fault;
  std::jthread reader([&] {
    while (!stop && fault.empty()) {
      for (const fs::path& f : {aoci_json_path(p.root()), index_shards_manifest_path(p.root())}) {
        auto text = core::read_file(f);
        if (!text) fault = f.string() + " missing";
        else if (!core::parse_json(*text)) fault = f.string() + " partial";
      }
      ++reads;
    }
  });
  for (int i = 0; i < 6; ++i) build_ok(p, {.force = true});
  stop = true;
  reader.join();
  EXPECT_EQ(fault, "");
  EXPECT_GT(reads, 0);
}

TEST(ChunkWriters, ShardsManifestErrorsAndTheCache) {
  Project p;
  ASSERT_TRUE(ensure_index_dir(p.root()));
  json chunk_map{{"docs/a.md", {{"chunks", json::array({{{"line", 1}, {"text", "x"}}})}, {"mtime", 1}, {"size", 1}}},
                 {"top.md", {{"chunks", json::array({{{"line", 1}, {"text", "y"}}, {{"line", 9}, {"text", "z"}}})}, {"mtime", 2}, {"size", 3}}}};
  auto m = write_chunk_shards(p.root(), chunk_map, "T", false);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ((*m)["complete"], false);
  EXPECT_EQ((*m)["stats"], json({{"chunks", 3}, {"files", 2}, {"layers", 2}, {"shard_bytes", (*m)["stats"]["shard_bytes"]},
                                 {"shards_reused", 0}, {"shards_written", 2}}));
  EXPECT_FALSE(m->contains("file_layers"));
  EXPECT_EQ((*m)["full_index_at"], "T");
  EXPECT_EQ((*m)["layers"]["docs"]["indexed_at"], "T");
  const fs::path dir = p / ".qyx/chunks.shards";
  EXPECT_EQ(*core::read_file(dir / "docs.json"),
            R"({"version":1,"indexed_at":"T","complete":false,"layer":"docs","files":{"docs/a.md":{"chunks":[{"line":1,"text":"x"}],"mtime":1,"size":1}}})");
  EXPECT_TRUE(fs::exists(dir / "-root--139331c8.json"));
  EXPECT_EQ(p.read_json(dir / "manifest.json"), *m);
  EXPECT_EQ((*m)["layers"]["docs"]["hash"], core::fnv1a64_hex(*core::read_file(dir / "docs.json")));

  auto again = write_chunk_shards(p.root(), chunk_map, "T", false);
  EXPECT_EQ((*again)["stats"]["shards_reused"], 2);
  EXPECT_EQ((*again)["stats"]["shards_written"], 0);

  // A folder in a shard's place and one in the manifest's make the errors; a stray shard goes
  // only once a manifest is written (the one before may name it).
  p.write(".qyx/chunks.shards/old.json", "{}");
  fs::remove(dir / "docs.json");
  fs::create_directories(dir / "docs.json/x");
  auto bad = write_chunk_shards(p.root(), chunk_map, "U", true);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("chunk shard " + (dir / "docs.json").string() + ": ")) << bad.error();
  fs::remove_all(dir / "docs.json");
  fs::remove(dir / "manifest.json");
  fs::create_directories(dir / "manifest.json/x");
  bad = write_chunk_shards(p.root(), chunk_map, "U", true);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("chunks manifest: ")) << bad.error();
  EXPECT_TRUE(fs::exists(dir / "old.json"));
  fs::remove_all(dir / "manifest.json");
  ASSERT_TRUE(write_chunk_shards(p.root(), chunk_map, "U", true));
  EXPECT_FALSE(fs::exists(dir / "old.json"));

  ASSERT_TRUE(write_chunks_json(p.root(), chunk_map, "T", true));
  const json stats = cache_stats_json();
  auto loaded = load_chunks_json(p.root());
  EXPECT_EQ(cache_stats_json()["hits"].get<std::uint64_t>(), stats["hits"].get<std::uint64_t>() + 1);
  EXPECT_EQ((*loaded)["files"], chunk_map);
  EXPECT_EQ(p.read_json(chunks_json_path(p.root())), *loaded);
}

TEST(QueryCache, ReducedEntriesHoldTheTenKeys) {
  json doc{{"version", 1}, {"project", "/p"}, {"indexed_at", "T"}, {"stats", json::object()},
           {"files", {{"a.py", {{"path", "a.py"}, {"layer", "(root)"}, {"ext", "py"}, {"size", 3}, {"mtime", 4},
                                {"content_hash", "h"}, {"symbols", {"a"}}, {"symbols_detail", json::array()},
                                {"keywords", {"a"}}, {"imports", json::array()}, {"deps", json::array()},
                                {"dependents", json::array()}}}}}};
  const json q = build_query_cache(doc);
  EXPECT_EQ(q["version"], 1);
  EXPECT_EQ(q["project"], "/p");
  EXPECT_EQ(q["indexed_at"], "T");
  const json& e = q["files"]["a.py"];
  EXPECT_EQ(e.size(), 10u);
  EXPECT_EQ(e["doc"], nullptr);
  EXPECT_EQ(e["path"], "a.py");
  for (const char* gone : {"content_hash", "mtime", "size"}) EXPECT_FALSE(e.contains(gone)) << gone;
  EXPECT_EQ(build_query_cache(json::object())["project"], nullptr);
}

// Edits, new files, deletions, renames and links, each taken in by an update of the touched
// paths: the index must then be what a forced build of the same tree writes.
TEST(IndexUpdate, EveryStepEqualsAForcedBuildOfTheSameTree) {
  Project p, twin;
  const std::vector<std::string> exts = {"py", "rs", "ts", "go", "md"};
  auto text_of = [&](const std::string& ext, int n, int target) {
    const std::string t = std::to_string(target), s = std::to_string(n);
    if (ext == "py") return "import m" + t + "\n\ndef f" + s + "():\n    pass\n";
    if (ext == "rs") return "use crate::m" + t + ";\npub fn f" + s + "() {}\n";
    if (ext == "ts") return "import { x } from './m" + t + "';\nexport function f" + s + "() {}\n";
    if (ext == "go") return "package m\n\nimport \"m" + t + "\"\n\nfunc F" + s + "() {}\n";
    return "# Note " + s + "\n\nSee m" + t + ".\n";
  };
  std::mt19937 rng(40);
  std::vector<std::string> present;
  auto path_of = [&](int n) { return (n % 3 ? "pkg" + std::to_string(n % 3) + "/" : std::string()) + "m" + std::to_string(n) + "." + exts[n % exts.size()]; };
  for (int n = 0; n < 12; ++n) {
    present.push_back(path_of(n));
    write_old(p, present.back(), text_of(exts[n % exts.size()], n, (n + 1) % 12));
  }
  build_ok(p);
  int next = 12;
  auto compare = [&](int step) {
    // The twin holds the same tree, built from nothing.
    fs::remove_all(twin.root());
    fs::create_directories(twin.root());
    for (const auto& e : fs::recursive_directory_iterator(p.root())) {
      const auto rel = e.path().lexically_relative(p.root());
      if (rel.begin()->string() == ".qyx") continue;
      if (e.is_symlink()) fs::create_symlink(fs::read_symlink(e.path()), twin / rel.string());
      else if (e.is_directory()) fs::create_directories(twin / rel.string());
      else fs::copy_file(e.path(), twin / rel.string()), fs::last_write_time(twin / rel.string(), e.last_write_time());
    }
    build_ok(twin, {.force = true});
    json a = p.files(), b = twin.files();
    for (auto* f : {&a, &b})
      for (auto& e : *f) e.erase("namespace");
    EXPECT_EQ(a, b) << "step " << step;
    // The update's counts, kept up by what each pass changes, are those of the whole tree.
    const json ours = p.aoci(), built = twin.aoci();
    EXPECT_EQ(ours["layers"], built["layers"]) << "step " << step;
    for (const char* count : {"files", "symbols", "edges"})
      EXPECT_EQ(ours["stats"][count], built["stats"][count]) << count << " step " << step;
    EXPECT_EQ(p.chunks()["files"], twin.chunks()["files"]) << "step " << step;
    // Shards and chunk shards match their manifests byte for byte.
    for (const auto* sub : {"aoci.shards", "chunks.shards"}) {
      const json m = p.read_json(p / ".qyx" / sub / "manifest.json");
      for (const auto& [layer, entry] : m["layers"].items()) {
        const auto bytes = core::read_file(p / ".qyx" / sub / entry["shard"].get<std::string>());
        ASSERT_TRUE(bytes) << sub << " " << layer;
        EXPECT_EQ(core::fnv1a64_hex(*bytes), entry["hash"]) << sub << " " << layer << " step " << step;
        EXPECT_EQ(bytes->size(), entry["bytes"]) << sub << " " << layer;
      }
    }
  };
  // The update writes the shards of the layers it touched and lays them over the whole-index
  // files: each shard must be byte for byte what the writers make of the same content serialised
  // whole, but for the id of the pass that wrote it, and the current query cache that of the
  // current full index.
  auto same_bytes_as_whole_writers = [&](int step) {
    Project scratch;
    const json doc = p.aoci(), store = p.chunks();
    const std::string at = store["indexed_at"];
    ASSERT_TRUE(write_chunk_shards(scratch.root(), store["files"], at, store["complete"]));
    ASSERT_TRUE(write_index_shards(scratch.root(), doc, "update", json::object()));
    EXPECT_EQ(*load_query_cache_json(p.root()), build_query_cache(doc)) << "step " << step;
    auto shards_of = [](const Project& q) {
      auto files = q.index_files();
      std::erase_if(files, [](const auto& f) {
        return f.first.find(".shards/") == std::string::npos || f.first.ends_with("manifest.json");
      });
      std::map<std::string, std::string> out;
      for (auto& [name, file] : files) {
        std::string bytes = file.first;
        const auto id = bytes.find("\"indexed_at\":\"");
        if (id != std::string::npos) bytes.erase(id + 14, bytes.find('"', id + 14) - id - 14);
        out[name] = std::move(bytes);
      }
      return out;
    };
    const auto ours = shards_of(p), whole = shards_of(scratch);
    ASSERT_EQ(ours.size(), whole.size()) << "step " << step;
    for (const auto& [name, bytes] : ours) {
      ASSERT_TRUE(whole.contains(name)) << name << " step " << step;
      EXPECT_EQ(bytes, whole.at(name)) << name << " step " << step;
    }
  };
  for (int step = 0; step < 14; ++step) {
    // Now and then a forced build in another process: the entries it writes lack the
    // `namespace` the update's texts hold, so those texts belong to no file and must not be reused.
    if (step % 5 == 4) {
      proc::SpawnOptions opts;
      opts.argv = {qyx::testing::aoci_cli_bin(), "build", p.root().string(), "--force"};
      auto other = proc::Child::spawn(opts);
      ASSERT_TRUE(other);
      ASSERT_EQ((*other)->wait_for(std::chrono::seconds(60)), 0) << (*other)->err();
    }
    const json before = p.files();
    std::vector<std::string> touched;
    const int kind = static_cast<int>(rng() % 5);
    const std::string victim = present[rng() % present.size()];
    if (kind == 0) {  // edit
      const int n = static_cast<int>(rng() % 40);
      write_old(p, victim, text_of(fs::path(victim).extension().string().substr(1), n, static_cast<int>(rng() % 14)));
      touched = {victim};
    } else if (kind == 1) {  // new file
      const std::string rel = path_of(next);
      write_old(p, rel, text_of(exts[next % exts.size()], next, static_cast<int>(rng() % next)));
      present.push_back(rel);
      ++next;
      touched = {rel};
    } else if (kind == 2 && present.size() > 4) {  // deletion
      fs::remove(p / victim);
      std::erase(present, victim);
      touched = {victim};
    } else if (kind == 3) {  // rename
      const std::string rel = path_of(next++);
      fs::create_directories((p / rel).parent_path());
      fs::rename(p / victim, p / rel);
      std::replace(present.begin(), present.end(), victim, rel);
      touched = {victim, rel};
    } else {  // a link, which neither side indexes
      const std::string rel = "link" + std::to_string(step) + ".py";
      fs::create_symlink(p / victim, p / rel);
      touched = {rel};
    }
    auto r = update_project_index(p.root(), touched);
    ASSERT_TRUE(r) << r.error();
    compare(step);
    same_bytes_as_whole_writers(step);
    // An entry the update did not read keeps its `namespace` or its lack of one.
    const json after = p.files();
    for (const auto& [path, entry] : after.items())
      if (std::find(touched.begin(), touched.end(), path) == touched.end() && before.contains(path))
        EXPECT_EQ(entry.contains("namespace"), before[path].contains("namespace")) << path << " step " << step;
  }
}

}  // namespace
}  // namespace qyx::index

namespace qyx::index {
namespace {

TEST(IndexFiles, AShardThisProcessWroteIsNotReadBackUntilSomeoneReplacesIt) {
  Project p;
  const fs::path f = p / "s.json";
  // A hash that is not the bytes' own shows that the file was not read.
  ASSERT_TRUE(write_file_atomic(f, "{}", "remembered"));
  EXPECT_EQ(file_hash_of(f), "remembered");
  ASSERT_TRUE(core::write_atomic(f, "[]"));  // another writer: a new file in its place
  EXPECT_EQ(file_hash_of(f), core::fnv1a64_hex("[]"));
  fs::remove(f);
  EXPECT_EQ(file_hash_of(f), std::nullopt);
}

}  // namespace
}  // namespace qyx::index
