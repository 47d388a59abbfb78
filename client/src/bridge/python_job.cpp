/*
 * Turns a job's command text into plain Python code, runs it, and while it fails reads the error
 * output for missing modules, installs their packages and runs the same code again. The text
 * helpers form a chain: error output gives module names, a module gives a package, the package is
 * checked, and only then is it placed in an install program. Installs go through the same process
 * runner as the job. Nothing is shared between jobs; the one table is constant.
 */
#include "bridge/python_job.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "bridge/process_runner.hpp"
#include "common/core/env.hpp"
#include "common/core/strings.hpp"

namespace qyx::client::bridge {

namespace {

// Counts repair rounds after the first run, so a job makes at most 3 + 1 = 4 runs and 3 * 2 = 6
// installs.
constexpr int kPasses = 3;
constexpr std::size_t kInstallsPerPass = 2;
// Applies to each install separately, so six installs may take 6 * 240 s = 24 minutes on top of
// the job's own runs.
constexpr std::uint64_t kInstallLimitMs = 240'000;

// Keys must be lower case, because the lookup lowers the module name first. Keep the array size
// equal to the number of rows: a spare row would be a pair of empty strings, and an empty package
// name would then count as known.
constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kPackages = {{
    {"pil", "Pillow"},
    {"cv2", "opencv-python"},
    {"bs4", "beautifulsoup4"},
    {"jwt", "PyJWT"},
    {"yaml", "PyYAML"},
    {"docx", "python-docx"},
    {"pptx", "python-pptx"},
    {"fitz", "PyMuPDF"},
    {"pymupdf", "PyMuPDF"},
    {"serial", "pyserial"},
    {"crypto", "pycryptodome"},
    {"dotenv", "python-dotenv"},
    {"sklearn", "scikit-learn"},
    {"skimage", "scikit-image"},
    {"vpython", "vpython"},
    {"win32com", "pywin32"},
    {"pythoncom", "pywin32"},
    {"pywintypes", "pywin32"},
    {"telegram", "python-telegram-bot"},
    {"dateutil", "python-dateutil"},
    {"pkg_resources", "setuptools"},
    {"pydantic_settings", "pydantic-settings"},
}};

bool is_quote(char c) { return c == '"' || c == '\''; }

// Requiring a letter or digit first keeps out names that pip would read as options, such as "-r";
// the character set also excludes spaces, slashes and version specifiers.
bool is_plain_package_name(std::string_view name) {
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (name.empty() || !alnum(name[0])) return false;
  return std::all_of(name.begin(), name.end(), [&](char c) { return alnum(c) || c == '.' || c == '_' || c == '-'; });
}

void add_array(nlohmann::json& r, const char* key, const std::vector<std::string>& items) {
  if (!items.empty()) r[key] = items;
}

}  // namespace

std::string normalise_python_code(std::string_view cmd) {
  std::string text;
  text.reserve(cmd.size());
  for (std::size_t i = 0; i < cmd.size(); ++i) {
    // Only a carriage return directly before a newline is dropped; a lone one stays.
    if (cmd[i] == '\r' && i + 1 < cmd.size() && cmd[i + 1] == '\n') continue;
    text += cmd[i];
  }
  std::string_view s = core::trim(text);
  if (s.starts_with("```")) {
    while (s.starts_with("```")) s.remove_prefix(3);
    while (s.starts_with("python")) s.remove_prefix(6);
    while (s.starts_with("py")) s.remove_prefix(2);
    while (!s.empty() && (s[0] == ' ' || s[0] == '\t' || s[0] == '\n' || s[0] == '\r' || s[0] == '\v' || s[0] == '\f'))
      s.remove_prefix(1);
    // Cutting at the last fence drops any text after it and keeps earlier fences inside the code.
    if (auto fence = s.rfind("```"); fence != std::string_view::npos) s = s.substr(0, fence);
  }
  s = core::trim(s);
  if (s.starts_with("python -c ")) {
    s.remove_prefix(10);
    while (!s.empty() && is_quote(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_quote(s.back())) s.remove_suffix(1);
  }
  return std::string(core::trim(s));
}

std::vector<std::string> missing_python_modules(std::string_view stderr_text) {
  std::vector<std::string> out;
  std::string_view rest = stderr_text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto at = line.find("No module named");
    if (at == std::string_view::npos) continue;
    // 15 is the length of "No module named".
    std::string_view tail = core::trim(line.substr(at + 15));
    while (!tail.empty() && (tail[0] == ':' || tail[0] == ' ')) tail.remove_prefix(1);
    while (!tail.empty() && is_quote(tail[0])) tail.remove_prefix(1);
    // For "No module named 'yaml'" the tail is now "yaml'", cut at 4 to "yaml". Without a closing
    // quote the rest of the line is the name.
    auto end = tail.find_first_of("\"'");
    std::string name(tail.substr(0, end));
    if (!name.empty() && std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
  }
  return out;
}

// "Crypto.Cipher" is cut to "Crypto", looked up as "crypto" and gives "pycryptodome".
std::string pip_package_for_module(std::string_view module) {
  std::string_view first = module.substr(0, module.find('.'));
  const std::string key = core::ascii_lower(first);
  for (auto [k, package] : kPackages)
    if (k == key) return std::string(package);
  return std::string(first);
}

bool may_install_package(std::string_view package) {
  for (auto [k, known] : kPackages)
    if (known == package) return true;
  return is_plain_package_name(package) && core::env_equals("QYX_PY_AUTOINSTALL", "1");
}

// Only backslashes and double quotes are escaped, so pass names that may_install_package accepted;
// those cannot contain a line break, which would end the literal early.
std::string pip_install_program(std::string_view package) {
  std::string literal = "\"";
  for (char c : package) {
    if (c == '\\' || c == '"') literal += '\\';
    literal += c;
  }
  literal += '"';
  return "import subprocess, sys\n"
         "sys.exit(subprocess.run([sys.executable, '-m', 'pip', 'install', '--disable-pip-version-check', " +
         literal + "], check=False).returncode)";
}

nlohmann::json run_python_job(const PythonJob& job) {
  const std::string code = normalise_python_code(job.cmd);
  auto run_code = [&] {
    return run_process({.kind = "python", .command = code, .cwd = job.cwd, .timeout_ms = job.timeout_ms,
                        .kill_on_timeout = job.kill_childs});
  };
  nlohmann::json r = run_code();
  std::vector<std::string> installed, failed, skipped;
  for (int pass = 0; pass < kPasses; ++pass) {
    if (r.value("ok", false) == true) break;
    // A missing or non-text stderr counts as empty, which names no modules and so ends the loop.
    const auto it = r.find("stderr");
    const std::string err = it != r.end() && it->is_string() ? it->get<std::string>() : std::string();
    std::vector<std::string> wanted;
    for (const auto& module : missing_python_modules(err)) {
      std::string package = pip_package_for_module(module);
      if (!may_install_package(package)) {
        if (std::find(skipped.begin(), skipped.end(), module) == skipped.end()) skipped.push_back(module);
        continue;
      }
      if (wanted.size() < kInstallsPerPass) wanted.push_back(std::move(package));
    }
    // Without an install another run would meet the same missing modules, so the current result
    // stands.
    if (wanted.empty()) break;
    for (const auto& package : wanted) {
      auto ir = run_process({.kind = "python", .command = pip_install_program(package), .cwd = job.cwd,
                             .timeout_ms = kInstallLimitMs, .kill_on_timeout = true});
      (ir.value("ok", false) == true ? installed : failed).push_back(package);
    }
    // The code starts again from its beginning, even when every install failed, and this result
    // replaces the previous one. The install lists are therefore added only after the loop.
    r = run_code();
  }
  add_array(r, "auto_installed", installed);
  add_array(r, "auto_install_failed", failed);
  add_array(r, "auto_install_skipped", skipped);
  if (!installed.empty() || !failed.empty()) r["long_work"] = true;
  return r;
}

}  // namespace qyx::client::bridge
