/*
 * Asks an endpoint for its models, either with the base and key of the body or for a chat, whose
 * saved settings fill in what the form leaves blank. Both handlers begin with the same body
 * extraction, whose refusal is passed on unchanged. The first makes its own HTTP calls and also
 * looks for a context length; the second settles which key may go to which base and leaves the
 * request to llm::fetch_llm_models. The JSON helpers turn a missing member or a wrong type into
 * null or nullopt, so an oddly shaped answer gives empty results, not an exception.
 */
#include "api/llm_probe_routes.hpp"

#include <algorithm>

#include "common/core/json_read.hpp"
#include "common/core/record_reader.hpp"
#include "common/core/strings.hpp"
#include "common/net/http_client.hpp"
#include "llm/context_probe.hpp"
#include "llm/llm_settings.hpp"
#include "llm/profile_store.hpp"
#include "store/chat_ops.hpp"

namespace qyx::core {
inline constexpr FieldOps kLlmProbeReqFields[] = {
    field<&api::LlmProbeReq::apiBase>("apiBase"),
    field<&api::LlmProbeReq::apiKey>("apiKey"),
};
// Has to come before extract_llm_probe_req, which instantiates the reader for this type. The
// static local gives spec() an object that outlives the call, as it returns a reference.
template <>
struct RecordTraits<api::LlmProbeReq> {
  static const RecordSpec& spec() {
    static constexpr RecordSpec s{"LlmProbeReq", kLlmProbeReqFields};
    return s;
  }
};
}  // namespace qyx::core

namespace qyx::api {

namespace {

constexpr const char* kBlankBase = "пустой apiBase";

net::Response failure(std::string error) {
  return net::Response::json(200, nlohmann::json{{"ok", false}, {"error", std::move(error)}});
}

// The pointer leads into obj itself, so it is valid only while that value lives and is not
// changed.
const nlohmann::json* member(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A JSON integer of zero or more.
std::optional<std::uint64_t> non_negative_integer(const nlohmann::json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  // Covers integers stored as signed, which must be checked before the cast: -1 would otherwise
  // become a huge count. A value such as 4096.0 is no integer and gives nullopt.
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

// The order of the list is the priority, null pointers are skipped, and a 0 counts as found and
// ends the search.
std::optional<std::uint64_t> first_non_negative(std::initializer_list<const nlohmann::json*> candidates) {
  for (const nlohmann::json* v : candidates)
    if (auto n = non_negative_integer(v)) return n;
  return std::nullopt;
}

}  // namespace

std::expected<LlmProbeReq, net::ErrorReply> extract_llm_probe_req(const net::Request& req) {
  return net::json_body<LlmProbeReq>(req, [](std::string_view t) { return core::read_json_text<LlmProbeReq>(t); });
}

net::Response handle_llm_probe(const AppState&, net::Request& req) {
  auto body = extract_llm_probe_req(req);
  if (!body) return body.error();

  std::string base = llm::normalize_api_base(body->apiBase);
  if (base.empty()) return failure(kBlankBase);
  std::string url = base + "/models";
  // Filled before the request so that failures, too, tell which URL was tried.
  nlohmann::json out = {{"url", url}, {"api_base", base}};

  net::HttpClient client(net::ClientOptions{.timeouts = {.total = std::chrono::seconds(12)}});
  net::Headers auth;
  // A blank key sends no Authorization header at all, which suits servers that need none.
  if (auto key = core::trim(body->apiKey); !key.empty()) auth.set("Authorization", "Bearer " + std::string(key));
  auto listed = client.get(url, std::move(auth));
  if (!listed) {
    out["ok"] = false;
    out["error"] = listed.error().text;
    return net::Response::json(200, out);
  }
  if (!listed->success()) {
    out["ok"] = false;
    out["error"] = llm::http_status_text(listed->status);
    out["status"] = listed->status;
    return net::Response::json(200, out);
  }

  // A successful answer that is not JSON is treated as an empty object: ok stays true, with no
  // models and no context from the listing.
  nlohmann::json list = core::parse_json(listed->body).value_or(nlohmann::json::object());
  std::vector<std::string> models;
  if (const nlohmann::json* data = member(list, "data"); data && data->is_array())
    for (const auto& m : *data)
      if (const nlohmann::json* id = member(m, "id"); id && id->is_string()) models.push_back(id->get<std::string>());
  // Sorting must come first, as std::unique removes only neighbouring repeats: b, a, b becomes a,
  // b, b and then a, b.
  std::sort(models.begin(), models.end());
  models.erase(std::unique(models.begin(), models.end()), models.end());

  // Only a server on this machine is asked for its llama.cpp properties, and without the key:
  // it is not the endpoint the key was given for.
  std::optional<std::uint64_t> context;
  if (llm::is_local_base(base)) {
    if (auto props = client.get(llm::props_root(base) + "/props")) {
      if (auto j = core::parse_json(props->body)) {
        const nlohmann::json* gen = member(*j, "default_generation_settings");
        context = first_non_negative(
            {gen ? member(*gen, "n_ctx") : nullptr, member(*j, "n_ctx"), member(*j, "max_context_length")});
      }
    }
  }
  // Reached for remote bases and for local ones whose properties gave no number. It reads the
  // first entry in the server's order, which need not be the first of the sorted models.
  if (!context) {
    if (const nlohmann::json* data = member(list, "data"); data && data->is_array() && !data->empty()) {
      const nlohmann::json& first = (*data)[0];
      context = first_non_negative({member(first, "context_length"), member(first, "max_model_len")});
    }
  }

  out["ok"] = true;
  out["models"] = models;
  // An unknown length is answered as null, so it cannot be mistaken for a reported 0.
  out["context"] = context ? nlohmann::json(*context) : nlohmann::json(nullptr);
  return net::Response::json(200, out);
}

net::Response handle_probe_chat_llm(const AppState& state, net::Request& req) {
  auto body = extract_llm_probe_req(req);
  if (!body) return body.error();

  auto chat = store::load_chat(*state.store, std::string(req.param("id")));
  if (!chat) return failure("chat not found");

  llm::LlmSettings saved = llm::resolve_chat_llm(*chat);
  bool form_base = !core::trim(body->apiBase).empty();
  // Bases are compared in their normalised forms, so a trailing "/" is no change of endpoint.
  bool base_changed = form_base && llm::normalize_api_base(body->apiBase) != llm::normalize_api_base(saved.api_base);
  std::string probed = form_base ? llm::normalize_api_base(body->apiBase) : saved.api_base;
  if (core::trim(probed).empty()) return failure(kBlankBase);

  // The saved key goes only to the base it was saved for.
  std::string key_source;
  std::string key;
  // With a saved base x/v1 and no key in the form, x/v1/ still uses the saved key, while y/v1 is
  // probed with an empty one. A key typed into the form wins in either case.
  if (!core::trim(body->apiKey).empty()) {
    key_source = "form";
    key = body->apiKey;
  } else if (base_changed) {
    key_source = "none";
  } else {
    key_source = "saved";
    key = saved.api_key;
  }

  nlohmann::json out = llm::fetch_llm_models(probed, key);
  // These fields let the page show what was probed against what is saved; key_source names where
  // the key came from without giving it away.
  out["profile"] = chat->llm_profile;
  out["saved_api_base"] = saved.api_base;
  out["key_source"] = key_source;
  return net::Response::json(200, out);
}

}  // namespace qyx::api
