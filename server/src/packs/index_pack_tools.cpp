// The symbol tools (asked of the desktop client's copy of the index, or of its files) and the
// index tools (the index library on the server, the resolved path as the project root).
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>

#include "common/core/fs.hpp"
#include "common/core/json_value.hpp"
#include "common/core/strings.hpp"
#include "common/core/unicode.hpp"
#include "index-core/chunk_reading.hpp"
#include "index-core/shard_repair.hpp"
#include "index-core/index_store.hpp"
#include "index-core/query_engine.hpp"
#include "packs/index_pack_ops.hpp"
#include "packs/pack_client.hpp"
#include "tools/client_jobs.hpp"
#include "tools/tool_args.hpp"

namespace qyx::packs {
namespace {

using nlohmann::json;
using tools::arg_count;
using tools::arg_str;

// Limit sent with the jobs that ask for symbols without a query. Counts taken from their answers
// describe what was returned, not the size of the index.
constexpr std::uint64_t kClientSymbols = 500;
constexpr std::size_t kBodyLines = 40;

// With the sandbox on, what the server itself reads or writes must really lie in the project:
// the dispatcher's test is lexical, and a link inside the project may lead out of it.
bool really_inside(const std::string& path, const std::string& project) {
  // Without the sandbox, or without a project to compare with, there is nothing to enforce.
  if (!tools::env_flag_is_one("QYX_SANDBOX") || core::trim(project).empty()) return true;
  std::error_code ec;
  // weakly_canonical follows the links in the part of the path that exists, so a path whose last
  // parts are not there yet can be judged too. A failure to resolve either side counts as outside.
  const std::string root = std::filesystem::weakly_canonical(project, ec).string();
  if (ec) return false;
  const std::string real = std::filesystem::weakly_canonical(path, ec).string();
  if (ec) return false;
  // The slash keeps a sibling out: with root "/home/p", the path "/home/p2/x" does not start with
  // "/home/p/". A root of "/" already ends with one and must not become "//".
  return real == root || real.starts_with(root.ends_with('/') ? root : root + "/");
}

// The refusal is an ordinary result with an "error" member, not a failed ToolResult.
agent::ToolResult outside(std::string_view path) { return json{{"error", "sandbox: путь вне проекта: " + std::string(path)}}; }

std::uint64_t clamped(const json& args, const char* key, std::uint64_t fallback, std::uint64_t most) {
  // A limit of 0 becomes 1, and one above most becomes most. std::clamp needs most to be at least
  // 1.
  return std::clamp<std::uint64_t>(arg_count(args, key, fallback), 1, most);
}

std::optional<json> symbols_job(const PackCall& c, std::string_view path, std::string_view query, std::uint64_t limit) {
  return tools::client_job_value("local_symbols", json{{"limit", limit}, {"path", path}, {"query", query}}, c.ctx,
                                 c.stop, c.name);
}

// An error answer or one of another shape reads as no symbols. In file_symbols this leads to the
// scan of the file itself.
std::vector<json> symbols_of(const json& answer) {
  if (!answer.is_object()) return {};
  const auto it = answer.find("symbols");
  if (it == answer.end() || !it->is_array()) return {};
  return {it->begin(), it->end()};
}

PackResult search_symbols(const PackCall& c) {
  return as_result(symbols_job(c, c.resolved, arg_str(c.args, "query"), clamped(c.args, "limit", 100, 500)));
}

// ASCII is spelled out so that "_" counts; beyond ASCII, letters and digits of other scripts are
// accepted, so names in them are not cut short.
bool ident_char(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') || cp == '_';
  return core::is_alphanumeric(cp);
}

// The path of `target` relative to the project, in the index's form ("src/a.rs"); nothing when
// there is no project or the target is not inside it.
std::optional<std::string> project_key(const std::string& target, const std::string& project) {
  if (core::trim(project).empty()) return std::nullopt;
  const std::filesystem::path rel =
      std::filesystem::path(target).lexically_normal().lexically_relative(std::filesystem::path(project).lexically_normal());
  const std::string text = rel.generic_string();
  if (text.empty() || text == "." || text == ".." || text.starts_with("../")) return std::nullopt;
  return text;
}

// Asks the client's index first and scans the file's text only if no symbol of that file remains.
// The scan reads the disk from the server, which is why the path is checked before anything else.
PackResult file_symbols(const PackCall& c) {
  const std::string path = arg_str(c.args, "path");
  const std::string target = resolve_pack_path(path, c.project());
  if (!really_inside(target, c.project())) return outside(path);
  // A file of the project is looked up in the project's own index by its project-relative path
  // (the key the index keeps); asking for its folder would build a second index there.
  const std::optional<std::string> key = project_key(target, c.project());
  std::string root = c.project();
  if (!key) {
    const auto slash = target.rfind('/');
    // For a file directly under "/", the slash is at 0 and max keeps one character, so the root is
    // "/" and not an empty string.
    root = slash == std::string::npos ? c.project() : target.substr(0, std::max<std::size_t>(slash, 1));
  }
  auto answer = symbols_job(c, root, "", kClientSymbols);
  if (!answer) return std::nullopt;
  std::vector<json> symbols = symbols_of(*answer);
  if (key)
    std::erase_if(symbols, [&](const json& e) { return core::string_member(e, "file") != *key; });
  else
    retain_by_file_name(symbols, last_component(target));
  if (symbols.empty()) {
    // A prefix must open the line once indentation is removed, and the first match wins. "async
    // def " needs its own row because such a line does not start with "def ".
    static constexpr std::pair<std::string_view, const char*> kPrefixes[] = {
        {"def ", "fn"}, {"class ", "class"}, {"async def ", "fn"}, {"fn ", "fn"}, {"struct ", "struct"}, {"impl ", "impl"}};
    const std::string text = core::read_file(target).value_or("");
    std::uint64_t number = 0;
    for (std::string_view line : split_lines(text)) {
      // Counted before any test, so lines that declare nothing still advance the number, which
      // starts at 1.
      ++number;
      // On a blank line find_first_not_of returns npos; min turns that into the line's length,
      // leaving an empty view.
      line.remove_prefix(std::min(line.size(), line.find_first_not_of(" \t\f\v")));
      for (const auto& [prefix, kind] : kPrefixes) {
        if (!line.starts_with(prefix)) continue;
        const std::string_view rest = line.substr(prefix.size());
        std::size_t i = 0, end = 0;
        while (i < rest.size()) {
          auto cp = core::decode_utf8(rest, i);
          if (!cp || !ident_char(*cp)) break;
          end = i;
        }
        // "def load(self):" leaves "load(self):" after the prefix; the loop stops at "(" with end
        // = 4, giving "load". If no name follows the prefix, nothing is added.
        if (end > 0)
          symbols.push_back(json{{"file", path}, {"kind", kind}, {"line", number}, {"name", std::string(rest.substr(0, end))},
                                 {"source", "file_scan"}});
        break;
      }
    }
  }
  // "file" here is the resolved path, while the entries made by the scan carry the path as the
  // caller wrote it.
  return agent::ToolResult(json{{"count", symbols.size()}, {"file", target}, {"symbols", std::move(symbols)}});
}

PackResult symbol_body(const PackCall& c) {
  const std::string path = arg_str(c.args, "path");
  // The index tools answer project-relative paths; they are read where the project is.
  const std::string target = resolve_pack_path(path, c.project());
  if (!really_inside(target, c.project())) return outside(path);
  auto text = read_text(c, target);
  if (!text) return std::nullopt;
  // read_text gives empty text for a file that cannot be read, so a file that is really empty gets
  // this answer as well.
  if (text->empty()) return agent::ToolResult(json{{"error", "файл не прочитан"}, {"path", path}});
  std::vector<std::string> lines;
  // Splits at every newline and keeps empty lines, so index + 1 is the line number in the file.
  for (std::string_view rest = *text;;) {
    const auto nl = rest.find('\n');
    lines.emplace_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  std::size_t start = 0;
  // A positive line number wins over the name search. Without one, and with no name found, the
  // body starts at the top of the file.
  if (auto line = tools::arg_u64(c.args, "line"); line && *line > 0)
    start = *line - 1;
  else
    start = find_contained_name(lines, c.args).value_or(0);
  std::string body;
  for (std::size_t i = start; i < lines.size() && i < start + kBodyLines; ++i) {
    if (i > start) body += '\n';
    body += lines[i];
  }
  return agent::ToolResult(json{{"body", std::move(body)}, {"line", start + 1}, {"path", path}});
}

PackResult repo_map(const PackCall& c) {
  std::string root(core::trim(c.resolved));
  // A path that is blank after trimming means the whole project.
  if (root.empty()) root = c.project();
  auto answer = local_fs(c, json{{"action", "list"}, {"path", root}});
  if (!answer) return std::nullopt;
  json dirs = json::object();
  std::uint64_t files = 0;
  for (const auto& e : entries_of(*answer)) {
    const std::string name = core::string_member(e, "name");
    // Skips hidden entries and these two names, whether file or folder, so they are missing from
    // root_files as well.
    if (name.starts_with('.') || name == "node_modules" || name == "target") continue;
    // value() throws on anything but an object, so the type is tested first. An entry whose is_dir
    // is absent or not the boolean true counts as a file.
    if (e.is_object() && e.value("is_dir", json(false)) == json(true))
      dirs[name] = 1;
    else
      ++files;
  }
  return agent::ToolResult(json{{"dirs", std::move(dirs)}, {"root", root}, {"root_files", files}});
}

// The project's symbols as the client has them, with the whole milliseconds the job took.
std::optional<std::pair<json, std::uint64_t>> timed_symbols(const PackCall& c) {
  // steady_clock does not jump when the system time is changed. The span covers the whole round
  // trip to the client, not just the lookup.
  const auto t0 = std::chrono::steady_clock::now();
  auto answer = symbols_job(c, c.project(), "", kClientSymbols);
  if (!answer) return std::nullopt;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  return std::pair{std::move(*answer), static_cast<std::uint64_t>(ms)};
}

PackResult index_health(const PackCall& c) {
  auto r = timed_symbols(c);
  if (!r) return std::nullopt;
  const json& a = r->first;
  // "truncated" is the client's own value, passed on so that a count cut by the limit can be
  // recognised.
  return agent::ToolResult(
      json{{"ms", r->second}, {"symbols", symbols_of(a).size()}, {"truncated", core::member_or_null(a, "truncated")}});
}

PackResult rebuild_symbol_index(const PackCall& c) {
  auto r = timed_symbols(c);
  if (!r) return std::nullopt;
  const json& a = r->first;
  const bool ok = !(a.is_object() && a.contains("error"));
  return agent::ToolResult(json{{"ms", r->second}, {"ok", ok}, {"symbols", symbols_of(a).size()}});
}

// The index tools work on the resolved path on the server.
template <PackHandler run>
PackResult on_server(const PackCall& c) {
  // Each index tool in kRows is wrapped by this template, which is the only place where their path
  // is checked against the project. A handler entered there without on_server would skip the test.
  // As the handler is a template argument, the wrapper is still a plain function that fits the
  // table.
  if (!really_inside(c.resolved, c.project())) return outside(arg_str(c.args, "path"));
  return run(c);
}

PackResult aoci_status(const PackCall& c) { return agent::ToolResult(index::index_status_report(c.resolved)); }
PackResult aoci_verify(const PackCall& c) { return agent::ToolResult(index_pack_ops().verify_shards(c.resolved)); }

PackResult aoci_repair(const PackCall& c) {
  auto r = index_pack_ops().repair_shards(c.resolved);
  // A failed repair becomes a failed ToolResult with the tool's name in front, unlike the refusal
  // from outside().
  if (!r) return agent::ToolResult(std::unexpected("aoci_repair: " + r.error()));
  return agent::ToolResult(std::move(*r));
}

// Named files take precedence over a layer. Entries that are not strings are dropped, so a list
// with no strings in it falls back to the layer, just like an empty or absent one.
PackResult aoci_chunks(const PackCall& c) {
  const std::uint64_t limit = clamped(c.args, "limit", 500, 8000);
  std::vector<std::string> files;
  if (const auto it = c.args.find("files"); it != c.args.end() && it->is_array())
    for (const auto& f : *it)
      if (f.is_string()) files.push_back(f.get<std::string>());
  const auto ops = index_pack_ops();
  if (!files.empty()) return agent::ToolResult(ops.chunks_for_files(c.resolved, files, limit));
  return agent::ToolResult(ops.chunks_for_layer(c.resolved, arg_str(c.args, "layer"), limit));
}

PackResult aoci_symbols(const PackCall& c) {
  return agent::ToolResult(index::layer_symbols(c.resolved, arg_str(c.args, "layer"), arg_str(c.args, "query"),
                                                clamped(c.args, "limit", 50, 5000)));
}

PackResult aoci_query_page(const PackCall& c) {
  auto r = index::query_index(c.resolved, arg_str(c.args, "query"), arg_str(c.args, "layer"),
                              clamped(c.args, "limit", 8, 100), arg_count(c.args, "offset", 0));
  if (!r) return agent::ToolResult(std::unexpected("aoci_query_page: " + r.error()));
  return agent::ToolResult(std::move(*r));
}

constexpr PackTool kRows[] = {
    {"search_symbols", search_symbols}, {"file_symbols", file_symbols},   {"symbol_body", symbol_body},
    {"repo_map", repo_map},             {"index_health", index_health},   {"rebuild_symbol_index", rebuild_symbol_index},
    {"aoci_status", on_server<aoci_status>},       {"aoci_verify", on_server<aoci_verify>},     {"aoci_repair", on_server<aoci_repair>},
    {"aoci_chunks", on_server<aoci_chunks>},       {"aoci_symbols", on_server<aoci_symbols>},   {"aoci_query_page", on_server<aoci_query_page>},
};

// Guards installed, which is read and replaced only under this lock.
std::mutex ops_mu;
// Kept exactly as given, with empty members left empty; the defaults are filled in on each read.
IndexPackOps installed;

// Works on its own copy, so filling the gaps never changes what is installed.
IndexPackOps with_defaults(IndexPackOps ops) {
  if (!ops.verify_shards) ops.verify_shards = [](const std::string& root) { return index::verify_shards(root); };
  if (!ops.repair_shards) ops.repair_shards = [](const std::string& root) { return index::repair_index_shards(root); };
  if (!ops.chunks_for_files)
    ops.chunks_for_files = [](const std::string& root, const std::vector<std::string>& files, std::uint64_t limit) {
      return index::read_chunks_for_files(root, files, limit);
    };
  if (!ops.chunks_for_layer)
    ops.chunks_for_layer = [](const std::string& root, const std::string& layer, std::uint64_t limit) {
      return index::read_chunks_for_layer(root, layer, limit);
    };
  return ops;
}

}  // namespace

std::span<const PackTool> index_pack_tools() { return kRows; }

// Returns a copy, so the lock is released before an operation runs. A long repair does not hold up
// other callers, and an install meanwhile does not affect a copy already taken.
IndexPackOps index_pack_ops() {
  std::lock_guard lk(ops_mu);
  return with_defaults(installed);
}

IndexPackOps install_index_pack_ops(IndexPackOps ops) {
  std::lock_guard lk(ops_mu);
  // The previous set comes back without defaults filled in, so installing it again restores the
  // earlier state exactly. Installing an empty IndexPackOps brings all the defaults back.
  return std::exchange(installed, std::move(ops));
}

}  // namespace qyx::packs
