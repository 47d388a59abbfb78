/*
 * Gathers the settings for chat, embeddings and custom-key requests from the environment, stored
 * profiles and files in the data directory. llm_settings takes the first source that qualifies and
 * fills its gaps with defaults, not from the next source; resolve_chat_llm puts a chat's own
 * snapshot or named profile in front of that. The readers pass the keys they return through
 * known_key, so reading a key also registers it for masking, and register_held_keys relies on that
 * side effect.
 */
#include "llm/llm_settings.hpp"

#include "base/settings.hpp"
#include "common/core/env.hpp"
#include "common/core/fs.hpp"
#include "common/core/json_read.hpp"
#include "common/core/redact.hpp"
#include "common/core/strings.hpp"
#include "llm/profile_store.hpp"

namespace qyx::llm {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

bool blank(std::string_view s) { return core::trim(s).empty(); }

// Every key the server holds is masked wherever a text quotes it (an endpoint's 401 answer, say).
const std::string& known_key(const std::string& key) {
  core::add_redacted_value(key);
  // The trimmed form is registered too, because a text may quote the key without the white space
  // it was stored with.
  core::add_redacted_value(std::string(core::trim(key)));
  return key;
}

// A missing file, invalid UTF-8, broken JSON and a value that is no object all give nothing, so a
// damaged file is treated like an absent one and the caller moves on.
std::optional<json> read_json_object(const fs::path& p) {
  auto text = core::read_file(p);
  if (!text || !core::is_valid_utf8(*text)) return std::nullopt;
  auto v = core::parse_json(*text);
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(*v);
}

const json* member(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::optional<std::string> filled_string(const json& obj, const char* key) {
  const json* v = member(obj, key);
  if (!v || !v->is_string() || blank(v->get_ref<const std::string&>())) return std::nullopt;
  return v->get<std::string>();
}

// The base is passed in separately because the callers differ: llm_settings hands over a
// normalised one, resolve_chat_llm the one stored in the profile.
LlmSettings from_profile(const Profile& p, std::string api_base) {
  LlmSettings s;
  s.source = p.name;
  s.api_base = std::move(api_base);
  s.model = p.model;
  s.api_key = known_key(p.apiKey);
  s.temperature = p.temperature;
  s.top_p = p.topP;
  s.context_size = p.maxContextTokens;
  s.max_tokens = p.maxTokens;
  return s;
}

std::optional<LlmSettings> from_config() {
  auto cfg = read_json_object(base::resolve_data_dir() / "config.json");
  if (!cfg) return std::nullopt;
  auto key = filled_string(*cfg, "api_key");
  // The key decides whether config.json counts at all; a file with only a base or a model is
  // passed over.
  if (!key) return std::nullopt;
  LlmSettings s;
  s.source = "config";
  s.api_key = known_key(*key);
  s.api_base = filled_string(*cfg, "api_base").value_or(kDefaultApiBase);
  s.model = filled_string(*cfg, "model").value_or(kDefaultModel);
  // A value of the wrong type is ignored and the default of the struct stays; the fields below
  // follow the same rule, so a negative context_size leaves 131072.
  if (const json* t = member(*cfg, "temperature"); t && t->is_number()) s.temperature = t->get<double>();
  if (const json* t = member(*cfg, "top_p"); t && t->is_number()) s.top_p = t->get<double>();
  // A larger max_tokens keeps its low 32 bits, as earlier versions read it.
  if (const json* m = member(*cfg, "max_tokens"); m && m->is_number_unsigned())
    s.max_tokens = static_cast<std::uint32_t>(m->get<std::uint64_t>());
  if (const json* c = member(*cfg, "context_size"); c && c->is_number_unsigned()) s.context_size = c->get<std::uint64_t>();
  return s;
}

}  // namespace

LlmSettings llm_settings() {
  auto base = core::env_get("QYX_LLM_API_BASE");
  auto key = core::env_get("QYX_LLM_API_KEY");
  // Either variable alone selects the environment: a key without a base goes to the default base,
  // a base without a key sends an empty key. QYX_LLM_MODEL or QYX_CONTEXT_SIZE alone does not.
  if ((base && !blank(*base)) || (key && !blank(*key))) {
    LlmSettings s;
    s.source = "env";
    s.api_base = base && !blank(*base) ? *base : std::string(kDefaultApiBase);
    s.api_key = known_key(key.value_or(""));
    s.model = core::env_get("QYX_LLM_MODEL").value_or(kDefaultModel);
    if (auto cs = core::env_get("QYX_CONTEXT_SIZE")) {
      // Text that is no valid number leaves the default size in place.
      if (auto n = core::parse_unsigned(*cs, UINT64_MAX, true)) s.context_size = *n;
    }
    return s;
  }
  // An active profile with a blank base does not end the search; config.json is tried next.
  if (auto p = active_llm_profile(); p && !blank(p->apiBase)) return from_profile(*p, normalize_api_base(p->apiBase));
  if (auto c = from_config()) return *c;
  // The last resort leaves api_base empty, which also makes the context probe return without a
  // request.
  LlmSettings echo;
  echo.source = "echo";
  echo.model = "echo";
  return echo;
}

LlmSettings resolve_chat_llm(const store::Chat& chat) {
  std::optional<Profile> named;
  std::string name(core::trim(chat.llm_profile));
  if (!name.empty()) named = find_llm_profile(name);
  if (chat.llm_snapshot) {
    if (auto snap = profile_from_json_value(*chat.llm_snapshot); snap && !blank(snap->apiBase)) {
      LlmSettings s = from_profile(*snap, snap->apiBase);
      // The snapshot fixes everything except the context size, which follows the named profile as
      // it is now. With 32768 in the snapshot and 65536 in the profile the chat gets 65536, unless
      // llm_context_custom is set, which keeps 32768.
      if (!chat.llm_context_custom && named) s.context_size = named->maxContextTokens;
      return s;
    }
  }
  if (named) return from_profile(*named, named->apiBase);
  // Also reached when the chat names a profile that no longer exists and has no usable snapshot.
  return llm_settings();
}

EmbeddingSettings embedding_settings() {
  // With a filled "url" the file is used alone, and the QYX_EMBED variables are not read even for
  // a missing model or key.
  if (auto f = read_json_object(base::resolve_data_dir() / "embeddings.json")) {
    if (auto url = filled_string(*f, "url")) {
      EmbeddingSettings e;
      e.url = *url;
      const json* m = member(*f, "model");
      e.model = m && m->is_string() ? m->get<std::string>() : "text-embedding";
      const json* k = member(*f, "api_key");
      e.api_key = known_key(k && k->is_string() ? k->get<std::string>() : "");
      return e;
    }
  }
  EmbeddingSettings e;
  e.url = core::env_get("QYX_EMBED_URL").value_or("");
  e.model = core::env_get("QYX_EMBED_MODEL").value_or("text-embedding");
  e.api_key = known_key(core::env_get("QYX_EMBED_KEY").value_or(""));
  return e;
}

std::optional<std::string> read_custom_llm_key() {
  if (auto k = core::env_get("QYX_CUSTOM_LLM_KEY"); k && !blank(*k)) return known_key(std::string(core::trim(*k)));
  const fs::path data = base::resolve_data_dir();
  // The first file with usable text wins; a blank or unreadable one under "secrets" lets the other
  // be tried. Trimming removes the line break an editor leaves at the end.
  for (const fs::path& p : {data / "secrets" / "custom-llm.key", data / "custom-llm.key"}) {
    auto text = core::read_file(p);
    if (text && core::is_valid_utf8(*text) && !blank(*text)) return known_key(std::string(core::trim(*text)));
  }
  return std::nullopt;
}

void register_held_keys() {
  (void)llm_settings();
  (void)embedding_settings();
  (void)read_custom_llm_key();
  (void)load_llm_profiles();
}

bool is_local_base(std::string_view base) {
  return base.find("127.0.0.1") != std::string_view::npos || base.find("localhost") != std::string_view::npos;
}

}  // namespace qyx::llm
