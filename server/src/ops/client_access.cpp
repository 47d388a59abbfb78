#include "ops/client_access.hpp"

#include <mutex>

#include "base/settings.hpp"
#include "common/core/fs.hpp"
#include "common/core/json_read.hpp"
#include "common/core/record_reader.hpp"
#include "common/core/strings.hpp"
#include "common/core/time.hpp"

namespace qyx::ops {
struct AccessFile {
  std::map<std::string, ClientAccess> clients;
};
}  // namespace qyx::ops

namespace qyx::core {
inline constexpr FieldOps kClientAccessFields[] = {
    field<&ops::ClientAccess::name>("name"),
    field<&ops::ClientAccess::last_seen>("last_seen"),
    field<&ops::ClientAccess::ip>("ip"),
    field<&ops::ClientAccess::user_agent>("user_agent"),
    field<&ops::ClientAccess::llm_profiles>("llm_profiles"),
};
inline constexpr RecordSpec kClientAccessSpec{"ClientAccess", kClientAccessFields};
template <>
struct RecordTraits<ops::ClientAccess> : RecordOf<kClientAccessSpec> {};
}  // namespace qyx::core

namespace qyx::ops {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

std::mutex& access_mutex() {
  static std::mutex m;
  return m;
}

fs::path access_path() { return base::resolve_data_dir() / "clients_access.json"; }

bool printable(std::string_view v) {
  for (char c : v) {
    auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u <= 0x7E))) return false;
  }
  return true;
}

std::optional<std::string> header_value(const net::Headers& h, std::string_view name) {
  auto v = h.get(name);
  if (!v || v->empty() || !printable(*v)) return std::nullopt;
  return std::string(*v);
}

AccessMap load_unlocked() {
  AccessMap out;
  auto text = core::read_file(access_path());
  if (!text || !core::is_valid_utf8(*text)) return out;
  auto v = core::parse_json(*text);
  // The file is one object {"clients": {id: record}}; one bad record invalidates the whole file.
  if (!v || !v->is_object()) return out;
  auto it = v->find("clients");
  if (it == v->end()) return out;
  if (!it->is_object()) return {};
  for (auto& [id, rec] : it->items()) {
    auto a = core::read_json_value<ClientAccess>(rec);
    if (!a) return {};
    out[id] = std::move(*a);
  }
  return out;
}

void save_unlocked(const AccessMap& clients) {
  std::string text;
  core::JsonWriter w(text, true);
  w.begin_object();
  w.key("clients");
  w.begin_object();
  for (auto& [id, a] : clients) {
    w.key(id);
    core::Codec<ClientAccess>::write(w, a, {});
  }
  w.end_object();
  w.end_object();
  (void)core::write_atomic(access_path(), text);
}

}  // namespace

AccessMap load_client_access() {
  std::lock_guard lk(access_mutex());
  return load_unlocked();
}

void save_client_access(const AccessMap& clients) {
  std::lock_guard lk(access_mutex());
  save_unlocked(clients);
}

json client_access_to_json(const ClientAccess& a) { return core::write_json_value(a); }

std::string client_id_header(const net::Headers& headers) {
  auto v = headers.get("x-qyx-client");
  if (!v || !printable(*v)) return "anonymous";
  auto t = core::trim(*v);
  return t.empty() ? std::string("anonymous") : std::string(t);
}

ClientAccess touch_client_access(const net::Headers& headers) {
  std::string id = client_id_header(headers);
  std::lock_guard lk(access_mutex());
  AccessMap all = load_unlocked();
  ClientAccess& a = all[id];
  if (auto name = header_value(headers, "x-qyx-client-name")) a.name = *name;
  a.last_seen = core::now_rfc3339();
  if (auto ua = header_value(headers, "user-agent")) {
    // At most 300 characters, never a split character.
    std::size_t chars = 0, i = 0;
    while (i < ua->size() && chars < 300) {
      ++i;
      while (i < ua->size() && (static_cast<unsigned char>((*ua)[i]) & 0xC0) == 0x80) ++i;
      ++chars;
    }
    a.user_agent = ua->substr(0, i);
  }
  save_unlocked(all);
  return a;
}

std::vector<std::string> filter_profiles_for_client(const std::string& client_id, const std::vector<std::string>& names) {
  AccessMap all = load_client_access();
  auto it = all.find(client_id);
  if (it == all.end() || it->second.llm_profiles.empty()) return names;
  const auto& allowed = it->second.llm_profiles;
  if (std::find(allowed.begin(), allowed.end(), "*") != allowed.end()) return names;
  std::vector<std::string> out;
  for (auto& n : names)
    if (std::find(allowed.begin(), allowed.end(), n) != allowed.end()) out.push_back(n);
  return out;
}

}  // namespace qyx::ops
