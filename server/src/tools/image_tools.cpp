/*
 * Answers show_image on the server without a client job, and sends the two capture tools to the
 * client as one and the same take_screenshot job, passing the called name along.
 */
#include "tools/image_tools.hpp"

#include "common/core/strings.hpp"
#include "tools/client_jobs.hpp"
#include "tools/tool_args.hpp"

namespace qyx::tools {

using nlohmann::json;

ArmReply run_image_tool(std::string_view name, const json& args, const agent::ToolExecContext& ctx, std::stop_token stop) {
  if (name == "show_image") {
    const std::string url(core::trim_unicode(arg_text(args, "url").value_or("")));
    if (!url.starts_with("http://") && !url.starts_with("https://"))
      return ArmReply::done(std::unexpected(std::string("show_image: нужен http(s) URL")));
    return ArmReply::done(json{{"image_url", url}, {"ok", true}});
  }
  if (name != "take_screenshot" && name != "screenshot_context") return ArmReply::not_mine();
  json job = args.is_object() ? args : json::object();
  if (const auto path = arg_text(job, "path")) {
    const std::string_view p = core::trim_unicode(*path);
    const std::string root = project_root(ctx.project_path);
    // A leading slash or backslash, or a colon as second character (C:), marks a path as absolute
    // and leaves it alone. With the root /p, shots/a.png becomes /p/shots/a.png.
    if (!p.empty() && !p.starts_with('/') && !p.starts_with('\\') && !(p.size() > 1 && p[1] == ':') && !root.empty())
      job["path"] = root + "/" + std::string(p);
  }
  auto sent = send_client_job("take_screenshot", job, ctx, stop, name);
  return sent ? ArmReply::done(std::move(*sent)) : ArmReply::stopped();
}

}  // namespace qyx::tools
