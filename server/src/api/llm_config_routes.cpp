/*
 * Shows and changes which LLM the server uses: a single configuration written to config.json, and
 * named profiles held by the profile store. The profile changes hand the store's result to
 * profiles_answer, so a successful save, delete or switch returns the whole public list. The
 * configuration answer never includes the key itself, only whether the endpoint counts as
 * configured.
 */
#include "api/llm_config_routes.hpp"

#include <mutex>

#include "base/settings.hpp"
#include "common/core/fs.hpp"
#include "common/core/json_write.hpp"
#include "common/core/record_reader.hpp"
#include "common/core/strings.hpp"
#include "common/net/json_body.hpp"
#include "llm/context_probe.hpp"
#include "llm/llm_settings.hpp"
#include "llm/profile_store.hpp"

namespace qyx::api {
struct ConfigReq {
  std::string api_base;
  std::string model;
  std::string api_key;
};
struct ActiveLlmReq {
  std::string name;
};
}  // namespace qyx::api

namespace qyx::core {
// These are plain fields, not required ones: a body may leave them out, and handle_set_config then
// decides what an empty value means.
inline constexpr FieldOps kConfigReqFields[] = {field<&api::ConfigReq::api_base>("api_base"),
                                                field<&api::ConfigReq::model>("model"),
                                                field<&api::ConfigReq::api_key>("api_key")};
inline constexpr FieldOps kActiveLlmReqFields[] = {required<&api::ActiveLlmReq::name>("name")};
inline constexpr RecordSpec kConfigReqSpec{"ConfigReq", kConfigReqFields};
template <>
struct RecordTraits<api::ConfigReq> : RecordOf<kConfigReqSpec> {};
inline constexpr RecordSpec kActiveLlmReqSpec{"ActiveLlmReq", kActiveLlmReqFields};
template <>
struct RecordTraits<api::ActiveLlmReq> : RecordOf<kActiveLlmReqSpec> {};
}  // namespace qyx::core

namespace qyx::api {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// T needs its RecordTraits specialization declared before this is instantiated, which is why the
// core block stands above the handlers.
template <class T>
std::expected<T, net::ErrorReply> body_of(const net::Request& req) {
  return net::json_body<T>(req, [](std::string_view t) { return core::read_json_text<T>(t); });
}

// Every store failure becomes a 500 with the store's own text, and the profiles go out only in
// their public form.
net::Response profiles_answer(const std::expected<llm::ProfilesFile, std::string>& f) {
  if (!f) return net::error_reply(500, f.error());
  return net::Response::json(200, llm::public_profiles_json(*f));
}

}  // namespace

// Serializes writers of config.json. The static is built on the first call, which C++ makes
// thread-safe, and having it outside the unnamed namespace lets other code take the same lock.
std::mutex& config_file_mutex() {
  static std::mutex m;
  return m;
}

net::Response handle_get_config(const AppState&, net::Request&) {
  llm::LlmSettings s = llm::llm_settings();
  // A local endpoint counts as configured even without a key; any other needs a key that is not
  // blank.
  bool configured = !core::trim(s.api_key).empty() || llm::is_local_base(s.api_base);
  return net::Response::json(200, json{{"api_base", s.api_base},
                                       {"configured", configured},
                                       {"context_size", s.context_size},
                                       {"model", s.model},
                                       {"provider", s.source}});
}

net::Response handle_set_config(const AppState&, net::Request& req) {
  auto body = body_of<ConfigReq>(req);
  if (!body) return body.error();
  std::string key(core::trim(body->api_key));
  // A key of spaces trims to empty and is refused here, before the data directory is created or
  // the file touched.
  if (key.empty()) return net::error_reply(400, "api_key is required");
  const fs::path dir = base::resolve_data_dir();
  if (auto r = core::ensure_dir(dir); !r) return net::error_reply(500, r.error());
  std::string base(core::trim(body->api_base));
  std::string model(core::trim(body->model));
  // These three members become the whole file, so nothing else from an earlier config.json is
  // carried over. A blank base or model is stored as the default's value, not as an empty string.
  json cfg{{"api_base", base.empty() ? std::string(llm::kDefaultApiBase) : base},
           {"api_key", key},
           {"model", model.empty() ? std::string(llm::kDefaultModel) : model}};
  // Taken once the content is ready, so the lock is held for little more than the write.
  std::lock_guard lk(config_file_mutex());
  if (auto r = core::write_atomic(dir / "config.json", core::json_pretty(cfg)); !r) return net::error_reply(500, r.error());
  return net::Response::json(200, json{{"ok", true}});
}

net::Response handle_list_llm_profiles(const AppState&, net::Request&) {
  llm::ProfilesFile f = llm::load_llm_profiles();
  json out = llm::public_profiles_json(f);
  // Only endpoints on this machine are asked, one after another, for their real context.
  for (json& p : out["profiles"]) {
    std::string base = p["apiBase"].is_string() ? p["apiBase"].get<std::string>() : std::string();
    if (!llm::is_local_base(base)) continue;
    // Works on a copy: hasKey is dropped before the profile is parsed, while the answer's entry
    // keeps it.
    json plain = p;
    plain.erase("hasKey");
    auto prof = llm::profile_from_json_value(plain);
    // A profile that cannot be parsed stays in the list, just without runtimeContext.
    if (!prof) continue;
    llm::LlmSettings s;
    s.source = prof->name;
    s.api_base = prof->apiBase;
    s.model = prof->model;
    s.api_key = prof->apiKey;
    s.context_size = prof->maxContextTokens;
    s.max_tokens = prof->maxTokens;
    s.temperature = prof->temperature;
    s.top_p = prof->topP;
    // A failed probe or a length of 0 adds no member, so a present runtimeContext is always a
    // nonzero measured value.
    if (auto n = llm::probe_context_length(s); n && *n != 0) p["runtimeContext"] = *n;
  }
  return net::Response::json(200, out);
}

// The same public list without the probes, so no endpoint is asked for its context here.
net::Response handle_admin_list_llm_profiles(const AppState&, net::Request&) {
  return net::Response::json(200, llm::public_profiles_json(llm::load_llm_profiles()));
}

net::Response handle_save_llm_profile(const AppState&, net::Request& req) {
  auto body = net::json_body<llm::Profile>(req, [](std::string_view t) { return llm::parse_profile_body(t); });
  if (!body) return body.error();
  // Normalized before the upsert, so the store receives one form of the address however the caller
  // typed it.
  body->apiBase = llm::normalize_api_base(body->apiBase);
  return profiles_answer(llm::upsert_llm_profile(std::move(*body)));
}

net::Response handle_delete_llm_profile(const AppState&, net::Request& req) {
  return profiles_answer(llm::delete_llm_profile(std::string(req.param("name"))));
}

net::Response handle_set_active_llm(const AppState&, net::Request& req) {
  auto body = body_of<ActiveLlmReq>(req);
  if (!body) return body.error();
  // The name is not checked here; a refusal from the store comes back as a 500.
  return profiles_answer(llm::set_active_llm_profile(body->name));
}

}  // namespace qyx::api
