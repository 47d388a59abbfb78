/*
 * Turns text on its way out of the context into short tagged facts and Markdown notes.
 * unescape_tool_text undoes the escapes, walks the lines and offers what it recognises to an
 * Entries list, which cuts and de-duplicates it. build_dropped_history_digest joins the dropped
 * texts, runs that scan over them, then adds the plain error lines and the opening of the text.
 * render_artifact_ledger stands apart and only formats entries its caller already holds. No state
 * is kept between calls.
 */
#include "context/artifacts.hpp"

#include "common/core/strings.hpp"
#include "common/core/unicode.hpp"

namespace qyx::context {

namespace {

constexpr std::size_t kMaxEntries = 80;

// Must stay lower case, as the words are looked for in a lower-cased line. The space in "
// panicked" asks for something before the word, so a line that begins with it does not match.
constexpr std::string_view kErrorWords[] = {"error[", "traceback", "exception", " panicked", "failed",
                                            "exit code", "ошибка", "не удалось", "com_err"};
// Compared with the start of the trimmed line. The trailing space keeps "git " from matching
// "github"; names without one also match longer words.
constexpr std::string_view kCommandPrefixes[] = {"cargo ", "py ",   "python ", "python3 ", "git ",   "npm ",
                                                 "pnpm ",  "npx ",  "docker ", "pytest",   "pwsh",   "powershell",
                                                 "qyx.bat", "winget ", "cmake ", "ninja ", "node "};
constexpr std::string_view kDecisionWords[] = {"решил", "решение", "decision", "выбрал", "план:", "## решения"};
constexpr std::string_view kStripChars = "!\"'(),:;<>?[]`{}";

// One pass into a new text: replacing in place shifts the rest of the text at every match, which
// made a 4 MB output with many escapes take seconds.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  // `from` must not be empty: pos moves on by its size, and a step of 0 would never end the loop.
  for (std::size_t p; (p = s.find(from, pos)) != std::string::npos; pos = p + from.size()) {
    if (out.empty()) out.reserve(s.size());
    out.append(s, pos, p - pos);
    out.append(to);
  }
  // pos is still 0 only when nothing matched, so the text is left as it is and no second buffer
  // was made.
  if (pos == 0) return;
  out.append(s, pos, std::string::npos);
  s.swap(out);
}

// The lines are views into `text`, which must outlive them and stay unchanged. An empty text gives
// one empty line, and "a\n" gives "a" and an empty line. A final "\r" goes only when a line feed
// follows it.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (line.ends_with('\r') && nl != std::string_view::npos) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// Words are views into `line`. A run of spaces gives no empty words, because a word is pushed only
// when i has moved past start.
std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = 0;
  while (i < line.size()) {
    std::size_t n = core::unicode_space_len(line, i);
    if (n > 0) {
      if (i > start) out.push_back(line.substr(start, i - start));
      i += n;
      start = i;
    } else {
      ++i;
    }
  }
  if (start < line.size()) out.push_back(line.substr(start));
  return out;
}

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A drive prefix, a leading "/", "./" or "../" is enough; other words need a separator and an
// extension in the last component. "src/main.rs" passes with "rs", while "and/or" has no dot and
// fails.
bool is_path(std::string_view w) {
  if (w.size() >= 3 && is_ascii_alpha(w[0]) && w[1] == ':' && (w[2] == '/' || w[2] == '\\')) return true;
  if (w.starts_with('/') || w.starts_with("./") || w.starts_with("../")) return true;
  const std::size_t sep = w.find_last_of("/\\");
  if (sep == std::string_view::npos) return false;
  const std::string_view comp = w.substr(sep + 1);
  const std::size_t dot = comp.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view ext = comp.substr(dot + 1);
  while (!ext.empty() && !is_ascii_alnum(ext.front())) ext.remove_prefix(1);
  while (!ext.empty() && !is_ascii_alnum(ext.back())) ext.remove_suffix(1);
  // The size test asks for more than a dot and an extension: in "a/.env" the component has 4 bytes
  // and the extension 3, and 3 + 2 > 4 refuses it.
  return !ext.empty() && ext.size() <= 8 && ext.size() + 2 <= comp.size();
}

class Entries {
 public:
  // The cut comes before the comparison, so two long entries that differ only after the cut count
  // as one. The linear search stays cheap because callers stop once full() is true.
  void offer(std::string entry) {
    std::string cut(core::utf8_prefix(entry, 300));
    if (cut.size() < 4) return;
    for (const auto& e : list_)
      if (core::iequals(e, cut)) return;
    list_.push_back(std::move(cut));
  }
  bool full() const { return list_.size() >= kMaxEntries; }
  // Moves the list out, so the object is finished with after this call.
  std::vector<std::string> take() { return std::move(list_); }

 private:
  std::vector<std::string> list_;
};

}  // namespace

bool is_error_line(std::string_view line) {
  const std::string low = core::unicode_lower(line);
  for (auto w : kErrorWords)
    if (core::contains(low, w)) return true;
  return false;
}

std::vector<std::string> unescape_tool_text(std::string_view text) {
  std::string s(text);
  // An escaped CR LF pair turns into two line feeds; the empty line this makes is skipped below.
  replace_all(s, "\\r", "\n");
  replace_all(s, "\\n", "\n");
  replace_all(s, "\\t", " ");
  replace_all(s, "\\\"", "\"");
  replace_all(s, "\\\\", "\\");
  Entries entries;
  std::size_t seen = 0;
  for (std::string_view raw : split_lines(s)) {
    // Blank lines count towards this bound too, as it is checked before they are skipped.
    if (++seen > 4000) break;
    const std::string_view line = core::trim_unicode(raw);
    if (line.empty()) continue;
    const std::string low = core::unicode_lower(line);
    // A line gets at most one class, tried as error, command, decision: "cargo build failed" is
    // kept as an error, not as a command. Paths are collected from the line whatever its class.
    bool classed = false;
    if (is_error_line(line)) {
      entries.offer("error: " + std::string(core::utf8_prefix(line, 260)));
      classed = true;
    }
    if (!classed)
      for (auto p : kCommandPrefixes)
        if (low.starts_with(p)) {
          entries.offer("cmd: " + std::string(core::utf8_prefix(line, 240)));
          classed = true;
          break;
        }
    if (!classed)
      for (auto w : kDecisionWords)
        if (core::contains(low, w)) {
          entries.offer("decision: " + std::string(core::utf8_prefix(line, 220)));
          break;
        }
    for (std::string_view w : split_words(line)) {
      // Until nothing changes, so "(path)." loses both its brackets and its full stop.
      for (std::size_t before = 0; before != w.size();) {
        before = w.size();
        while (!w.empty() && kStripChars.find(w.front()) != std::string_view::npos) w.remove_prefix(1);
        while (!w.empty() && kStripChars.find(w.back()) != std::string_view::npos) w.remove_suffix(1);
        while (!w.empty() && w.back() == '.') w.remove_suffix(1);
      }
      // Without the scheme checks a web address ending in "page.html" would pass is_path by its
      // extension.
      if (w.size() >= 4 && !w.starts_with("http://") && !w.starts_with("https://") && is_path(w))
        entries.offer("file: " + std::string(w));
      if (entries.full()) return entries.take();
    }
  }
  return entries.take();
}

std::string build_dropped_history_digest(const std::vector<std::string>& dropped) {
  std::string text;
  for (std::size_t i = 0; i < dropped.size(); ++i) {
    if (i > 0) text += '\n';
    text += dropped[i];
  }
  std::string out(kDigestHead);
  // Only this scan sees unescaped text; the error section and the opening below use the text as it
  // came.
  const auto entries = unescape_tool_text(text);
  if (!entries.empty()) {
    out += "## Артефакты и ошибки\n";
    for (std::size_t i = 0; i < entries.size() && i < 24; ++i) out += "- " + entries[i] + "\n";
  }
  // Views into `text`, which must not change until they are written out.
  std::vector<std::string_view> errors;
  for (std::string_view line : split_lines(text)) {
    if (errors.size() >= 10) break;
    if (is_error_line(line)) errors.push_back(line);
  }
  if (!errors.empty()) {
    out += "## Ошибки\n";
    for (auto line : errors) out += "- " + std::string(core::utf8_prefix(line, 300)) + "\n";
  }
  const std::string_view head = core::utf8_prefix(text, 900);
  if (!core::trim_unicode(head).empty()) out += "## Начало отброшенного фрагмента\n" + std::string(head) + "\n";
  // The cut takes from the end, so the order of the sections is their priority: the opening
  // fragment is lost first and the artifacts last.
  return std::string(core::utf8_prefix(out, 3200));
}

std::string render_artifact_ledger(const std::vector<std::string>& ledger) {
  if (ledger.empty()) return {};
  std::string out = "## ARTIFACT LEDGER (сохраняй эти факты; не теряй при сжатии)\n";
  std::size_t n = 0;
  // Walks back from the end, where the newest entries are, so the final cut drops the oldest of
  // those listed.
  for (auto it = ledger.rbegin(); it != ledger.rend() && n < 40; ++it, ++n) out += "- " + *it + "\n";
  return std::string(core::utf8_prefix(out, 3500));
}

}  // namespace qyx::context
