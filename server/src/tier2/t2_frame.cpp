/*
 * Decides which dispatcher owns a tool name and supplies helpers for the tools behind them. The
 * name table is sorted into length groups at compile time, so t2_owner does a short scan over
 * constant data and needs no set-up or lock. The JSON readers return a null pointer or an empty
 * optional on a wrong type instead of throwing. For client jobs an empty optional stands for an
 * ended wait until value_reply turns it into a stopped reply.
 */
#include "tier2/t2_frame.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "common/core/strings.hpp"
#include "common/core/unicode.hpp"
#include "tools/client_jobs.hpp"
#include "tools/file_git_tools.hpp"
#include "tools/sandbox.hpp"
#include "tools/tool_args.hpp"

namespace qyx::tier2 {
namespace {

struct Owned {
  std::string_view name;
  T2Owner owner;
};

constexpr auto A = T2Owner::t2a, G = T2Owner::t2git, B = T2Owner::t2b;

// The size is written here and again in ByLength; a new name needs both raised. Its place in the
// list doesn't affect the lookup, which goes by length.
constexpr std::array<Owned, 80> kNames{{
    // code intelligence
    {"locate", A}, {"api_trace", A}, {"use_tools", A}, {"aoci_query", A}, {"aoci_graph", A}, {"mcp_status", A},
    {"aoci_health", A}, {"search_check", A}, {"search_delete", A}, {"shared_symbols", A}, {"use_skill_stack", A},
    {"semantic_reindex", A}, {"docs_import_status", A}, {"cross_language_refs", A}, {"list_symbol_indexes", A},
    {"switch_symbol_index", A},
    // git, tests, reports, web search
    {"precheck", G}, {"self_tune", G}, {"git_log_diff", G}, {"debug_bisect", G}, {"run_tests_for", G},
    {"run_affected_tests", G}, {"searxng_status", G}, {"searxng_search", G}, {"searxng_restart", G},
    {"git_diff_search", G}, {"report_generate", G}, {"cross_check_brief", G}, {"cross_check_verdict", G},
    {"reflect_trajectory", G},
    // workflow
    {"batch_pr", B}, {"ui_probe", B}, {"check_url", B}, {"spec_move", B}, {"fem_check", B}, {"fem_epure", B},
    {"adr_create", B}, {"batch_runs", B}, {"smart_edit", B}, {"smart_undo", B}, {"aoci_build", B},
    {"batch_apply", B}, {"docs_import", B}, {"code_owners", B}, {"bug_reports", B}, {"nexus_claim", B},
    {"fem_summary", B}, {"palette_a11y", B}, {"env_variable", B}, {"handoff_read", B}, {"nexus_status", B},
    {"changelog_add", B}, {"batch_preview", B}, {"batch_replace", B}, {"browser_check", B}, {"handoff_write", B},
    {"nexus_release", B}, {"spec_validate", B}, {"contrast_check", B}, {"install_prereq", B},
    {"toolkit_health", B}, {"refactor_rename", B}, {"format_and_lint", B}, {"ast_grep_search", B},
    {"structural_edit", B}, {"code_owners_all", B}, {"perf_regression", B}, {"ast_grep_rewrite", B},
    {"readiness_status", B}, {"readiness_global", B}, {"readiness_ensure", B}, {"fem_job_template", B},
    {"degradation_report", B}, {"context_checkpoint", B}, {"batch_spec_validate", B}, {"ui_dod", B},
    {"rerank", B}, {"ui_shot", B}, {"ui_diff", B}, {"fem_run", B},
}};

// The names grouped by length, so a name is compared only with names of its own length.
constexpr std::size_t kMaxLen = 20;
// Names of length n lie in `names` from start[n] up to, not including, start[n + 1]. The two extra
// slots of `start` make room for length 0 and for the end mark after kMaxLen.
struct ByLength {
  std::array<std::uint8_t, kMaxLen + 2> start{};
  std::array<Owned, 80> names{};
};

// Makes one pass over the table per length. The shortest names have 6 bytes: three of them fill
// slots 0 to 2, so start[6] is 0 and start[7] is 3, and the three of 7 bytes make start[8] 6.
constexpr ByLength group_by_length() {
  ByLength g;
  std::size_t n = 0;
  for (std::size_t len = 0; len <= kMaxLen; ++len) {
    g.start[len] = static_cast<std::uint8_t>(n);
    for (const Owned& o : kNames)
      if (o.name.size() == len) g.names[n++] = o;
  }
  g.start[kMaxLen + 1] = static_cast<std::uint8_t>(n);
  return g;
}

constexpr ByLength kByLength = group_by_length();
// A name longer than kMaxLen would match no pass and be left out of the groups; the end mark would
// then fall short of the table size and stop the build.
static_assert(kByLength.start[kMaxLen + 1] == kNames.size(), "every tier-2 name is at most kMaxLen bytes");

}  // namespace

T2Owner t2_owner(std::string_view name) noexcept {
  // Guards the index below: at size kMaxLen the loop still reads start[kMaxLen + 1], the last
  // slot.
  if (name.size() > kMaxLen) return T2Owner::none;
  for (std::size_t i = kByLength.start[name.size()]; i < kByLength.start[name.size() + 1]; ++i)
    if (kByLength.names[i].name == name) return kByLength.names[i].owner;
  return T2Owner::none;
}

std::string base_folder(const nlohmann::json& args, std::string_view project) {
  for (const char* key : {"path", "root"})
    if (std::string v = tools::arg_str(args, key); !v.empty()) return v;
  return std::string(project);
}

// The pointer aims into `value`, so it is good only while that object lives and isn't changed.
const nlohmann::json* json_get(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

std::optional<std::vector<std::string>> object_keys(const nlohmann::json* object) {
  if (!object || !object->is_object()) return std::nullopt;
  std::vector<std::string> keys;
  keys.reserve(object->size());
  for (const auto& [k, v] : object->items()) keys.push_back(k);
  return keys;  // nlohmann's objects keep their keys sorted
}

// Gives a length, not a new text: `src//` with the two slashes as `a` and `b` yields 3, and a text
// of nothing but those characters yields 0.
std::size_t trim_end_chars(std::string_view text, char a, char b) noexcept {
  std::size_t n = text.size();
  while (n > 0 && (text[n - 1] == a || text[n - 1] == b)) --n;
  return n;
}

namespace {

// Walks the text by code point and copies the original bytes of a kept one. Nothing is merged:
// `fix: a` becomes `fix--a` under the ASCII map, one dash for the colon and one for the blank.
template <class Keep>
std::string map_chars(std::string_view text, Keep keep) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    auto cp = core::decode_utf8(text, i);
    if (i == at) ++i;  // never stall on a byte the decoder refused
    if (cp && keep(*cp))
      out.append(text.substr(at, i - at));
    else
      out.push_back('-');
  }
  return out;
}

}  // namespace

std::string slug_chars_ascii(std::string_view text) {
  return map_chars(text, [](char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

std::string slug_chars_unicode(std::string_view text) {
  return map_chars(text, [](char32_t c) { return core::is_alphanumeric(c); });
}

void remove_git_worktree(const agent::ToolExecContext& ctx, std::string_view folder, std::string_view worktree_path,
                         std::stop_token stop) {
  // `--force` makes git remove a worktree with modified or untracked files too; the quoting keeps
  // a path with blanks one word.
  const std::string line = "git worktree remove --force " + tools::shell_quote(worktree_path);
  (void)tools::run_command_on_client(ctx, folder, line, 60000, std::move(stop), "remove_git_worktree");
}

std::optional<nlohmann::json> server_path_refusal(const T2Call& call) {
  // Both arguments are tested, although base_folder takes `root` only when `path` is empty. An
  // empty one names no folder and is skipped.
  for (const char* key : {"path", "root"}) {
    const std::string p = tools::arg_str(call.args, key);
    if (!p.empty() && !tools::path_inside_project(p, call.ctx.project_path))
      return nlohmann::json{{"error", "sandbox: путь вне проекта: " + p}};
  }
  return std::nullopt;
}

// The key alone decides: an `error` of null counts as a failure too.
bool has_error(const nlohmann::json& answer) { return answer.is_object() && answer.contains("error"); }

std::optional<nlohmann::json> client_write(const T2Call& call, std::string_view path, std::string_view content) {
  return tools::client_local_fs(call.ctx, nlohmann::json{{"action", "write"}, {"content", content}, {"path", path}},
                                call.stop, call.name);
}

tools::ArmReply value_reply(std::optional<nlohmann::json> value) {
  return value ? tools::ArmReply::done(std::move(*value)) : tools::ArmReply::stopped();
}

}  // namespace qyx::tier2
