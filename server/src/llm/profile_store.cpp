/*
 * Keeps the profiles in one JSON file, with no copy in memory: each lookup reads the file again,
 * and each change loads, edits and rewrites it whole under profiles_file_mutex. Loading can itself
 * write, because an imported store is saved at once. Keys are registered for redaction on both
 * loading and saving, before a caller gets them. The start-up pass copies profiles into chats that
 * lack a snapshot, choosing them by a query first and judging each again when loaded.
 */
#include "llm/profile_store.hpp"

#include "base/settings.hpp"
#include "common/core/env.hpp"
#include "common/core/fs.hpp"
#include "common/core/record_reader.hpp"
#include "common/core/redact.hpp"
#include "common/core/strings.hpp"
#include "common/platform/paths.hpp"
#include "store/chat_ops.hpp"

namespace qyx::core {
using llm::Profile;
using llm::ProfilesFile;
// Only the name is marked required, being what lookups, updates and `active` go by. The strings
// are the keys of both the file and the request bodies, and the order is that of the written file.
inline constexpr FieldOps kProfileFields[] = {
    field<&Profile::apiBase>("apiBase"),
    field<&Profile::model>("model"),
    field<&Profile::apiKey>("apiKey"),
    field<&Profile::maxContextTokens>("maxContextTokens"),
    field<&Profile::temperature>("temperature"),
    field<&Profile::maxTokens>("maxTokens"),
    field<&Profile::topP>("topP"),
    field<&Profile::allowModelChoice>("allowModelChoice"),
    field<&Profile::temperatureLocked>("temperatureLocked"),
    field<&Profile::compactRatio>("compactRatio"),
    field<&Profile::compactRatioLocked>("compactRatioLocked"),
    required<&Profile::name>("name"),
};
inline constexpr FieldOps kProfilesFileFields[] = {
    field<&ProfilesFile::profiles>("profiles"),
    field<&ProfilesFile::active>("active"),
};
inline constexpr RecordSpec kProfileSpec{"Profile", kProfileFields};
template <>
struct RecordTraits<Profile> : RecordOf<kProfileSpec> {};
inline constexpr RecordSpec kProfilesFileSpec{"ProfilesFile", kProfilesFileFields};
template <>
struct RecordTraits<ProfilesFile> : RecordOf<kProfilesFileSpec> {};
}  // namespace qyx::core

namespace qyx::llm {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

fs::path profiles_path() { return base::resolve_data_dir() / "llm_profiles.json"; }

std::optional<ProfilesFile> read_file_store(const fs::path& p) {
  std::error_code ec;
  // Missing, unreadable, ill-formed and unparsable files all give nullopt. A caller that must tell
  // damage from absence has to test for existence itself, as save_llm_profiles does.
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  auto text = core::read_file(p);
  if (!text || !core::is_valid_utf8(*text)) return std::nullopt;
  auto f = parse_profiles_file(*text);
  if (!f) return std::nullopt;
  return std::move(*f);
}

// Each stored key is masked wherever a text quotes it, from the moment it is read or saved.
void register_keys(const ProfilesFile& f) {
  for (const Profile& p : f.profiles) {
    core::add_redacted_value(p.apiKey);
    // A key stored with white space around it may be quoted without it, so the trimmed form is
    // registered as well.
    core::add_redacted_value(std::string(core::trim(p.apiKey)));
  }
}

// The caller must hold profiles_file_mutex, since the import branch writes the file. It cannot
// lock here: std::mutex is not recursive, and the changing functions already hold it.
ProfilesFile load_unlocked() {
  if (auto f = read_file_store(profiles_path())) {
    register_keys(*f);
    return std::move(*f);
  }
  if (auto appdata = core::env_get("APPDATA")) {
    // Keys need no separate registration on this path, as save_llm_profiles registers them before
    // it touches the disk. The imported store is returned even if that save fails.
    if (auto earlier = read_file_store(fs::path(*appdata) / "Vandrel" / "llm_profiles.json")) {
      (void)save_llm_profiles(*earlier);
      return std::move(*earlier);
    }
  }
  return {};
}

}  // namespace

std::mutex& profiles_file_mutex() {
  // One mutex for the process, built on first use. Code that holds it must not call
  // load_llm_profiles or a function built on it, such as find_llm_profile, because they lock it
  // again.
  static std::mutex m;
  return m;
}

std::expected<ProfilesFile, std::string> parse_profiles_file(std::string_view text) {
  auto r = core::read_json_text<ProfilesFile>(text);
  if (!r) return std::unexpected(r.error().text);
  return std::move(*r);
}

std::expected<Profile, std::string> profile_from_json_value(const json& v) {
  auto r = core::read_json_value<Profile>(v);
  if (!r) return std::unexpected(r.error().text);
  return std::move(*r);
}

std::expected<Profile, core::JsonError> parse_profile_body(std::string_view text) {
  return core::read_json_text<Profile>(text);
}

json profile_to_json(const Profile& p) { return core::write_json_value(p); }

json profiles_file_to_json(const ProfilesFile& f) { return core::write_json_value(f); }

json public_profile_json(const Profile& p) {
  json j = profile_to_json(p);
  // Tells a client that a key is stored without showing the key, which is blanked on the next
  // line.
  j["hasKey"] = !p.apiKey.empty();
  j["apiKey"] = "";
  return j;
}

json public_profiles_json(const ProfilesFile& f) {
  json list = json::array();
  for (auto& p : f.profiles) list.push_back(public_profile_json(p));
  return json{{"active", f.active}, {"profiles", std::move(list)}};
}

std::string profiles_file_text(const ProfilesFile& f) { return core::write_json_text(f, true); }

ProfilesFile load_llm_profiles() {
  std::lock_guard lk(profiles_file_mutex());
  return load_unlocked();
}

// Takes no lock; a caller that loaded the store first must have held profiles_file_mutex since
// before that load.
std::expected<void, std::string> save_llm_profiles(const ProfilesFile& f) {
  register_keys(f);
  const fs::path p = profiles_path();
  if (auto r = core::ensure_dir(p.parent_path()); !r) return r;
  std::error_code ec;
  // A file that exists but gives no store counts as damaged. A readable one is replaced without a
  // .bad copy.
  if (fs::exists(p, ec) && !read_file_store(p)) {
    // Keep what the user may want to recover before the damaged file is replaced.
    fs::path bad = p;
    bad += ".bad";
    fs::rename(p, bad, ec);
  }
  return core::write_atomic(p, profiles_file_text(f));
}

std::optional<Profile> active_llm_profile() {
  ProfilesFile f = load_llm_profiles();
  // A blank `active` means the first profile. A name that matches no profile gives nullopt
  // instead, so a stale choice does not silently switch to another endpoint.
  if (!core::trim(f.active).empty()) {
    for (auto& p : f.profiles)
      if (p.name == f.active) return p;
    return std::nullopt;
  }
  if (f.profiles.empty()) return std::nullopt;
  return f.profiles.front();
}

std::optional<Profile> find_llm_profile(const std::string& name) {
  ProfilesFile f = load_llm_profiles();
  for (auto& p : f.profiles)
    if (p.name == name) return p;
  return std::nullopt;
}

std::string normalize_api_base(std::string_view base) {
  std::string_view t = core::trim(base);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  if (t.empty()) return {};
  std::string s(t);
  if (s.ends_with("/v1") || s.find("/v1/") != std::string::npos) return s;
  // Without "://" both `rest` and `path` stay empty, so a bare "host" also gets /v1.
  std::string_view rest;
  if (auto scheme = t.find("://"); scheme != std::string_view::npos) rest = t.substr(scheme + 3);
  std::string_view path;
  if (auto slash = rest.find('/'); slash != std::string_view::npos) path = rest.substr(slash + 1);
  if (!path.empty()) return s;
  return s + "/v1";
}

// `incoming` is taken by value because a kept key is filled into it before it is stored. The lock
// spans load to save, so two updates cannot overwrite each other's change.
std::expected<ProfilesFile, std::string> upsert_llm_profile(Profile incoming) {
  std::lock_guard lk(profiles_file_mutex());
  ProfilesFile f = load_unlocked();
  auto it = std::find_if(f.profiles.begin(), f.profiles.end(), [&](const Profile& p) { return p.name == incoming.name; });
  // Bases are compared in normalised form, so a trailing slash or an omitted /v1 still counts as
  // the same endpoint and keeps the key.
  if (it != f.profiles.end()) {
    // A blank key keeps the stored one only for the same endpoint: it must not travel to a new base.
    if (incoming.apiKey.empty() && normalize_api_base(it->apiBase) == normalize_api_base(incoming.apiBase))
      incoming.apiKey = it->apiKey;
    *it = incoming;
  } else {
    f.profiles.push_back(incoming);
  }
  // Checked after the insertion: the first profile ever saved becomes active, and so does the
  // incoming one when `active` names a profile that is gone. A valid choice is left alone.
  bool active_exists = !core::trim(f.active).empty() &&
                       std::any_of(f.profiles.begin(), f.profiles.end(), [&](const Profile& p) { return p.name == f.active; });
  if (!active_exists) f.active = incoming.name;
  if (auto r = save_llm_profiles(f); !r) return std::unexpected(r.error());
  return f;
}

std::expected<ProfilesFile, std::string> delete_llm_profile(const std::string& name) {
  std::lock_guard lk(profiles_file_mutex());
  ProfilesFile f = load_unlocked();
  std::erase_if(f.profiles, [&](const Profile& p) { return p.name == name; });
  // Runs after the erase, so the first remaining profile takes over, or an empty name when none is
  // left.
  if (f.active == name) f.active = f.profiles.empty() ? std::string() : f.profiles.front().name;
  if (auto r = save_llm_profiles(f); !r) return std::unexpected(r.error());
  return f;
}

std::expected<ProfilesFile, std::string> set_active_llm_profile(const std::string& name) {
  std::lock_guard lk(profiles_file_mutex());
  ProfilesFile f = load_unlocked();
  bool known = std::any_of(f.profiles.begin(), f.profiles.end(), [&](const Profile& p) { return p.name == name; });
  // An unknown name is no error: the store comes back unchanged and nothing is written, so the
  // caller can tell only from `active`.
  if (!known) return f;
  f.active = name;
  if (auto r = save_llm_profiles(f); !r) return std::unexpected(r.error());
  return f;
}

std::expected<std::size_t, store::StoreError> sync_profiles_at_start(store::ChatStore& store) {
  // Both calls lock the mutex for themselves, so this must run without it held.
  const std::optional<Profile> active = active_llm_profile();
  const ProfilesFile all = load_llm_profiles();
  auto find = [&](const std::string& name) -> std::optional<Profile> {
    for (auto& p : all.profiles)
      if (p.name == name) return p;
    return std::nullopt;
  };
  // Only the chats this pass can give a snapshot are loaded: those without one whose profile
  // (the active one for none) exists. The same whitespace as core::trim is cut from the name;
  // a document SQLite cannot read, or whose fields have other types, is loaded to be judged.
  nlohmann::json names = nlohmann::json::array();
  for (auto& p : all.profiles) names.push_back(p.name);
  // The empty name stands for chats that name no profile, and is offered only when an active
  // profile exists to give them.
  if (active) names.push_back("");
  if (names.empty()) return 0;
  auto ids = store::select_chat_ids(store, R"SQL(
SELECT id FROM chats WHERE NOT json_valid(doc) OR (
  COALESCE(json_type(doc,'$.llm_snapshot'),'null')='null' AND (
    COALESCE(json_type(doc,'$.llm_profile'),'null') NOT IN ('text','null') OR
    trim(COALESCE(json_extract(doc,'$.llm_profile'),''), ' '||char(9,10,11,12,13)) IN (SELECT value FROM json_each(?1))))
)SQL", names.dump());
  if (!ids) return std::unexpected(std::move(ids.error()));
  return store::update_chats(store, *ids, [&](store::Chat& chat) {
    // The query is only a first filter, letting through documents it could not judge. Returning
    // false here leaves such a chat unchanged.
    if (chat.llm_snapshot) return false;
    std::string named(core::trim(chat.llm_profile));
    std::optional<Profile> source = named.empty() ? active : find(named);
    if (!source) return false;
    chat.llm_snapshot = profile_to_json(*source);
    // Records which profile the snapshot came from, for a chat that named none.
    if (named.empty()) chat.llm_profile = source->name;
    // updated_at is the chat's last activity, which the list is ordered by: a snapshot given at
    // start is none.
    return true;
  }, {}, store::PassScope::DocFields);
}

}  // namespace qyx::llm
