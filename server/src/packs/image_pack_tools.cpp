// Pictures for a turn: an image file on the user's machine read back as a data URI, and a web
// page captured by a headless browser on the user's machine, read back and described by the
// vision endpoint. Calls of screenshot_context without a URL are the executor's screen capture.
#include <filesystem>

#include "agent/vision.hpp"
#include "common/core/ids.hpp"
#include "common/core/json_value.hpp"
#include "common/core/strings.hpp"
#include "common/platform/temp_files.hpp"
#include "llm/llm_settings.hpp"
#include "packs/pack_client.hpp"
#include "tools/file_git_tools.hpp"
#include "tools/tool_args.hpp"

namespace qyx::packs {
namespace {

using nlohmann::json;
using tools::arg_str;
namespace fs = std::filesystem;

constexpr const char* kReadNote =
    "изображение прочитано; base64 не включён в текст, vision-слой может приложить его к контексту";
constexpr const char* kDefaultPrompt =
    "Опиши скриншот: что видно, ключевые элементы UI, ошибки/аномалии. Кратко, по делу.";
constexpr const char* kNotMade = "скриншот не создан";
constexpr std::uint64_t kCaptureMs = 120000;

std::string mime_of(const json& answer) {
  if (answer.is_object())
    if (auto it = answer.find("mime"); it != answer.end() && it->is_string()) return it->get<std::string>();
  return "image/png";
}
bool has_error(const json& answer) { return answer.is_object() && answer.contains("error"); }

PackResult read_image(const PackCall& c) {
  const std::string path = arg_str(c.args, "path");
  auto answer = local_fs(c, json{{"action", "read_b64"}, {"path", path}});
  if (!answer) return std::nullopt;
  if (has_error(*answer)) return agent::ToolResult(std::move(*answer));
  const std::string mime = mime_of(*answer), b64 = core::string_member(*answer, "base64");
  return agent::ToolResult(json{{"image_uri", b64.empty() ? std::string() : "data:" + mime + ";base64," + b64},
                                {"mime", mime},
                                {"note", kReadNote},
                                {"path", path},
                                {"size", core::member_or_null(*answer, "size")}});
}

// The project folder with "." and ".." resolved, no trailing "/"; "" without a project.
std::string normal_root(std::string_view project) {
  std::string root = fs::path(tools::project_root(project)).lexically_normal().string();
  while (root.size() > 1 && root.ends_with('/')) root.pop_back();
  return root;
}

// The caller's `path` when it ends ".png", names no existing file and lies in the project;
// otherwise a new generated name.
std::string picture_path(const PackCall& c, bool& generated) {
  generated = false;
  const std::string root = normal_root(c.project());
  if (const std::string asked = arg_str(c.args, "path"); !asked.empty() && !root.empty() && asked.ends_with(".png")) {
    const fs::path p = fs::path(resolve_pack_path(asked, root)).lexically_normal();
    std::error_code ec;
    if (p.string().starts_with(root + "/") && fs::symlink_status(p, ec).type() == fs::file_type::not_found)
      return p.string();
  }
  generated = true;
  const std::string name = "qyx_ctx_" + core::uuid_v4_hex() + ".png";
  // The sandbox keeps every job inside the project, the temporary folder too.
  if (tools::env_flag_is_one("QYX_SANDBOX") && !root.empty()) return root + "/.qyx/" + name;
  return (platform::temp_dir() / name).string();
}

}  // namespace

std::string browser_capture_line(std::string_view url, std::string_view picture) {
  // $QYX_BROWSER first, then the usual names; root needs --no-sandbox.
  return std::string(
             "b=\"${QYX_BROWSER:-}\"; if [ -z \"$b\" ] || ! command -v \"$b\" >/dev/null 2>&1; then b=; "
             "for n in chromium chromium-browser google-chrome; do "
             "if command -v \"$n\" >/dev/null 2>&1; then b=\"$n\"; break; fi; done; fi; "
             "if [ -z \"$b\" ]; then echo 'браузер не найден (chromium, chromium-browser, google-chrome)' >&2; exit 127; fi; "
             "set -- --headless=new --disable-gpu; if [ \"$(id -u)\" = 0 ]; then set -- \"$@\" --no-sandbox; fi; "
             "exec \"$b\" \"$@\" --window-size=1280,800 --screenshot=") +
         tools::shell_quote(picture) + " " + tools::shell_quote(url);
}

namespace {

PackResult screenshot_context(const PackCall& c) {
  const std::string url = arg_str(c.args, "url");
  bool generated = false;
  const std::string picture = picture_path(c, generated);
  const bool web = url.starts_with("http://") || url.starts_with("https://");
  if (!web)
    return agent::ToolResult(json{{"capture", {{"error", "screenshot_context: нужен http(s) URL"}}},
                                  {"error", kNotMade},
                                  {"ok", false},
                                  {"path", picture}});
  if (generated && tools::env_flag_is_one("QYX_SANDBOX")) (void)local_fs(c, json{{"action", "mkdir"}, {"path", fs::path(picture).parent_path().string()}});
  auto capture = run_line(c, browser_capture_line(url, picture), kCaptureMs);
  if (!capture) return std::nullopt;
  auto read = local_fs(c, json{{"action", "read_b64"}, {"path", picture}});
  if (!read) return std::nullopt;
  // A generated picture lives only as long as this call; the data URI carries it on.
  if (generated) (void)local_fs(c, json{{"action", "delete"}, {"path", picture}});
  const auto size = core::count_member(*read, "size");
  const bool made = !has_error(*read) && size.value_or(0) > 0;
  if (!made)
    return agent::ToolResult(json{{"capture", std::move(*capture)}, {"error", kNotMade}, {"ok", false}, {"path", picture}});

  const std::string mime = mime_of(*read);
  const std::string uri = "data:" + mime + ";base64," + core::string_member(*read, "base64");
  std::string prompt = arg_str(c.args, "prompt");
  if (prompt.empty()) prompt = kDefaultPrompt;
  const llm::LlmSettings settings = c.ctx.llm.api_base.empty() ? llm::llm_settings() : c.ctx.llm;
  auto described = agent::request_vision_description(settings, {uri}, prompt, c.stop);
  const std::string description = described ? *described : std::string();
  return agent::ToolResult(json{{"capture", std::move(*capture)},
                                {"description", description},
                                {"description_chars", core::utf8_length(description)},
                                {"image_uri", uri},
                                {"mime", mime},
                                {"ok", true},
                                {"path", picture},
                                {"size", *size},
                                {"vision_error", described ? json(nullptr) : json(described.error())}});
}

constexpr PackTool kRows[] = {
    {"read_image", read_image},
    {"screenshot_context", screenshot_context},
};

}  // namespace

std::span<const PackTool> image_pack_tools() { return kRows; }

}  // namespace qyx::packs
