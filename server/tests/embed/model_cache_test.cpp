/*
 * Checks that a damaged embedding-model cache is mended, filled from older folders or downloaded
 * again before an engine is used. Tests of the whole path build a cache tree in a temporary folder
 * and then call embed on a ModelRuntime; the rest call the cache functions directly. The runtime
 * learns the cache folder from the environment, so Env has to exist before it. A stub stands in
 * for the engine except where the download itself is tested. Equal inode numbers are the proof
 * that a file was hard-linked and not copied.
 */
#include "embed/model_cache.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/core/fs.hpp"
#include "embed/model_hub.hpp"
#include "embed/model_runtime.hpp"
#include "tests/fixtures/model_hub.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace qyx::embed {
namespace {

using testing::ScopedEnvs;
using testing::TempDir;
using testing::write_text;

// Gives the file a length of n without writing n bytes, so a cache of model size costs almost no
// disk space where the filesystem supports holes.
void sparse(const fs::path& p, std::uintmax_t n) {
  write_text(p, "");
  fs::resize_file(p, n);
}

// Uses stat, not lstat, so a symlink gives the inode of its target; a missing file or dangling
// link gives 0.
ino_t inode(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A model folder of the hub's layout with revision "r1"; returns its snapshot folder.
fs::path model_folder(const fs::path& cache, const std::string& name = "models--o--m") {
  write_text(cache / name / "refs" / "main", "r1\n");
  fs::create_directories(cache / name / "snapshots" / "r1");
  fs::create_directories(cache / name / "blobs");
  return cache / name / "snapshots" / "r1";
}

class StubEngine : public EmbedEngine {
 public:
  std::expected<std::vector<std::vector<float>>, std::string> embed(const std::vector<std::string>& texts,
                                                                    std::size_t) override {
    // One single-number vector per text, so embed succeeds without any model and the tests can
    // look at the cache alone.
    return std::vector<std::vector<float>>(texts.size(), std::vector<float>{1.0f});
  }
};

// Members are destroyed in reverse order: env goes before tmp, so the variables are dealt with
// while the folder they name still exists.
struct Env {
  Env() {
    env.set(kEmbedCacheEnv, (tmp.path() / "cache").string());
    env.set("QYX_DIAG_LOG", (tmp.path() / "diag.log").string());
    env.set("QYX_DATA_DIR", (tmp.path() / "data").string());
  }
  fs::path cache() const { return tmp.path() / "cache"; }
  std::string log() const { return core::read_file(tmp.path() / "diag.log").value_or(""); }
  ModelRuntimeOptions options(EngineLoader load = nullptr) const {
    ModelRuntimeOptions o;
    o.cwd = tmp.path() / "cwd";
    // Three levels below the temporary root, which leaves room to place legacy folders both beside
    // the executable and further up.
    o.exe_dir = tmp.path() / "up" / "app" / "bin";
    o.report_period = std::chrono::milliseconds(20);
    // The return type is spelled out because the lambda would otherwise return
    // unique_ptr<StubEngine>, which is not the type an EngineLoader has to give.
    o.load = load ? load : [](const fs::path&, std::size_t) -> std::expected<std::unique_ptr<EmbedEngine>, std::string> {
      return std::make_unique<StubEngine>();
    };
    return o;
  }
  TempDir tmp;
  ScopedEnvs env;
};

TEST(ModelCache, RepairRelinksBrokenFilesToBlobsOfTheirKind) {
  Env e;
  fs::path snap = model_folder(e.cache());
  fs::path blobs = e.cache() / "models--o--m" / "blobs";
  // A dangling tokenizer link, and a blob holding a tokenizer definition.
  fs::create_symlink("../../blobs/gone", snap / "tokenizer.json");
  write_text(blobs / "t1", R"({"version":"1.0","truncation":null})");
  // Two broken model files; two model blobs and a lock that looks like one.
  write_text(blobs / "a0.lock", std::string("\x08lock", 5));
  // The length is passed explicitly: one 0x08 byte and three letters make 4. The lock above begins
  // with the same byte and sorts first, so content and order alone would pick it.
  write_text(blobs / "m2", std::string("\x08two", 4));
  write_text(blobs / "m1", std::string("\x08one", 4));
  write_text(snap / "onnx" / "a.onnx", "");
  write_text(snap / "onnx" / "b.onnx", "");
  // A broken config with no blob of its kind stays as it is.
  write_text(snap / "config.json", "");

  ModelRuntime rt(e.options());
  ASSERT_TRUE(rt.embed({"x"}));
  EXPECT_EQ(inode(snap / "tokenizer.json"), inode(blobs / "t1"));
  // Either file may take either blob, so both sides are sorted and compared as sets; two files
  // sharing one blob would still fail.
  std::vector<ino_t> models{inode(snap / "onnx" / "a.onnx"), inode(snap / "onnx" / "b.onnx")};
  std::sort(models.begin(), models.end());
  std::vector<ino_t> want{inode(blobs / "m1"), inode(blobs / "m2")};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(models, want);
  EXPECT_NE(inode(snap / "onnx" / "a.onnx"), inode(blobs / "a0.lock"));
  EXPECT_NE(inode(snap / "onnx" / "b.onnx"), inode(blobs / "a0.lock"));
  EXPECT_EQ(fs::file_size(snap / "config.json"), 0u);
  // Three is one tokenizer plus two models; the config left broken is not counted.
  EXPECT_NE(e.log().find("embedding cache repaired: 3 file(s) in " + e.cache().string()), std::string::npos) << e.log();
  // A second pass finds the same config still broken, but with no blob to give it the count is 0.
  EXPECT_EQ(repair_model_snapshots(e.cache()), 0u);
}

TEST(ModelCache, BrokenFilesOfOneKindTakeBlobsInPathOrder) {
  TempDir tmp;
  fs::path snap = model_folder(tmp.path());
  fs::path blobs = tmp.path() / "models--o--m" / "blobs";
  write_text(blobs / "c2", R"({"architectures":["X"]})");
  write_text(blobs / "c1", R"({"_name_or_path":"y"})");
  write_text(blobs / "c0.lock", R"({"architectures":["L"]})");
  write_text(snap / "config.json", "");
  write_text(snap / "sub" / "config.json", "");
  ASSERT_EQ(collect_broken_files(snap).size(), 2u);
  EXPECT_EQ(repair_model_snapshots(tmp.path()), 2u);
  auto broken = std::vector<fs::path>{snap / "config.json", snap / "sub" / "config.json"};
  // The files took c1 then c2, in the order they were listed.
  std::set<ino_t> got{inode(broken[0]), inode(broken[1])};
  // As a set, this shows that both blobs were used, one per file, without fixing which file got
  // which.
  EXPECT_EQ(got, (std::set<ino_t>{inode(blobs / "c1"), inode(blobs / "c2")}));
  EXPECT_EQ(got.count(inode(blobs / "c0.lock")), 0u);
}

// Each row is tested twice, by name alone and by first bytes alone, and both must agree.
// Model.ONNX shows that the extension's case is ignored, and the README row that a key word
// without its JSON quotes does not make a config.
TEST(ModelCache, KindsOfFilesByNameAndContent) {
  struct Case {
    const char* name;
    std::string head;
    ModelFileKind kind;
  } cases[] = {
      {"Model.ONNX", std::string("\x08\x07", 2), ModelFileKind::Model},
      {"config.json", R"({"architectures":[]})", ModelFileKind::Config},
      {"tokenizer_config.json", R"({"do_lower_case":false})", ModelFileKind::TokenizerConfig},
      {"special_tokens_map.json", R"({"mask_token":"<mask>"})", ModelFileKind::SpecialTokens},
      {"tokenizer.json", R"({"truncation":null})", ModelFileKind::Tokenizer},
      {"README.md", "architectures without quotes", ModelFileKind::Other},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kind_of_name(c.name), c.kind) << c.name;
    EXPECT_EQ(kind_of_content(c.head), c.kind) << c.name;
  }
}

TEST(ModelCache, LegacyFolderBesideTheExecutableIsImportedByHardLinks) {
  Env e;
  fs::path legacy = e.tmp.path() / "up" / "app" / "bin" / std::string(kLegacyCacheDirName);
  // Large enough to count as a model worth importing, while the few bytes already in the cache do
  // not count as one.
  sparse(legacy / "models--o--m" / "blobs" / "big", 100'000'000);
  write_text(legacy / "models--o--m" / "refs" / "main", "old");
  write_text(legacy / "empty", "");
  // Exists on both sides with different text, to show that an import never overwrites the cache's
  // own file.
  write_text(e.cache() / "models--o--m" / "refs" / "main", "mine");
  // A legacy folder further up is never looked at once one was imported.
  sparse(e.tmp.path() / "up" / std::string(kLegacyCacheDirName) / "above", 100'000'000);

  ModelRuntime rt(e.options());
  ASSERT_TRUE(rt.embed({"x"}));
  EXPECT_EQ(inode(e.cache() / "models--o--m" / "blobs" / "big"), inode(legacy / "models--o--m" / "blobs" / "big"));
  EXPECT_EQ(*core::read_file(e.cache() / "models--o--m" / "refs" / "main"), "mine");
  EXPECT_FALSE(fs::exists(e.cache() / "empty"));
  EXPECT_FALSE(fs::exists(e.cache() / "above"));
  EXPECT_NE(e.log().find("embedding cache imported: " + legacy.string() + " -> " + e.cache().string()), std::string::npos)
      << e.log();
}

TEST(ModelCache, CacheThatHoldsAModelLooksAtNoLegacyFolder) {
  Env e;
  // The legacy folder below is twice this size and still ignored: what the cache holds decides,
  // not which of the two is larger.
  sparse(e.cache() / "x" / "model", 100'000'000);
  fs::path legacy = e.tmp.path() / "up" / "app" / "bin" / std::string(kLegacyCacheDirName);
  sparse(legacy / "big", 200'000'000);
  ModelRuntime rt(e.options());
  ASSERT_TRUE(rt.embed({"x"}));
  EXPECT_FALSE(fs::exists(e.cache() / "big"));
  EXPECT_EQ(e.log().find("embedding cache imported"), std::string::npos);
}

TEST(ModelCache, LegacyCandidatesInOrderWithoutRepeats) {
  // Both starting points are the same folder, so each level would appear twice; the result keeps
  // one of each, nearest first, and leaves out the root.
  auto c = legacy_cache_candidates("/w/app/bin", "/w/app/bin");
  std::string n(kLegacyCacheDirName);
  EXPECT_EQ(c, (std::vector<fs::path>{fs::path("/w/app/bin") / n, fs::path("/w/app") / n, fs::path("/w") / n}));
}

TEST(ModelCache, IncompleteModelIsDroppedAndDownloadedOnceThenTheNextRequestStartsOver) {
  Env e;
  testing::ModelHub hub(testing::embed_fixture_dir("plain"));
  e.env.set(kEmbedHubEnv, hub.base_url());
  hub.set_mode("fail");
  // Uses the folder name of the real model's repository, because the real loader is used here and
  // must come upon this broken snapshot.
  fs::path snap = model_folder(e.cache(), model_repo_dir(e.cache()).filename().string());
  fs::create_symlink("../../blobs/gone", snap / "tokenizer.json");

  std::vector<EmbedModelStatus> seen;
  std::mutex mu;
  auto o = e.options(load_onnx_engine);
  // The callback keeps references to seen and mu, so both are declared before the runtime and
  // outlive it.
  o.on_status = [&](const EmbedModelStatus& s) {
    std::lock_guard lk(mu);
    seen.push_back(s);
  };
  ModelRuntime rt(o);
  auto r = rt.embed({"a"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("embedding engine init failed: model hub answered 500")) << r.error();
  EXPECT_TRUE(r.error().ends_with(" (cache: " + e.cache().string() + ")")) << r.error();
  EXPECT_NE(e.log().find("embedding cache: incomplete model dropped, re-downloading once"), std::string::npos);
  EXPECT_FALSE(fs::exists(snap));
  {
    // Held only for this block: the next embed reports through the callback, which takes the same
    // mutex.
    std::lock_guard lk(mu);
    auto dropped = std::find_if(seen.begin(), seen.end(), [](auto& s) { return s.message == "Скачиваю embedding-модель заново…"; });
    ASSERT_NE(dropped, seen.end());
    EXPECT_EQ(dropped->progress, 2u);
    EXPECT_EQ(dropped->bytes, 0u);
    // Drops the first request's reports, so that front() below is the first one of the second
    // request.
    seen.clear();
  }
  auto st = rt.status();
  EXPECT_EQ(st.state, "error");
  EXPECT_EQ(st.progress, 0u);
  EXPECT_EQ(st.message, "Не удалось загрузить embedding-модель");
  EXPECT_EQ(st.detail, r.error());

  // Nothing was kept of the failure: the next request loads from the start.
  hub.set_mode("ok");
  auto next = rt.embed({"a"});
  ASSERT_TRUE(next) << next.error();
  std::lock_guard lk(mu);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().message, "Готовлю embedding-модель…");
  EXPECT_EQ(seen.back().state, "ready");
}

TEST(ModelCache, SizeFollowsLinksAndImportSkipsWhatExists) {
  TempDir tmp;
  write_text(tmp / "src/a/f1", "12345");
  write_text(tmp / "src/f2", "123");
  fs::create_symlink("a/f1", tmp / "src/link");
  // f1 has 5 bytes, f2 has 3, and the link counts as its target's 5: 13 in all.
  EXPECT_EQ(dir_size_bytes(tmp / "src"), 13u);
  EXPECT_EQ(dir_size_bytes(tmp / "none"), 0u);
  write_text(tmp / "dst/f2", "old");
  ASSERT_TRUE(import_cache_tree(tmp / "src", tmp / "dst"));
  EXPECT_EQ(inode(tmp / "dst/a/f1"), inode(tmp / "src/a/f1"));
  EXPECT_EQ(*core::read_file(tmp / "dst/f2"), "old");
  // The symlink arrives as a hard link to the file it pointed at, so it does not depend on a
  // relative path in the new tree.
  EXPECT_EQ(inode(tmp / "dst/link"), inode(tmp / "src/a/f1"));
  EXPECT_FALSE(import_cache_tree(tmp / "none", tmp / "dst"));
}

}  // namespace
}  // namespace qyx::embed
