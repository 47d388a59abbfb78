/*
 * Builds a client search job, sends it and reshapes the answer before the model gets it. The path
 * argument settles where to search: a folder with an index marker of its own is searched directly,
 * while for another folder of the project the job moves to the root and the folder is kept as
 * `scope` for filtering the hits. If the code index gives positive scores, they are scaled by the
 * highest one and added to the client's scores along with a bonus for the file's place or
 * extension, and the hits are sorted anew. Otherwise the client's scores and order stand.
 */
#include "tools/semantic_tool.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>

#include "agent/assist_text.hpp"
#include "common/core/strings.hpp"
#include "common/core/unicode.hpp"
#include "search/symbol_fallback.hpp"
#include "tools/client_jobs.hpp"
#include "tools/tool_args.hpp"

namespace qyx::tools {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::string slashes(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

std::string strip_dot_slash(std::string s) {
  while (s.starts_with("./")) s.erase(0, 2);
  return s;
}

// The part of `path` below `root`, compared component by component; nothing when it is not under.
std::optional<std::string> under_root(const std::string& path, const std::string& root) {
  if (root.empty()) return std::nullopt;
  // Both paths are normalised and then compared by whole components, so `/work/app2` is not under
  // `/work/app`. For that root, `/work/app/src/a` gives `src/a`, and the root itself gives an
  // empty text, which is not the same as nothing.
  const fs::path p = fs::path(path).lexically_normal(), r = fs::path(root).lexically_normal();
  auto pi = p.begin();
  for (auto ri = r.begin(); ri != r.end(); ++ri, ++pi) {
    if (ri->empty()) continue;  // a trailing separator of the root
    if (pi == p.end() || *pi != *ri) return std::nullopt;
  }
  fs::path rest;
  for (; pi != p.end(); ++pi) rest /= *pi;
  return rest.generic_string();
}

// Expects the key in lower case with forward slashes, as run_semantic_search makes it. The
// extension is tested before the folder, so `docs/conf.py` gets 0.1 and not -0.04.
double path_bonus(const std::string& key) {
  const auto dot = key.rfind('.');
  const std::string ext = dot == std::string::npos ? key : key.substr(dot + 1);
  if (ext == "py" || ext == "rs" || ext == "ts" || ext == "js") return 0.1;
  // Matches the folder at the start or deeper down: `app/src/x.cpp` gets 0.08. The two folders
  // tested last count only at the start.
  auto in = [&](std::string_view dir) {
    return key.starts_with(dir) || core::contains(key, "/" + std::string(dir));
  };
  if (in("src/")) return 0.08;
  if (in("tests/")) return 0.05;
  if (in("docs/")) return -0.04;
  if (key.starts_with("reports/") || key.starts_with("_attic/")) return -0.04;
  return 0;
}

std::optional<double> number(const json& v) {
  if (v.is_number()) return v.get<double>();
  return std::nullopt;
}

}  // namespace

void sort_search_hits(std::vector<json>& hits) {
  if (hits.size() < 2) return;
  auto score = [](const json& h) -> std::optional<double> {
    if (!h.is_object()) return std::nullopt;
    auto it = h.find("score");
    return it == h.end() ? std::nullopt : number(*it);
  };
  // Hits without a score are moved behind `mid` first, so the comparison below never reads an
  // empty optional.
  auto mid = std::stable_partition(hits.begin(), hits.end(), [&](const json& h) { return score(h).has_value(); });
  std::stable_sort(hits.begin(), mid, [&](const json& a, const json& b) { return *score(a) > *score(b); });
}

ArmReply run_semantic_search(std::string_view name, const json& args, const agent::ToolExecContext& ctx,
                             std::stop_token stop, const OutwardServices& services) {
  if (name != "semantic_search") return ArmReply::not_mine();
  const std::string query(core::trim_unicode(arg_text(args, "query").value_or("")));
  if (query.empty()) return ArmReply::done(std::unexpected(std::string("semantic_search: нужен query")));
  const std::string expanded = assist::detect_fem_keywords(query);
  const llm::EmbeddingSettings emb = load_embedding(services);
  // 8 when no limit is given; 0 becomes 1 and 200 becomes 50.
  const std::uint64_t limit = std::clamp<std::uint64_t>(arg_u64(args, "limit").value_or(8), 1, 50);
  const auto path_arg = arg_text(args, "path");
  const std::string path_lower = path_arg ? core::unicode_lower(*path_arg) : std::string();
  const std::string root = resolve_project(services, ctx.project_path);

  std::string job_path = path_arg.value_or(".");
  const std::string_view trimmed_path = core::trim_unicode(path_arg.value_or(""));
  // Blank, `.` and the project's own path in either slash style all mean the whole project.
  if (trimmed_path.empty() || trimmed_path == "." || slashes(path_arg.value_or("")) == slashes(ctx.project_path))
    job_path = root;
  json job{{"key", emb.api_key}, {"limit", limit}, {"model", emb.model},
           {"path", job_path},   {"query", expanded}, {"url", emb.url}};
  job = prepare_client_job_args("local_semantic", std::move(job), root);

  std::string scope;
  // Judged on the path the prepared job holds, not on `job_path`.
  if (const auto prepared = arg_text(job, "path")) {
    std::error_code ec;
    const fs::path dir(*prepared);
    // With neither marker present, `/work/app/lib` under root `/work/app` becomes scope `lib` and
    // the job searches the root. An absolute path outside the root stays in the job unchanged,
    // with no scope. The error_code overload keeps a folder that cannot be read from throwing.
    const bool indexed = fs::exists(dir / ".qyx", ec) || fs::exists(dir / ".aoci.json", ec);
    if (!indexed) {
      bool moved = false;
      if (auto rest = under_root(*prepared, root)) {
        scope = strip_dot_slash(*rest);
        moved = true;
      } else if (!fs::path(*prepared).is_absolute() && !prepared->starts_with('\\')) {
        scope = strip_dot_slash(slashes(*prepared));
        moved = true;
      }
      if (scope == ".") scope.clear();
      if (moved) job["path"] = root;
    }
  }

  auto sent = send_client_job("local_semantic", job, ctx, stop, name);
  if (!sent) return ArmReply::stopped();
  if (!*sent) return ArmReply::done(std::move(*sent));
  json answer = std::move(**sent);
  // An answer without a `results` array cannot be filtered or ranked and goes back as it came.
  if (!answer.is_object() || !answer.contains("results") || !answer["results"].is_array())
    return ArmReply::done(std::move(answer));
  auto hits = answer["results"].get<std::vector<json>>();
  search::retain_unexcluded_paths(hits, scope, path_lower);

  std::map<std::string, double> ix_scores;
  double top = 0;
  if (services.project.code_index) {
    // Asks with a larger number than the limit, 32 for a limit of 8 and 12 for a limit of 1, since
    // client hits can only be matched with files the index returns.
    auto ix = services.project.code_index->query_index(root, expanded, "", std::max<std::uint64_t>(12, 4 * limit), 0);
    if (ix && ix->is_object() && ix->contains("results") && (*ix)["results"].is_array()) {
      for (const auto& item : (*ix)["results"]) {
        if (!item.is_object()) continue;
        const auto p = arg_text(item, "path");
        const auto s = item.contains("score") ? number(item["score"]) : std::nullopt;
        const std::string key = p ? core::unicode_lower(slashes(*p)) : std::string();
        if (key.empty() || !s || !(*s > 0)) continue;
        // Lower case and forward slashes let client and index spellings of a file meet under one
        // key. A file listed twice keeps its later score.
        ix_scores[key] = *s;
      }
      for (const auto& [k, s] : ix_scores) top = std::max(top, s);
    }
  }
  // Above 0 only if the index gave a usable score, which also keeps the division below from
  // dividing by zero.
  if (top > 0) {
    for (auto& hit : hits) {
      if (!hit.is_object()) continue;
      const auto file = arg_text(hit, "file");
      const std::string key = file ? core::unicode_lower(slashes(*file)) : std::string();
      const auto found = ix_scores.find(key);
      const double ix = found == ix_scores.end() ? 0 : found->second;
      const auto s = hit.contains("score") ? number(hit["score"]) : std::nullopt;
      if (!s) continue;
      // The index adds at most 0.2. A client score of 0.5 for `src/x.cpp`, with an index score of
      // 3 against a top of 6, gives 0.08 + 0.5 + 0.1 = 0.68. A hit the index does not know still
      // gets its path bonus.
      const double mixed = path_bonus(key) + (*s + (ix / top) * 0.2);
      // JSON has no NaN or infinity; null makes sort_search_hits put the hit last.
      hit["score"] = std::isfinite(mixed) ? json(mixed) : json(nullptr);
    }
    sort_search_hits(hits);
    answer["hybrid"] = true;
  }
  answer["results"] = std::move(hits);
  return ArmReply::done(std::move(answer));
}

}  // namespace qyx::tools
