// The pre-checks of read_file and run_command calls.
#include "agent/assist.hpp"

#include <algorithm>
#include <iterator>
#include <filesystem>
#include <system_error>
#include <vector>

#include "common/core/strings.hpp"
#include "common/core/unicode.hpp"

namespace qyx::assist {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::size_t kMaxSuggestions = 6;

template <class Set>
bool one_of(std::string_view s, const Set& set) {
  return std::find(std::begin(set), std::end(set), s) != std::end(set);
}

// ---- destructive commands

struct Segment {
  std::vector<std::string_view> words;
};

// Splits at command separators and quotes (so a command quoted for `bash -c` is seen as one).
std::vector<Segment> segments(std::string_view cmd) {
  std::vector<Segment> out(1);
  std::size_t i = 0;
  while (i < cmd.size()) {
    char c = cmd[i];
    if (c == ';' || c == '&' || c == '|' || c == '\n' || c == '\r' || c == '(' || c == ')' || c == '{' || c == '}' ||
        c == '`' || c == '"' || c == '\'') {
      // A run of separators opens one new segment, not several: "bash -c 'rm -rf x'" gives [bash,
      // -c] and [rm, -rf, x].
      if (!out.back().words.empty()) out.emplace_back();
      ++i;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\v' || c == '\f') {
      ++i;
      continue;
    }
    std::size_t b = i;
    while (i < cmd.size() && std::string_view(" \t\v\f;&|\n\r(){}`\"'").find(cmd[i]) == std::string_view::npos) ++i;
    out.back().words.push_back(cmd.substr(b, i - b));
  }
  // A trailing separator or an empty command leaves an empty last segment; without it the result
  // may hold no segments.
  if (out.back().words.empty()) out.pop_back();
  return out;
}

// Words after which the next word is again a command.
constexpr std::string_view kWrappers[] = {
    "sudo",  "doas", "xargs", "env",  "nohup", "time",    "command", "exec", "-exec",  "-execdir", "call",
    "start", "cmd",  "/c",    "/k",   "nice",  "powershell", "pwsh", "-command", "bash", "sh",       "-c"};

// Reduces "/usr/bin/rm" to "rm" and "format.exe" to "format", so the rules can compare bare names.
// The word must already be lower-case for ".exe" to match.
std::string_view command_name(std::string_view w) {
  auto slash = w.find_last_of("/\\");
  if (slash != std::string_view::npos && slash + 1 < w.size()) w = w.substr(slash + 1);
  if (w.ends_with(".exe")) w.remove_suffix(4);
  return w;
}

// Finds a letter inside bundled short flags: "-rf" holds both r and f. A lone "-" and the long
// "--" options are passed over, so callers test long spellings with has_word.
bool short_flags_hold(const std::vector<std::string_view>& args, char flag) {
  return std::any_of(args.begin(), args.end(), [&](std::string_view a) {
    return a.size() > 1 && a[0] == '-' && a[1] != '-' && a.find(flag) != std::string_view::npos;
  });
}
bool has_word(const std::vector<std::string_view>& args, std::string_view w) {
  return std::find(args.begin(), args.end(), w) != args.end();
}

constexpr const char* kRecursive = "удаление рекурсивно";
constexpr const char* kUncommitted = "потеря незакоммиченных изменений";
constexpr const char* kSystem = "destructive system command";

// Expects the bare lower-case command name and the words after it in the same segment. The rules
// run top to bottom and the first match gives the reason.
std::optional<std::string> reason_of(std::string_view cmd, const std::vector<std::string_view>& args) {
  if (cmd == "rm" && (short_flags_hold(args, 'r') || has_word(args, "--recursive")) &&
      (short_flags_hold(args, 'f') || has_word(args, "--force")))
    return kRecursive;
  static constexpr std::string_view kRemoveItem[] = {"remove-item", "ri", "rm", "del", "erase", "rd", "rmdir"};
  if (one_of(cmd, kRemoveItem)) {
    // PowerShell takes any unambiguous prefix of -Recurse; "-r" alone is left to the rm rule.
    std::size_t min_len = (cmd == "remove-item" || cmd == "ri") ? 2 : 3;
    // For del, "-re" and longer prefixes match; the two characters of "-r" are enough just for
    // remove-item and ri.
    for (auto a : args)
      if (a.size() >= min_len && std::string_view("-recurse").starts_with(a)) return kRecursive;
  }
  if (cmd == "del" || cmd == "erase") {
    for (auto a : args) {
      if (!a.starts_with('/')) continue;
      // Switches may be glued together, so the scan looks for "/s" followed by the end or another
      // slash: "/f/s/q" matches at its second slash, "/sys" does not.
      for (std::size_t p = 0; p < a.size(); ++p)
        if (a[p] == '/' && p + 1 < a.size() && a[p + 1] == 's' && (p + 2 == a.size() || a[p + 2] == '/'))
          return kSystem;
    }
  }
  if (cmd == "git") {
    // Skips leading options to reach the subcommand. The text is lower-cased, so one test covers
    // -C and -c, whose value is skipped too: "git -c a=b reset --hard" moves k to 2. A trailing
    // "-c" can push k past the end, hence the bound check.
    std::size_t k = 0;
    while (k < args.size() && args[k].starts_with('-')) k += (args[k] == "-c") ? 2 : 1;  // -C dir, -c key=value
    if (k < args.size()) {
      std::vector<std::string_view> rest(args.begin() + static_cast<std::ptrdiff_t>(k) + 1, args.end());
      if (args[k] == "reset" && has_word(rest, "--hard")) return kUncommitted;
      if (args[k] == "clean" && (short_flags_hold(rest, 'f') || has_word(rest, "--force")) && short_flags_hold(rest, 'd'))
        return kUncommitted;
    }
  }
  if (cmd == "format") return kSystem;
  if (cmd == "shutdown") return kSystem;
  if (cmd == "reg" && !args.empty() && args[0] == "delete") return "удаление ветки реестра";
  return std::nullopt;
}

}  // namespace

std::optional<json> suggest_similar_paths(const json& args, std::string_view project) {
  std::string path;
  if (args.is_object())
    if (auto p = args.find("path"); p != args.end() && p->is_string()) path = core::trim(p->get_ref<const std::string&>());
  if (path.empty()) return std::nullopt;
  const fs::path p(path);
  // A relative path means the chat's project folder; without one there is nothing to look in.
  const std::string_view root = core::trim(project);
  if (p.is_relative() && root.empty()) return std::nullopt;
  const fs::path base = p.is_relative() ? fs::path(root) : fs::path();
  std::error_code ec;
  // For an absolute path base is empty, so base / p is p itself. The ec overload reports trouble
  // without throwing.
  if (fs::exists(base / p, ec)) return std::nullopt;

  const fs::path parent = p.parent_path();
  // A path ending in a slash has an empty file name; the listing loop is then skipped, since every
  // name contains the empty string.
  const std::string wanted = core::unicode_lower(p.filename().string());
  std::vector<std::string> names;
  const fs::path folder = parent.empty() ? (base.empty() ? fs::path(".") : base) : base / parent;
  // A folder that cannot be opened or read further ends the loop, and the reply carries the names
  // found so far, possibly none.
  for (fs::directory_iterator it(folder, ec), end; !wanted.empty() && !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::string lower = core::unicode_lower(name);
    if (core::contains(lower, wanted) || core::contains(wanted, lower)) names.push_back(std::move(name));
  }
  // Directory order is unspecified, so sorting before the cut makes the kept names repeatable.
  std::sort(names.begin(), names.end());
  if (names.size() > kMaxSuggestions) names.resize(kMaxSuggestions);
  json suggestions = json::array();
  // The prefix is the folder as the call wrote it, so a relative path gets relative suggestions:
  // "src/Main" beside main.cpp yields "src/main.cpp".
  for (const auto& n : names) suggestions.push_back(parent.empty() ? n : (parent / n).string());
  return json{{"ok", false},
              {"error", "file not found"},
              {"path", path},
              {"suggestions", std::move(suggestions)},
              {"hint", "Если есть похожий путь — открой его; иначе уточни путь."}};
}

bool is_readonly_powershell(std::string_view command) {
  // Telling PowerShell from a plain shell line is all the caller needs: cmdlets that write
  // count too.
  static constexpr std::string_view kMarks[] = {
      "select-object", "where-object",    "foreach-object", "get-childitem", "get-process",  "get-ciminstance",
      "get-content",   "set-content",     "write-host",     "invoke-webrequest", "start-process", "stop-process",
      "format-list",   "measure-object",  "sort-object",    "$env:",         "$_.",          "erroraction"};
  const std::string cmd = core::ascii_lower(command);
  return std::any_of(std::begin(kMarks), std::end(kMarks), [&](std::string_view m) { return core::contains(cmd, m); });
}

std::optional<std::string> destructive_command_reason(std::string_view command) {
  // The segments hold views into this lower-cased copy, so it has to outlive the loop.
  const std::string cmd = core::ascii_lower(command);
  for (const auto& seg : segments(cmd)) {
    bool at_command = true;
    for (std::size_t i = 0; i < seg.words.size(); ++i) {
      std::string_view w = seg.words[i];
      if (!at_command) {
        // A wrapper among the arguments reopens the command position: in "find . -exec rm -rf" the
        // word after -exec is checked as a command.
        at_command = one_of(w, kWrappers);
        continue;
      }
      // Variable assignments and wrapper options keep the command position open.
      if (one_of(w, kWrappers) || (w.find('=') != std::string_view::npos && !w.starts_with('-')) ||
          (i > 0 && w.starts_with('-') && one_of(seg.words[i - 1], kWrappers)))
        continue;
      // For "foo=1 sudo -n rm -rf build" the first three words are passed over, and rm is checked
      // with [-rf, build].
      std::vector<std::string_view> args(seg.words.begin() + static_cast<std::ptrdiff_t>(i) + 1, seg.words.end());
      if (auto r = reason_of(command_name(w), args)) return r;
      at_command = false;
    }
  }
  return std::nullopt;
}

}  // namespace qyx::assist
