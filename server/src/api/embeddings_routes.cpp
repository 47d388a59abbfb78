/*
 * Answers an embedding request in one pass: the texts are taken from the body, their tokens
 * counted, the whole batch sent to the worker, and the vectors written out as JSON text. Only
 * "input" is read from the body, so its other members have no effect here.
 */
#include "api/embeddings_routes.hpp"

#include <charconv>
#include <cmath>

#include "api/chat_frame.hpp"
#include "embed/embed_client.hpp"
#include "llm/tokenizer.hpp"

namespace qyx::api {

namespace {

// The shortest text that reads back as the same float; null for what JSON cannot hold.
void append_float(std::string& out, float v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  // to_chars writes no terminator, so the text is cut at end; on an error nothing is appended.
  out.append(buf, ec == std::errc() ? end : buf);
}

}  // namespace

std::expected<std::vector<std::string>, net::ErrorReply> embedding_inputs(const nlohmann::json& body) {
  const auto kind_refusal = net::error_reply(400, "input: нужен string или array");
  if (!body.is_object()) return std::unexpected(kind_refusal);
  auto it = body.find("input");
  if (it == body.end()) return std::unexpected(kind_refusal);
  std::vector<std::string> texts;
  if (it->is_string()) {
    texts.push_back(it->get<std::string>());
  } else if (it->is_array()) {
    for (const auto& e : *it) {
      // Elements that are not strings are skipped and leave no gap: ["a", 5, "b"] gives two texts,
      // at positions 0 and 1.
      if (!e.is_string()) continue;
      if (texts.size() == kEmbeddingsMaxTexts) break;
      texts.push_back(e.get<std::string>());
    }
    // Reached by [] and by a list without strings, such as [5]; a lone empty string is accepted as
    // a text.
    if (texts.empty()) return std::unexpected(net::error_reply(400, "input пуст"));
  } else {
    return std::unexpected(kind_refusal);
  }
  return texts;
}

std::string embeddings_answer(const std::vector<std::vector<float>>& vectors, std::size_t tokens) {
  // Written by hand: a full request is 2048 vectors, and the shortest float form keeps the
  // answer about half the size of the double form.
  std::string out = R"({"object":"list","model":")";
  out += kEmbeddingsModelLabel;
  out += R"(","data":[)";
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    if (i) out += ',';
    out += R"({"object":"embedding","index":)";
    out += std::to_string(i);
    out += R"(,"embedding":[)";
    for (std::size_t k = 0; k < vectors[i].size(); ++k) {
      if (k) out += ',';
      append_float(out, vectors[i][k]);
    }
    out += "]}";
  }
  const std::string n = std::to_string(tokens);
  // Both counts are the same number, as embedding generates no tokens.
  out += R"(],"usage":{"prompt_tokens":)" + n + R"(,"total_tokens":)" + n + "}}";
  return out;
}

net::Response handle_openai_embeddings(const AppState&, net::Request& req) {
  auto body = net::json_value_body(req);
  if (!body) return body.error();
  auto texts = embedding_inputs(*body);
  if (!texts) return texts.error();
  return guarded([&]() -> net::Response {
    std::size_t tokens = 0;
    // Counts the kept texts only; those past the limit add nothing to the usage.
    for (const std::string& t : *texts) tokens += llm::count_tokens(t);
    auto vectors = embed::embed_via_worker(*texts);
    if (!vectors) return net::error_reply(500, vectors.error());
    return net::Response::json_text(200, embeddings_answer(*vectors, tokens));
  });
}

}  // namespace qyx::api
