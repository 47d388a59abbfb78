#include "update/release_manifest.hpp"

#include "base/version.hpp"
#include "common/core/base64.hpp"
#include "common/core/digest.hpp"
#include "common/core/json_read.hpp"
#include "common/core/signature.hpp"
#include "common/core/version.hpp"
#include "qyx_update_key.hpp"
#include "update/update_state.hpp"

namespace qyx::update {

using nlohmann::json;

namespace {

constexpr const char* kSchema = "qyx-update-v1";
constexpr const char* kKeyId = "qyx-release-v1";
// This system keeps no per-installation identifier, so every installation shares one bucket.
constexpr const char* kRolloutIdentity = "anonymous";

bool offered_by_rollout(const json& latest) {
  auto it = latest.find("rollout");
  if (it == latest.end() || !it->is_number_integer()) return true;
  if (it->is_number_unsigned()) {
    if (it->get<std::uint64_t>() >= 100) return true;
  } else if (it->get<std::int64_t>() < 0 || it->get<std::int64_t>() >= 100) {
    return true;
  }
  const auto n = it->get<std::int64_t>();
  const std::string digest = core::digest_bytes(core::Digest::Sha256, kRolloutIdentity);
  const int bucket = digest.empty() ? 0 : static_cast<unsigned char>(digest[0]) % 100;
  return bucket < n;
}

}  // namespace

std::string http_status_text(const net::HttpResponse& r) {
  std::string_view phrase = net::reason_phrase(r.status);
  return "HTTP " + std::to_string(r.status) + " " + (phrase.empty() ? std::string("<unknown status code>") : std::string(phrase));
}

net::HttpClient updater_http_client() {
  net::ClientOptions o;
  o.timeouts.connect = std::chrono::seconds(10);
  o.timeouts.total = std::chrono::seconds(120);
  return net::HttpClient(o);
}

std::expected<std::optional<ReleaseInfo>, std::string> fetch_release_manifest(std::stop_token stop,
                                                                              bool* unreachable) {
  using Err = std::unexpected<std::string>;
  net::HttpRequest req;
  req.url = base::vendor_base_url() + "/download/stable.json";
  req.stop = std::move(stop);
  auto resp = updater_http_client().send(req);
  if (unreachable) *unreachable = !resp || resp->status == 404;
  if (!resp) return Err("манифест: " + resp.error().text);
  if (!resp->success()) return Err("манифест: " + http_status_text(*resp));
  auto doc = core::parse_json(resp->body);
  if (!doc) return Err("манифест json: " + doc.error().text);

  if (!doc->is_object() || doc->empty() || string_field(*doc, "schema") != kSchema)
    return Err("неизвестная схема манифеста: " + (doc->is_object() ? string_field(*doc, "schema") : std::string()));
  if (const std::string key_id = string_field(*doc, "key_id"); key_id != kKeyId)
    return Err("неизвестный key_id манифеста: " + key_id);
  auto payload_it = doc->find("payload");
  if (payload_it == doc->end() || !payload_it->is_string()) return Err("в манифесте нет payload");
  auto sig_it = doc->find("sig");
  if (sig_it == doc->end() || !sig_it->is_string()) return Err("в манифесте нет подписи");

  auto payload = core::base64_decode(payload_it->get_ref<const std::string&>());
  if (!payload) return Err("payload: " + payload.error());
  if (auto v = core::verify_detached_signature(kUpdatePubkey, *payload, sig_it->get_ref<const std::string&>()); !v) {
    switch (v.error().fault) {
      case core::SignatureFault::key_length: return Err("публичный ключ должен быть 32 байта");
      case core::SignatureFault::signature_encoding: return Err("sig: " + v.error().detail);
      case core::SignatureFault::signature_length: return Err("подпись: " + v.error().detail);
      case core::SignatureFault::mismatch: return Err("подпись манифеста недействительна");
      case core::SignatureFault::key_encoding:
      case core::SignatureFault::verifier: return Err("pubkey: " + v.error().detail);
    }
  }

  auto body = core::parse_json(*payload);
  if (!body) return Err("манифест json: " + body.error().text);
  if (!body->is_object() || body->empty() || !body->contains("latest")) return Err("в манифесте нет latest");
  const json& latest = (*body)["latest"];
  if (latest.is_null()) return Err("в манифесте нет опубликованных релизов");
  const std::string version = latest.is_object() ? string_field(latest, "version") : std::string();
  // The version names a folder under updates/, so only one plain path component will do.
  if (!is_safe_version_name(version)) return Err("в latest нет version");
  auto sha_it = latest.find("sha256");
  if (sha_it == latest.end() || !sha_it->is_string() || sha_it->get_ref<const std::string&>().size() != 64)
    return Err("в latest нет корректного sha256 (обновление запрещено)");

  ReleaseInfo r;
  r.version = version;
  r.sha256 = sha_it->get<std::string>();
  r.download_url = string_field(latest, "download_url");
  r.release_notes = string_field(latest, "release_notes");
  if (auto s = latest.find("size_bytes"); s != latest.end() && s->is_number_integer() &&
                                          !(s->is_number_unsigned() && s->get<std::uint64_t>() > INT64_MAX))
    r.size_bytes = s->get<std::int64_t>();

  if (core::parse_version_triple(version) <= core::parse_version_triple(running_version())) return std::optional<ReleaseInfo>();
  if (!offered_by_rollout(latest)) return std::optional<ReleaseInfo>();
  return std::optional<ReleaseInfo>(std::move(r));
}

}  // namespace qyx::update
