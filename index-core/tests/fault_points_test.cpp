// QYX_FAULT_POINTS in an aoci_cli child: each action at the writers' points, and the
// half-written states it leaves, which verification finds and repair mends.
#include "index-core/fault_points.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "common/core/fs.hpp"
#include "common/proc/process.hpp"
#include "index-core/index_build.hpp"
#include "index-core/index_files.hpp"
#include "index-core/index_status.hpp"
#include "index-core/shard_repair.hpp"
#include "index-core/tests/index_test_support.hpp"
#include "index-core/json_file_cache.hpp"
#include "index-core/update_index.hpp"
#include "tests/fixtures/build_paths.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace qyx::index {
namespace {

using nlohmann::json;
using testing::Project;

struct CliRun {
  int code = -1;
  std::string err;
};

std::unique_ptr<proc::Child> spawn_cli(const std::vector<std::string>& args, const std::string& faults) {
  proc::SpawnOptions opts;
  opts.argv = {qyx::testing::aoci_cli_bin()};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.env = proc::current_environment();
  (*opts.env)["QYX_FAULT_POINTS"] = faults;
  auto child = proc::Child::spawn(opts);
  return child ? std::move(*child) : nullptr;
}

CliRun run_cli(const std::vector<std::string>& args, const std::string& faults) {
  auto child = spawn_cli(args, faults);
  if (!child) return {};
  auto code = child->wait_for(std::chrono::seconds(120));
  return CliRun{code.value_or(-1), child->err()};
}

// Two layers, built once; then every source file changed, so that every file of a new build differs.
void built_then_changed(Project& p) {
  p.write("core/a.py", "def alpha():\n    pass\n");
  p.write("ui/b.ts", "export function view() {}\n");
  ASSERT_TRUE(build_index(p.root()));
  p.write("core/a.py", "def alpha_two():\n    pass\n");
  p.write("ui/b.ts", "export function view_two() {}\n");
}

std::map<std::string, std::string> shard_bytes(const Project& p) {
  std::map<std::string, std::string> out;
  for (const auto& [rel, file] : p.index_files())
    if (rel.starts_with(".qyx/aoci.shards/")) out[rel] = file.first;
  return out;
}

// The files below .qyx whose names are temporaries of write_atomic.
std::vector<fs::path> temporaries(const Project& p) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(p.root() / ".qyx"))
    if (e.path().filename().string().find(".tmp-") != std::string::npos) out.push_back(e.path());
  return out;
}

TEST(FaultPoints, PanicBeforeTheRenameFailsEveryWriteAndKeepsTheFinalFile) {
  Project p;
  built_then_changed(p);
  const auto before = p.index_files();
  CliRun r = run_cli({"build", p.root().string()}, " index.rename.pre = PANIC ");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("QYX_FAULT_POINTS: index.rename.pre"), std::string::npos) << r.err;
  EXPECT_TRUE(testing::index_lock_is_free(p.root()));
  auto after = p.index_files();
  for (const auto& [rel, file] : before)
    if (!rel.ends_with("index.lock")) EXPECT_EQ(after[rel].first, file.first) << rel;
  // The temporary is complete: the whole new aoci.json.
  const auto temps = temporaries(p);
  ASSERT_EQ(temps.size(), 1u);
  EXPECT_TRUE(Project::read_json(temps[0])["files"]["core/a.py"]["symbols"].dump().find("alpha_two") != std::string::npos);

  // The shard writer alone: its first shard write fails the same way.
  const fs::path doc = p / "doc.json";
  ASSERT_TRUE(core::write_atomic(doc, R"({"files":{"x.py":{"layer":"x"}}})"));
  r = run_cli({"write-shards", p.root().string(), doc.string()}, "index.rename.pre=panic");
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.err, "QYX_FAULT_POINTS: index.rename.pre\n");
  EXPECT_FALSE(fs::exists(p.root() / ".qyx/aoci.shards/x.json"));
}

TEST(FaultPoints, ItemsThatNameNoActionDoNothing) {
  for (const char* faults : {"index.rename.pre", "Index.rename.pre=panic", "index.rename.pre=kill=now", "",
                             " , index.rename.pre=, other.point=kill"}) {
    Project p;
    built_then_changed(p);
    CliRun r = run_cli({"build", p.root().string()}, faults);
    EXPECT_EQ(r.code, 0) << faults << ": " << r.err;
    EXPECT_TRUE(p.manifest()["layers"].contains("core")) << faults;
    EXPECT_NE(p.files()["core/a.py"].dump().find("alpha_two"), std::string::npos) << faults;
  }
}

TEST(FaultPoints, KillBeforeTheManifestLeavesNewShardsThatRepairMends) {
  Project p;
  built_then_changed(p);
  const auto old_shards = shard_bytes(p);
  const std::string old_manifest = old_shards.at(".qyx/aoci.shards/manifest.json");
  CliRun r = run_cli({"build", p.root().string()}, "index.manifest.write.pre=kill");
  EXPECT_EQ(r.code, 137) << r.err;
  const auto new_shards = shard_bytes(p);
  EXPECT_EQ(new_shards.at(".qyx/aoci.shards/manifest.json"), old_manifest);
  // The shards are new; the symbol, link, edge and token files the old manifest names stay whole
  // beside the new ones (their names hold their hashes), so readers by the old manifest still
  // find theirs.
  for (const auto& [rel, bytes] : old_shards) {
    ASSERT_TRUE(new_shards.contains(rel)) << rel;
    if (rel.ends_with(".sym") || rel.ends_with(".links") || rel.ends_with(".dep") || rel.ends_with(".tok"))
      EXPECT_EQ(new_shards.at(rel), bytes) << rel;
    else if (!rel.ends_with("manifest.json"))
      EXPECT_NE(new_shards.at(rel), bytes) << rel;
  }
  EXPECT_GT(new_shards.size(), old_shards.size());

  // The next build is not blocked by the killed child's lock; first, the repair cycle.
  // The two shards differ from the old manifest, which names an older pass than aoci.json.
  json v = verify_shards(p.root());
  EXPECT_EQ(v["ok"], false);
  ASSERT_EQ(v["issues"].size(), 3u) << v.dump();
  for (const auto& issue : v["issues"])
    EXPECT_TRUE(issue["kind"] == "hash" || issue["kind"] == "size" || issue["kind"] == "mixed_build") << issue;
  EXPECT_EQ(v["issues"][2]["files"], json({"aoci.shards/manifest.json"})) << v.dump();
  auto repaired = repair_index_shards(p.root());
  ASSERT_TRUE(repaired) << repaired.error();
  EXPECT_EQ((*repaired)["issues_before"], 3);
  EXPECT_EQ((*repaired)["rebuilt_from"], "scan");
  EXPECT_EQ((*repaired)["verify_after"]["ok"], true) << repaired->dump();
  EXPECT_EQ(verify_shards(p.root())["ok"], true);
  auto b = build_index(p.root());
  EXPECT_TRUE(b) << b.error();
}

TEST(FaultPoints, KillAfterTheRenameLeavesTheNewFileWhole) {
  Project p;
  built_then_changed(p);
  CliRun r = run_cli({"build", p.root().string()}, "index.rename.post=kill");
  EXPECT_EQ(r.code, 137) << r.err;
  // aoci.json is the build's first write: it is in place, whole and new.
  EXPECT_NE(p.files()["core/a.py"].dump().find("alpha_two"), std::string::npos);
  EXPECT_TRUE(testing::index_lock_is_free(p.root()));
  // Every other file is of the pass before: verification, the status and repair see the mix.
  json v = verify_shards(p.root());
  EXPECT_EQ(v["ok"], false) << v.dump();
  ASSERT_EQ(v["issues"].size(), 1u) << v.dump();
  EXPECT_EQ(v["issues"][0]["kind"], "mixed_build");
  EXPECT_EQ(v["issues"][0]["files"], json({"aoci.shards/manifest.json", "chunks.shards/manifest.json", "chunks.json", "aoci.query.json"}));
  json status = index_status_report(p.root());
  EXPECT_EQ(status["needs_repair"], true) << status.dump();
  EXPECT_EQ(status["state"], "degraded");
  auto repaired = repair_index_shards(p.root());
  ASSERT_TRUE(repaired) << repaired.error();
  EXPECT_EQ((*repaired)["rebuilt_from"], "scan");
  EXPECT_EQ((*repaired)["verify_after"]["ok"], true) << repaired->dump();
  EXPECT_EQ(index_status_report(p.root())["needs_repair"], false);
  EXPECT_TRUE(build_index(p.root()));
}

// Writers killed between writing a temporary and renaming it leave it behind, whatever file it
// was for: verify reports those of writers gone, the next build removes them (and those of a
// live pid not holding the lock), and so does a repair, with nothing else to mend.
TEST(FaultPoints, TemporariesOfKilledWritersAreReportedAndRemoved) {
  Project p;
  built_then_changed(p);
  const fs::path dot = p.root() / ".qyx";
  // Killed writers of each kind; a writer of the same file later removes the leftovers of its
  // own name, so one of a part no pass writes again is laid down as a killed writer left it.
  std::int64_t dead_pid = 0;
  const std::vector<std::vector<std::string>> runs = {{"build", p.root().string(), "--force"},
                                                      {"update", p.root().string(), "core/a.py"},
                                                      {"update", p.root().string(), "ui/b.ts"}};
  for (std::size_t kill = 0; kill < runs.size(); ++kill) {
    p.write("core/a.py", "def alpha_" + std::to_string(kill) + "():\n    pass\n");
    p.write("ui/b.ts", "export function v" + std::to_string(kill) + "() {}\n");
    auto child = spawn_cli(runs[kill], "index.rename.pre=kill");
    ASSERT_TRUE(child);
    ASSERT_EQ(child->wait_for(std::chrono::seconds(120)), 137) << child->err();
    dead_pid = child->pid();
  }
  p.write(".qyx/aoci.shards/.pydist.112.e50b4af6.json.tmp-" + std::to_string(dead_pid) + "-366", "{\"files\":");
  const auto left = temporaries(p);
  ASSERT_GE(left.size(), 2u);
  testing::reset_json_file_cache();
  json v = verify_shards(p.root());
  EXPECT_EQ(v["ok"], false);
  ASSERT_EQ(v["issues"].back()["kind"], "temporaries") << v.dump();
  EXPECT_EQ(v["issues"].back()["files"].size(), left.size());
  EXPECT_GT(v["issues"].back()["bytes"].get<std::uint64_t>(), 0u);
  // A live process's pid (no index writer at work: the build holds the lock) and a file of
  // another writer of .qyx: verify reports neither, the build removes only the first.
  p.write(".qyx/.aoci.json.tmp-1-7", "{");
  p.write(".qyx/.agent-init.json.tmp-" + std::to_string(dead_pid) + "-1", "{");
  EXPECT_EQ(verify_shards(p.root())["issues"].back()["files"].size(), left.size());
  ASSERT_TRUE(build_index(p.root()));
  const fs::path other = dot / (".agent-init.json.tmp-" + std::to_string(dead_pid) + "-1");
  EXPECT_EQ(temporaries(p), std::vector<fs::path>{other});
  EXPECT_EQ(verify_shards(p.root())["ok"], true) << verify_shards(p.root()).dump();
  fs::remove(other);

  // A repair with nothing else to mend removes them and rewrites nothing.
  p.write("ui/b.ts", "export function v_last() {}\n");
  ASSERT_EQ(run_cli({"update", p.root().string(), "ui/b.ts"}, "index.rename.pre=kill").code, 137);
  p.write(".qyx/chunks.shards/.old.json.tmp-" + std::to_string(dead_pid) + "-2", "{");
  const std::size_t now_left = temporaries(p).size();
  ASSERT_GE(now_left, 2u);
  const auto shards = shard_bytes(p);
  testing::reset_json_file_cache();
  auto repaired = repair_index_shards(p.root());
  ASSERT_TRUE(repaired) << repaired.error();
  EXPECT_EQ((*repaired)["removed_temporaries"], now_left) << repaired->dump();
  EXPECT_EQ((*repaired)["ok"], true);
  EXPECT_TRUE(temporaries(p).empty());
  EXPECT_EQ(shard_bytes(p), shards);
}

// An update killed at each point between its writes: before the layer manifest, the index is
// the one before (its readers see no part of the update) and is reported as needing repair,
// which rebuilds it with the edit; after it, the update is whole.
TEST(FaultPoints, AnUpdateKilledBetweenItsWritesIsOldOrReportedAndRepairMendsIt) {
  for (const char* point : {"index.rename.post", "index.shard.write.pre", "index.manifest.write.pre",
                            "index.manifest.write.post"}) {
    SCOPED_TRACE(point);
    Project p;
    p.write("core/a.py", "def alpha():\n    pass\n");
    p.write("ui/b.ts", "export function view() {}\n");
    ASSERT_TRUE(build_index(p.root()));
    p.write("ui/b.ts", "export function view_two() {}\n");
    ASSERT_TRUE(update_project_index(p.root(), {"ui/b.ts"}));  // a shard over aoci.json already
    p.write("core/a.py", "def alpha_two():\n    pass\n");
    CliRun r = run_cli({"update", p.root().string(), "core/a.py"}, std::string(point) + "=kill");
    EXPECT_EQ(r.code, 137) << r.err;
    testing::reset_json_file_cache();
    const bool whole = std::string_view(point) == "index.manifest.write.post";
    const json files = p.files();
    EXPECT_EQ(files["ui/b.ts"]["symbols"], json::array({"view_two"}));
    EXPECT_EQ(files["core/a.py"]["symbols"], json::array({whole ? "alpha_two" : "alpha"}));
    json v = verify_shards(p.root());
    EXPECT_EQ(v["ok"], whole) << v.dump();
    EXPECT_EQ(index_status_report(p.root())["needs_repair"], !whole);
    if (whole) continue;
    auto repaired = repair_index_shards(p.root());
    ASSERT_TRUE(repaired) << repaired.error();
    EXPECT_EQ((*repaired)["rebuilt_from"], "scan");
    EXPECT_EQ((*repaired)["verify_after"]["ok"], true) << repaired->dump();
    testing::reset_json_file_cache();
    EXPECT_EQ(p.files()["core/a.py"]["symbols"], json::array({"alpha_two"}));
    EXPECT_EQ(p.files()["ui/b.ts"]["symbols"], json::array({"view_two"}));
  }
}

// The same for an edit in a layer of parts. Before the layer manifest, every part it names is
// the file it was (a rewritten part is a new file beside it) and readers see the index before:
// whole and old when the kill came before the chunk manifest (its next update brings the
// edit), else reported, as that manifest is of the killed pass, and a repair mends it. Killed
// after the layer manifest, the update is whole and the parts it replaced, still there, go
// with the next pass.
TEST(FaultPoints, AnUpdateOfALayerOfPartsKilledBetweenItsWritesIsOldOrReported) {
  enum class After { old, reported, whole };
  for (const auto& [point, after] : {std::pair{"index.rename.post", After::old}, {"index.shard.write.pre", After::reported},
                                     {"index.shard.write.post", After::reported},
                                     {"index.manifest.write.pre", After::reported},
                                     {"index.manifest.write.post", After::whole}}) {
    SCOPED_TRACE(point);
    Project p;
    testing::write_large_top_layer(p);
    ASSERT_TRUE(build_index(p.root()));
    const json m = p.manifest();
    ASSERT_GE(m["layers"]["(root)"]["parts"].size(), 3u);
    std::map<std::string, std::string> named;
    for (const auto& part : m["layers"]["(root)"]["parts"])
      named[part["shard"].get<std::string>()] = *core::read_file(p / ".qyx/aoci.shards" / part["shard"].get<std::string>());
    p.write("m040.py", *core::read_file(p / "m040.py") + "def edited_here():\n    return 2\n");
    CliRun r = run_cli({"update", p.root().string(), "m040.py"}, std::string(point) + "=kill");
    EXPECT_EQ(r.code, 137) << r.err;
    testing::reset_json_file_cache();
    auto edited = [&] { return p.files()["m040.py"]["symbols"].dump().find("edited_here") != std::string::npos; };
    EXPECT_EQ(edited(), after == After::whole);
    if (after != After::whole)
      for (const auto& [name, bytes] : named) EXPECT_EQ(core::read_file(p / ".qyx/aoci.shards" / name).value_or(""), bytes) << name;
    EXPECT_EQ(index_status_report(p.root())["needs_repair"], after == After::reported) << index_status_report(p.root()).dump();
    json v = verify_shards(p.root());
    switch (after) {
      case After::old:
        EXPECT_EQ(v["ok"], true) << v.dump();
        ASSERT_TRUE(update_project_index(p.root(), {"m040.py"}));
        break;
      case After::whole:
        ASSERT_EQ(v["issues"].size(), 1u) << v.dump();
        EXPECT_EQ(v["issues"][0]["kind"], "stale");
        p.write("m000.py", *core::read_file(p / "m000.py") + "def also_edited():\n    return 3\n");
        ASSERT_TRUE(update_project_index(p.root(), {"m000.py"}));
        break;
      case After::reported: {
        EXPECT_EQ(v["ok"], false) << v.dump();
        auto repaired = repair_index_shards(p.root());
        ASSERT_TRUE(repaired) << repaired.error();
        EXPECT_EQ((*repaired)["verify_after"]["ok"], true) << repaired->dump();
        break;
      }
    }
    testing::reset_json_file_cache();
    EXPECT_TRUE(edited());
    EXPECT_EQ(verify_shards(p.root())["ok"], true) << verify_shards(p.root()).dump();
  }
}

TEST(FaultPoints, PanicBeforeAShardWriteChangesNoShard) {
  Project p;
  built_then_changed(p);
  const auto old_shards = shard_bytes(p);
  CliRun r = run_cli({"build", p.root().string()}, "index.shard.write.pre=panic");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("QYX_FAULT_POINTS: index.shard.write.pre"), std::string::npos) << r.err;
  EXPECT_EQ(shard_bytes(p), old_shards);
  EXPECT_TRUE(testing::index_lock_is_free(p.root()));
}

TEST(FaultPoints, ASleepComesBeforeTheKillThatFollowsIt) {
  Project p;
  built_then_changed(p);
  auto child = spawn_cli({"build", p.root().string()}, "index.rename.pre=sleep,index.rename.pre=kill");
  ASSERT_TRUE(child);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (temporaries(p).empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_FALSE(temporaries(p).empty());
  EXPECT_TRUE(child->running());
  ::kill(child->pid(), SIGTERM);
  // Ended by our signal while it slept, not by its own kill action (137).
  EXPECT_EQ(child->wait_for(std::chrono::seconds(30)), 128 + SIGTERM);
}

TEST(FaultPoints, AHangBlocksOnlyTheCallingThread) {
  Project p;
  ASSERT_TRUE(core::write_atomic(p / "data.json", R"({"a":1})"));
  ASSERT_TRUE(core::ensure_dir(p.root() / ".qyx"));
  auto child = spawn_cli({"hang-check", p.root().string(), (p / "data.json").string()}, "index.rename.pre=hang");
  ASSERT_TRUE(child);
  EXPECT_EQ(child->wait_for(std::chrono::seconds(60)), 0) << child->err();
  EXPECT_EQ(json::parse(child->out()), json::parse(R"({"loaded":{"a":1},"writer_done":false})"));
}

// A panic inside a repair ends it as a failure of its own; its locks go on the way out.
TEST(FaultPoints, APanicInARepairReleasesItsLocks) {
  Project p;
  built_then_changed(p);
  ASSERT_TRUE(build_index(p.root()));
  fs::remove(p.root() / ".qyx/aoci.shards/core.json");
  {
    qyx::testing::ScopedEnv env("QYX_FAULT_POINTS", "index.shard.write.pre=panic");
    EXPECT_THROW((void)repair_index_shards(p.root()), FaultPointPanic);
  }
  EXPECT_TRUE(testing::index_lock_is_free(p.root()));
  auto r = repair_index_shards(p.root());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["verify_after"]["ok"], true) << r->dump();
}

TEST(FaultPoints, UnsetEveryPointIsANoOp) {
  qyx::testing::ScopedEnv env("QYX_FAULT_POINTS", nullptr);
  for (const char* point : {"index.rename.pre", "index.shard.write.pre", "index.manifest.write.post"})
    check_fault_point(point);
  qyx::testing::ScopedEnv set("QYX_FAULT_POINTS", "index.rename.pre=Panic");
  EXPECT_THROW(check_fault_point("index.rename.pre"), FaultPointPanic);
  check_fault_point("index.rename.post");
}

}  // namespace
}  // namespace qyx::index
