/*
 * Works out where the user's folders and the program's own executable lie, and searches PATH for
 * other programs. The data and documents folders try their sources in a fixed order, with the home
 * folder as the last resort, and give nothing when no source is left. The documents folder also
 * reads the desktop's user-dirs.dirs, for which a small parser follows the shell's quoting. The
 * environment is read anew on each call, so a changed variable shows in the next answer.
 */
#include "common/platform/paths.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <string>
#include <string_view>

#include "common/core/env.hpp"
#include "common/core/fs.hpp"
#include "common/core/strings.hpp"

namespace qyx::platform {

std::optional<fs::path> exe_path() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

namespace {

// A variable set to nothing but blanks says nothing, as if unset.
std::optional<std::string> env_path(const char* name) {
  auto v = core::env_get(name);
  if (!v || core::trim(*v).empty()) return std::nullopt;
  return v;
}

std::optional<fs::path> home_dir() {
  if (auto h = env_path("HOME")) return fs::path(*h);
  return std::nullopt;
}

// The first variable that is not blank wins and is used as it stands. With both unset and
// HOME=/home/u, ".config" gives /home/u/.config.
std::optional<fs::path> from_env_or_home(const char* primary, const char* xdg, const char* home_rel) {
  if (auto v = env_path(primary)) return fs::path(*v);
  if (auto v = env_path(xdg)) return fs::path(*v);
  if (auto h = home_dir()) return *h / home_rel;
  return std::nullopt;
}

// The value of `key` in a user-dirs.dirs text, as the shell that reads the file would see it:
// KEY="value" (or unquoted), '#' comments, backslash escapes, the last line naming the key wins;
// "$HOME" or "${HOME}" at the start is the home folder. Only absolute results count.
std::optional<fs::path> user_dir_entry(std::string_view text, std::string_view key,
                                       const std::optional<fs::path>& home) {
  std::optional<fs::path> found;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = core::trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.starts_with("export ")) line = core::trim(line.substr(7));
    // The size test comes first so that the character after the key exists. Asking for '=' there
    // keeps XDG_DOCUMENTS_DIR from matching a line for XDG_DOCUMENTS_DIR2.
    if (line.size() <= key.size() || !line.starts_with(key) || line[key.size()] != '=') continue;
    std::string_view raw = line.substr(key.size() + 1);
    std::string value;
    bool quoted = false;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      char c = raw[i];
      if (c == '"') {
        // Quotes switch the state and are not copied, so blanks and '#' inside them stay part of
        // the value.
        quoted = !quoted;
      } else if (c == '\\' && i + 1 < raw.size()) {
        // The character after a backslash is taken literally, even a quote; a backslash at the
        // very end is kept as it is.
        value += raw[++i];
      } else if (!quoted && (c == '#' || c == ' ' || c == '\t')) {
        // Outside quotes a blank or '#' ends the value: "/data/my docs" in quotes followed by #
        // old gives /data/my docs.
        break;
      } else {
        value += c;
      }
    }
    std::string_view v = value;
    std::optional<fs::path> p;
    for (std::string_view var : {"$HOME", "${HOME}"}) {
      // The name must be followed by '/' or by nothing, so "$HOMEWORK/x" is not read as the home
      // folder.
      if (!v.starts_with(var) || (v.size() > var.size() && v[var.size()] != '/')) continue;
      // With home /home/u, "$HOME/Docs" gives /home/u/Docs. Without a home folder the line sets
      // nothing, as its text does not start with '/'.
      if (home) p = fs::path(home->string() + std::string(v.substr(var.size())));
      break;
    }
    if (!p && v.starts_with('/')) p = fs::path(value);
    // A later usable line replaces the result; a later line that gives no absolute path leaves the
    // earlier one in place.
    if (p) found = p->lexically_normal();
  }
  return found;
}

}  // namespace

std::optional<fs::path> app_data_dir() { return from_env_or_home("APPDATA", "XDG_CONFIG_HOME", ".config"); }

std::optional<fs::path> local_app_data_dir() {
  return from_env_or_home("LOCALAPPDATA", "XDG_DATA_HOME", ".local/share");
}

std::optional<fs::path> documents_dir() {
  if (auto v = env_path("QYX_DOCUMENTS_DIR")) return fs::path(*v);
  const auto home = home_dir();
  std::optional<fs::path> config;
  if (auto v = env_path("XDG_CONFIG_HOME")) config = fs::path(*v);
  else if (home) config = *home / ".config";
  if (config) {
    // A missing file or one without a usable entry falls through to the variable and then to
    // ~/Documents.
    if (auto text = core::read_file(*config / "user-dirs.dirs"))
      if (auto p = user_dir_entry(*text, "XDG_DOCUMENTS_DIR", home)) return p;
  }
  if (auto v = env_path("XDG_DOCUMENTS_DIR")) return fs::path(*v);
  if (home) return *home / "Documents";
  return std::nullopt;
}

bool is_absolute_path(const fs::path& p) { return p.is_absolute(); }

std::optional<fs::path> find_on_path(const std::string& program) {
  auto runnable = [](const fs::path& p) {
    std::error_code ec;
    // The execute bit alone would not do, since folders carry it too.
    return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
  };
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos) return runnable(program) ? std::optional<fs::path>(program) : std::nullopt;
  const std::string path = core::env_get("PATH").value_or("");
  std::string_view rest = path;
  while (true) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // An empty element means the current folder: "/usr/bin::/bin" tries "./" second. An unset PATH
    // reads as one empty element, so only the current folder is searched.
    fs::path candidate = (dir.empty() ? fs::path(".") : fs::path(std::string(dir))) / program;
    if (runnable(candidate)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    rest = rest.substr(colon + 1);
  }
}

fs::path exe_dir() {
  if (auto p = exe_path(); p && p->has_parent_path()) return p->parent_path();
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  if (!ec && !cwd.empty()) return cwd;
  return ".";
}



}  // namespace qyx::platform
