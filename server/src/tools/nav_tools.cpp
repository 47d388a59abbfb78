/*
 * Maps each navigation tool to a client job, mostly by renaming it and filling in defaults. The
 * helpers share one route: `send` prepares the arguments against the project folder and sends the
 * job, and `reply` turns an empty result into a stopped reply. A result thus has two layers, the
 * outer one empty on a stop and the inner one holding either an answer or an error. Only the
 * hierarchies and find_symbol look into the answer before passing it on, to fall back, wait or ask
 * again.
 */
#include "tools/nav_tools.hpp"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "common/core/strings.hpp"
#include "search/symbol_fallback.hpp"
#include "tools/client_jobs.hpp"
#include "tools/tool_args.hpp"

namespace qyx::tools {
namespace {

using nlohmann::json;
using Sent = std::optional<agent::ToolResult>;

std::string text_or(const json& args, const char* key, const char* fallback) {
  return arg_text(args, key).value_or(fallback);
}
std::string trimmed(const json& args, const char* key) {
  return std::string(core::trim_unicode(arg_text(args, key).value_or("")));
}
// A cursor position: a non-negative integer, else 1.
std::uint64_t position(const json& args, const char* key) { return arg_u64(args, key).value_or(1); }

ArmReply reply(Sent r) { return r ? ArmReply::done(std::move(*r)) : ArmReply::stopped(); }
ArmReply failure(std::string text) { return ArmReply::done(std::unexpected(std::move(text))); }

// `prepare_as` names the preparation rules when they differ from the job's own.
Sent send(std::string_view job, json args, const agent::ToolExecContext& ctx, std::stop_token stop,
          std::string_view tool, std::string_view prepare_as = {}) {
  args = prepare_client_job_args(prepare_as.empty() ? job : prepare_as, std::move(args), ctx.project_path);
  return send_client_job(job, args, ctx, stop, tool);
}

// The new_name key is sent for rename and for both hierarchies, as an empty text when none was
// given; hover, definition and references go without it.
json lsp_job(std::string_view op, const json& args, const agent::ToolExecContext& ctx, bool with_new_name) {
  json job{{"col", position(args, "col")},
           {"line", position(args, "line")},
           {"op", std::string(op)},
           {"path", text_or(args, "path", "")},
           {"root", ctx.project_path}};
  if (with_new_name) job["new_name"] = text_or(args, "new_name", "");
  return job;
}

// The `path` argument made absolute against the project folder; "" without one.
std::string fallback_file(const json& args, const agent::ToolExecContext& ctx) {
  // The fallback scan does not pass through `send`, so the path is resolved here: src/a.cpp in the
  // project /p becomes /p/src/a.cpp.
  const std::string p = text_or(args, "path", "");
  if (p.empty()) return {};
  const std::filesystem::path fp(p);
  if (fp.is_absolute()) return p;
  return (std::filesystem::path(ctx.project_path) / fp).string();
}

// False as well for a value that is not an object, a missing key or a value that is not an array,
// so callers need not check the shape first.
bool non_empty_array(const json& v, const char* key) {
  if (!v.is_object()) return false;
  auto it = v.find(key);
  return it != v.end() && it->is_array() && !it->empty();
}

// Takes the language server's answer only if it holds something. An error, an empty answer or one
// of another shape leads to the scan, but a stop returns at once without it.
ArmReply hierarchy(bool calls, const json& args, const agent::ToolExecContext& ctx, std::stop_token stop,
                   std::string_view tool) {
  Sent r = send("local_lsp", lsp_job(calls ? "call_hierarchy" : "type_hierarchy", args, ctx, true), ctx, stop, tool);
  if (!r) return ArmReply::stopped();
  if (*r) {
    const json& v = **r;
    if (calls && non_empty_array(v, "calls")) return reply(std::move(r));
    // A type answer carrying a note or an error counts as no answer, even when its arrays are
    // filled.
    if (!calls && v.is_object() && !v.contains("note") && !v.contains("error") &&
        (non_empty_array(v, "supertypes") || non_empty_array(v, "subtypes")))
      return reply(std::move(r));
  }
  const std::string file = fallback_file(args, ctx);
  const auto line = position(args, "line"), col = position(args, "col");
  // For calls the scan looks for references to the symbol, so its result is a reference search and
  // not a call tree.
  return ArmReply::done(calls ? search::fallback_find_references(file, line, col, ctx.project_path)
                              : search::fallback_type_hierarchy(file, line, col, ctx.project_path));
}

// False when `stop` came first.
bool pause(std::chrono::milliseconds d, std::stop_token stop) {
  // Nobody notifies this condition variable and its predicate is constantly false, so the wait
  // ends by timeout or stop alone. The mutex is local and there only because wait_for needs a
  // lock. As wait_for returns false in both cases, the stop token decides the result.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  return !cv.wait_for(lk, stop, d, [] { return false; }) && !stop.stop_requested();
}

bool building(const agent::ToolResult& r) {
  if (!r || !r->is_object()) return false;
  auto it = r->find("state");
  return it != r->end() && it->is_string() && *it == "building";
}

ArmReply find_symbol(const json& args, const agent::ToolExecContext& ctx, std::stop_token stop) {
  const std::string query = text_or(args, "query", "");
  if (core::trim_unicode(query).empty()) return failure("find_symbol: нужен query");
  std::uint64_t limit = 100;
  // A limit of 0 becomes 1 and 9999 becomes 500; without one it is 100.
  if (auto l = arg_u64(args, "limit")) limit = std::clamp<std::uint64_t>(*l, 1, 500);
  json job{{"limit", limit}, {"path", text_or(args, "path", ".")}, {"query", query}};
  // `send` takes the job by value, so this copy stays unprepared and can be sent again or given
  // another query below.
  Sent r = send("local_symbols", job, ctx, stop, "find_symbol");
  // A stop or an error goes back at once, which also makes it valid to read the answer in the
  // steps below.
  if (!r || !*r) return reply(std::move(r));
  // Asks up to three more times, 900 ms apart, so the pauses add up to 2.7 s at most. An answer
  // still marked as building after that is used as it is.
  for (int i = 0; i < 3 && building(*r); ++i) {
    if (!pause(std::chrono::milliseconds(900), stop)) return ArmReply::stopped();
    r = send("local_symbols", job, ctx, stop, "find_symbol");
    if (!r || !*r) return reply(std::move(r));
  }
  if (!non_empty_array(**r, "symbols")) {
    // For ns::Foo::bar the second query is bar, and its answer is returned whatever it holds. A
    // query ending in the separator, such as Foo::, has no last segment and keeps the first
    // answer.
    if (const auto sep = query.rfind("::"); sep != std::string::npos) {
      const std::string last = query.substr(sep + 2);
      if (!last.empty()) {
        job["query"] = last;
        return reply(send("local_symbols", job, ctx, stop, "find_symbol"));
      }
    }
  }
  return reply(std::move(r));
}

}  // namespace

ArmReply run_nav_tool(std::string_view name, const json& args, const agent::ToolExecContext& ctx, std::stop_token stop) {
  if (name == "project_info" || name == "check_project") {
    const json job{{"path", text_or(args, "path", ".")}};
    return reply(send(name == "project_info" ? "local_project_info" : "local_check_project", job, ctx, stop, name));
  }
  if (name == "call_hierarchy") return hierarchy(true, args, ctx, stop, name);
  if (name == "type_hierarchy") return hierarchy(false, args, ctx, stop, name);
  if (name == "rename_symbol") return reply(send("local_lsp", lsp_job("rename", args, ctx, true), ctx, stop, name));
  if (name.starts_with("lsp_")) {
    const std::string_view op = name.substr(4);
    // Only these three operations are let through under the prefix: lsp_rename is refused here, as
    // renaming has its own tool name.
    if (op != "hover" && op != "definition" && op != "references") return failure("unknown lsp op " + std::string(op));
    return reply(send("local_lsp", lsp_job(op, args, ctx, false), ctx, stop, name));
  }
  if (name == "ast_grep") {
    const std::string pattern = trimmed(args, "pattern");
    if (pattern.empty()) return failure("ast_grep: нужен pattern");
    const json job{{"lang", text_or(args, "lang", "")}, {"path", text_or(args, "path", ".")}, {"pattern", pattern}};
    // The job has its own name but is prepared by the rules of a file job.
    return reply(send("local_ast_grep", job, ctx, stop, name, "local_fs"));
  }
  if (name == "docs_list") {
    // The job is fixed, so arguments of the call have no effect on it.
    const json job{{"action", "glob"}, {"path", "docs"}, {"pattern", "**/*.md"}};
    return reply(send("local_fs", job, ctx, stop, name));
  }
  if (name == "docs_read") {
    const std::string path = trimmed(args, "path");
    if (path.empty()) return failure("docs_read: нужен path");
    // The path is passed on without docs in front, so it has to name the folder itself, as in
    // docs/a.md.
    return reply(send("local_fs", json{{"action", "read"}, {"path", path}}, ctx, stop, name));
  }
  if (name == "docs_grep") {
    const std::string pattern = trimmed(args, "pattern");
    if (pattern.empty()) return failure("docs_grep: нужен pattern");
    const json job{{"action", "grep"}, {"glob", "**/*.md"}, {"path", text_or(args, "path", "docs")}, {"pattern", pattern}};
    return reply(send("local_fs", job, ctx, stop, name));
  }
  if (name == "find_symbol") return find_symbol(args, ctx, stop);
  return ArmReply::not_mine();
}

}  // namespace qyx::tools
