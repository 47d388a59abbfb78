#include "bridge/file_edits.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>

#include "bridge/file_actions.hpp"
#include "bridge/fs_common.hpp"
#include "bridge/index_service.hpp"
#include "bridge/line_changes.hpp"
#include "common/core/json_value.hpp"
#include "common/core/line_changes.hpp"
#include "common/core/strings.hpp"
#include "common/core/unicode.hpp"
#include "ui_server/glob_diff.hpp"

namespace qyx::client::bridge {
namespace {

using nlohmann::json;

constexpr const char* kWritePrefix = "запись отклонена: проверка кода не прошла\n";
constexpr const char* kEditPrefix = "правка отклонена: проверка кода не прошла\n";

json conflict(const std::string& path, std::string reason, const char* hint) {
  return {{"error", "edit_conflict"}, {"hint", hint}, {"path", path}, {"reason", std::move(reason)}};
}

// The common course after the new content is known: write, gate, put back or mark. `restore`
// puts the old state back when the gate rejects.
template <class Restore>
json commit_change(const std::string& path, std::string_view old_text, const std::string& new_text,
                   const char* reject_prefix, Restore&& restore, json extra = json::object()) {
  if (auto w = replace_file_content(path, new_text); !w) return fs_error(w.error());
  if (auto report = auto_check_file(path, new_text)) {
    restore();
    return {{"check_failed", true},
            {"diff", ui_server::make_line_diff(old_text, new_text)},
            {"error", reject_prefix + *report}};
  }
  mark_index_dirty(path);
  const core::LineChanges counts = core::count_line_changes(old_text, new_text);
  json answer = std::move(extra);
  answer["ok"] = true;
  answer["check"] = "ok";
  answer["diff"] = ui_server::make_line_diff(old_text, new_text);
  answer["edits"] = json::array({{{"added", counts.added}, {"path", path}, {"removed", counts.removed}}});
  return answer;
}

std::size_t count_occurrences(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

std::string replace_all(std::string_view text, std::string_view needle, std::string_view with) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, from)) {
    out.append(text.substr(from, at - from));
    out.append(with);
    from = at + needle.size();
  }
  out.append(text.substr(from));
  return out;
}

// Every line ends in CR LF (and there is at least one line end).
bool crlf_throughout(std::string_view text) {
  std::size_t lf = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n') continue;
    if (i == 0 || text[i - 1] != '\r') return false;
    ++lf;
  }
  return lf > 0;
}

std::string to_crlf(std::string_view lf_text) {
  std::string out;
  out.reserve(lf_text.size() + lf_text.size() / 16);
  for (char c : lf_text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

}  // namespace

std::string file_edit_lock_key(const std::string& path) {
  return core::unicode_lower(real_path(path).value_or(path));
}

std::shared_ptr<std::mutex> file_edit_lock(const std::string& path) {
  static std::mutex map_mu;
  static std::map<std::string, std::shared_ptr<std::mutex>> locks;
  const std::string key = file_edit_lock_key(path);
  std::lock_guard lk(map_mu);
  auto& slot = locks[key];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

json fs_write(const json& args, const std::string& path) {
  const auto lock = file_edit_lock(path);
  std::lock_guard hold(*lock);
  const std::string content = core::string_member(args, "content");
  if (const auto parent = std::filesystem::path(path).parent_path(); !parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
  }
  struct stat st {};
  const bool existed = ::lstat(path.c_str(), &st) == 0;
  std::string old_bytes;
  if (existed)
    if (auto b = read_file_bytes(path)) old_bytes = std::move(*b);
  const std::string old_text = core::is_valid_utf8(old_bytes) ? old_bytes : std::string();
  return commit_change(path, old_text, content, kWritePrefix, [&] {
    if (existed) (void)replace_file_content(path, old_bytes);
    else ::unlink(path.c_str());
  });
}

json fs_edit(const json& args, const std::string& path) {
  const auto lock = file_edit_lock(path);
  std::lock_guard hold(*lock);
  const std::string old_frag = core::string_member(args, "old");
  if (old_frag.empty()) return fs_error("old is empty");
  const std::string new_frag = core::string_member(args, "new");
  const auto all_it = args.find("all");
  const bool all = all_it != args.end() && all_it->is_boolean() && all_it->get<bool>();
  auto text = read_file_text(path);
  if (!text) return fs_error(text.error());

  const std::size_t count = count_occurrences(*text, old_frag);
  if (count >= 2 && !all)
    return conflict(path, "ambiguous: " + std::to_string(count) + " matches; use a unique fragment or all=true",
                    "Прочитай файл заново и выбери уникальный фрагмент.");
  std::string updated;
  std::size_t found = count;
  bool fuzzy = false;
  if (count == 0) {
    const std::string norm_text = normalize_newlines(*text);
    const std::string norm_old = normalize_newlines(old_frag);
    const std::string_view trimmed = core::trim_unicode(norm_old);
    if (trimmed.empty() || count_occurrences(norm_text, trimmed) != 1)
      return conflict(path, "old fragment not found (or no longer unique) after serialized edits",
                      "Прочитай файл заново; сделай точную правку в непересекающемся месте. "
                      "Fuzzy/indent rewrite отключён для защиты от дубль-хвостов.");
    updated = replace_all(norm_text, trimmed, new_frag);
    // The fallback works on LF text; a file written with CR LF throughout keeps its line ends.
    if (crlf_throughout(*text)) updated = to_crlf(normalize_newlines(updated));
    found = 1;
    fuzzy = true;
  } else {
    updated = all ? replace_all(*text, old_frag, new_frag) : [&] {
      std::string out = *text;
      out.replace(out.find(old_frag), old_frag.size(), new_frag);
      return out;
    }();
  }
  const std::size_t replaced = all && !fuzzy ? count : 1;
  return commit_change(path, *text, updated, kEditPrefix, [&] { (void)replace_file_content(path, *text); },
                       json{{"found", found}, {"fuzzy", fuzzy}, {"replaced", replaced}});
}

json fs_edit_range(const json& args, const std::string& path) {
  const auto lock = file_edit_lock(path);
  std::lock_guard hold(*lock);
  const auto start_line = core::count_member(args, "start_line");
  if (!start_line || *start_line == 0) return fs_error("start_line must be >= 1");
  const std::uint64_t end_line = core::count_member(args, "end_line").value_or(0);
  const std::string content = core::string_member(args, "content");
  auto text = read_file_text(path);
  if (!text) return fs_error(text.error());

  std::vector<std::string_view> lines = split_keep_ends(*text);
  if (lines.empty()) lines.emplace_back();  // an empty file is one empty line
  const std::uint64_t n = lines.size(), s = *start_line - 1, m = std::min(end_line, n);
  if (m < s)
    return {{"end_line", end_line}, {"error", "line_range_out_of_bounds"}, {"lines", n}, {"path", path},
            {"start_line", *start_line}};
  if (const auto exp = args.find("expected"); exp != args.end() && exp->is_string()) {
    std::string selected;
    for (std::uint64_t i = s; i < m; ++i) selected += lines[i];
    if (selected != exp->get<std::string>())
      return conflict(path, "selected line range changed since read",
                      "Read the file again and retry patch_file with fresh line numbers.");
  }
  std::string updated;
  for (std::uint64_t i = 0; i < s; ++i) updated += lines[i];
  updated += content;
  if (!content.empty() && !content.ends_with('\n') && end_line < n) updated += '\n';
  for (std::uint64_t i = m; i < n; ++i) updated += lines[i];
  return commit_change(path, *text, updated, kEditPrefix, [&] { (void)replace_file_content(path, *text); },
                       json{{"patched_lines", json::array({*start_line, end_line})}});
}

}  // namespace qyx::client::bridge
