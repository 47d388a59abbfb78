/*
 * Returns the configured embeddings endpoint or, when its URL is blank, looks for one on this
 * machine. Each candidate base must first list a model and then accept an embeddings request for
 * it; the first that does both is used. The find is written to embeddings.json, which
 * embedding_settings reads before the environment, so later calls return at the first check. When
 * no candidate answers, nothing is written and the next call searches again.
 */
#include "llm/embedding_detect.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <mutex>

#include "base/settings.hpp"
#include "common/core/fs.hpp"
#include "common/core/json_read.hpp"
#include "common/core/json_write.hpp"
#include "common/core/strings.hpp"
#include "common/net/http_client.hpp"

namespace qyx::llm {

namespace {

// Held only around the write of embeddings.json; two threads may still run the detection side by
// side.
std::mutex& embeddings_file_mutex() {
  static std::mutex m;
  return m;
}

std::optional<std::string> first_model(const std::string& base) {
  net::HttpClient client(net::ClientOptions{.timeouts = {.total = std::chrono::seconds(3)}});
  auto r = client.get(base + "/models");
  if (!r) return std::nullopt;
  auto body = core::parse_json(r->body);
  if (!body || !body->is_object()) return std::nullopt;
  auto data = body->find("data");
  if (data == body->end() || !data->is_array() || data->empty()) return std::nullopt;
  const auto& first = (*data)[0];
  if (!first.is_object()) return std::nullopt;
  auto id = first.find("id");
  if (id == first.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) return std::nullopt;
  return id->get<std::string>();
}

// A listed model need not offer embeddings, so a real request decides; only the status counts, the
// returned vector is not read.
bool embeds(const std::string& base, const std::string& model) {
  net::HttpClient client(net::ClientOptions{.timeouts = {.total = std::chrono::seconds(10)}});
  net::Headers h;
  h.set("Content-Type", "application/json");
  auto r = client.post(base + "/embeddings", core::json_compact(nlohmann::json{{"input", "ping"}, {"model", model}}), std::move(h));
  return r && r->success();
}

}  // namespace

EmbeddingSettings load_embedding_settings() {
  EmbeddingSettings current = embedding_settings();
  if (!core::trim_unicode(current.url).empty()) return current;
  std::vector<std::string> candidates;
  std::string global = llm_settings().api_base;
  if (is_local_base(global)) {
    while (global.ends_with('/')) global.pop_back();
    candidates.push_back(global);
  }
  candidates.emplace_back("http://127.0.0.1:8080/v1");
  for (const auto& base : candidates) {
    auto model = first_model(base);
    // Blocks the caller for up to 3 s for the list and 10 s for the trial, so two candidates can
    // take about 26 s.
    if (!model || !embeds(base, *model)) continue;
    const std::string url = base + "/embeddings";
    {
      nlohmann::ordered_json file = {{"url", url}, {"model", *model}, {"api_key", ""}};
      std::lock_guard lk(embeddings_file_mutex());
      const auto dir = base::resolve_data_dir();
      // Errors go into `ec` and are ignored, as is the result of the write: the endpoint found is
      // returned even if it could not be saved.
      std::error_code ec;
      std::filesystem::create_directories(dir, ec);
      (void)core::write_atomic(dir / "embeddings.json", core::json_pretty(file));
    }
    return EmbeddingSettings{url, *model, current.api_key};
  }
  return current;
}

}  // namespace qyx::llm
