/*
 * Replaces whole words in the user's files by reading each text through the client, changing it
 * here and writing the full text back. refactor_rename does this over a glob without backups,
 * while smart_edit handles one file and first stores its text in the data folder. smart_undo finds
 * that copy again from the path alone, so both must use backup_path. Either tool writes only when
 * replace_whole_word reports at least one match.
 */
#include "tier2/edit_tools.hpp"

#include "common/core/fs.hpp"
#include "common/core/hash.hpp"
#include "common/core/line_changes.hpp"
#include "tools/client_jobs.hpp"
#include "tools/tool_args.hpp"
#include "workflow/data_files.hpp"
#include "workflow/spec_files.hpp"

namespace qyx::tier2 {
namespace {

using nlohmann::json;

// Limits the listed entries looked at, not the files changed: skipped entries use up the limit
// too.
constexpr std::size_t kRenameFiles = 300;

bool word_byte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // Latin-1 letters and numbers: ª ² ³ µ ¹ º ¼ ½ ¾ and À..ÿ but for × and ÷.
  switch (c) {
    case 0xAA: case 0xB2: case 0xB3: case 0xB5: case 0xB9: case 0xBA: case 0xBC: case 0xBD: case 0xBE:
      return true;
    default:
      return c >= 0xC0 && c != 0xD7 && c != 0xF7;
  }
}

json edit_entry(std::string_view before, std::string_view after, std::string_view path) {
  const core::LineChanges lc = core::count_line_changes(before, after);
  return json{{"added", lc.added}, {"path", path}, {"removed", lc.removed}};
}

bool absolute_path(std::string_view p) { return p.starts_with('/'); }

tools::ArmReply refactor_rename(const T2Call& call, const std::string& base) {
  const std::string old = tools::arg_str(call.args, "old");
  // A missing argument is returned as an unexpected value, unlike the JSON objects with "error"
  // used by the edit and undo below.
  if (old.empty()) return tools::ArmReply::done(std::unexpected(std::string("refactor_rename: нужен old")));
  const std::string to = tools::arg_str(call.args, "new");
  if (to.empty()) return tools::ArmReply::done(std::unexpected(std::string("refactor_rename: нужен new")));
  std::string glob = tools::arg_str(call.args, "glob");
  if (glob.empty()) glob = "**/*";
  auto listed = tools::client_local_fs(call.ctx, json{{"action", "glob"}, {"path", base}, {"pattern", glob}}, call.stop,
                                       call.name);
  if (!listed) return tools::ArmReply::stopped();
  const json* entries = json_get(*listed, "entries");
  // Trailing separators go so that "/p/src/" and "a.cpp" join as "/p/src/a.cpp".
  const std::string folder = base.substr(0, trim_end_chars(base, '/', '\\'));
  json edits = json::array();
  std::size_t files = 0, replacements = 0, seen = 0;
  // A missing or malformed list is treated as empty, and the reply then reports zero files.
  for (const json& entry : entries && entries->is_array() ? *entries : json::array()) {
    // The comparison uses the value before the increment: entries 1 to 300 see 0 to 299, and the
    // 301st ends the loop.
    if (seen++ == kRenameFiles) break;
    const json* p = json_get(entry, "path");
    const std::string rel = p && p->is_string() ? p->get<std::string>() : std::string();
    const std::string file = absolute_path(rel) ? rel : folder + "/" + rel;
    auto text = tools::client_read_text(call.ctx, file, call.stop, call.name);
    // Stopping midway does not roll back: files written by earlier rounds keep the new name, and
    // the reply does not list them.
    if (!text) return tools::ArmReply::stopped();
    if (text->empty()) continue;
    WordReplacement r = replace_whole_word(*text, old, to);
    if (r.count == 0) continue;
    auto written = client_write(call, file, r.text);
    if (!written) return tools::ArmReply::stopped();
    // A refused write skips this file only. The counters and the edit list come after the test, so
    // they cover just the files the client wrote.
    if (has_error(*written)) continue;
    ++files;
    replacements += r.count;
    edits.push_back(edit_entry(*text, r.text, file));
  }
  return tools::ArmReply::done(json{{"edits", std::move(edits)}, {"files", files}, {"replacements", replacements}});
}

std::filesystem::path backup_path(std::string_view path) {
  return workflow::join_path_str(workflow::data_file_path("backups"), backup_file_name(path));
}

tools::ArmReply smart_edit(const T2Call& call) {
  const std::string path = tools::arg_str(call.args, "path");
  auto text = tools::client_read_text(call.ctx, path, call.stop, call.name);
  if (!text) return tools::ArmReply::stopped();
  // Must come before the backup, or a failed read would put an empty text in place of an earlier
  // copy.
  if (text->empty()) return tools::ArmReply::done(json{{"error", "файл не прочитан"}});
  // Without a backup there would be no undo: nothing is edited then.
  if (auto saved = core::write_atomic(backup_path(path), *text); !saved)
    return tools::ArmReply::done(json{{"error", "backup не записан: " + saved.error()}});
  WordReplacement r = replace_whole_word(*text, tools::arg_str(call.args, "old"), tools::arg_str(call.args, "new"));
  // An empty `old` ends here as well, since it matches nothing.
  if (r.count == 0) return tools::ArmReply::done(json{{"error", "old не найден"}});
  auto written = client_write(call, path, r.text);
  if (!written) return tools::ArmReply::stopped();
  json edits = json::array({edit_entry(*text, r.text, path)});
  // "backup" is the readable name without the fingerprint, not the name of the file on disk. "ok"
  // tells whether the client's write carried an error.
  return tools::ArmReply::done(json{
      {"backup", backup_name(path)}, {"edits", std::move(edits)}, {"ok", !has_error(*written)}, {"replaced", r.count}});
}

tools::ArmReply smart_undo(const T2Call& call) {
  const std::string path = tools::arg_str(call.args, "path");
  auto saved = workflow::read_utf8_file(backup_path(path));
  if (!saved) return tools::ArmReply::done(json{{"error", std::move(saved.error())}});
  // The stored text replaces the whole file, so changes made after the edit go too. The backup
  // itself is left in place.
  auto written = client_write(call, path, *saved);
  if (!written) return tools::ArmReply::stopped();
  return tools::ArmReply::done(json{{"ok", !has_error(*written)}});
}

}  // namespace

// Copies the text piece by piece, with `i` marking the first byte not yet copied. For "id idx id"
// with "id" to "n", the first match is replaced, the one inside "idx" is rejected because "x"
// follows, and the last is replaced, giving "n idx n" and a count of 2.
WordReplacement replace_whole_word(std::string_view text, std::string_view old, std::string_view to) {
  WordReplacement r;
  if (old.empty()) {
    r.text = text;
    return r;
  }
  r.text.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t at = text.find(old, i);
    if (at == std::string_view::npos) break;
    // Neighbours are looked up in the original text, so a replacement already made never affects
    // whether the next match counts.
    const bool left_ok = at == 0 || !word_byte(static_cast<unsigned char>(text[at - 1]));
    const std::size_t end = at + old.size();
    const bool right_ok = end >= text.size() || !word_byte(static_cast<unsigned char>(text[end]));
    if (left_ok && right_ok) {
      r.text.append(text.substr(i, at - i));
      r.text.append(to);
      ++r.count;
      i = end;
    } else {
      r.text.append(text.substr(i, at + 1 - i));
      // Moves on by one byte and not past the rejected match, because a valid one may overlap it:
      // in "xa-a-a" the "a-a" at 1 fails on the "x", while the one at 3 stands.
      i = at + 1;
    }
  }
  // Copies the rest after the last match, or the whole text when there was none. `i` is at most
  // text.size(), so substr cannot throw.
  r.text.append(text.substr(i));
  return r;
}

std::string backup_name(std::string_view path) {
  std::string name(path);
  for (char& c : name)
    if (c == ':' || c == '\\' || c == '/') c = '_';
  return name;
}

// "/a/b" and "/a_b" are both shown as "_a_b", and the hash of the full path tells them apart. The
// name depends on nothing but the path, so a later backup of the same path takes the place of the
// earlier one.
std::string backup_file_name(std::string_view path) {
  return backup_name(path) + "-" + core::fnv1a64_hex(path) + ".bak";
}

std::optional<tools::ArmReply> edit_tools(const T2Call& call, const std::string& base) {
  if (call.name == "refactor_rename") return refactor_rename(call, base);
  if (call.name == "smart_edit") return smart_edit(call);
  if (call.name == "smart_undo") return smart_undo(call);
  return std::nullopt;
}

}  // namespace qyx::tier2
