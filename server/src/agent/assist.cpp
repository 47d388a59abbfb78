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

// ---- PowerShell

// Reading cmdlets (lower case) and the aliases that may start a pipeline stage.
constexpr std::string_view kReadCmdlets[] = {
    "select-object",   "where-object",    "foreach-object",  "sort-object",     "measure-object",
    "group-object",    "format-table",    "format-list",     "format-wide",     "out-string",
    "out-host",        "test-path",       "resolve-path",    "compare-object",  "convertto-json",
    "convertfrom-json", "convertto-csv",  "convertto-html",  "select-string",   "join-path",
    "split-path",      "write-output",    "write-host",      "get-unique",      "out-null"};
constexpr std::string_view kReadAliases[] = {"select", "where", "foreach", "sort", "measure", "group",
                                                           "ft",     "fl",    "fw",      "%",    "?",       "gci",
                                                           "gc",     "gps",   "gcim",    "sls"};
// Approved PowerShell verbs: a verb-noun word with one of these is a cmdlet.
constexpr std::string_view kVerbs[] = {
    "add",        "approve",    "assert",     "backup",     "block",      "build",     "checkpoint", "clear",
    "close",      "compare",    "complete",   "compress",   "confirm",    "connect",   "convert",    "convertfrom",
    "convertto",  "copy",       "debug",      "deny",       "deploy",     "disable",   "disconnect", "dismount",
    "edit",       "enable",     "enter",      "exit",       "expand",     "export",    "find",       "foreach",
    "format",     "get",        "grant",      "group",      "hide",       "import",    "initialize", "install",
    "invoke",     "join",       "limit",      "lock",       "measure",    "merge",     "mount",      "move",
    "new",        "open",       "optimize",   "out",        "ping",       "pop",       "protect",    "publish",
    "push",       "read",       "receive",    "redo",       "register",   "remove",    "rename",     "repair",
    "request",    "reset",      "resize",     "resolve",    "restart",    "restore",   "resume",     "revoke",
    "save",       "search",     "select",     "send",       "set",        "show",      "skip",       "sort",
    "split",      "start",      "step",       "stop",       "submit",     "suspend",   "switch",     "sync",
    "tee",        "test",       "trace",      "unblock",    "undo",       "uninstall", "unlock",     "unprotect",
    "unpublish",  "unregister"};

bool is_read_cmdlet(std::string_view w) { return w.starts_with("get-") || one_of(w, kReadCmdlets); }

// A verb-noun word whose verb is a PowerShell verb.
bool is_cmdlet_word(std::string_view w) {
  auto dash = w.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash + 1 >= w.size()) return false;
  char c = w[dash + 1];
  return c >= 'a' && c <= 'z' && one_of(w.substr(0, dash), kVerbs);
}

bool is_word_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'; }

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
  if (out.back().words.empty()) out.pop_back();
  return out;
}

// Words after which the next word is again a command.
constexpr std::string_view kWrappers[] = {
    "sudo",  "doas", "xargs", "env",  "nohup", "time",    "command", "exec", "-exec",  "-execdir", "call",
    "start", "cmd",  "/c",    "/k",   "nice",  "powershell", "pwsh", "-command", "bash", "sh",       "-c"};

std::string_view command_name(std::string_view w) {
  auto slash = w.find_last_of("/\\");
  if (slash != std::string_view::npos && slash + 1 < w.size()) w = w.substr(slash + 1);
  if (w.ends_with(".exe")) w.remove_suffix(4);
  return w;
}

bool short_flags_hold(const std::vector<std::string_view>& args, char flag) {
  return std::any_of(args.begin(), args.end(), [&](std::string_view a) {
    return a.size() > 1 && a[0] == '-' && a[1] != '-' && a.find(flag) != std::string_view::npos;
  });
}
bool has_word(const std::vector<std::string_view>& args, std::string_view w) {
  return std::find(args.begin(), args.end(), w) != args.end();
}

std::optional<std::string> reason_of(std::string_view cmd, const std::vector<std::string_view>& args) {
  if (cmd == "rm" && (short_flags_hold(args, 'r') || has_word(args, "--recursive")) &&
      (short_flags_hold(args, 'f') || has_word(args, "--force")))
    return "рекурсивное удаление без подтверждения (rm -rf)";
  static constexpr std::string_view kRemoveItem[] = {"remove-item", "ri", "rm", "del", "erase", "rd", "rmdir"};
  if (one_of(cmd, kRemoveItem)) {
    // PowerShell takes any unambiguous prefix of -Recurse; "-r" alone is left to the rm rule.
    std::size_t min_len = (cmd == "remove-item" || cmd == "ri") ? 2 : 3;
    for (auto a : args)
      if (a.size() >= min_len && std::string_view("-recurse").starts_with(a)) return "рекурсивное удаление (Remove-Item -Recurse)";
  }
  if (cmd == "del" || cmd == "erase") {
    for (auto a : args) {
      if (!a.starts_with('/')) continue;
      for (std::size_t p = 0; p < a.size(); ++p)
        if (a[p] == '/' && p + 1 < a.size() && a[p + 1] == 's' && (p + 2 == a.size() || a[p + 2] == '/'))
          return "рекурсивное удаление файлов (del /s)";
    }
  }
  if (cmd == "git") {
    std::size_t k = 0;
    while (k < args.size() && args[k].starts_with('-')) k += (args[k] == "-c") ? 2 : 1;  // -C dir, -c key=value
    if (k < args.size()) {
      std::vector<std::string_view> rest(args.begin() + static_cast<std::ptrdiff_t>(k) + 1, args.end());
      if (args[k] == "reset" && has_word(rest, "--hard")) return "сброс незакоммиченных изменений (git reset --hard)";
      if (args[k] == "clean" && (short_flags_hold(rest, 'f') || has_word(rest, "--force")) && short_flags_hold(rest, 'd'))
        return "удаление неотслеживаемых файлов и папок (git clean -fd)";
    }
  }
  if (cmd == "format") return "форматирование диска (format)";
  if (cmd == "shutdown") return "выключение или перезагрузка машины (shutdown)";
  if (cmd == "reg" && !args.empty() && args[0] == "delete") return "удаление ключей реестра (reg delete)";
  return std::nullopt;
}

}  // namespace

std::optional<json> suggest_similar_paths(const json& args) {
  std::string path;
  if (args.is_object())
    if (auto p = args.find("path"); p != args.end() && p->is_string()) path = p->get<std::string>();
  std::error_code ec;
  const fs::path p(path);
  if (!path.empty() && fs::exists(p, ec)) return std::nullopt;

  const fs::path parent = p.parent_path();
  const std::string wanted = core::unicode_lower(p.filename().string());
  std::vector<std::string> names;
  for (fs::directory_iterator it(parent.empty() ? fs::path(".") : parent, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::string lower = core::unicode_lower(name);
    if (core::contains(lower, wanted) || core::contains(wanted, lower)) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  if (names.size() > kMaxSuggestions) names.resize(kMaxSuggestions);
  json suggestions = json::array();
  for (const auto& n : names) suggestions.push_back(parent.empty() ? n : (parent / n).string());
  return json{{"ok", false},
              {"error", "file not found"},
              {"path", path},
              {"suggestions", std::move(suggestions)},
              {"hint", "Если есть похожий путь — открой его; иначе уточни путь."}};
}

bool is_readonly_powershell(std::string_view command) {
  const std::string cmd = core::ascii_lower(core::trim(command));
  if (cmd.empty()) return false;
  // Redirection, call operators, escapes, sub-expressions, method and static .NET calls.
  for (std::string_view bad : {">", "&", "`", "$(", "::", "("})
    if (core::contains(cmd, bad)) return false;

  bool saw_cmdlet = false;
  for (std::size_t i = 0; i < cmd.size();) {
    if (!is_word_char(cmd[i])) {
      ++i;
      continue;
    }
    std::size_t b = i;
    while (i < cmd.size() && is_word_char(cmd[i])) ++i;
    // A word right after "$" or "." is a variable or a member, not a command.
    if (b > 0 && (cmd[b - 1] == '$' || cmd[b - 1] == '.')) continue;
    std::string_view w(cmd.data() + b, i - b);
    if (!is_cmdlet_word(w)) continue;
    if (!is_read_cmdlet(w)) return false;
    saw_cmdlet = true;
  }
  if (!saw_cmdlet) return false;

  // Every statement (pipeline stage, or statement inside a script block) starts with a reading
  // cmdlet or its alias, or is an expression.
  std::size_t b = 0;
  while (b <= cmd.size()) {
    std::size_t e = cmd.find_first_of("|;\n{}", b);
    if (e == std::string::npos) e = cmd.size();
    std::string_view stmt = core::trim(std::string_view(cmd).substr(b, e - b));
    if (!stmt.empty()) {
      std::string_view first = stmt.substr(0, stmt.find_first_of(" \t\r\v\f"));
      char c = first[0];
      bool expression = c == '$' || c == '-' || c == '!' || c == '\'' || c == '"' || (c >= '0' && c <= '9');
      if (!expression && !is_read_cmdlet(first) && !one_of(first, kReadAliases)) return false;
    }
    b = e + 1;
  }
  return true;
}

std::optional<std::string> destructive_command_reason(std::string_view command) {
  const std::string cmd = core::ascii_lower(command);
  for (const auto& seg : segments(cmd)) {
    bool at_command = true;
    for (std::size_t i = 0; i < seg.words.size(); ++i) {
      std::string_view w = seg.words[i];
      if (!at_command) {
        at_command = one_of(w, kWrappers);
        continue;
      }
      // Variable assignments and wrapper options keep the command position open.
      if (one_of(w, kWrappers) || (w.find('=') != std::string_view::npos && !w.starts_with('-')) ||
          (i > 0 && w.starts_with('-') && one_of(seg.words[i - 1], kWrappers)))
        continue;
      std::vector<std::string_view> args(seg.words.begin() + static_cast<std::ptrdiff_t>(i) + 1, seg.words.end());
      if (auto r = reason_of(command_name(w), args)) return r;
      at_command = false;
    }
  }
  return std::nullopt;
}

}  // namespace qyx::assist
