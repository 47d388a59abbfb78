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
#include "index-core/index_build.hpp"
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

json lookup(std::string_view project, std::string_view text, std::size_t limit) {
  // A refresh that fails leaves the lookup to report the index's state.
  (void)index::build_index(std::filesystem::path(std::string(project)));
  return index::lookup_symbols_detail(project, text, limit);
}

json member_or_null(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? json(nullptr) : *it;
}

json symbol_lookup(const SearchQuery& q, const std::string& query, std::string_view project, std::size_t limit) {
  const json answer = lookup(project, q.symbol, limit);
  if (!answer.is_object() || answer.value("ok", json()) != true) return not_ready(answer);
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
  if (!answer.is_object() || answer.value("ok", json()) != true) return not_ready(answer);
  const json symbols = member_or_null(answer, "symbols");
  return json{{"count", symbols.is_array() ? symbols.size() : 0},
              {"engine", "index"},
              {"ok", true},
              {"query", query},
              {"results", symbols},
              {"truncated", member_or_null(answer, "truncated")}};
}

json file_listing(const JobSender& send, const SearchQuery& q, const std::string& query, std::string_view project,
                  std::size_t limit) {
  std::vector<std::string> words;
  for (const auto& g : q.groups)
    for (const auto& t : g) words.push_back(core::unicode_lower(t.text));
  const std::string path_filter = core::unicode_lower(q.path);
  const std::string glob = q.file.empty() ? std::string("**/*") : q.file;
  std::optional<json> answer =
      send("local_fs", json{{"action", "glob"}, {"path", std::string(project)}, {"pattern", glob}});
  json rows = json::array();
  const json* entries = nullptr;
  if (answer && answer->is_object())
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

// The matches of one ripgrep run that pass the path filter and the negated words.
std::map<MatchKey, std::string> read_matches(const std::optional<json>& answer, const SearchQuery& q,
                                             std::string_view project) {
  std::map<MatchKey, std::string> out;
  if (!answer || !answer->is_object()) return out;
  const std::string stdout_text = text_member(*answer, "stdout").value_or("");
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
    out.emplace(MatchKey{std::move(*path), line_no}, std::move(text));
  }
  return out;
}

json text_search(const JobSender& send, const SearchQuery& q, const std::string& query, std::string_view project,
                 std::size_t limit) {
  std::map<MatchKey, std::pair<std::string, std::size_t>> merged;
  for (const auto& group : q.groups) {
    if (group.empty()) continue;
    std::map<MatchKey, std::string> kept;
    for (std::size_t i = 0; i < group.size(); ++i) {
      const SearchTerm& term = group[i];
      const std::string cmd = rg_command_line(term.text, term.regex, limit, q.lang, q.file, project);
      auto answer = send("local_exec", json{{"cmd", cmd}, {"cwd", std::string(project)}, {"kind", "cmd"},
                                            {"timeout_ms", kRgTimeoutMs}});
      auto matches = read_matches(answer, q, project);
      if (i == 0) kept = std::move(matches);
      else std::erase_if(kept, [&](const auto& kv) { return !matches.contains(kv.first); });
    }
    for (auto& [key, text] : kept) {
      auto [it, fresh] = merged.try_emplace(key, text, group.size());
      if (!fresh && group.size() > it->second.second) it->second = {std::move(text), group.size()};
    }
  }
  std::vector<std::pair<const MatchKey*, const std::pair<std::string, std::size_t>*>> order;
  order.reserve(merged.size());
  for (const auto& [k, v] : merged) order.emplace_back(&k, &v);
  // The map is ordered by (file, line) already: a stable sort by score keeps that order.
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.second->second > b.second->second; });
  const bool truncated = order.size() > limit;
  if (truncated) order.resize(limit);
  json rows = json::array();
  for (const auto& [k, v] : order)
    rows.push_back(json{{"file", k->first}, {"line", k->second}, {"score", v->second}, {"text", v->first}});
  const std::size_t n = rows.size();
  return json{{"count", n},
              {"engine", "rg"},
              {"filters", json{{"file", q.file}, {"lang", q.lang}, {"path", q.path}}},
              {"ok", true},
              {"query", query},
              {"results", std::move(rows)},
              {"truncated", truncated}};
}

}  // namespace

JobSender hub_job_sender(hub::HubDispatchPtr hub, std::stop_token stop) {
  return [hub = std::move(hub), stop](std::string_view job, const json& args) -> std::optional<json> {
    if (!hub) return std::nullopt;
    auto r = hub->dispatch_job(job, args, kHubJobSecs, stop);
    if (!r) return std::nullopt;
    return std::move(*r);
  };
}

std::string rg_command_line(std::string_view term, bool regex, std::size_t limit, std::string_view lang,
                            std::string_view file_glob, std::string_view project) {
  std::string cmd = "rg --json -S";
  if (!regex) cmd += " -F";
  cmd += " --max-count " + std::to_string(std::min<std::size_t>(5 * limit, 200));
  if (auto glob = lang_glob(lang)) cmd += " -g " + sh_quote(*glob);
  if (!file_glob.empty()) cmd += " -g " + sh_quote(file_glob);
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
  std::replace(q.path.begin(), q.path.end(), '\\', '/');
  if (!q.symbol.empty()) return symbol_lookup(q, query, project, limit);
  if (q.type == "file") return file_listing(send, q, query, project, limit);
  if (q.type == "symbol") return symbol_query(q, query, project, limit);
  return text_search(send, q, query, project, limit);
}

}  // namespace qyx::search
