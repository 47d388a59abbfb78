#include "search/code_search.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>
#include <vector>

#include "base/settings.hpp"
#include "common/core/fs.hpp"
#include "common/core/json_read.hpp"
#include "common/core/json_value.hpp"
#include "common/core/strings.hpp"
#include "common/core/unicode.hpp"
#include "hub/client_hub.hpp"
#include "index-core/index_build.hpp"
#include "index-core/index_freshness.hpp"
#include "index-core/index_store.hpp"
#include "search/search_query.hpp"

namespace qyx::search {

namespace {

using nlohmann::json;

constexpr std::size_t kDefaultLimit = 20;
constexpr std::size_t kMaxLimit = 50;
constexpr std::size_t kLineChars = 240;
constexpr std::size_t kListingEntries = 5000;
constexpr std::uint64_t kRgTimeoutMs = 30000;
constexpr std::uint64_t kHubJobSecs = 900;

std::size_t limit_of(const json& args) {
  auto it = args.find("limit");
  if (it == args.end()) return kDefaultLimit;
  std::optional<std::uint64_t> n;
  if (it->is_number_unsigned()) n = it->get<std::uint64_t>();
  else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) n = static_cast<std::uint64_t>(it->get<std::int64_t>());
  else if (it->is_number_float()) {
    const double d = it->get<double>();
    if (std::isfinite(d) && d >= 0 && std::floor(d) == d) n = d > 1e9 ? kMaxLimit : static_cast<std::uint64_t>(d);
  }
  if (!n) return kDefaultLimit;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(*n, 1, kMaxLimit));
}

// POSIX single quotes: an apostrophe closes, is escaped and reopens.
std::string sh_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

json read_saved_searches() {
  auto text = core::read_file(base::resolve_data_dir() / "saved_searches.json");
  if (!text) return json::object();
  auto v = core::parse_json(*text);
  if (!v || !v->is_object()) return json::object();
  return std::move(*v);
}

// The text of `obj[key]` when it is a text.
std::optional<std::string> text_member(const json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The path below the project folder when `path` lies in it, else the path unchanged: the path
// filter tests where a file lies in the project, not the folder the project itself is in.
std::string_view project_relative(std::string_view path, std::string_view project) {
  while (project.size() > 1 && project.back() == '/') project.remove_suffix(1);
  if (project.empty() || !path.starts_with(project)) return path;
  std::string_view rest = path.substr(project.size());
  if (project == "/") return rest;
  if (rest.empty() || rest.front() != '/') return path;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  return rest;
}

std::string trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    // Back to the start of the last character, then test whether it is white space.
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    if (core::unicode_space_len(s, start) != end - start) break;
    end = start;
  }
  return std::string(core::utf8_prefix(s.substr(0, end), kLineChars));
}

json not_ready(const json& answer) {
  return json{{"error", "индекс символов не готов"},
              {"ok", false},
              {"state", answer.is_object() && answer.contains("state") ? answer["state"] : json(nullptr)}};
}

bool answered(const json& answer) { return answer.is_object() && answer.value("ok", json()) == true; }

// The id of the pass the index as a whole is of (its layer manifest's), for its freshness.
std::string index_pass(const std::filesystem::path& root) {
  const index::JsonValue m = index::load_shards_manifest(root);
  if (!m || !m->is_object()) return {};
  auto at = m->find("indexed_at");
  return at != m->end() && at->is_string() ? at->get<std::string>() : std::string();
}

// The changes known to the index are taken in before the lookup: the files the dirty marker
// names, and the folders whose time moved (a file added, removed or renamed), a stat a folder
// instead of a walk of the tree. An index that cannot answer (none yet, a file it answers from
// newer than it, no symbol details) is built and asked again; an edit in place elsewhere is the
// index's background sweep's to find, which an old index starts. A writer of another process at
// work leaves the answer to the index there is.
json lookup(std::string_view project, std::string_view text, std::size_t limit) {
  const std::filesystem::path root{std::string(project)};
  bool built = false;
  if (!index::index_locked_elsewhere(root)) {
    (void)index::take_in_marked_changes(root);
    if (index::take_in_changed_folders(root) == index::FolderCatchUp::unknown) {
      (void)index::build_index(root);
      built = true;
    }
  }
  json answer = index::lookup_symbols_detail(project, text, limit);
  if (!answered(answer)) {
    if (built) return answer;
    // A build that fails leaves the lookup to report the index's state.
    (void)index::build_index(root);
    return index::lookup_symbols_detail(project, text, limit);
  }
  (void)index::index_freshness(root, index_pass(root));
  return answer;
}

json member_or_null(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? json(nullptr) : *it;
}

json symbol_lookup(const SearchQuery& q, const std::string& query, std::string_view project, std::size_t limit) {
  const json answer = lookup(project, q.symbol, limit);
  if (!answered(answer)) return not_ready(answer);
  json rows = json::array();
  if (auto s = answer.find("symbols"); s != answer.end() && s->is_array())
    for (const json& e : *s) {
      if (rows.size() >= limit) break;
      rows.push_back(json{{"file", member_or_null(e, "file")},
                          {"line", member_or_null(e, "line")},
                          {"text", member_or_null(e, "name")},
                          {"kind", member_or_null(e, "kind")},
                          {"score", 10}});
    }
  const std::size_t n = rows.size();
  return json{{"count", n}, {"engine", "index"}, {"ok", true}, {"query", query}, {"results", std::move(rows)},
              {"truncated", false}};
}

json symbol_query(const SearchQuery& q, const std::string& query, std::string_view project, std::size_t limit) {
  std::string text;
  for (const auto& g : q.groups)
    for (const auto& t : g) {
      if (!text.empty()) text.push_back(' ');
      text += t.text;
    }
  text = std::string(core::trim_unicode(text));
  if (text.empty()) return json{{"error", "type:symbol: нужен запрос"}, {"ok", false}};
  const json answer = lookup(project, text, limit);
  if (!answered(answer)) return not_ready(answer);
  const json symbols = member_or_null(answer, "symbols");
  return json{{"count", symbols.is_array() ? symbols.size() : 0},
              {"engine", "index"},
              {"ok", true},
              {"query", query},
              {"results", symbols},
              {"truncated", member_or_null(answer, "truncated")}};
}

bool entries_missing(const json& answer) {
  auto e = answer.find("entries");
  return e == answer.end() || !e->is_array();
}

json file_listing(const JobSender& send, const SearchQuery& q, const std::string& query, std::string_view project,
                  std::size_t limit) {
  std::vector<std::string> words;
  for (const auto& g : q.groups)
    for (const auto& t : g) words.push_back(core::unicode_lower(t.text));
  const std::string path_filter = core::unicode_lower(q.path);
  const std::string glob = q.file.empty() ? std::string("**/*") : q.file;
  JobAnswer answer = send("local_fs", json{{"action", "glob"}, {"path", std::string(project)}, {"pattern", glob}});
  if (!answer) return json{{"error", std::move(answer.error())}, {"ok", false}, {"query", query}};
  if (auto failed = text_member(*answer, "error"); failed && entries_missing(*answer))
    return json{{"error", std::move(*failed)}, {"ok", false}, {"query", query}};
  json rows = json::array();
  const json* entries = nullptr;
  if (answer->is_object())
    if (auto e = answer->find("entries"); e != answer->end() && e->is_array()) entries = &*e;
  if (entries) {
    std::size_t seen = 0;
    for (const json& e : *entries) {
      if (seen++ >= kListingEntries || rows.size() >= limit) break;
      const std::string path = text_member(e, "path").value_or("");
      const std::string lower = core::unicode_lower(path);
      bool pass = std::all_of(words.begin(), words.end(), [&](const auto& w) { return core::contains(lower, w); });
      if (pass && !path_filter.empty())
        pass = core::contains(core::unicode_lower(project_relative(path, project)), path_filter);
      if (pass) rows.push_back(json{{"file", path}, {"line", 0}, {"score", 1}, {"text", path}});
    }
  }
  const std::size_t n = rows.size();
  return json{{"count", n},           {"engine", "files"},  {"ok", true},
              {"query", query},       {"results", std::move(rows)}, {"truncated", n >= limit}};
}

using MatchKey = std::pair<std::string, std::uint64_t>;

// One ripgrep run read: its matches that pass the path filter and the negated words, whether
// its output was cut (so more may exist than were read), and the failure of a run that found
// nothing because it did not run or broke.
struct RgRun {
  std::map<MatchKey, std::string> matches;
  bool cut = false;
  std::optional<std::string> failure;
};

bool flag_member(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

RgRun read_matches(const json& answer, const SearchQuery& q, std::string_view project) {
  RgRun run;
  if (!answer.is_object()) return run;
  run.cut = flag_member(answer, "truncated") || flag_member(answer, "stdout_truncated");
  const std::string stdout_text = text_member(answer, "stdout").value_or("");
  std::string_view rest = stdout_text;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto v = core::parse_json(line);
    if (!v || !v->is_object() || v->value("type", json()) != "match") continue;
    const json data = member_or_null(*v, "data");
    auto path = text_member(member_or_null(data, "path"), "text");
    if (!path) continue;
    std::uint64_t line_no = 0;
    if (auto n = member_or_null(data, "line_number"); n.is_number_unsigned()) line_no = n.get<std::uint64_t>();
    else if (n.is_number_integer() && n.get<std::int64_t>() >= 0) line_no = static_cast<std::uint64_t>(n.get<std::int64_t>());
    std::string text = trim_end(text_member(member_or_null(data, "lines"), "text").value_or(""));
    if (!q.path.empty() && !core::contains(project_relative(*path, project), q.path)) continue;
    if (!q.negated.empty()) {
      const std::string lower = core::unicode_lower(text);
      if (std::any_of(q.negated.begin(), q.negated.end(), [&](const auto& w) { return core::contains(lower, w); }))
        continue;
    }
    run.matches.emplace(MatchKey{std::move(*path), line_no}, std::move(text));
  }
  // ripgrep answers 1 for no match; anything above (or a run that never ended) with nothing
  // found is a failure, not an empty result.
  if (run.matches.empty() && !run.cut) {
    const auto code = answer.find("code");
    const bool ran = code != answer.end() && code->is_number_integer();
    if (!ran || code->get<std::int64_t>() > 1) {
      std::string why = text_member(answer, "error").value_or("");
      const std::string err(core::trim_unicode(text_member(answer, "stderr").value_or("")));
      if (!err.empty()) why += (why.empty() ? "" : ": ") + std::string(core::utf8_prefix(err, 500));
      if (ran) why = "код " + std::to_string(code->get<std::int64_t>()) + (why.empty() ? "" : ": " + why);
      run.failure = "ripgrep: " + (why.empty() ? std::string("нет ответа") : why);
    }
  }
  return run;
}

// The characters the regex syntax of ripgrep gives a meaning: escaped, the rest of a fixed
// term is literal.
std::string regex_literal(std::string_view text) {
  static constexpr std::string_view kMeta = "\\.+*?()|[]{}^$#&-~";
  std::string out;
  for (char c : text) {
    if (kMeta.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Smart case for one term: a term without an upper-case letter (escapes of a regex aside)
// matches in any case.
bool has_upper(const SearchTerm& t) {
  std::string_view s = t.text;
  for (std::size_t i = 0; i < s.size();) {
    if (t.regex && s[i] == '\\') {
      i += 2;
      continue;
    }
    const std::size_t at = i;
    const auto cp = core::decode_utf8(s, i);
    if (cp && core::is_upper(*cp)) return true;
    if (i == at) ++i;
  }
  return false;
}

// One regex for the terms of a group that all occur on one line, in any order: ripgrep then
// answers the group's lines itself instead of every line of each term, which on a large tree
// is more than its output may hold. Nothing for a group too large to spell out this way.
constexpr std::size_t kCombinedTerms = 4;
std::optional<std::string> group_pattern(const std::vector<SearchTerm>& group) {
  if (group.size() < 2 || group.size() > kCombinedTerms) return std::nullopt;
  std::vector<std::string> parts;
  for (const auto& t : group) {
    const std::string body = t.regex ? "(?:" + t.text + ")" : regex_literal(t.text);
    parts.push_back(has_upper(t) ? body : "(?i:" + body + ")");
  }
  std::vector<std::size_t> order(parts.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::string pattern;
  do {
    std::string one;
    for (std::size_t i : order) one += (one.empty() ? "" : ".*") + parts[i];
    pattern += (pattern.empty() ? "" : "|") + one;
  } while (std::next_permutation(order.begin(), order.end()));
  return pattern;
}

// A text as a ripgrep glob that matches it literally: each character the glob syntax gives a
// meaning stands in a class of its own.
std::string glob_literal(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '{' || c == '}' || c == '\\' || c == '!') {
      out += '[';
      out.push_back(c);
      out += ']';
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The globs that keep ripgrep to the files whose path holds the `path:` text: a file whose own
// name holds it, or any file below a folder whose path does. The exact test on the path below
// the project still follows (read_matches); these only let ripgrep skip the rest, so that its
// output, which the client cuts, is of the narrowed tree.
std::string path_globs(std::string_view path) {
  if (path.empty()) return {};
  const std::string middle = "**/*" + glob_literal(path) + "*";
  return " -g " + sh_quote(middle) + " -g " + sh_quote(middle + "/**");
}

std::string rg_options(std::size_t limit, std::string_view lang, std::string_view file_glob, std::string_view path) {
  std::string cmd = " --max-count " + std::to_string(std::min<std::size_t>(5 * limit, 200));
  if (auto glob = lang_glob(lang)) cmd += " -g " + sh_quote(*glob);
  if (!file_glob.empty()) cmd += " -g " + sh_quote(file_glob);
  cmd += path_globs(path);
  return cmd;
}

json rg_job(std::string cmd, std::string_view project) {
  return json{{"cmd", std::move(cmd)}, {"cwd", std::string(project)}, {"kind", "cmd"}, {"timeout_ms", kRgTimeoutMs}};
}

// The lines of one group: one run for a group ripgrep can match whole, else one run a term and
// the lines every run found.
std::expected<RgRun, std::string> group_lines(const JobSender& send, const std::vector<SearchTerm>& group,
                                              const SearchQuery& q, std::string_view project, std::size_t limit) {
  std::vector<std::string> lines;
  if (auto pattern = group_pattern(group)) {
    lines.push_back("rg --json" + rg_options(limit, q.lang, q.file, q.path) + " -e " + sh_quote(*pattern) + " -- " +
                    sh_quote(project));
  } else {
    for (const auto& term : group)
      lines.push_back(rg_command_line(term.text, term.regex, limit, q.lang, q.file, project, q.path));
  }
  RgRun kept;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto answer = send("local_exec", rg_job(lines[i], project));
    if (!answer) return std::unexpected(std::move(answer.error()));
    RgRun run = read_matches(*answer, q, project);
    if (run.failure) return std::unexpected(std::move(*run.failure));
    if (i == 0) {
      kept = std::move(run);
      continue;
    }
    kept.cut |= run.cut;
    std::erase_if(kept.matches, [&](const auto& kv) { return !run.matches.contains(kv.first); });
  }
  return kept;
}

json text_search(const JobSender& send, const SearchQuery& q, const std::string& query, std::string_view project,
                 std::size_t limit) {
  std::map<MatchKey, std::pair<std::string, std::size_t>> merged;
  bool cut = false;
  for (const auto& group : q.groups) {
    if (group.empty()) continue;
    auto lines = group_lines(send, group, q, project, limit);
    if (!lines) return json{{"error", std::move(lines.error())}, {"ok", false}, {"query", query}};
    cut |= lines->cut;
    for (auto& [key, text] : lines->matches) {
      auto [it, fresh] = merged.try_emplace(key, text, group.size());
      if (!fresh && group.size() > it->second.second) it->second = {std::move(text), group.size()};
    }
  }
  std::vector<std::pair<const MatchKey*, const std::pair<std::string, std::size_t>*>> order;
  order.reserve(merged.size());
  for (const auto& [k, v] : merged) order.emplace_back(&k, &v);
  // The map is ordered by (file, line) already: a stable sort by score keeps that order.
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.second->second > b.second->second; });
  const bool truncated = order.size() > limit || cut;
  if (order.size() > limit) order.resize(limit);
  json rows = json::array();
  for (const auto& [k, v] : order)
    rows.push_back(json{{"file", k->first}, {"line", k->second}, {"score", v->second}, {"text", v->first}});
  const std::size_t n = rows.size();
  json out{{"count", n},
           {"engine", "rg"},
           {"filters", json{{"file", q.file}, {"lang", q.lang}, {"path", q.path}}},
           {"ok", true},
           {"query", query},
           {"results", std::move(rows)},
           {"truncated", truncated}};
  // The client kept only the head of ripgrep's output: what was read is a part, never the whole.
  if (cut) {
    out["partial"] = true;
    out["note"] = "вывод ripgrep обрезан клиентом: найдено больше, чем прочитано; сузь запрос (path:/file:/lang:)";
  }
  return out;
}

}  // namespace

JobSender hub_job_sender(hub::HubDispatchPtr hub, std::stop_token stop) {
  return [hub = std::move(hub), stop](std::string_view job, const json& args) -> JobAnswer {
    if (!hub) return std::unexpected(std::string(hub::kNoClientText));
    return hub->dispatch_job(job, args, kHubJobSecs, stop);
  };
}

std::string rg_command_line(std::string_view term, bool regex, std::size_t limit, std::string_view lang,
                            std::string_view file_glob, std::string_view project, std::string_view path) {
  std::string cmd = "rg --json -S";
  if (!regex) cmd += " -F";
  cmd += rg_options(limit, lang, file_glob, path);
  cmd += " -e " + sh_quote(term) + " -- " + sh_quote(project);
  return cmd;
}

json code_search(const JobSender& send, const json& args, std::string_view project) {
  std::string query(core::trim_unicode(args.is_object() ? text_member(args, "query").value_or("") : ""));
  const std::string saved(core::trim_unicode(args.is_object() ? text_member(args, "saved").value_or("") : ""));
  const std::size_t limit = args.is_object() ? limit_of(args) : kDefaultLimit;
  json entry;
  if (!saved.empty()) {
    const json all = read_saved_searches();
    auto it = all.find(saved);
    if (it == all.end()) return json{{"error", "сохранённый поиск не найден: " + saved}, {"ok", false}};
    entry = *it;
    if (auto q = text_member(entry, "query")) query = std::move(*q);
  }
  SearchQuery q = parse_search_query(query);
  if (entry.is_object()) {
    for (auto [field, key] : {std::pair{&q.path, "path"}, std::pair{&q.file, "file"}, std::pair{&q.lang, "lang"}})
      if (field->empty())
        if (auto v = text_member(entry, key)) *field = std::move(*v);
  }
  if (!q.repo.empty()) return json{{"error", "repo: — используй sourcegraph_search"}, {"ok", false}, {"repo", q.repo}};
  // The tool's `path` (a folder or file of the project, absolute or below it) narrows as path:
  // does when the query names none.
  if (q.path.empty() && args.is_object())
    if (auto arg = text_member(args, "path")) {
      std::string p(core::trim_unicode(*arg));
      std::replace(p.begin(), p.end(), '\\', '/');
      std::string_view rel = project_relative(p, project);
      while (rel.starts_with("./")) rel.remove_prefix(2);
      if (rel != p || !p.starts_with('/')) q.path = std::string(rel == "." ? std::string_view() : rel);
    }
  std::replace(q.path.begin(), q.path.end(), '\\', '/');
  if (!q.symbol.empty()) return symbol_lookup(q, query, project, limit);
  if (q.type == "file") return file_listing(send, q, query, project, limit);
  if (q.type == "symbol") return symbol_query(q, query, project, limit);
  return text_search(send, q, query, project, limit);
}

}  // namespace qyx::search
