/*
 * Embeds texts by turning them into token ids and running those through an ONNX Runtime session,
 * batch by batch. Opening goes from the tokenizer definition to the runtime library to the model
 * session, and the first failure ends it with an error text; loading from a cache folder first
 * makes sure of the two files. The finished engine owns both tokenizer and session.
 */
#include "embed/embed_engine.hpp"

#include "common/core/fs.hpp"
#include "embed/model_hub.hpp"
#include "embed/onnx_session.hpp"
#include "embed/unigram_tokenizer.hpp"

namespace qyx::embed {

namespace {

class OnnxEngine : public EmbedEngine {
 public:
  OnnxEngine(UnigramTokenizer tok, std::unique_ptr<OnnxSession> session, std::size_t max_tokens)
      : tok_(std::move(tok)), session_(std::move(session)), max_tokens_(max_tokens) {}

  std::expected<std::vector<std::vector<float>>, std::string> embed(const std::vector<std::string>& texts,
                                                                    std::size_t batch) override {
    std::vector<std::vector<float>> out;
    out.reserve(texts.size());
    // A batch of 0 would never advance the loop below, so it counts as 1.
    batch = std::max<std::size_t>(batch, 1);
    for (std::size_t i = 0; i < texts.size(); i += batch) {
      std::vector<std::vector<std::int64_t>> ids;
      // With 5 texts and a batch of 2 the runs take 2, 2 and 1 texts; the min keeps the last one
      // inside the list.
      for (std::size_t j = i; j < std::min(texts.size(), i + batch); ++j) ids.push_back(tok_.encode(texts[j], max_tokens_));
      auto v = session_->run(ids, tok_.pad_id());
      // One failed batch fails the whole call, and vectors already computed are dropped, so a
      // result always covers every text.
      if (!v) return std::unexpected(v.error());
      for (auto& row : *v) out.push_back(std::move(row));
    }
    return out;
  }

 private:
  UnigramTokenizer tok_;
  std::unique_ptr<OnnxSession> session_;
  std::size_t max_tokens_;
};

}  // namespace

std::expected<std::unique_ptr<EmbedEngine>, std::string> open_onnx_engine(const fs::path& model_file,
                                                                          const fs::path& tokenizer_file,
                                                                          std::size_t max_tokens) {
  // The tokenizer is read and parsed before the runtime library is loaded, so a bad definition
  // fails without the cost of opening the model.
  auto text = core::read_file(tokenizer_file);
  if (!text) return std::unexpected("cannot read " + tokenizer_file.string());
  auto tok = UnigramTokenizer::from_json(*text);
  if (!tok) return std::unexpected("tokenizer: " + tok.error());
  auto lib = load_onnxruntime(onnxruntime_library_path());
  if (!lib) return std::unexpected(lib.error());
  auto session = OnnxSession::open(*lib, model_file);
  if (!session) return std::unexpected(session.error());
  return std::make_unique<OnnxEngine>(std::move(*tok), std::move(*session), max_tokens);
}

std::expected<std::unique_ptr<EmbedEngine>, std::string> load_onnx_engine(const fs::path& cache_dir,
                                                                          std::size_t max_tokens) {
  auto files = ensure_model_files(cache_dir);
  if (!files) return std::unexpected(files.error());
  return open_onnx_engine(files->model, files->tokenizer, max_tokens);
}

}  // namespace qyx::embed
