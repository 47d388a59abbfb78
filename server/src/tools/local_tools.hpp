// `local_tool`: one hidden tool called by name — an MCP tool of the desktop client, a pack or
// tier-2 tool, else the client's own local tool of that name. And the AutoCAD preflight that
// guards direct calls of the client's "autocad" MCP server: AutoCAD must run, respond and have
// a document open, checked at most every 20 s.
#pragma once
#include <nlohmann/json.hpp>

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "agent/tool_executor.hpp"
#include "tools/outward_services.hpp"
#include "tools/tool_arm.hpp"

namespace qyx::tools {

inline constexpr const char* kAutocadProcessCheck =
    "$p=Get-Process acad -ErrorAction SilentlyContinue; if(-not $p){'NO_ACAD'} elseif(@($p|Where-Object "
    "{$_.Responding}).Count -eq 0){'NOT_RESPONDING'} else {'OK'}";
inline constexpr const char* kAutocadDocumentCheck =
    "import win32com.client as w\n"
    "try:\n"
    "    app=w.GetActiveObject('AutoCAD.Application')\n"
    "    d=app.ActiveDocument\n"
    "    print('OK' if d is not None else 'NO_DOC')\n"
    "except Exception as e:\n"
    "    print('COM_ERR:'+str(e)[:150])";

// `args` as the model wrote them: the inner arguments are read by the inner tool's own types.
ArmReply run_local_tool(std::string_view name, const nlohmann::json& args, const agent::ToolExecContext& ctx,
                        std::stop_token stop, const OutwardServices& services);

// Nothing when AutoCAD is ready (or the check is off), else the failure text. A result is
// reused for 20 s, whatever it says.
std::optional<std::string> autocad_preflight(const hub::HubDispatchPtr& hub, std::stop_token stop);
// Forgets the cached result (tests).
void reset_autocad_preflight();

// For a direct MCP call of the "autocad" server (any case): the preflight's failure as the
// call's outcome; not mine when the call may go out.
ArmReply run_mcp_preflight(std::string_view name, const agent::ToolExecContext& ctx, std::stop_token stop);

}  // namespace qyx::tools
