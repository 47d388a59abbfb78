/*
 * Checks the cache of parsed JSON index files through its load functions and its entry, hit and
 * miss counters. The tests write files into a temporary project, load them, then compare both the
 * returned document and the counters, since the counters show whether a file was read or served
 * from memory. The cache outlives a single test, so the fixture resets it first and the expected
 * counts start at zero. Later tests cover eviction, replaced files, nesting depth, writers and
 * concurrent readers.
 */
#include "index-core/json_file_cache.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <latch>
#include <thread>
#include <vector>

#include "common/core/fs.hpp"
#include "common/core/json_write.hpp"
#include "index-core/index_files.hpp"
#include "index-core/tests/index_test_support.hpp"

namespace qyx::index {
namespace {

using nlohmann::json;
using testing::Project;

class JsonFileCache : public ::testing::Test {
 protected:
  void SetUp() override { testing::reset_json_file_cache(); }
  static json stats() { return cache_stats_json(); }
  static std::uint64_t hits() { return stats()["hits"].get<std::uint64_t>(); }
  static std::uint64_t misses() { return stats()["misses"].get<std::uint64_t>(); }
  // ASSERT_TRUE returns from the enclosing function, which must be void. On failure it leaves only
  // put, so the calling test is marked failed but carries on.
  static void put(const fs::path& file, const std::string& text) { ASSERT_TRUE(core::write_atomic(file, text, 0644)); }
};

TEST_F(JsonFileCache, MissesHitsAndWhatIsStored) {
  Project p;
  // Missing: null, nothing counted.
  EXPECT_TRUE(load_aoci_json(p.root())->is_null());
  EXPECT_EQ(stats(), json({{"entries", 0}, {"hits", 0}, {"misses", 0}, {"version", 2}}));

  // Broken aoci.json: one miss, then hits on the stored null until the file changes.
  put(aoci_json_path(p.root()), "{\"files\":");
  EXPECT_TRUE(load_aoci_json(p.root())->is_null());
  EXPECT_TRUE(load_aoci_json(p.root())->is_null());
  EXPECT_EQ(misses(), 1u);
  EXPECT_EQ(hits(), 1u);
  put(aoci_json_path(p.root()), "{\"files\":{}}");
  EXPECT_EQ(*load_aoci_json(p.root()), json({{"files", json::object()}}));
  EXPECT_EQ(misses(), 2u);

  // A broken manifest (or the literal null) is never stored: a miss at every load.
  for (const char* text : {"[1,", "null"}) {
    SCOPED_TRACE(text);
    testing::reset_json_file_cache();
    put(index_shards_manifest_path(p.root()), text);
    EXPECT_TRUE(load_shards_manifest(p.root())->is_null());
    EXPECT_TRUE(load_shards_manifest(p.root())->is_null());
    EXPECT_EQ(stats(), json({{"entries", 0}, {"hits", 0}, {"misses", 2}, {"version", 2}}));
  }

  // One miss and one hit on one project; the chunk-shard manifest's cache is not counted.
  testing::reset_json_file_cache();
  put(chunk_shards_manifest_path(p.root()), "{}");
  load_chunk_shards_manifest(p.root());  // stored, but not among the entries
  load_aoci_json(p.root());
  load_aoci_json(p.root());
  // Two misses but one entry: the chunk-shard manifest load adds to misses without adding to
  // entries. The first aoci load is the other miss, the second the hit.
  EXPECT_EQ(stats(), json({{"entries", 1}, {"hits", 1}, {"misses", 2}, {"version", 2}}));
  testing::reset_json_file_cache();
  load_aoci_json(p.root());
  load_aoci_json(p.root());
  EXPECT_EQ(core::json_compact(stats()), R"({"entries":1,"hits":1,"misses":1,"version":2})");
}

TEST_F(JsonFileCache, ATenthProjectEmptiesAFullCache) {
  std::vector<Project> projects(10);
  for (std::size_t i = 0; i < projects.size(); ++i)
    put(aoci_json_path(projects[i].root()), "{\"n\":" + std::to_string(i) + "}");
  for (std::size_t i = 0; i < 8; ++i) load_aoci_json(projects[i].root());
  EXPECT_EQ(stats()["entries"], 8);
  // The ninth entry still fits. Loading the tenth project then clears all nine before storing its
  // own, so the count drops to 1 instead of staying at 9.
  load_aoci_json(projects[8].root());
  EXPECT_EQ(stats()["entries"], 9);
  EXPECT_EQ((*load_aoci_json(projects[9].root()))["n"], 9);
  EXPECT_EQ(stats()["entries"], 1);
  EXPECT_EQ(hits(), 0u);
}

TEST_F(JsonFileCache, AFileReplacedInsideOneClockTickWithTheSameSizeIsSeenAsNew) {
  Project p;
  const fs::path file = aoci_json_path(p.root());
  put(file, "{\"v\":1}");
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  EXPECT_EQ((*load_aoci_json(p.root()))["v"], 1);
  put(file, "{\"v\":2}");
  // utimensat takes access time first, then modification time. Both texts are 7 bytes long, so
  // after this call size and modification time match the cached file and cannot reveal the
  // replacement.
  const timespec times[2] = {before.st_atim, before.st_mtim};  // the very same time stamp
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EXPECT_EQ((*load_aoci_json(p.root()))["v"], 2);
}

TEST_F(JsonFileCache, ADocumentNestedTooDeepIsUnusable) {
  Project p;
  // 200 nested arrays give null and 100 still parse, so the depth limit lies between them. The
  // rejected document counts as an ordinary miss.
  put(aoci_json_path(p.root()), std::string(200, '[') + std::string(200, ']'));
  EXPECT_TRUE(load_aoci_json(p.root())->is_null());
  EXPECT_EQ(misses(), 1u);
  put(aoci_json_path(p.root()), std::string(100, '[') + std::string(100, ']'));
  EXPECT_TRUE(load_aoci_json(p.root())->is_array());
}

TEST_F(JsonFileCache, WritersStoreWhatTheyWroteOrDropTheEntry) {
  Project p;
  put(aoci_json_path(p.root()), "{\"v\":1}");
  // The stored value differs from the file on purpose: the next load shows which of the two it
  // came from. Forgetting the entry makes the file's 1 visible again.
  store_written_json(IndexJsonCache::aoci, p.root(), json{{"v", "as written"}});
  EXPECT_EQ((*load_aoci_json(p.root()))["v"], "as written");  // a hit: the file is not read
  EXPECT_EQ(stats(), json({{"entries", 1}, {"hits", 1}, {"misses", 0}, {"version", 2}}));
  forget_cached_json(IndexJsonCache::aoci, p.root());
  EXPECT_EQ((*load_aoci_json(p.root()))["v"], 1);
  // No file: nothing stored.
  store_written_json(IndexJsonCache::query_cache, p.root(), json{{"v", 1}});
  EXPECT_EQ(stats()["entries"], 1);
}

TEST_F(JsonFileCache, ManyThreadsLoadingAndReplacingKeepTheCountersWhole) {
  Project p;
  const fs::path shard = qyx_dir(p.root()) / "aoci.shards" / "core.json";
  put(aoci_json_path(p.root()), "{\"v\":0}");
  put(shard, "{\"v\":0}");
  constexpr int kThreads = 16, kRounds = 200;
  std::atomic<std::uint64_t> loads{0};
  std::atomic<bool> broken{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Threads 0, 4, 8 and 12 write in every tenth round; 0 and 8 replace aoci.json, 4 and 12
        // the shard.
        if (t % 4 == 0 && i % 10 == 0) {
          const std::string text = "{\"v\":" + std::to_string(t * 1000 + i) + "}";
          if (!core::write_atomic(t % 8 == 0 ? aoci_json_path(p.root()) : shard, text, 0644)) broken = true;
        }
        auto a = load_aoci_json(p.root());
        auto s = load_json_file_cached(shard);
        if (!a->is_object() || !a->contains("v") || !s->is_object() || !s->contains("v")) broken = true;
        loads += 2;
        if (i % 50 == 0) cache_stats_json();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(broken);
  // Each load must count as exactly one hit or one miss: 16 threads * 200 rounds * 2 loads = 6400.
  // This needs both files to exist throughout, because loading a missing file counts as neither.
  EXPECT_EQ(hits() + misses(), loads.load());
  EXPECT_LE(stats()["entries"].get<std::uint64_t>(), 2u);
}

// Eight readers that miss one large file at once: one reads it, the others take its document; a
// replaced file's old document leaves the cache before the new one is read.
TEST_F(JsonFileCache, ReadersMissingAtOnceReadTheFileOnceAndShareItsDocument) {
  Project p;
  std::string text = "{\"files\":{";
  for (int i = 0; i < 20000; ++i) text += (i ? "," : "") + std::string("\"f") + std::to_string(i) + "\":{\"symbols\":[\"s\"]}";
  text += "}}";
  for (int round = 0; round < 2; ++round) {
    // Round 1 appends one space, so the file changes in size while its JSON content stays the
    // same.
    put(aoci_json_path(p.root()), text + std::string(static_cast<std::size_t>(round), ' '));
    const std::uint64_t misses_before = misses(), hits_before = hits();
    // Holding the old document keeps it alive for the use_count check below. This call comes after
    // the counters are sampled, so the expected 7 hits also require that it counts none.
    JsonValue old = round == 1 ? cached_json(IndexJsonCache::aoci, p.root()) : nullptr;
    std::vector<JsonValue> got(8);
    {
      // Declared before the threads, the latch is destroyed after them. The jthreads join at the
      // end of this block, so the counters and got are final when checked.
      std::latch start(8);
      std::vector<std::jthread> threads;
      for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
          start.arrive_and_wait();
          got[t] = load_aoci_json_file(p.root());
        });
    }
    EXPECT_EQ(misses() - misses_before, 1u) << round;
    EXPECT_EQ(hits() - hits_before, 7u) << round;
    // Compares addresses, not contents: equal but separately parsed copies would fail.
    for (const auto& g : got) EXPECT_EQ(g.get(), got[0].get()) << round;
    if (old) EXPECT_EQ(old.use_count(), 1) << "the replaced document is held only here";
  }
}

}  // namespace
}  // namespace qyx::index
