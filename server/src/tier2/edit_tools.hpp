// Whole-word edits of the user's files through the desktop client: the identifier rename over a
// glob, and the one-file edit with its backup in the data folder and the undo that writes the
// backup back.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "tier2/t2_frame.hpp"

namespace qyx::tier2 {

struct WordReplacement {
  std::string text;
  std::size_t count = 0;
};

// Every occurrence of `old` whose neighbouring bytes are no word bytes (ASCII letters and
// digits, and Latin-1 letters and numbers from 0xAA up) becomes `to`; matches never overlap. An
// empty `old` matches nothing.
WordReplacement replace_whole_word(std::string_view text, std::string_view old, std::string_view to);

// The backup of a `smart_edit` path: its shown name (":", "\" and "/" turned into "_") and the
// file in <data>/backups, which carries the path's own fingerprint so that two paths of one
// shown name never share a backup.
std::string backup_name(std::string_view path);
std::string backup_file_name(std::string_view path);

// refactor_rename, smart_edit, smart_undo; nothing for any other name.
std::optional<tools::ArmReply> edit_tools(const T2Call& call, const std::string& base);

}  // namespace qyx::tier2
