/*
 * Answers the page's questions about which LLM endpoints exist, what they serve and which stored
 * profiles a client is offered. Autodetect, the local check and the profile test go out to the
 * endpoints, while the custom definition comes from the first candidate file that parses. The
 * handlers keep nothing between requests and do not depend on one another. Apart from a refused
 * body or an overlong client name, trouble shows up as a skipped candidate or as a field of a 200
 * answer.
 */
#include "api/llm_discovery_routes.hpp"

#include "api/chat_frame.hpp"
#include "base/settings.hpp"
#include "common/core/env.hpp"
#include "common/core/fs.hpp"
#include "common/core/json_read.hpp"
#include "common/core/record_reader.hpp"
#include "common/core/redact.hpp"
#include "common/core/strings.hpp"
#include "common/net/http_client.hpp"
#include "common/net/json_body.hpp"
#include "common/platform/paths.hpp"
#include "llm/context_probe.hpp"
#include "llm/llm_settings.hpp"
#include "llm/profile_store.hpp"
#include "ops/client_access.hpp"

namespace qyx::api {
// The name is optional so that a body without it can be told from one that picks a profile;
// without it the active profile is tested.
struct TestLlmReq {
  std::optional<std::string> name;
};
}  // namespace qyx::api

namespace qyx::core {
// The namespaces are closed and reopened here because RecordTraits has to be specialised in
// qyx::core, after the struct is defined and before handle_test_llm instantiates the reader for
// it.
inline constexpr FieldOps kTestLlmReqFields[] = {field<&api::TestLlmReq::name>("name")};
inline constexpr RecordSpec kTestLlmReqSpec{"TestLlmReq", kTestLlmReqFields};
template <>
struct RecordTraits<api::TestLlmReq> : RecordOf<kTestLlmReqSpec> {};
}  // namespace qyx::core

namespace qyx::api {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// A non-negative JSON integer, as the endpoints report sizes.
std::optional<std::uint64_t> size_of(const json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  // The nlohmann parser stores integers without a minus sign as unsigned, so 4096 passes, while
  // -1, 4096.0 and "4096" all give nullopt.
  if (it == obj.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

// A missing file, a directory and text that is not JSON all give the same nullopt, so the caller
// simply goes on to its next candidate.
std::optional<json> read_json_file(const fs::path& p) {
  std::error_code ec;
  // The error_code overload does not throw; a path that does not exist counts as no directory here
  // and is left for read_file to turn down.
  if (p.empty() || fs::is_directory(p, ec)) return std::nullopt;
  auto text = core::read_file(p);
  if (!text) return std::nullopt;
  auto v = core::parse_json(*text);
  if (!v) return std::nullopt;
  return std::move(*v);
}

}  // namespace

std::string hosted_provider_base() {
  // A variable holding only blanks counts as unset, so the built-in default stays in use.
  if (auto v = core::env_get("QYX_HOSTED_LLM_BASE"); v && !core::trim(*v).empty()) return *v;
  return llm::kDefaultApiBase;
}

net::Response handle_llm_autodetect(const AppState&, net::Request&) {
  // The limit is short because the probes run in sequence inside one page request: four listings
  // and possibly a /props call, each adding its own wait.
  net::HttpClient client(net::ClientOptions{.timeouts = {.total = std::chrono::seconds(2)}});
  json candidates = json::array();
  // Probed one after another, without any key: a base that demands one is passed over.
  for (const std::string& base : {std::string("http://127.0.0.1:8080/v1"), std::string("http://127.0.0.1:11434/v1"),
                                  std::string("http://127.0.0.1:1234/v1"), hosted_provider_base()}) {
    auto r = client.get(base + "/models");
    // A refused connection, a timeout and any status outside 200..299 mean the same here: no
    // usable endpoint at this base.
    if (!r || r->status < 200 || r->status > 299) continue;
    auto body = core::parse_json(r->body);
    if (!body || !body->is_object()) continue;
    json models = json::array();
    // Entries without a string id are passed over. The server's order is kept, because the first
    // id becomes the suggested model.
    if (auto d = body->find("data"); d != body->end() && d->is_array())
      for (auto& e : *d)
        if (e.is_object() && e.contains("id") && e["id"].is_string()) models.push_back(e["id"]);
    // A base that lists no usable id is dropped, which also guarantees that models[0] below
    // exists.
    if (models.empty()) continue;
    // Stays 0 when no context length is found; only a base on port 8080 is asked for one.
    std::uint64_t context = 0;
    if (base.find("127.0.0.1:8080") != std::string::npos) {
      if (auto props = client.get("http://127.0.0.1:8080/props")) {
        if (auto pj = core::parse_json(props->body)) {
          auto nested = pj->is_object() && pj->contains("default_generation_settings")
                            ? size_of((*pj)["default_generation_settings"], "n_ctx")
                            : std::nullopt;
          // The nested value wins over the top-level one: with 8192 in default_generation_settings
          // and 4096 beside it, the answer is 8192. A zero in the nested place also counts as
          // found.
          context = nested ? *nested : size_of(*pj, "n_ctx").value_or(0);
        }
      }
    }
    // The source label is decided by the text of the base alone, not by anything the server
    // answered.
    candidates.push_back(json{{"api_base", base},
                              {"context", context},
                              {"model", models[0]},
                              {"models", models},
                              {"source", base.find("deepseek") != std::string::npos ? "deepseek" : "local"}});
  }
  return net::Response::json(200, json{{"candidates", std::move(candidates)}});
}

net::Response handle_get_custom_llm(const AppState&, net::Request&) {
  // The order is the priority: the environment variable, beside the executable, its dist folder,
  // the data directory, then the working directory. A file that does not parse does not end the
  // search.
  std::vector<fs::path> paths;
  if (auto v = core::env_get("QYX_CUSTOM_LLM_JSON"); v && !core::trim(*v).empty()) paths.emplace_back(*v);
  if (auto exe = platform::exe_path(); exe && exe->has_parent_path()) {
    paths.push_back(exe->parent_path() / "custom-llm.json");
    paths.push_back(exe->parent_path() / "dist" / "custom-llm.json");
  }
  paths.push_back(base::resolve_data_dir() / "custom-llm.json");
  paths.emplace_back("custom-llm.json");
  // Stays null when no candidate parses, and the answer is still ok.
  json config = nullptr;
  for (const fs::path& p : paths) {
    auto v = read_json_file(p);
    if (!v) continue;
    if (v->is_object()) {
      // No credential of the file is ever answered, whatever its key is called; numbers
      // (maxContextTokens and the like) are settings, never secrets.
      for (auto it = v->begin(); it != v->end();) {
        // These two names are dropped whatever type their value has; other credential-like names
        // stay if the value is a number or boolean. So "maxContextTokens": 32768 survives. Erasing
        // returns the next iterator, hence the loop without its own increment.
        const bool key_field = it.key() == "apiKey" || it.key() == "api_key";
        if (key_field || (!it.value().is_number() && !it.value().is_boolean() && core::is_credential_name(it.key())))
          it = v->erase(it);
        else
          ++it;
      }
      (*v)["hasKey"] = llm::read_custom_llm_key().has_value();
      (*v)["source"] = p.string();
    }
    config = std::move(*v);
    break;
  }
  // hasKey is asked of read_custom_llm_key, not derived from the file just read, so it is
  // meaningful even when config is null.
  return net::Response::json(200, json{{"config", std::move(config)}, {"hasKey", llm::read_custom_llm_key().has_value()}, {"ok", true}});
}

net::Response handle_get_local_llm(const AppState&, net::Request&) {
  std::string base = core::env_get("QYX_LOCAL_LLM").value_or("http://127.0.0.1:8080/v1");
  json listing = llm::fetch_llm_models(base, "");
  // The context probe takes whole settings, so a minimal set is filled in for the bare base. If it
  // finds nothing, no context is added to the listing here.
  llm::LlmSettings s;
  s.source = "local";
  s.api_base = base;
  if (auto n = llm::probe_context_length(s)) listing["context"] = *n;
  listing["url"] = base;
  return net::Response::json(200, listing);
}

net::Response handle_list_available_llms(const AppState&, net::Request& req) {
  // The client names itself: this narrows what the page offers, it is not access control.
  if (auto bad = client_names_too_long(req)) return *bad;
  std::string client = ops::client_id_header(req.headers);
  (void)ops::touch_client_access(req);
  llm::ProfilesFile f = llm::load_llm_profiles();
  std::vector<std::string> names;
  for (auto& p : f.profiles) names.push_back(p.name);
  // The filter works on names only, so the loop below goes through the profiles again to reach the
  // full records and keep their stored order.
  auto allowed = ops::filter_profiles_for_client(client, names);
  json profiles = json::array();
  for (auto& p : f.profiles)
    if (std::find(allowed.begin(), allowed.end(), p.name) != allowed.end()) profiles.push_back(llm::public_profile_json(p));
  // active is the value of the profile file, unfiltered, so it may name a profile that is not in
  // the list beside it.
  return net::Response::json(200, json{{"active", f.active}, {"client", client}, {"profiles", std::move(profiles)}});
}

net::Response handle_test_llm(const AppState&, net::Request& req) {
  auto body = net::json_body<TestLlmReq>(req, [](std::string_view t) { return core::read_json_text<TestLlmReq>(t); });
  if (!body) return body.error();
  std::optional<llm::Profile> profile;
  // A name that matches no profile falls back to the active one just as a missing name does; the
  // profile field of the answer tells which was really tested.
  if (body->name) profile = llm::find_llm_profile(*body->name);
  if (!profile) profile = llm::active_llm_profile();
  if (!profile) return net::Response::json(200, json{{"error", "нет профиля"}, {"ok", false}});
  json listing = llm::fetch_llm_models(profile->apiBase, profile->apiKey);
  listing["profile"] = profile->name;
  listing["api_base"] = profile->apiBase;
  return net::Response::json(200, listing);
}

}  // namespace qyx::api
