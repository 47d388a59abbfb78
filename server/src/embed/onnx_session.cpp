/*
 * Opens ONNX Runtime with dlopen and runs a sentence-embedding model through its C function table.
 * load_onnxruntime yields a checked OrtLibrary, OnnxSession::open builds a session on it and
 * verifies the model's inputs, and run turns padded token ids into unit vectors. Library calls
 * that can fail return a status, which OrtLibrary::fail turns into text and releases; an empty
 * text means success. Sessions on one OrtLibrary share its environment, and each keeps the library
 * object alive through a shared_ptr.
 */
#include "embed/onnx_session.hpp"

#include <dlfcn.h>

#include <cmath>
#include <cstring>
#include <mutex>

#include "common/core/env.hpp"
#include "common/core/strings.hpp"
#include "common/platform/paths.hpp"
#include "embed/ort_api.hpp"

namespace qyx::embed {

class OrtLibrary {
 public:
  OrtLibrary(void* handle, const void* table, std::string version)
      : handle_(handle), api(table), version(std::move(version)) {}
  void* handle_;
  ort::Api api;
  std::string version;
  // One environment per process, made on first use.
  std::once_flag env_once;
  ort::Env* env = nullptr;
  std::string env_error;

  // The message of a failed call, with the status released; empty on success.
  std::string fail(ort::Status* st) const {
    // The message belongs to the status, so it is copied before the release. A null or empty
    // message is replaced by a fixed text, because callers take an empty result as success.
    if (!st) return {};
    const char* m = api.get<ort::GetErrorMessage>()(st);
    std::string text = m && *m ? m : "unknown ONNX Runtime error";
    api.get<ort::ReleaseStatus>()(st);
    return text;
  }
};

fs::path onnxruntime_library_path() {
  auto v = core::env_get(kOnnxRuntimeLibEnv);
  if (v && !core::trim(*v).empty()) return fs::path(*v);
  return platform::exe_dir() / kOnnxRuntimeLibName;
}

std::expected<std::shared_ptr<OrtLibrary>, std::string> load_onnxruntime(const fs::path& path) {
  // The library that passed is kept per path: opening it again would give the same handle.
  static std::mutex mu;
  static std::vector<std::pair<fs::path, std::shared_ptr<OrtLibrary>>> loaded;
  // Held through the whole opening, so two threads asking for the same path cannot both add an
  // entry. Failures are not kept, and a later call tries again.
  std::lock_guard lk(mu);
  for (auto& [p, lib] : loaded)
    if (p == path) return lib;
  // RTLD_NOW makes unresolved symbols fail here rather than at a later call; RTLD_LOCAL keeps the
  // library's symbols from resolving references in libraries loaded afterwards.
  void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* e = ::dlerror();
    return std::unexpected("ONNX Runtime library not loaded: " + path.string() + (e ? std::string(": ") + e : ""));
  }
  auto base_fn = reinterpret_cast<ort::GetApiBaseFn>(::dlsym(h, "OrtGetApiBase"));
  const ort::ApiBase* base = base_fn ? base_fn() : nullptr;
  if (!base || !base->get_version_string || !base->get_api) {
    ::dlclose(h);
    return std::unexpected("ONNX Runtime library has no OrtGetApiBase: " + path.string());
  }
  const char* ver = base->get_version_string();
  std::string version = ver ? ver : "";
  std::string needed = std::string(ort::kVersionPrefix) + "x (API " + std::to_string(ort::kApiVersion) + ")";
  // The prefix ends in a dot, so "1.30.2" passes while "1.3.0" and "1.31.0" are refused.
  if (!version.starts_with(ort::kVersionPrefix)) {
    ::dlclose(h);
    return std::unexpected("ONNX Runtime " + (version.empty() ? std::string("of unknown version") : version) +
                           " at " + path.string() + " is not supported; needed " + needed);
  }
  const void* table = base->get_api(ort::kApiVersion);
  if (!table) {
    ::dlclose(h);
    return std::unexpected("ONNX Runtime " + version + " at " + path.string() + " does not offer API " +
                           std::to_string(ort::kApiVersion) + "; needed " + needed);
  }
  // From here on the handle is not closed: the static list keeps the entry, and the table's
  // function pointers stay valid for the sessions using them.
  auto lib = std::make_shared<OrtLibrary>(h, table, version);
  loaded.emplace_back(path, lib);
  return lib;
}

// Frees whatever was created so far, so open can return early at any step. lib is a plain pointer:
// OnnxSession declares lib_ before h_, so the handles are destroyed while the library object still
// exists.
struct OnnxSession::Handles {
  const OrtLibrary* lib = nullptr;
  ort::Session* session = nullptr;
  ort::MemoryInfo* mem = nullptr;
  ~Handles() {
    if (session) lib->api.get<ort::ReleaseSession>()(session);
    if (mem) lib->api.get<ort::ReleaseMemoryInfo>()(mem);
  }
};

OnnxSession::OnnxSession(std::shared_ptr<OrtLibrary> lib, std::unique_ptr<Handles> h)
    : lib_(std::move(lib)), h_(std::move(h)) {}
OnnxSession::~OnnxSession() = default;

namespace {

std::expected<std::vector<std::string>, std::string> io_names(const OrtLibrary& lib, ort::Session* s, bool inputs) {
  const auto& api = lib.api;
  ort::Allocator* alloc = nullptr;
  if (auto e = lib.fail(api.get<ort::GetAllocatorWithDefaultOptions>()(&alloc)); !e.empty()) return std::unexpected(e);
  std::size_t n = 0;
  auto count = inputs ? api.get<ort::SessionGetInputCount>() : api.get<ort::SessionGetOutputCount>();
  if (auto e = lib.fail(count(s, &n)); !e.empty()) return std::unexpected(e);
  std::vector<std::string> names;
  for (std::size_t i = 0; i < n; ++i) {
    char* name = nullptr;
    auto get = inputs ? api.get<ort::SessionGetInputName>() : api.get<ort::SessionGetOutputName>();
    if (auto e = lib.fail(get(s, i, alloc, &name)); !e.empty()) return std::unexpected(e);
    names.emplace_back(name ? name : "");
    // The name was allocated by the library, so it goes back through the same allocator once
    // copied.
    if (name) lib.fail(api.get<ort::AllocatorFree>()(alloc, name));
  }
  return names;
}

// Owns the values of one run.
struct ValueList {
  const OrtLibrary* lib;
  std::vector<ort::Value*> values;
  ~ValueList() {
    for (auto* v : values)
      if (v) lib->api.get<ort::ReleaseValue>()(v);
  }
};

}  // namespace

std::expected<std::unique_ptr<OnnxSession>, std::string> OnnxSession::open(std::shared_ptr<OrtLibrary> lib,
                                                                           const fs::path& model_file) {
  const auto& api = lib->api;
  // A failed creation is not repeated: env stays null and each later open on this library reports
  // the same env_error.
  std::call_once(lib->env_once, [&] {
    lib->env_error = lib->fail(api.get<ort::CreateEnv>()(ort::kLogWarning, "qyx-embed", &lib->env));
  });
  if (!lib->env) return std::unexpected("ONNX Runtime environment: " + lib->env_error);
  ort::SessionOptions* opts = nullptr;
  if (auto e = lib->fail(api.get<ort::CreateSessionOptions>()(&opts)); !e.empty())
    return std::unexpected("session options: " + e);
  auto h = std::make_unique<Handles>();
  h->lib = lib.get();
  auto e = lib->fail(api.get<ort::CreateSession>()(lib->env, model_file.c_str(), opts, &h->session));
  // Released before the result is checked, so the options are freed on failure too.
  api.get<ort::ReleaseSessionOptions>()(opts);
  if (!e.empty()) return std::unexpected("model " + model_file.string() + ": " + e);
  if (auto e2 = lib->fail(api.get<ort::CreateCpuMemoryInfo>()(ort::kArenaAllocator, ort::kMemTypeDefault, &h->mem));
      !e2.empty())
    return std::unexpected("memory info: " + e2);
  auto ins = io_names(*lib, h->session, true);
  if (!ins) return std::unexpected("model inputs: " + ins.error());
  auto outs = io_names(*lib, h->session, false);
  if (!outs) return std::unexpected("model outputs: " + outs.error());
  for (const char* need : {"input_ids", "attention_mask"})
    if (std::find(ins->begin(), ins->end(), need) == ins->end())
      return std::unexpected(std::string("model has no input ") + need);
  // run has buffers for just these three names, so a model that also wants "position_ids", for
  // example, is refused here.
  for (auto& n : *ins)
    if (n != "input_ids" && n != "attention_mask" && n != "token_type_ids")
      return std::unexpected("model input not supported: " + n);
  if (outs->empty()) return std::unexpected("model has no output");
  std::unique_ptr<OnnxSession> s(new OnnxSession(lib, std::move(h)));
  s->inputs_ = std::move(*ins);
  s->output_ = outs->front();
  return s;
}

std::expected<std::vector<std::vector<float>>, std::string> OnnxSession::run(
    const std::vector<std::vector<std::int64_t>>& ids, std::int64_t pad_id) {
  if (ids.empty()) return std::vector<std::vector<float>>{};
  const auto& api = lib_->api;
  // len starts at 1 so that a batch of only empty lists still gives a tensor with one padded
  // column.
  std::size_t batch = ids.size(), len = 1;
  for (auto& row : ids) len = std::max(len, row.size());
  // Rows are laid end to end. With lists {5,6,7} and {8} and pad_id 1, len is 3, input_ids is 5 6
  // 7 8 1 1 and mask is 1 1 1 1 0 0; the 8 lands at 1 * 3 + 0 = 3.
  std::vector<std::int64_t> input_ids(batch * len, pad_id), mask(batch * len, 0), types(batch * len, 0);
  for (std::size_t b = 0; b < batch; ++b)
    for (std::size_t t = 0; t < ids[b].size(); ++t) {
      input_ids[b * len + t] = ids[b][t];
      mask[b * len + t] = 1;
    }
  const std::int64_t shape[2] = {static_cast<std::int64_t>(batch), static_cast<std::int64_t>(len)};
  // The tensors point into the three vectors above without copying them. Being declared later,
  // this list is destroyed first, so the tensors are released before their memory goes.
  ValueList in{lib_.get(), {}};
  std::vector<const char*> names;
  for (auto& n : inputs_) {
    auto* data = n == "input_ids" ? input_ids.data() : n == "attention_mask" ? mask.data() : types.data();
    ort::Value* v = nullptr;
    if (auto e = lib_->fail(api.get<ort::CreateTensorWithDataAsOrtValue>()(
            h_->mem, data, batch * len * sizeof(std::int64_t), shape, 2, ort::kElemInt64, &v));
        !e.empty())
      return std::unexpected("input tensor: " + e);
    in.values.push_back(v);
    names.push_back(n.c_str());
  }
  // The null entry asks Run to allocate the output itself; if Run fails and leaves it null, the
  // destructor skips it.
  ValueList out{lib_.get(), {nullptr}};
  const char* out_name = output_.c_str();
  if (auto e = lib_->fail(api.get<ort::Run>()(h_->session, nullptr, names.data(), in.values.data(), in.values.size(),
                                             &out_name, 1, out.values.data()));
      !e.empty())
    return std::unexpected(e);
  ort::TensorInfo* info = nullptr;
  if (auto e = lib_->fail(api.get<ort::GetTensorTypeAndShape>()(out.values[0], &info)); !e.empty())
    return std::unexpected("output shape: " + e);
  int elem = 0;
  std::size_t rank = 0;
  std::string bad = lib_->fail(api.get<ort::GetTensorElementType>()(info, &elem));
  if (bad.empty()) bad = lib_->fail(api.get<ort::GetDimensionsCount>()(info, &rank));
  std::vector<std::int64_t> dims(rank);
  if (bad.empty() && rank) bad = lib_->fail(api.get<ort::GetDimensions>()(info, dims.data(), rank));
  // The first error is gathered in bad, so the info is released at one place whatever happened.
  api.get<ort::ReleaseTensorTypeAndShapeInfo>()(info);
  if (!bad.empty()) return std::unexpected("output shape: " + bad);
  if (elem != ort::kElemFloat) return std::unexpected("model output is not float32");
  // The rank test comes first because dims holds only rank entries. Matching batch and token
  // counts keep the indexing below inside the output.
  if (rank != 3 || dims[0] != shape[0] || dims[1] != shape[1] || dims[2] <= 0)
    return std::unexpected("model output has rank " + std::to_string(rank) + ", expected [batch, tokens, dim]");
  void* raw = nullptr;
  if (auto e = lib_->fail(api.get<ort::GetTensorMutableData>()(out.values[0], &raw)); !e.empty())
    return std::unexpected("output data: " + e);
  const float* data = static_cast<const float*>(raw);
  auto dim = static_cast<std::size_t>(dims[2]);
  std::vector<std::vector<float>> vectors(batch, std::vector<float>(dim, 0.0f));
  for (std::size_t b = 0; b < batch; ++b) {
    // Only the first n tokens are summed, which equals the mean over the mask since padding
    // follows the real tokens. Sums of 6 and 8 over two tokens give means 3 and 4, norm 5, and the
    // result 0.6 and 0.8.
    std::vector<double> sum(dim, 0.0);
    std::size_t n = ids[b].size();
    for (std::size_t t = 0; t < n; ++t)
      for (std::size_t d = 0; d < dim; ++d) sum[d] += data[(b * len + t) * dim + d];
    double norm = 0;
    for (auto& x : sum) {
      // An empty list divides by 1 instead of 0, so its sums remain zero.
      x /= static_cast<double>(std::max<std::size_t>(n, 1));
      norm += x * x;
    }
    norm = std::sqrt(norm);
    // A zero vector stays zero rather than turning into NaNs.
    for (std::size_t d = 0; d < dim; ++d) vectors[b][d] = norm > 0 ? static_cast<float>(sum[d] / norm) : 0.0f;
  }
  return vectors;
}

}  // namespace qyx::embed
