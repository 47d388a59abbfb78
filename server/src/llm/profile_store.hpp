// The store of named LLM endpoint profiles (llm_profiles.json in the data folder) and the
// clean-up of endpoint base URLs.
#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/json_read.hpp"
#include "store/chat_store.hpp"
#include "store/store_error.hpp"

namespace qyx::llm {

struct Profile {
  std::string apiBase;
  std::string model;
  std::string apiKey;
  std::uint64_t maxContextTokens = 131072;
  double temperature = 0.6;
  std::uint32_t maxTokens = 4096;
  double topP = 1.0;
  bool allowModelChoice = false;
  bool temperatureLocked = false;
  double compactRatio = 0.6;
  bool compactRatioLocked = false;
  std::string name;

  bool operator==(const Profile&) const = default;
};

struct ProfilesFile {
  std::vector<Profile> profiles;
  std::string active;

  bool operator==(const ProfilesFile&) const = default;
};

// Reading with the strict record rules; errors are the reader's texts.
std::expected<ProfilesFile, std::string> parse_profiles_file(std::string_view text);
std::expected<Profile, std::string> profile_from_json_value(const nlohmann::json& v);
// The same reading for request bodies, with the error kind the HTTP layer needs.
std::expected<Profile, core::JsonError> parse_profile_body(std::string_view text);

nlohmann::json profile_to_json(const Profile& p);
nlohmann::json profiles_file_to_json(const ProfilesFile& f);
// apiKey blanked, hasKey added (a stored key is tested untrimmed).
nlohmann::json public_profile_json(const Profile& p);
nlohmann::json public_profiles_json(const ProfilesFile& f);
// The file's own layout: pretty, keys in field order, no newline at the end.
std::string profiles_file_text(const ProfilesFile& f);

// The data folder's file; when missing or damaged, the earlier agent's file under
// APPDATA/Vandrel is imported (and written here); else an empty store. Never fails.
ProfilesFile load_llm_profiles();
// Writes the whole file atomically; a damaged file it replaces is kept as llm_profiles.json.bad.
std::expected<void, std::string> save_llm_profiles(const ProfilesFile& f);

// Held around every load-change-write of the file so concurrent changes do not lose each other.
std::mutex& profiles_file_mutex();

std::optional<Profile> active_llm_profile();
std::optional<Profile> find_llm_profile(const std::string& name);

std::string normalize_api_base(std::string_view base);

// The changes the profile routes make; each returns the store as written.
std::expected<ProfilesFile, std::string> upsert_llm_profile(Profile incoming);
std::expected<ProfilesFile, std::string> delete_llm_profile(const std::string& name);
std::expected<ProfilesFile, std::string> set_active_llm_profile(const std::string& name);

// Gives every chat without an LLM snapshot the one of its named profile (or the active one),
// leaving its updated_at and every chat that has a snapshot as they are.
// Returns how many chats were saved with it, or the store's error.
std::expected<std::size_t, store::StoreError> sync_profiles_at_start(store::ChatStore& store);

}  // namespace qyx::llm
