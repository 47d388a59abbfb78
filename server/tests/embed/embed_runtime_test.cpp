/*
 * Checks which ONNX Runtime libraries are accepted, that ModelRuntime turns texts into unit
 * vectors, and how it downloads, caches and reports its model. HubSetup serves one fixture variant
 * and points the environment at it and at a temporary cache, so it is built before the runtime
 * that is to use it. Recorder supplies options whose callback collects the published statuses; the
 * download tests run embed on a thread, wait for a status, then release the stalled hub. The hub's
 * hit counts show whether a load went to the network or was served from disk. The last test asks
 * the same of a real worker process over HTTP.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <thread>

#include "common/core/fs.hpp"
#include "common/platform/paths.hpp"
#include "embed/model_cache.hpp"
#include "embed/model_hub.hpp"
#include "embed/model_runtime.hpp"
#include "embed/onnx_session.hpp"
#include "tests/fixtures/build_paths.hpp"
#include "tests/fixtures/model_hub.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace qyx::embed {
namespace {

using testing::ModelHub;
using testing::ScopedEnvs;
using testing::TempDir;

// Euclidean length, summed in double so that float rounding does not use up the 1e-5 tolerance of
// the checks.
double norm(const std::vector<float>& v) {
  double s = 0;
  for (float f : v) s += static_cast<double>(f) * f;
  return std::sqrt(s);
}

TEST(OnnxRuntimeLoad, RefusesWhatIsNotTheRuntimeWeNeedAndOpensTheRealOne) {
  fs::path bin = platform::exe_dir();
  // The second library is refused for its version. The third reports a fitting 1.30.0 and is still
  // refused because it does not offer the API, so the version text alone is not enough.
  struct Case {
    fs::path lib;
    std::vector<std::string> error_has;  // empty: loads
  } cases[] = {
      {bin / "no-such-dir" / "libonnxruntime.so.1", {(bin / "no-such-dir" / "libonnxruntime.so.1").string()}},
      {bin / "libfake_ort_v129.so", {"1.29.0", "needed 1.30.x (API 30)"}},
      {bin / "libfake_ort_noapi.so", {"1.30.0", "does not offer API 30"}},
      {bin / "libonnxruntime.so.1", {}},
  };
  for (const auto& c : cases) {
    auto lib = load_onnxruntime(c.lib);
    if (c.error_has.empty()) {
      ASSERT_TRUE(lib) << lib.error();
      // Opening a model shows that the accepted library can be used, not just loaded; the input
      // names are compared in the model's own order.
      auto s = OnnxSession::open(*lib, testing::embed_fixture_dir("types") / "onnx" / "model.onnx");
      ASSERT_TRUE(s) << s.error();
      EXPECT_EQ((*s)->input_names(), (std::vector<std::string>{"input_ids", "attention_mask", "token_type_ids"}));
      continue;
    }
    ASSERT_FALSE(lib) << c.lib;
    for (const auto& part : c.error_has) EXPECT_NE(lib.error().find(part), std::string::npos) << lib.error();
  }
}

// A cache folder and a hub serving one fixture variant, with the process pointed at both.
struct HubSetup {
  explicit HubSetup(const std::string& variant) : hub(testing::embed_fixture_dir(variant)) {
    env.set(kEmbedCacheEnv, (tmp.path() / "cache").string());
    env.set(kEmbedHubEnv, hub.base_url());
    env.set("QYX_HOME", (tmp.path() / "home").string());
    env.set("QYX_DIAG_LOG", (tmp.path() / "diag.log").string());
    env.set("QYX_DATA_DIR", (tmp.path() / "data").string());
  }
  fs::path cache() const { return tmp.path() / "cache"; }
  std::string log() const { return core::read_file(tmp.path() / "diag.log").value_or(""); }
  // Members are destroyed in reverse order, so the temporary folder outlives hub and env, whose
  // variables name paths inside it.
  TempDir tmp;
  ScopedEnvs env;
  ModelHub hub;
};

// Every status a runtime publishes, and a way to wait for one.
struct Recorder {
  // Guards seen, which the runtime's callback fills while the test's own thread reads it.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<EmbedModelStatus> seen;
  // The callback keeps a pointer to this Recorder, so declare it before the runtime that gets
  // these options. The 50 ms period makes progress reports come quickly, and cwd and exe_dir point
  // into the temporary folder instead of at the real ones.
  ModelRuntimeOptions options(const fs::path& root) {
    ModelRuntimeOptions o;
    o.cwd = root / "cwd";
    o.exe_dir = root / "a" / "b" / "bin";
    o.report_period = std::chrono::milliseconds(50);
    o.on_status = [this](const EmbedModelStatus& s) {
      std::lock_guard lk(mu);
      seen.push_back(s);
      cv.notify_all();
    };
    return o;
  }
  // Looks at the newest status alone, so one that is replaced quickly can be missed; the callers
  // stall the download to keep the wanted message current. pred runs with mu held and must not
  // call back into the Recorder. False means 30 seconds went by.
  bool wait_for(const std::function<bool(const EmbedModelStatus&)>& pred) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(30), [&] { return !seen.empty() && pred(seen.back()); });
  }
  std::vector<EmbedModelStatus> all() {
    std::lock_guard lk(mu);
    return seen;
  }
};

TEST(EmbedTextsLocal, VectorsAreTheModelsMeanPooledUnitRowsForBothInputSets) {
  // The "types" model takes token_type_ids as a third input; the vectors must match the fixture's
  // expected ones for either variant.
  for (std::string variant : {"plain", "types"}) {
    HubSetup s(variant);
    ModelRuntime rt;
    auto r = rt.embed({"a", "bb"});
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->size(), 2u);
    auto expected = testing::embed_fixture_expected(variant);
    for (std::size_t i = 0; i < 2; ++i) {
      const auto& want = expected[i == 0 ? "a" : "bb"]["vector"];
      ASSERT_EQ((*r)[i].size(), want.size());
      EXPECT_NEAR(norm((*r)[i]), 1.0, 1e-5);
      for (std::size_t d = 0; d < want.size(); ++d) EXPECT_NEAR((*r)[i][d], want[d].get<double>(), 1e-5) << variant;
    }
    auto st = rt.status();
    EXPECT_EQ(st.state, "ready");
    EXPECT_EQ(st.progress, 100u);
    EXPECT_EQ(st.message, "Embedding-модель готова");
    // The ready status gives the size of the whole cache folder as its bytes.
    EXPECT_EQ(st.bytes, dir_size_bytes(s.cache()));
  }
}

TEST(EmbedTextsLocal, BatchesGiveWhatSingleTextsGive) {
  HubSetup s("plain");
  ModelRuntime rt;
  std::vector<std::string> texts;
  const char* words[] = {"a", "bb", "abc", "мир", "a bb abc", "xyz"};
  // Mixes texts of different lengths, such as "a", "bb a" and "a bb abc", so that a vector changed
  // by its neighbours in a batch would show against the same text embedded alone.
  for (int i = 0; i < 33; ++i) texts.push_back(std::string(words[i % 6]) + (i % 4 ? " a" : ""));
  auto all = rt.embed(texts);
  ASSERT_TRUE(all) << all.error();
  ASSERT_EQ(all->size(), 33u);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto one = rt.embed({texts[i]});
    ASSERT_TRUE(one);
    for (std::size_t d = 0; d < one->front().size(); ++d) EXPECT_NEAR((*all)[i][d], one->front()[d], 1e-6) << i;
  }
}

TEST(EmbedTextsLocal, EmptyListTouchesNothing) {
  HubSetup s("plain");
  Recorder rec;
  ModelRuntime rt(rec.options(s.tmp.path()));
  auto r = rt.embed({});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  // No status is published and the hub is not asked: an empty list is answered without loading the
  // model.
  EXPECT_EQ(rt.status().state, "idle");
  EXPECT_TRUE(rec.all().empty());
  EXPECT_EQ(s.hub.hits(ModelHub::list_path()), 0);
}

TEST(EmbedTextsLocal, EngineFailureAfterLoadKeepsModelAndStatus) {
  HubSetup s("badrank");
  ModelRuntime rt;
  auto r = rt.embed({"a"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("embedding engine embed failed: model output has rank 2")) << r.error();
  auto st = rt.status();
  // The load itself worked and left its last report, 92. Ready is published after a successful
  // embed, so the status stays here when the engine fails.
  EXPECT_EQ(st.state, "loading");
  EXPECT_EQ(st.progress, 92u);
  auto again = rt.embed({"bb"});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), r.error());
  EXPECT_EQ(rt.status().progress, 92u);
  EXPECT_EQ(s.hub.hits(ModelHub::list_path()), 1);  // loaded once
}

TEST(ModelLoad, FirstLoadReportsPreparingEstimatesLoadedAndReady) {
  HubSetup s("plain");
  s.hub.set_mode("stall");
  Recorder rec;
  ModelRuntime rt(rec.options(s.tmp.path()));
  std::expected<std::vector<std::vector<float>>, std::string> r;
  // embed blocks while the hub stalls, so it needs a thread of its own; r is read after the join.
  std::thread t([&] { r = rt.embed({"a"}); });
  // The model file hangs half-way: the reporter's estimates show until it is released.
  ASSERT_TRUE(rec.wait_for([](const EmbedModelStatus& st) { return st.message == "Скачиваю embedding-модель…"; }));
  s.hub.release();
  t.join();
  ASSERT_TRUE(r) << r.error();
  auto seen = rec.all();
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen.front().state, "loading");
  EXPECT_EQ(seen.front().progress, 1u);
  EXPECT_EQ(seen.front().message, "Готовлю embedding-модель…");
  // Walks over the download estimates, which must lie between 2 and 88, and stops at the loader's
  // report of 92. With two estimates i ends at 3 and five statuses are expected: preparing, two
  // estimates, 92 and ready.
  std::size_t i = 1;
  for (; i < seen.size() && seen[i].progress != 92; ++i) {
    EXPECT_EQ(seen[i].state, "loading");
    EXPECT_GE(seen[i].progress, 2u);
    EXPECT_LE(seen[i].progress, 88u);
    EXPECT_EQ(seen[i].message, "Скачиваю embedding-модель…");
  }
  EXPECT_GE(i, 2u);
  ASSERT_EQ(seen.size(), i + 2) << "nothing may come between the loader's report and ready";
  EXPECT_EQ(seen[i].message, "ONNX Runtime загружает модель…");
  EXPECT_EQ(seen[i + 1].state, "ready");
  EXPECT_EQ(seen[i + 1].progress, 100u);
  EXPECT_EQ(seen[i + 1].message, "Embedding-модель готова");
  EXPECT_EQ(rt.status().cache_dir, s.cache().string());

  // The hub's layout: refs/main names the revision whose files link into blobs/.
  fs::path repo = model_repo_dir(s.cache());
  auto rev = core::read_file(repo / "refs" / "main");
  ASSERT_TRUE(rev);
  for (std::string f : {"onnx/model.onnx", "tokenizer.json", "config.json"}) {
    fs::path p = repo / "snapshots" / *rev / f;
    EXPECT_TRUE(fs::is_symlink(p)) << p;
    // canonical follows the link to the file it names. The blobs path is resolved too, in case the
    // temporary folder itself lies behind a link.
    EXPECT_EQ(fs::canonical(p).parent_path(), fs::canonical(repo / "blobs")) << p;
  }
  // A later process finds the cache whole and asks the hub nothing.
  ModelRuntime again;
  ASSERT_TRUE(again.embed({"a"}));
  EXPECT_EQ(s.hub.hits(ModelHub::list_path()), 1);
}

// Files placed by hand straight in the cache folder are found without the hub's layout, as
// model.onnx or onnx/model.onnx beside tokenizer.json.
TEST(ModelLoad, FilesPlacedFlatInTheCacheAreUsedWithoutTheHub) {
  for (const char* model : {"model.onnx", "onnx/model.onnx"}) {
    HubSetup s("plain");
    const fs::path src = testing::embed_fixture_dir("plain");
    // Creates the cache folder, and its onnx subfolder for the second layout; the tokenizer goes
    // to the top in both.
    fs::create_directories((s.cache() / model).parent_path());
    fs::copy_file(src / "onnx/model.onnx", s.cache() / model);
    fs::copy_file(src / "tokenizer.json", s.cache() / "tokenizer.json");
    ModelRuntime rt;
    auto r = rt.embed({"a"});
    ASSERT_TRUE(r) << model << ": " << r.error();
    EXPECT_EQ(s.hub.hits(ModelHub::list_path()), 0) << model;
  }
}

TEST(ModelLoad, LargeCacheReportsLoadingRatherThanDownloading) {
  HubSetup s("plain");
  testing::write_text(s.cache() / "other" / "big.bin", "");
  // The file takes its full size without its bytes being written, which is enough to make the
  // cache look almost complete.
  fs::resize_file(s.cache() / "other" / "big.bin", 423'000'000);  // sparse
  s.hub.set_mode("stall");
  Recorder rec;
  ModelRuntime rt(rec.options(s.tmp.path()));
  std::thread t([&] { (void)rt.embed({"a"}); });
  // EXPECT rather than ASSERT, so that the hub is released and the thread joined even if the
  // message does not come.
  EXPECT_TRUE(rec.wait_for([](const EmbedModelStatus& st) { return st.message == "Загружаю ONNX Runtime и токенизатор…"; }));
  s.hub.release();
  t.join();
  auto seen = rec.all();
  EXPECT_EQ(seen.front().progress, 5u);
  EXPECT_EQ(seen[1].progress, 79u);  // 423e6 / 470e6 * 88, truncated
  EXPECT_EQ(rt.status().state, "ready");
}

TEST(ModelLoad, FileCutShortIsNeverTakenAsComplete) {
  HubSetup s("plain");
  s.hub.set_mode("cut");
  ModelRuntime rt;
  auto r = rt.embed({"a"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("onnx/model.onnx: download failed"), std::string::npos) << r.error();
  EXPECT_EQ(rt.status().state, "error");
  fs::path repo = model_repo_dir(s.cache());
  // With an error code, a cache folder that was not created gives an empty loop instead of an
  // exception.
  std::error_code ec;
  for (auto& e : fs::recursive_directory_iterator(s.cache(), ec)) {
    EXPECT_FALSE(e.path().string().ends_with(".incomplete")) << e.path();
    // exists follows links, so a model.onnx entry passes here just if it points at nothing.
    if (e.path().filename() == "model.onnx") EXPECT_FALSE(fs::exists(e.path())) << e.path();
  }
  s.hub.set_mode("ok");
  // The same runtime tries again and succeeds: a failed load is not kept, unlike the finished one
  // in the engine failure test.
  auto next = rt.embed({"a"});
  ASSERT_TRUE(next) << next.error();
}

TEST(ModelLoad, TwoCallersAtOnceShareOneDownload) {
  HubSetup s("plain");
  // The stall holds the first load open, giving the second caller time to arrive while it is under
  // way.
  s.hub.set_mode("stall");
  Recorder rec;
  ModelRuntime rt(rec.options(s.tmp.path()));
  std::expected<std::vector<std::vector<float>>, std::string> r1, r2;
  std::thread t1([&] { r1 = rt.embed({"a"}); });
  std::thread t2([&] { r2 = rt.embed({"bb"}); });
  ASSERT_TRUE(rec.wait_for([](const EmbedModelStatus& st) { return st.message == "Скачиваю embedding-модель…"; }));
  s.hub.release();
  t1.join();
  t2.join();
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(r1->size(), 1u);
  EXPECT_EQ(r2->size(), 1u);
  EXPECT_EQ(s.hub.hits(ModelHub::resolve_path("onnx/model.onnx")), 1);
  EXPECT_EQ(s.hub.hits(ModelHub::list_path()), 1);
}

TEST(ModelStatus, DocumentKeysPortableAndCap) {
  TempDir tmp;
  ScopedEnvs env;
  env.set("QYX_HOME", tmp.path().string());
  struct Case {
    // An absent variable and one of blanks both mean the folder under QYX_HOME, reported as
    // portable; an explicit path is used as given and is not.
    std::optional<std::string> cache;
    bool portable;
    fs::path dir;
  } cases[] = {
      {std::nullopt, true, tmp.path() / "models" / "vandrel-embed"},
      {"  ", true, tmp.path() / "models" / "vandrel-embed"},
      {(tmp.path() / "c").string(), false, tmp.path() / "c"},
  };
  for (const auto& c : cases) {
    if (c.cache) env.set(kEmbedCacheEnv, *c.cache);
    else env.unset(kEmbedCacheEnv);
    ModelRuntime rt;
    auto doc = rt.info();
    std::vector<std::string> keys;
    // A json object iterates its keys in sorted order, so the expected list is alphabetical.
    for (auto& [k, v] : doc.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"bytes", "cache_dir", "engine", "error", "expected_bytes", "message",
                                              "model", "portable", "progress", "ready", "state"}));
    EXPECT_EQ(doc["portable"], c.portable);
    EXPECT_EQ(doc["cache_dir"], c.dir.string());
    EXPECT_EQ(doc["state"], "idle");
    EXPECT_EQ(doc["message"], "Модель ещё не загружена");
    EXPECT_EQ(doc["model"], "paraphrase-multilingual-MiniLM-L12-v2");
    EXPECT_EQ(doc["engine"], "vandrel-embed/onnx-in-process");
    EXPECT_EQ(doc["expected_bytes"], 470000000);
    EXPECT_EQ(doc["ready"], false);
  }
  ModelRuntime rt;
  // 150 is capped at 100 in the document, ready follows from the state, and the byte count passes
  // through unchanged.
  rt.set_status("ready", 150, "m", 7);
  auto doc = rt.info();
  EXPECT_EQ(doc["progress"], 100);
  EXPECT_EQ(doc["ready"], true);
  EXPECT_EQ(doc["bytes"], 7);
}

TEST(EmbedWorkerProcess, HealthShowsTheDocumentAndEmbedAnswersVectors) {
  HubSetup s("plain");
  int port = testing::free_port();
  auto env = testing::isolated_env(s.tmp.path() / "srv", port);
  // The same token goes into the worker's environment and, below, into the header of the embed
  // request.
  env["QYX_EMBED_TOKEN"] = "tok";
  env[kEmbedCacheEnv] = s.cache().string();
  env[kEmbedHubEnv] = s.hub.base_url();
  auto srv = testing::ServerProcess::start(env, {"--embed-worker", "--port", std::to_string(port)}, testing::server_bin());
  ASSERT_TRUE(srv);
  // The worker is up once /health answers.
  testing::HttpReply health;
  // Up to 400 tries 50 ms apart, about 20 seconds of waiting, ending early at the first good
  // answer.
  for (int i = 0; i < 400 && !health.ok(); ++i) {
    health = testing::http_request(port, "GET", "/health");
    if (!health.ok()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(health.status, 200) << srv->err();
  auto doc = nlohmann::json::parse(health.body);
  // Answering /health does not load the model: it is idle until the embed request below, after
  // which the same document says ready.
  EXPECT_EQ(doc["model"]["state"], "idle");
  EXPECT_EQ(doc["model"]["cache_dir"], s.cache().string());
  auto r = testing::http_request(port, "POST", "/embed", R"({"texts":["a","bb"]})",
                                 {"Content-Type: application/json", "x-qyx-embed-token: tok"});
  ASSERT_EQ(r.status, 200) << r.body;
  auto body = nlohmann::json::parse(r.body);
  ASSERT_EQ(body["vectors"].size(), 2u);
  auto want = testing::embed_fixture_expected("plain")["a"]["vector"];
  for (std::size_t d = 0; d < want.size(); ++d) EXPECT_NEAR(body["vectors"][0][d].get<double>(), want[d].get<double>(), 1e-5);
  auto after = nlohmann::json::parse(testing::http_request(port, "GET", "/health").body);
  EXPECT_EQ(after["model"]["state"], "ready");
  EXPECT_EQ(after["model"]["progress"], 100);
}

}  // namespace
}  // namespace qyx::embed
