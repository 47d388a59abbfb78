/*
 * Keeps a JSON registry of the clients that contacted the server, and narrows the profile names
 * offered to each. Nothing is cached: every operation reads the whole file, and those that change
 * it write the whole file back. One mutex spans the read and the write of a change. It is not
 * recursive, so code that holds it must use the _unlocked helpers and not the public load and
 * save.
 */
#include "ops/client_access.hpp"

#include <mutex>

#include "base/diag_log.hpp"
#include "base/settings.hpp"
#include "common/core/fs.hpp"
#include "common/core/json_read.hpp"
#include "common/core/name_limit.hpp"
#include "common/core/record_reader.hpp"
#include "common/core/strings.hpp"
#include "common/core/time.hpp"

namespace qyx::ops {
// The outer object of the file: {"clients": {"<id>": {...}}}.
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
// Both specialisations have to stand before the readers and writers below first use them.
template <>
struct RecordTraits<ops::ClientAccess> : RecordOf<kClientAccessSpec> {};
inline constexpr FieldOps kAccessFileFields[] = {field<&ops::AccessFile::clients>("clients")};
inline constexpr RecordSpec kAccessFileSpec{"AccessFile", kAccessFileFields};
template <>
struct RecordTraits<ops::AccessFile> : RecordOf<kAccessFileSpec> {};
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

// Tab and 0x20 to 0x7E pass; any byte of a non-ASCII character fails.
bool printable(std::string_view v) {
  for (char c : v) {
    auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u <= 0x7E))) return false;
  }
  return true;
}

// Absent, empty and unprintable headers all give nothing, which lets touch_client_access keep the
// value it had stored.
std::optional<std::string> header_value(const net::Headers& h, std::string_view name) {
  auto v = h.get(name);
  if (!v || v->empty() || !printable(*v)) return std::nullopt;
  return std::string(*v);
}

AccessMap load_unlocked() {
  auto text = core::read_file(access_path());
  if (!text || !core::is_valid_utf8(*text)) return {};
  // The record reader refuses a field given twice, so such a file reads as empty like any
  // other invalid one, and the next save replaces it.
  auto file = core::read_json_text<AccessFile>(*text);
  if (!file) return {};
  return std::move(file->clients);
}

// The caller holds the mutex. The outer object is written by hand, so its key must stay the same
// as the one in kAccessFileFields, or the next load would not find the clients.
std::expected<void, std::string> save_unlocked(const AccessMap& clients) {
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
  const fs::path path = access_path();
  // A folder that could not be made is not reported here; the write below then fails with its own
  // error.
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  // The registry names the clients and their access: only the owner reads it.
  fs::permissions(path.parent_path(), fs::perms::owner_all, fs::perm_options::replace, ec);
  return core::write_atomic(path, text);  // 0600
}

}  // namespace

AccessMap load_client_access() {
  std::lock_guard lk(access_mutex());
  return load_unlocked();
}

// Replaces the whole registry. The mutex is free between a separate load and this call, so a
// contact recorded in between would be overwritten; changes to one client belong in a function
// that does both under one lock.
std::expected<void, std::string> save_client_access(const AccessMap& clients) {
  std::lock_guard lk(access_mutex());
  return save_unlocked(clients);
}

json client_access_to_json(const ClientAccess& a) { return core::write_json_value(a); }

// An id with outer blanks is refused because trimming would change it; a space or tab inside is
// allowed.
bool usable_client_id(std::string_view id) {
  return !id.empty() && id.size() <= core::kMaxNameBytes && printable(id) && core::trim(id) == id &&
         id.find_first_of("/\\") == std::string_view::npos;
}

std::string client_id_header(const net::Headers& headers) {
  auto v = headers.get("x-qyx-client");
  if (!v) return "anonymous";
  auto t = core::trim(*v);
  // Callers without a usable id all share the one "anonymous" record.
  return usable_client_id(t) ? std::string(t) : std::string("anonymous");
}

ClientAccess touch_client_access(const net::Request& req) {
  const net::Headers& headers = req.headers;
  std::string id = client_id_header(headers);
  std::lock_guard lk(access_mutex());
  AccessMap all = load_unlocked();
  // Creates the record on first contact. Its profile list starts empty, which
  // filter_profiles_for_client reads as no restriction.
  ClientAccess& a = all[id];
  if (auto name = header_value(headers, "x-qyx-client-name")) a.name = *name;
  a.last_seen = core::now_rfc3339();
  // The peer's own address, never a forwarding header a caller could write.
  if (req.peer) a.ip = req.peer->ip;
  if (auto ua = header_value(headers, "user-agent")) {
    // At most 300 characters, never a split character.
    std::size_t chars = 0, i = 0;
    // Each round takes one lead byte and the continuation bytes (10xxxxxx) after it, so i always
    // stops on a character boundary.
    while (i < ua->size() && chars < 300) {
      ++i;
      while (i < ua->size() && (static_cast<unsigned char>((*ua)[i]) & 0xC0) == 0x80) ++i;
      ++chars;
    }
    a.user_agent = ua->substr(0, i);
  }
  // The client's start-up must not fail on a full disk: the caller still gets the record.
  if (auto saved = save_unlocked(all); !saved)
    base::log_warn("client registry not saved: " + saved.error());
  return a;
}

std::expected<AccessMap, std::string> set_client_access(const std::string& client_id,
                                                        std::vector<std::string> llm_profiles) {
  std::lock_guard lk(access_mutex());
  AccessMap all = load_unlocked();
  ClientAccess& a = all[client_id];
  // An empty list lifts the restriction; it does not shut the client out.
  a.llm_profiles = std::move(llm_profiles);
  a.last_seen = core::now_rfc3339();
  if (auto saved = save_unlocked(all); !saved) return std::unexpected(saved.error());
  return load_unlocked();
}

std::vector<std::string> filter_profiles_for_client(const std::string& client_id, const std::vector<std::string>& names) {
  AccessMap all = load_client_access();
  auto it = all.find(client_id);
  // An unknown client, an empty list and a "*" entry all leave the names untouched.
  if (it == all.end() || it->second.llm_profiles.empty()) return names;
  const auto& allowed = it->second.llm_profiles;
  if (std::find(allowed.begin(), allowed.end(), "*") != allowed.end()) return names;
  std::vector<std::string> out;
  // Walks `names`, not the allowed list, to keep the caller's order: a, b, c with c, a allowed
  // gives a, c.
  for (auto& n : names)
    if (std::find(allowed.begin(), allowed.end(), n) != allowed.end()) out.push_back(n);
  return out;
}

}  // namespace qyx::ops
