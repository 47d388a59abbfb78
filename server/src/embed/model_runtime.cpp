/*
 * Loads the embedding model on first use, keeps it for later requests and publishes how far
 * loading has come. embed holds model_mu_ for the whole request, calls load_locked while the slot
 * is empty, then hands the texts to the engine. Status sits in a StatusCell behind its own mutex,
 * so status() and info() can answer during a load. A detached reporter thread shares that cell and
 * estimates progress from the size of the cache folder. Where both locks are needed, model_mu_ is
 * taken first.
 */
#include "embed/model_runtime.hpp"

#include <atomic>
#include <thread>

#include "base/diag_log.hpp"
#include "common/platform/paths.hpp"
#include "embed/model_cache.hpp"
#include "store/context_index_file.hpp"

namespace qyx::embed {

// Held by shared_ptr in the runtime and in each reporter thread, so a detached reporter keeps a
// valid cell even if the runtime goes first.
struct ModelRuntime::StatusCell {
  mutable std::mutex mu;
  EmbedModelStatus st;
  std::function<void(const EmbedModelStatus&)> on_status;
  // The caller must hold mu, which is not recursive: a callback that calls status() or
  // set_status() on the same runtime would deadlock.
  void publish() {
    if (on_status) on_status(st);
  }
  void set(std::string_view state, unsigned progress, std::string_view message, std::uint64_t bytes) {
    std::lock_guard lk(mu);
    st.state = state;
    st.progress = std::min(progress, 100u);
    st.message = message;
    st.bytes = bytes;
    st.detail.clear();
    publish();
  }
};

namespace {

// Error labels in front of the engine's own messages.
constexpr std::string_view kInitLabel = "embedding engine init failed: ";
constexpr std::string_view kEmbedLabel = "embedding engine embed failed: ";

std::thread start_reporter(const fs::path& cache_dir, std::shared_ptr<std::atomic<bool>> stop,
                           std::shared_ptr<ModelRuntime::StatusCell> status, std::chrono::milliseconds period) {
  return std::thread([cache_dir, stop, status, period] { report_load_progress(cache_dir, stop, status, period); });
}

}  // namespace

void report_load_progress(const fs::path& cache_dir, std::shared_ptr<const std::atomic<bool>> stop,
                          std::shared_ptr<ModelRuntime::StatusCell> status, std::chrono::milliseconds period) {
  while (!stop->load()) {
    std::uint64_t size = dir_size_bytes(cache_dir);
    // The share of the expected bytes is scaled to 88: 235,000,000 of 470,000,000 gives 44. The
    // clamp shows 2 for an empty folder and stops at 88, which leaves 92 and 100 to the steps
    // after the load.
    double est = static_cast<double>(size) / static_cast<double>(kExpectedModelBytes) * 88.0;
    auto progress = static_cast<unsigned>(std::clamp(est, 2.0, 88.0));
    std::string_view message =
        size < kLoadingFromBytes ? "Скачиваю embedding-модель…" : "Загружаю ONNX Runtime и токенизатор…";
    {
      std::lock_guard lk(status->mu);
      // Sizing the folder takes time, so the flag is read again under the lock. load_locked raises
      // it before publishing an outcome, so a late reporter cannot put "loading" over "ready" or
      // "error".
      if (stop->load()) break;
      status->st.state = "loading";
      status->st.progress = progress;
      status->st.message = message;
      status->st.bytes = size;
      status->st.detail.clear();
      status->publish();
    }
    // Sleeps in short steps so that a stopped reporter ends soon.
    auto until = std::chrono::steady_clock::now() + period;
    while (!stop->load() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(period, std::chrono::milliseconds(20)));
  }
}

ModelRuntime::ModelRuntime(ModelRuntimeOptions options)
    : options_(std::move(options)), status_(std::make_shared<StatusCell>()) {
  status_->on_status = options_.on_status;
}

void ModelRuntime::set_status(std::string_view state, unsigned progress, std::string_view message,
                              std::uint64_t bytes) {
  status_->set(state, progress, message, bytes);
}

EmbedModelStatus ModelRuntime::status() const {
  std::lock_guard lk(status_->mu);
  return status_->st;
}

nlohmann::json ModelRuntime::info() const {
  auto st = status();
  return nlohmann::json{{"bytes", st.bytes},
                        {"cache_dir", st.cache_dir.empty() ? model_cache_dir().string() : st.cache_dir},
                        {"engine", std::string(store::kEmbedEngineLabel)},
                        {"error", st.detail},
                        {"expected_bytes", kExpectedModelBytes},
                        {"message", st.message},
                        {"model", std::string(kEmbedModelName)},
                        {"portable", model_cache_portable()},
                        {"progress", st.progress},
                        {"ready", st.state == "ready"},
                        {"state", st.state}};
}

// Runs with model_mu_ held by embed. Makes up to three attempts: on the cache as it stands, again
// if a repair changed files, and once more if incomplete models were dropped. slot_ is filled only
// on success, so after a failure the next request starts over.
std::expected<void, std::string> ModelRuntime::load_locked() {
  fs::path dir = model_cache_dir();
  // An older cache of ours is imported into an empty one by hard links.
  if (dir_size_bytes(dir) < kModelHoldsBytes) {
    fs::path cwd = options_.cwd;
    if (cwd.empty()) {
      std::error_code ec;
      cwd = fs::current_path(ec);
    }
    fs::path exe = options_.exe_dir.empty() ? platform::exe_dir() : options_.exe_dir;
    for (auto& cand : legacy_cache_candidates(cwd, exe)) {
      if (cand == dir.lexically_normal() || dir_size_bytes(cand) < kModelHoldsBytes) continue;
      if (import_cache_tree(cand, dir)) {
        base::diag_log("INFO", "embedding cache imported: " + cand.string() + " -> " + dir.string());
        break;
      }
    }
  }
  if (auto n = repair_model_snapshots(dir); n > 0)
    base::diag_log("WARN", "embedding cache repaired: " + std::to_string(n) + " file(s) in " + dir.string());
  {
    // Recorded before set_status, so the first "loading" status published below already names the
    // folder.
    std::lock_guard lk(status_->mu);
    status_->st.cache_dir = dir.string();
  }
  std::uint64_t size = dir_size_bytes(dir);
  set_status("loading", size > 0 ? 5 : 1, "Готовлю embedding-модель…", size);

  auto attempt = [&](bool with_reporter) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    // The reporter is never joined: a stopped one ends within a period on its own.
    if (with_reporter) start_reporter(dir, stop, status_, options_.report_period).detach();
    auto r = options_.load(dir, kEmbedMaxTokens);
    stop->store(true);
    return r;
  };
  auto loaded = attempt(true);
  if (!loaded) {
    base::diag_log("WARN", "embedding init failed (" + dir.string() + "): " + loaded.error());
    // This retry has no reporter, so the status stays as last published.
    if (repair_model_snapshots(dir) > 0) loaded = attempt(false);
  }
  if (!loaded && drop_incomplete_models(dir) > 0) {
    base::diag_log("WARN", "embedding cache: incomplete model dropped, re-downloading once");
    set_status("loading", 2, "Скачиваю embedding-модель заново…", 0);
    loaded = attempt(true);
  }
  if (!loaded) {
    std::string err = std::string(kInitLabel) + loaded.error() + " (cache: " + dir.string() + ")";
    // Sized before the lock is taken, so walking the folder does not hold up status(). The fields
    // are then written directly because set() would clear detail, which info() reports as "error".
    std::uint64_t bytes = dir_size_bytes(dir);
    std::lock_guard lk(status_->mu);
    status_->st.state = "error";
    status_->st.progress = 0;
    status_->st.message = "Не удалось загрузить embedding-модель";
    status_->st.bytes = bytes;
    status_->st.detail = err;
    status_->publish();
    return std::unexpected(err);
  }
  set_status("loading", 92, "ONNX Runtime загружает модель…", dir_size_bytes(dir));
  slot_ = std::move(*loaded);
  return {};
}

std::expected<std::vector<std::vector<float>>, std::string> ModelRuntime::embed(const std::vector<std::string>& texts) {
  if (texts.empty()) return std::vector<std::vector<float>>{};
  // Held across load and embedding, so concurrent first requests load the model once and the
  // engine gets one call at a time from this runtime.
  std::lock_guard lk(model_mu_);
  if (!slot_) {
    if (auto r = load_locked(); !r) return std::unexpected(r.error());
  }
  auto v = slot_->embed(texts, kEmbedBatch);
  if (!v) return std::unexpected(std::string(kEmbedLabel) + v.error());
  // Published once vectors exist, not right after the load, and repeated after each successful
  // request.
  set_status("ready", 100, "Embedding-модель готова", dir_size_bytes(model_cache_dir()));
  return v;
}

ModelRuntime& process_model_runtime() {
  static ModelRuntime* rt = new ModelRuntime();  // lives as long as detached reporters may
  return *rt;
}

std::expected<std::vector<std::vector<float>>, std::string> embed_texts_local(const std::vector<std::string>& texts) {
  return process_model_runtime().embed(texts);
}

void set_model_status(std::string_view state, unsigned progress, std::string_view message, std::uint64_t bytes) {
  process_model_runtime().set_status(state, progress, message, bytes);
}

nlohmann::json embedding_model_info() { return process_model_runtime().info(); }

}  // namespace qyx::embed
