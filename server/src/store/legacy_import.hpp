// Import of the earlier agent's chats: a folder of one JSON file per chat, each converted into a
// Chat and stored. Blocking (file reads and one store transaction per chat); run it off the
// request workers.
#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <string>

#include "store/chat_store.hpp"

namespace qyx::store {

struct LegacyImportSummary {
  std::string dir;              // the folder as given
  std::uint64_t imported = 0;   // chats stored
  std::uint64_t skipped = 0;    // already stored (without overwrite), or nothing to import
  std::uint64_t errors = 0;     // unreadable, not JSON, no safe id, or the save failed
  std::uint64_t messages = 0;   // messages of the stored chats
};

// {"dir","errors","imported","messages","skipped"}.
nlohmann::json legacy_import_summary_json(const LegacyImportSummary& s);

// Imports every "*.json" file of the folder except the side files "*.archive.*" and "*.dcp.*".
// The chat id is the document's `id`, else the file name without ".json"; an id that could not
// name a file safely falls back to the file name, and a file name that cannot either counts as
// an error. Without `overwrite` a chat already stored, or a file without any importable
// message, is skipped. The only failure is a folder that cannot be listed:
// "нет каталога: <dir>".
std::expected<LegacyImportSummary, std::string> import_legacy_chats(const std::string& dir, ChatStore& store,
                                                                    bool overwrite);

}  // namespace qyx::store
