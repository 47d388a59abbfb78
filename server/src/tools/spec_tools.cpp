/*
 * Maps a tool name to a workflow call on the calling turn's project, filling in defaults for text
 * arguments that are not given. Most of the work lies in spec_converge, the one tool here that
 * waits for the client: it tests the target, sends the commands one by one, turns each answer into
 * a record and gives the records to workflow::converge_spec. Errors come back as finished answers,
 * a stopped wait as ArmReply::stopped, and a name that matches no branch as not_mine.
 */
#include "tools/spec_tools.hpp"

#include "common/core/strings.hpp"
#include "tools/client_jobs.hpp"
#include "tools/tool_args.hpp"
#include "workflow/constitution.hpp"
#include "workflow/lesson_store.hpp"
#include "workflow/spec_converge.hpp"
#include "workflow/spec_files.hpp"
#include "workflow/spec_status.hpp"

namespace qyx::tools {
namespace {

using nlohmann::json;

// Limits for one command's record: with eight commands, stdout adds up to 40000 characters at
// most.
constexpr std::size_t kStdoutChars = 5000, kStderrChars = 2500;

// The fallback applies only where arg_text gives nothing. Blank text is judged by the callers that
// mind it, as for `title` and `rule`.
std::string text_or(const json& args, const char* key, const char* fallback) {
  return arg_text(args, key).value_or(fallback);
}

agent::ToolResult fail(std::string text) { return std::unexpected(std::move(text)); }

// The command record of one client answer.
json command_record(const std::string& cmd, const agent::ToolResult& r) {
  // A command whose job failed is recorded with code -1 instead of ending the run, so the later
  // commands still run and converge_spec gets to see the failure.
  if (!r) return json{{"cmd", cmd}, {"code", -1}, {"error", r.error()}, {"ok", false}};
  const json& v = *r;
  // The client's answer need not be an object. A missing `code` or `ok` is recorded as null, not
  // as success, and output that is not text becomes an empty string.
  auto member = [&](const char* key) { return v.is_object() && v.contains(key) ? v[key] : json(nullptr); };
  auto text = [&](const char* key, std::size_t chars) {
    const json m = member(key);
    return m.is_string() ? std::string(core::utf8_prefix(m.get_ref<const std::string&>(), chars)) : std::string();
  };
  return json{{"cmd", cmd},
              {"code", member("code")},
              {"ok", member("ok")},
              {"stderr", text("stderr", kStderrChars)},
              {"stdout", text("stdout", kStdoutChars)}};
}

// Nothing when the wait for a command was stopped.
std::optional<agent::ToolResult> spec_converge(const json& args, const agent::ToolExecContext& ctx, std::stop_token stop) {
  const std::string slug = text_or(args, "slug", "");
  // A spec that cannot converge runs nothing on the user's machine.
  if (auto target = workflow::check_converge_target(ctx.project_path, slug); !target) return fail(target.error());
  std::vector<json> records;
  if (auto cmds = args.find("commands"); args.is_object() && cmds != args.end() && cmds->is_array()) {
    std::size_t seen = 0;
    for (const json& c : *cmds) {
      // Counted before the type is looked at, so entries that are not text use up places too: with
      // two numbers among the first eight entries, six commands run and the ninth entry is not
      // reached.
      if (seen++ >= kSpecConvergeMaxCommands) break;
      if (!c.is_string()) continue;
      const std::string cmd = c.get<std::string>();
      const json job{{"cmd", cmd}, {"cwd", ctx.project_path}, {"kind", "cmd"}};
      auto r = send_client_job("local_exec", job, ctx, stop, "spec_converge");
      // A stop drops the records gathered so far and leaves converge_spec uncalled, so a spec is
      // not judged on part of its commands.
      if (!r) return std::nullopt;
      records.push_back(command_record(cmd, *r));
    }
  }
  // Runs with an empty list too, when no `commands` array was given.
  return workflow::converge_spec(ctx.project_path, slug, records);
}

agent::ToolResult spec_constitution(const json& args, const std::string& project) {
  const auto content = arg_text(args, "content");
  // One tool both reads and writes. Text that is not blank is written untrimmed; blank content
  // counts as a read, so it does not empty the constitution.
  if (content && !core::trim_unicode(*content).empty()) return workflow::write_constitution(project, *content);
  auto text = workflow::read_constitution(project);
  // When there is no text to read, the answer has null content and is not an error.
  return json{{"content", text ? json(*text) : json(nullptr)}};
}

agent::ToolResult lesson_add(const json& args, const std::string& project) {
  // Only the rule is required, and only the rule is trimmed; `tool` and `pattern` go on as given.
  const std::string rule(core::trim_unicode(text_or(args, "rule", "")));
  if (rule.empty()) return fail("lesson_add: нужен rule");
  auto lesson = workflow::lesson_add(project, text_or(args, "tool", ""), text_or(args, "pattern", ""), rule);
  if (!lesson) return fail(std::move(lesson.error()));
  return json{{"lesson", workflow::lesson_to_json(*lesson)}, {"ok", true}};
}

}  // namespace

ArmReply run_spec_tool(std::string_view name, const json& args, const agent::ToolExecContext& ctx, std::stop_token stop) {
  const std::string& project = ctx.project_path;
  if (name == "spec_read") {
    const std::string slug = text_or(args, "slug", ""), file = text_or(args, "file", "spec.md");
    return ArmReply::done(workflow::spec_file_json(workflow::read_spec_file(project, slug, file), slug, file));
  }
  if (name == "spec_write")
    return ArmReply::done(workflow::write_spec_file(project, text_or(args, "slug", ""), text_or(args, "file", "spec.md"),
                                                    text_or(args, "content", "")));
  if (name == "spec_status") return ArmReply::done(workflow::spec_status_all(project));
  if (name == "spec_create") {
    // Trimmed before the test, so a title of spaces is refused like a missing one. `kind` has a
    // default and `description` may be left out.
    const std::string title(core::trim_unicode(text_or(args, "title", "")));
    if (title.empty()) return ArmReply::done(fail("spec_create: нужен title"));
    return ArmReply::done(
        workflow::spec_create(project, text_or(args, "kind", "feature"), title, text_or(args, "description", "")));
  }
  if (name == "spec_converge") {
    auto r = spec_converge(args, ctx, stop);
    // Only a stopped wait leaves `r` empty. A target that cannot converge is an error inside `r`
    // and goes out as a finished answer.
    if (!r) return ArmReply::stopped();
    return ArmReply::done(std::move(*r));
  }
  if (name == "spec_constitution") return ArmReply::done(spec_constitution(args, project));
  if (name == "lesson_add") return ArmReply::done(lesson_add(args, project));
  if (name == "lesson_list") return ArmReply::done(workflow::lesson_list(project));
  return ArmReply::not_mine();
}

}  // namespace qyx::tools
