/*
 * Reports and changes which model endpoint a chat uses. A read resolves the stored chat into
 * settings, probes the context size and takes the sampling values from the chat's snapshot or,
 * failing that, from the stored profile it names. A write turns the body into an LlmChoice, probes
 * that choice on a copy of the chat, and then saves it through change_chat. Both handlers load the
 * profiles afresh and narrow them by the client header.
 */
#include "api/chat_llm_routes.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "api/chat_frame.hpp"
#include "common/core/record_reader.hpp"
#include "common/core/strings.hpp"
#include "llm/context_probe.hpp"
#include "llm/llm_settings.hpp"
#include "llm/profile_store.hpp"
#include "llm/tokenizer.hpp"
#include "ops/client_access.hpp"

namespace qyx::api {

struct ChatLlmReq {
  std::string profile;
  nlohmann::json config;  // presence is read from the body: null is a config too
};

}  // namespace qyx::api

namespace qyx::core {
inline constexpr FieldOps kChatLlmReqFields[] = {
    field<&api::ChatLlmReq::profile>("profile"),
    field<&api::ChatLlmReq::config>("config"),
};
inline constexpr RecordSpec kChatLlmReqSpec{"ChatLlmReq", kChatLlmReqFields};
template <>
struct RecordTraits<api::ChatLlmReq> : RecordOf<kChatLlmReqSpec> {};
}  // namespace qyx::core

namespace qyx::api {

using nlohmann::json;

namespace {

constexpr const char* kProfileNotFound = "профиль не найден";
constexpr const char* kOwnConfigName = "Чат: свой";
constexpr double kNumberTolerance = 1e-9;

// The stored profile names the caller may pick, in byte order. The header only narrows the
// page's list; whoever reaches the API can name any client id.
std::vector<std::string> allowed_profiles(const net::Request& req, const llm::ProfilesFile& file) {
  std::vector<std::string> names;
  for (const auto& p : file.profiles) names.push_back(p.name);
  std::sort(names.begin(), names.end());
  return ops::filter_profiles_for_client(ops::client_id_header(req.headers), names);
}

// The pointer leads into `file`, so it is valid only while that object lives and its list is
// unchanged. The match is exact and the first one wins.
const llm::Profile* stored_named(const llm::ProfilesFile& file, const std::string& name) {
  for (const auto& p : file.profiles)
    if (p.name == name) return &p;
  return nullptr;
}

// JSON has no form for NaN or infinity, so such a value is sent as null.
json finite_or_null(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

// Absorbs rounding in stored decimals: 0.7 and 0.7000000001 count as equal, 0.7 and 0.701 do not.
bool near(double a, double b) { return std::fabs(a - b) <= kNumberTolerance; }

// The name is not compared, so a config that merely renames a stored profile does not make the
// chat custom.
bool same_endpoint(const llm::Profile& a, const llm::Profile& b) {
  return a.apiBase == b.apiBase && a.model == b.model && a.maxContextTokens == b.maxContextTokens &&
         a.maxTokens == b.maxTokens && near(a.temperature, b.temperature) && near(a.topP, b.topP) &&
         near(a.compactRatio, b.compactRatio);
}

// A missing or non-text apiBase gives an empty string, so two bases without one compare as equal.
std::string text_base(const json& obj) {
  if (!obj.is_object()) return {};
  auto it = obj.find("apiBase");
  return it != obj.end() && it->is_string() ? llm::normalize_api_base(it->get_ref<const std::string&>()) : std::string();
}

// The four LLM fields a POST decides, worked out before the store is held.
struct LlmChoice {
  std::string profile;
  // Unset stands for the automatic choice; saving it clears the snapshot the chat had before.
  std::optional<json> snapshot;
  bool custom = false;
  bool context_custom = false;
};

}  // namespace

// The old and new endpoints are compared in normalised form before the loop edits the base. For a
// base with endpoint A and key K, a config that names endpoint B and no apiKey drops K, while one
// that names A, or no endpoint at all, keeps it.
json merge_llm_config(json base, const json& config) {
  if (!base.is_object() || !config.is_object() || config.empty()) return base;
  const std::string old_base = text_base(base);
  const auto given = config.find("apiBase");
  const std::string new_base = given != config.end() && given->is_string()
                                   ? llm::normalize_api_base(given->get_ref<const std::string&>())
                                   : old_base;
  // An inherited key follows only the endpoint it was given for.
  const bool same_base = new_base == old_base;
  for (auto it = config.begin(); it != config.end(); ++it) {
    if (it.key() == "apiBase") {
      base["apiBase"] = it->is_string() ? llm::normalize_api_base(it->get_ref<const std::string&>()) : std::string();
    } else if (it.key() == "apiKey" && it->is_string() && core::trim_unicode(it->get_ref<const std::string&>()).empty()) {
      // A blank key means none was entered. The base's key stays for the same endpoint and is
      // dropped for another, so it does not travel to a different server.
      if (!same_base) base.erase("apiKey");
    } else {
      // A null is copied like any other value: it replaces the base's value and does not remove
      // the member.
      base[it.key()] = *it;
    }
  }
  // The loop meets apiKey only if the config has it, so an absent key is settled here.
  if (!config.contains("apiKey") && !same_base) base.erase("apiKey");
  return base;
}

net::Response handle_get_chat_llm(const AppState& state, net::Request& req) {
  auto chat = chat_of(state, req);
  if (!chat) return chat.error();
  if (auto bad = client_names_too_long(req)) return *bad;
  return guarded([&]() -> net::Response {
    ops::touch_client_access(req);
    const llm::ProfilesFile file = llm::load_llm_profiles();
    const llm::LlmSettings s = llm::resolve_chat_llm(*chat);
    const std::uint64_t max_context = llm::probed_context_size(s);

    std::optional<llm::Profile> gen;
    // The snapshot comes first because the stored profile may have been edited or removed since it
    // was copied. A snapshot that does not parse falls through to the profile by name, and with
    // neither, the ratio, token limit and sampling values are answered as null.
    if (chat->llm_snapshot)
      if (auto snap = llm::profile_from_json_value(*chat->llm_snapshot)) gen = std::move(*snap);
    if (!gen)
      if (const llm::Profile* p = stored_named(file, std::string(core::trim(chat->llm_profile)))) gen = *p;

    // A blank key still counts as configured when the base is local. The "snapshot" member repeats
    // the custom flag, so a chat holding a plain copy of a profile answers false there.
    return json_answer(json{
        {"active", file.active},
        {"api_base", s.api_base},
        {"compact_ratio", gen ? finite_or_null(gen->compactRatio) : json(nullptr)},
        {"configured", !core::trim(s.api_key).empty() || llm::is_local_base(s.api_base)},
        {"context_custom", chat->llm_context_custom},
        {"custom", chat->llm_custom},
        {"max_context", max_context},
        {"max_tokens", gen ? json(gen->maxTokens) : json(nullptr)},
        {"model", s.model},
        {"profile", chat->llm_profile},
        {"profiles", allowed_profiles(req, file)},
        {"snapshot", chat->llm_custom},
        {"temperature", gen ? finite_or_null(gen->temperature) : json(nullptr)},
        {"top_p", gen ? finite_or_null(gen->topP) : json(nullptr)},
    });
  });
}

net::Response handle_set_chat_llm(const AppState& state, net::Request& req) {
  auto id = path_text(req, "id");
  if (!id) return id.error();
  auto body = record_body<ChatLlmReq>(req);
  if (!body) return body.error();
  // With a null config this is true: the merge then returns its base unchanged, and the request
  // still takes the own-configuration branch below.
  const bool has_config = body_members(req).contains("config");
  return guarded([&]() -> net::Response {
    auto current = chat_of(state, *id);
    if (!current) return current.error();
    const std::string requested(core::trim_unicode(body->profile));
    const llm::ProfilesFile file = llm::load_llm_profiles();
    const llm::Profile* named = requested.empty() ? nullptr : stored_named(file, requested);
    // A profile outside the client's list gets the same text as an unknown one, and this holds
    // whether or not a config comes with the name.
    if (named) {
      const auto allowed = allowed_profiles(req, file);
      if (std::find(allowed.begin(), allowed.end(), requested) == allowed.end())
        return net::error_reply(400, kProfileNotFound);
    }

    LlmChoice choice;
    // Without a config the choice is a copy of the named profile or, for an empty name, the
    // defaults of LlmChoice, which wipe the earlier choice.
    if (!has_config) {
      if (!requested.empty()) {
        if (!named) return net::error_reply(400, kProfileNotFound);
        choice.profile = requested;
        choice.snapshot = llm::profile_to_json(*named);
      }
    } else {
      // A name that matches no stored profile starts from an empty object and serves as a label.
      // With no name the chat's current snapshot is the base, so a config holding just a model
      // keeps the endpoint already in use.
      json base = named ? llm::profile_to_json(*named)
                  : !requested.empty() ? json::object()
                                       : current->llm_snapshot.value_or(json::object());
      auto own = llm::profile_from_json_value(merge_llm_config(std::move(base), body->config));
      if (!own) return net::error_reply(400, "config: " + own.error());
      own->apiBase = llm::normalize_api_base(own->apiBase);
      // Checked after the merge, because either value may come from the base and not from the
      // config.
      if (core::trim_unicode(own->apiBase).empty() || core::trim_unicode(own->model).empty())
        return net::error_reply(400, "config: нужны apiBase и model");
      // The name must not stay blank: it becomes the chat's profile name when none was requested.
      if (core::trim_unicode(own->name).empty()) own->name = requested.empty() ? kOwnConfigName : requested;
      if (named) {
        // Over a stored profile the flags show real differences. Raising maxContextTokens from
        // 32000 to 64000 sets both, since same_endpoint compares that limit too; changing just the
        // temperature sets custom alone. Without a stored profile there is nothing to compare
        // with, so both are set.
        choice.custom = !same_endpoint(*own, *named);
        choice.context_custom = own->maxContextTokens != named->maxContextTokens;
      } else {
        choice.custom = choice.context_custom = true;
      }
      choice.profile = requested.empty() ? own->name : requested;
      choice.snapshot = llm::profile_to_json(*own);
    }

    // The probe runs on the choice before the store is held; the save then writes only these
    // fields into the chat as it is stored at that moment.
    store::Chat probe_view = *current;
    probe_view.llm_profile = choice.profile;
    probe_view.llm_snapshot = choice.snapshot;
    probe_view.llm_custom = choice.custom;
    probe_view.llm_context_custom = choice.context_custom;
    const std::uint64_t max_context = llm::probed_context_size(llm::resolve_chat_llm(probe_view));

    auto chat = change_chat(state, *id, [&](store::Chat& c) {
      c.llm_profile = choice.profile;
      c.llm_snapshot = choice.snapshot;
      c.llm_custom = choice.custom;
      c.llm_context_custom = choice.context_custom;
      // Indexing a JSON array or string by a key throws, so stats of another type are replaced by
      // an object first.
      if (!c.stats.is_object()) c.stats = json::object();
      // Saved together with the choice, so the stats do not keep the limit of the previous
      // endpoint.
      c.stats["ctx_limit"] = max_context;
      c.stats["ctx_tokenizer"] = llm::kTokenizerLabel;
    });
    if (!chat) return chat.error();
    return json_answer(json{{"custom", chat->llm_custom},
                            {"max_context", max_context},
                            {"ok", true},
                            {"profile", chat->llm_profile},
                            {"snapshot", chat->llm_custom}});
  });
}

}  // namespace qyx::api
