// The local_fs action switch and the actions that read and manage files without editing them.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "bridge/file_actions.hpp"
#include "bridge/file_edits.hpp"
#include "bridge/fs_common.hpp"
#include "bridge/fs_sandbox.hpp"
#include "bridge/grep_files.hpp"
#include "bridge/index_service.hpp"
#include "common/core/base64.hpp"
#include "common/core/json_value.hpp"
#include "common/core/strings.hpp"
#include "ui_server/glob_diff.hpp"
#include "ui_server/tree_walk.hpp"

namespace qyx::client::bridge {
namespace {

using nlohmann::json;

std::string error_text(const std::error_code& ec) { return system_error_text(ec.value()); }

// Reads the whole file and cuts it into lines that are views into `text`, so `text` must stay
// unmoved while `lines` is in use. Without offset and limit the text goes back unaltered, CRs
// included; with either one the selected lines come back numbered and joined by line feeds.
json fs_read(const json& args, const std::string& path) {
  auto text = read_file_text(path);
  if (!text) return fs_error(text.error());
  std::vector<std::string_view> lines;
  for (std::string_view rest = *text; !rest.empty();) {
    // Without a line feed `nl` is npos, and substr then takes the whole rest as the last line. A
    // final line feed adds no empty line: "a\r\nb\n" gives "a" and "b", so total_lines is 2.
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // A CR is dropped just as half of a CRLF; a last line that ends in a bare CR keeps it.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  const std::uint64_t offset = core::count_member(args, "offset").value_or(0);
  const std::uint64_t limit = core::count_member(args, "limit").value_or(0);
  const std::uint64_t n = lines.size();
  if (offset == 0 && limit == 0) return {{"text", std::move(*text)}, {"total_lines", n}};
  const std::uint64_t start = std::min(offset, n);
  const std::uint64_t end = limit == 0 ? n : std::min(start + std::min(limit, n), n);
  std::string out;
  for (std::uint64_t i = start; i < end; ++i) {
    if (i > start) out += '\n';
    out += std::to_string(i + 1);
    out += ": ";
    out += lines[i];
  }
  return {{"lines", end - start}, {"offset", start}, {"text", std::move(out)}, {"total_lines", n}};
}

// Entries come in the order readdir yields them, unsorted. Names pass through utf8_lossy because a
// file name may hold bytes that are not UTF-8, which JSON text cannot carry.
json fs_list(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (!d) return fs_error(system_error_text(errno));
  json entries = json::array();
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // The name is looked up relative to the open folder, and a link is described as itself: a link
    // to a folder has is_dir false. An entry that vanishes between readdir and this call is left
    // out instead of failing the list.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const bool is_dir = S_ISDIR(st.st_mode);
    entries.push_back({{"is_dir", is_dir},
                       {"name", core::utf8_lossy(name)},
                       {"path", core::utf8_lossy(ui_server::join_path(path, name))},
                       {"size", is_dir ? 0 : static_cast<std::uint64_t>(st.st_size)}});
  }
  ::closedir(d);
  return {{"entries", std::move(entries)}};
}

// Unlike the listing, this follows links, so size and is_dir are those of the target. A failing
// stat is an answer here, exists false, and not an error.
json fs_stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {{"exists", false}};
  // Times before 1970 are reported as 0.
  const std::int64_t mtime = st.st_mtim.tv_sec > 0 ? st.st_mtim.tv_sec : 0;
  return {{"exists", true},
          {"is_dir", S_ISDIR(st.st_mode)},
          {"mtime", mtime},
          {"size", static_cast<std::uint64_t>(st.st_size)}};
}

json fs_read_b64(const std::string& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return fs_error(bytes.error());
  // A name without a usable extension counts as png, and an extension not listed below keeps the
  // image/png default as well.
  const std::string ext = lower_extension(path).value_or("png");
  const char* mime = "image/png";
  if (ext == "jpg" || ext == "jpeg") mime = "image/jpeg";
  else if (ext == "gif") mime = "image/gif";
  else if (ext == "svg") mime = "image/svg+xml";
  else if (ext == "webp") mime = "image/webp";
  return {{"base64", core::base64_encode(*bytes)}, {"mime", mime}, {"size", bytes->size()}};
}

json fs_mkdir(const std::string& path) {
  std::error_code ec;
  // Creates missing parents too. A folder that is already there sets no error, so repeating the
  // call still answers ok.
  std::filesystem::create_directories(path, ec);
  if (ec) return fs_error(error_text(ec));
  mark_index_dirty(path);
  return {{"ok", true}};
}

json fs_delete(const std::string& path) {
  struct stat st {};
  // This check makes a missing path an error: remove and remove_all treat one as nothing to do and
  // leave `ec` clear.
  if (::stat(path.c_str(), &st) != 0) return fs_error(system_error_text(errno));
  std::error_code ec;
  // remove_all never follows a link: a link to a folder goes, the folder stays.
  if (S_ISDIR(st.st_mode)) std::filesystem::remove_all(path, ec);
  else std::filesystem::remove(path, ec);
  if (ec) return fs_error(error_text(ec));
  // Marked after the removal has succeeded, so a failed delete leaves no record in the index.
  mark_index_dirty(path);
  return {{"ok", true}};
}

}  // namespace

json local_fs(const json& args) {
  const std::string action = core::string_member(args, "action");
  const std::string path = core::string_member(args, "path");
  // Must stay ahead of the switch: each action below uses `path` as it stands and relies on this
  // refusal having run.
  if (auto refusal = job_sandbox_refusal(args)) return fs_error(std::move(*refusal));
  if (action == "read") return fs_read(args, path);
  if (action == "list") return fs_list(path);
  if (action == "stat") return fs_stat(path);
  if (action == "glob") {
    const auto it = args.find("pattern");
    // A missing or non-string pattern lists with "*". For grep below, a missing glob stays
    // nullopt, which means no filter.
    const std::string pattern = it != args.end() && it->is_string() ? it->get<std::string>() : "*";
    return ui_server::glob_files(path, pattern);
  }
  if (action == "grep") {
    const auto it = args.find("glob");
    std::optional<std::string> glob;
    if (it != args.end() && it->is_string()) glob = it->get<std::string>();
    return grep_files(path, core::string_member(args, "pattern"), glob);
  }
  if (action == "read_b64") return fs_read_b64(path);
  if (action == "mkdir") return fs_mkdir(path);
  if (action == "delete") return fs_delete(path);
  if (action == "write") return fs_write(args, path);
  if (action == "edit") return fs_edit(args, path);
  if (action == "edit_range") return fs_edit_range(args, path);
  return fs_error("unknown fs action");
}

// Without a `sandbox_root` nothing is checked. Otherwise both `path` and `cwd` are tested when
// they are strings, and the first one outside the root supplies the refusal.
std::optional<std::string> job_sandbox_refusal(const json& args) {
  const std::string root = core::string_member(args, "sandbox_root");
  if (root.empty()) return std::nullopt;
  for (const char* key : {"path", "cwd"}) {
    const auto it = args.find(key);
    if (it != args.end() && it->is_string())
      if (auto refusal = sandbox_refusal(it->get<std::string>(), root)) return refusal;
  }
  return std::nullopt;
}

}  // namespace qyx::client::bridge
