// The image tools: `show_image` answers a web address back for the page to show, and
// `take_screenshot` / `screenshot_context` have the desktop client capture the screen, a
// window or a region, saved under the project folder when the path is relative (a page by URL
// is the pack tool's).
#pragma once
#include <nlohmann/json.hpp>

#include <stop_token>
#include <string_view>

#include "agent/tool_executor.hpp"
#include "tools/tool_arm.hpp"

namespace qyx::tools {

ArmReply run_image_tool(std::string_view name, const nlohmann::json& args, const agent::ToolExecContext& ctx,
                        std::stop_token stop);

}  // namespace qyx::tools
