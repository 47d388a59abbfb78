// The whole-project check behind local_check_project (cargo, else pyright) and the write gate
// that judges one written file (Python, JavaScript, Rust through its crate, JSON).
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <set>

#include "app/client_log.hpp"
#include "bridge/check_runs.hpp"
#include "bridge/file_actions.hpp"
#include "bridge/fs_common.hpp"
#include "common/core/env.hpp"
#include "common/core/json_read.hpp"
#include "common/core/strings.hpp"

namespace qyx::client::bridge {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::chrono::seconds kGateLimit{120};
// The time-out answers of both project checks spell this limit out as "900s", so a change here
// needs the same change in those texts.
constexpr std::chrono::seconds kProjectLimit{900};
constexpr std::size_t kTopItems = 20;
constexpr std::size_t kCargoLines = 30;

// Parses the file without running it. A syntax error is printed to standard output with exit code
// 1; other exceptions leave a traceback on standard error. auto_check_file reads both streams for
// that reason.
constexpr const char* kPythonSyntaxScript =
    "import ast,sys;\n"
    "try: ast.parse(open(sys.argv[1],encoding='utf-8').read())\n"
    "except SyntaxError as e: print(f'{e.msg} (line {e.lineno})'); sys.exit(1)";

// Follows symbolic links, so a link to a file counts. A path that cannot be examined counts as no
// file.
bool regular_file_at(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string first_chars(std::string_view s, std::size_t n) { return std::string(core::utf8_prefix(s, n)); }

// The pieces are views into text and hold only while it lives. "a\nb\n" gives "a", "b" and an
// empty last piece, and an empty text gives one empty piece, so callers must put up with empty
// lines.
std::vector<std::string_view> split_lf(std::string_view text) {
  std::vector<std::string_view> lines;
  while (true) {
    const auto nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// The file an error line of cargo's output points at: "<file>:<line>:<col>: error..." (short
// form) or "--> <file>:<line>:<col>" (human form).
std::optional<std::string> error_location(std::string_view line, bool in_error) {
  std::string_view loc;
  if (const auto arrow = line.find("--> "); arrow != std::string_view::npos) {
    // Warnings have arrow lines too, so an arrow counts only while the latest header was an error.
    if (!in_error) return std::nullopt;
    loc = core::trim(line.substr(arrow + 4));
  } else if (const auto at = line.find(": error"); at != std::string_view::npos) {
    // "src/a.rs:3:5: error[E0308]: ..." leaves "src/a.rs:3:5" here, and the loop below makes it
    // "src/a.rs". A bare "error: ..." header has no ": error" in it and gives no location.
    loc = line.substr(0, at);
  } else {
    return std::nullopt;
  }
  // Drop ":<line>:<col>".
  for (int i = 0; i < 2; ++i) {
    // Cut from the right, so that a colon inside the path itself survives. Fewer than two colons
    // means the text is no location.
    const auto colon = loc.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    loc = loc.substr(0, colon);
  }
  if (loc.empty()) return std::nullopt;
  return std::string(loc);
}

// Whether an error of cargo's standard error is located in `file`: cargo names files relative
// to the workspace, which is the crate folder or one of its ancestors.
bool error_names_file(std::string_view cargo_err, const fs::path& crate, const std::string& file_real) {
  // Carried from line to line: an "error" header switches it on and a "warning" header switches it
  // off, and the arrow lines in between are judged by it.
  bool in_error = false;
  for (std::string_view raw : split_lf(cargo_err)) {
    std::string_view line = raw;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("error")) in_error = true;
    else if (line.starts_with("warning")) in_error = false;
    const auto loc = error_location(line, in_error);
    if (!loc) continue;
    if (core::contains(line, ": error")) in_error = true;
    if (fs::path(*loc).is_absolute()) {
      // file_real is a resolved path, so the location is resolved as well before the two are
      // compared; otherwise a symbolic link would make one file look like two.
      if (real_path(*loc) == file_real) return true;
      continue;
    }
    // Climbs from the crate towards the root until the relative name resolves. With crate /w/a and
    // "a/src/lib.rs", /w/a/a/src/lib.rs does not exist, but /w/a/src/lib.rs does. The first folder
    // where the name resolves decides, even if it leads to another file, and the climb stops
    // there.
    for (fs::path base = crate;; base = base.parent_path()) {
      if (auto r = real_path((base / *loc).string())) {
        if (*r == file_real) return true;
        break;
      }
      if (base == base.parent_path()) break;
    }
  }
  return false;
}

std::optional<std::string> cargo_report(std::string_view err) {
  std::string joined;
  std::size_t kept = 0;
  for (std::string_view line : split_lf(err)) {
    // The limit counts kept lines, not lines read, so errors that come after a long run of other
    // output still get in.
    if (kept == kCargoLines) break;
    if (!core::contains(line, "error") && !core::contains(line, "-->")) continue;
    if (kept++ > 0) joined += '\n';
    joined += line;
  }
  // No line matched: the start of the raw output is given instead, so that a rejection does not
  // come without a text.
  if (core::trim_unicode(joined).empty()) return first_chars(err, 2000);
  return joined;
}

std::optional<fs::path> crate_folder(const fs::path& file) {
  std::error_code ec;
  // Made absolute first, because the parents of a relative path run out at the empty path and the
  // climb would miss folders above the current one. The nearest Cargo.toml wins, so a workspace
  // member is chosen before its workspace.
  fs::path dir = fs::absolute(file, ec).parent_path();
  for (;;) {
    if (regular_file_at(dir / "Cargo.toml")) return dir;
    if (dir == dir.parent_path()) return std::nullopt;
    dir = dir.parent_path();
  }
}

bool gate_off() {
  const auto v = core::env_get("QYX_AUTO_CHECK");
  // Only "0", with blanks around it allowed, turns the gate off. An unset variable or any other
  // value leaves it on.
  return v && core::trim_unicode(*v) == "0";
}

json pyright_check(const std::string& root) {
  const CheckRun run = run_check_program(python_argv({"-m", "pyright", "--outputjson", root}), std::nullopt, kProjectLimit);
  if (run.state == CheckRun::State::NotStarted) return {{"error", "pyright не запустился"}};
  if (run.state == CheckRun::State::TimedOut) return {{"error", "check timeout: 900s"}};
  // The verdict comes from the report and not from the exit code, which pyright also makes
  // non-zero when it merely finds errors.
  const json report = json::parse(run.out, nullptr, false);
  if (report.is_discarded() || report.is_null())
    return {{"error", "pyright: не удалось разобрать вывод"}, {"stderr", first_chars(run.err, 500)}};
  const auto summary_it = report.is_object() ? report.find("summary") : report.end();
  // A report without a usable summary gives an empty object here: the counts come out as null, and
  // ok is false.
  const json summary = summary_it != report.end() && summary_it->is_object() ? *summary_it : json::object();
  auto get = [&](const char* key) { return summary.contains(key) ? summary[key] : json(); };
  const json errors = get("errorCount");
  // Only an integer zero passes. A missing count or a floating-point 0.0 does not, so a report of
  // an unexpected shape is not taken for a success.
  const bool ok = errors.is_number_integer() && !errors.is_number_float() && errors.get<std::int64_t>() == 0 &&
                  (errors.is_number_unsigned() || errors.get<std::int64_t>() >= 0);
  return {{"errors", errors},
          {"files", get("filesAnalyzed")},
          {"ok", ok},
          {"time_ms", get("timeInSec")},
          {"warnings", get("warningCount")}};
}

}  // namespace

json check_project(const std::string& root) {
  // An empty root stands for the current folder.
  const fs::path dir = root.empty() ? fs::path(".") : fs::path(root);
  if (regular_file_at(dir / "Cargo.toml")) {
    const auto started = std::chrono::steady_clock::now();
    const CheckRun run =
        run_check_program({"cargo", "check", "--message-format=json", "--quiet"}, dir, kProjectLimit);
    if (run.state == CheckRun::State::TimedOut) return {{"error", "check timeout: 900s"}};
    // A cargo that could not be started skips this block, and the project goes to pyright although
    // it has a Cargo.toml.
    if (run.state == CheckRun::State::Ended) {
      std::uint64_t errors = 0, warnings = 0;
      std::set<std::string> files;
      json top = json::array();
      for (std::string_view line : split_lf(run.out)) {
        if (line.ends_with('\r')) line.remove_suffix(1);
        // Cargo writes one JSON object per line. Parsing does not throw here, so an empty or
        // foreign line becomes a discarded value and is passed over.
        const json v = json::parse(line, nullptr, false);
        if (!v.is_object() || v.value("reason", json()) != "compiler-message") continue;
        const auto msg = v.find("message");
        if (msg == v.end() || !msg->is_object()) continue;
        const json level = msg->value("level", json());
        if (level != "error" && level != "warning") continue;
        ++(level == "error" ? errors : warnings);
        json first_span;
        if (const auto spans = msg->find("spans"); spans != msg->end() && spans->is_array() && !spans->empty())
          first_span = spans->front();
        std::string file;
        if (first_span.is_object() && first_span.value("file_name", json()).is_string())
          file = first_span["file_name"].get<std::string>();
        // A message without a span has no file name: it still counts as an error or warning and
        // may enter top with an empty file and a null line, but it adds nothing to the file count.
        if (!file.empty()) files.insert(file);
        // Only the listing is capped, the counting goes on: 25 errors give "errors": 25 and 20
        // entries in top, in the order cargo sent them.
        if (top.size() < kTopItems)
          top.push_back({{"file", file},
                         {"level", level},
                         {"line", first_span.is_object() ? first_span.value("line_start", json()) : json()},
                         {"message", msg->value("message", json())}});
      }
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      json answer = {{"engine", "cargo"},
                     {"errors", errors},
                     {"files", files.size()},
                     {"ok", errors == 0},
                     {"time_ms", static_cast<std::uint64_t>(ms.count())},
                     {"top", std::move(top)},
                     {"warnings", warnings}};
      // A cargo that failed before compiling anything (a broken manifest) counted nothing.
      if (run.code != 0 && errors == 0) {
        answer["ok"] = false;
        answer["stderr"] = first_chars(run.err, 2000);
      }
      return answer;
    }
  }
  return pyright_check(root);
}

// No value lets the file stand; a text is the reason to reject it. JSON is judged from content
// alone, while the other kinds have a program read the file from disk, so it must be written
// before this call.
std::optional<std::string> auto_check_file(const fs::path& file, std::string_view content) {
  if (gate_off()) return std::nullopt;
  const auto ext = lower_extension(file.filename().string());
  if (!ext) return std::nullopt;
  if (*ext == "json") {
    auto parsed = core::parse_json(content);
    if (parsed) return std::nullopt;
    return "JSON: " + parsed.error().text;
  }
  std::vector<std::string> argv;
  std::optional<fs::path> cwd, crate;
  if (*ext == "py") argv = python_argv({"-c", kPythonSyntaxScript, file.string()});
  else if (*ext == "js" || *ext == "mjs" || *ext == "cjs") argv = {"node", "--check", file.string()};
  else if (*ext == "rs") {
    crate = crate_folder(file);
    if (!crate) return std::nullopt;
    // The short format puts the location and ": error" on one line, which is the first form
    // error_location reads.
    argv = {"cargo", "check", "--quiet", "--message-format=short"};
    cwd = crate;
  } else {
    return std::nullopt;
  }
  const CheckRun run = run_check_program(argv, cwd, kGateLimit);
  // A machine without the checking program must not block writes, so a check that did not start
  // lets the file stand, as does one that times out.
  if (run.state == CheckRun::State::NotStarted) return std::nullopt;
  if (run.state == CheckRun::State::TimedOut) {
    app::write_client_log("WARN", "auto-check timeout: " + file.string());
    return std::nullopt;
  }
  if (run.code == 0) return std::nullopt;
  // Standard error comes first because a traceback lands there; the script's own syntax message is
  // on standard output and is used when standard error is empty.
  if (*ext == "py") return first_chars(run.err.empty() ? run.out : run.err, 2000);
  if (*ext == "rs") {
    // Only errors in the written file reject it; a crate broken elsewhere lets it stand.
    const auto file_real = real_path(file.string());
    if (!file_real || !error_names_file(run.err, *crate, *file_real)) return std::nullopt;
    return cargo_report(run.err);
  }
  return first_chars(run.err, 2000);
}

}  // namespace qyx::client::bridge
