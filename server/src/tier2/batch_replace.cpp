/*
 * Rewrites a literal text in files on the user's machine through client jobs: one glob request
 * lists the candidates, then up to kMaxEntries of them are read, changed in server memory and
 * written back whole. A file is written only when it holds the pattern, so the others cost just
 * their read. When a later wait is stopped, the files already written keep their new text, since
 * nothing here rolls them back.
 */
#include "tier2/batch_replace.hpp"

#include "common/core/line_changes.hpp"
#include "tier2/batch_spec.hpp"
#include "tools/client_jobs.hpp"
#include "tools/tool_args.hpp"

namespace qyx::tier2 {
namespace {

using nlohmann::json;

// The most glob entries one call looks at: at most 1 + 2 × this many client requests.
constexpr std::size_t kMaxEntries = 200;

json fs_job(const T2Call& call, const json& args) {
  auto r = tools::client_local_fs(call.ctx, args, call.stop, call.name);
  if (!r) throw BatchStopped{};
  return std::move(*r);
}

}  // namespace

std::string replace_all(std::string_view text, std::string_view pattern, std::string_view replacement) {
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (auto at = text.find(pattern); at != std::string_view::npos; at = text.find(pattern, from)) {
    out.append(text.substr(from, at - from)).append(replacement);
    // The search goes on behind the match in the source text, so inserted text is not searched
    // again: "aa" to "b" turns "aaaaa" into "bba", and a replacement that contains the pattern
    // still ends. With an empty pattern `from` would not move and the loop would never finish.
    from = at + pattern.size();
  }
  out.append(text.substr(from));
  return out;
}

json batch_replace(const T2Call& call) {
  const std::string pattern = tools::arg_str(call.args, "pattern");
  const std::string replacement = tools::arg_str(call.args, "replacement");
  // An empty pattern would match between every two characters of every file.
  if (pattern.empty())
    return json{{"changed", 0}, {"edits", json::array()}, {"error", "batch_replace: нужен pattern"}};
  const std::string base = base_folder(call.args, call.ctx.project_path);
  std::string glob = tools::arg_str(call.args, "glob");
  if (glob.empty()) glob = "**/*";
  const json listed = fs_job(call, json{{"action", "glob"}, {"path", base}, {"pattern", glob}});
  const json* entries = json_get(listed, "entries");
  json edits = json::array();
  if (entries && entries->is_array()) {
    for (std::size_t i = 0; i < entries->size() && i < kMaxEntries; ++i) {
      const json* p = json_get((*entries)[i], "path");
      const std::string file = path_under(base, p && p->is_string() ? p->get<std::string>() : std::string());
      auto text = tools::client_read_text(call.ctx, file, call.stop, call.name);
      if (!text) throw BatchStopped{};
      if (text->empty() || text->find(pattern) == std::string::npos) continue;
      std::string changed = replace_all(*text, pattern, replacement);
      const json wrote = fs_job(call, json{{"action", "write"}, {"content", changed}, {"path", file}});
      // A write answered with "error" leaves the file out of `edits`, so "changed" counts written
      // files, not matching ones.
      if (wrote.is_object() && wrote.contains("error")) continue;
      const core::LineChanges counts = core::count_line_changes(*text, changed);
      edits.push_back(json{{"added", counts.added}, {"path", file}, {"removed", counts.removed}});
    }
  }
  return json{{"changed", edits.size()}, {"edits", std::move(edits)}};
}

}  // namespace qyx::tier2
