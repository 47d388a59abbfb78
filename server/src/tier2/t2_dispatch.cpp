#include "tier2/t2_dispatch.hpp"

#include "tier2/t2a_dispatch.hpp"
#include "tier2/t2b_dispatch.hpp"
#include "tier2/t2git_dispatch.hpp"
#include "tools/area_arms.hpp"

namespace qyx::tier2 {

tools::ArmReply dispatch_t2_tool(std::string_view name, const nlohmann::json& args, const agent::ToolExecContext& ctx,
                                 const tools::OutwardServices& services, std::stop_token stop) {
  // Most calls that reach here are no tier-2 tool at all: one look at the table declines them.
  if (t2_owner(name) == T2Owner::none) return tools::ArmReply::not_mine();
  const T2Call call{name, args, ctx, services, std::move(stop)};
  for (auto dispatcher : {t2a_dispatch, t2git_dispatch, t2b_dispatch})
    if (tools::ArmReply r = dispatcher(call); r.mine) return r;
  return tools::ArmReply::not_mine();
}

void install_t2_dispatch() { tools::install_t2_arm(dispatch_t2_tool); }

}  // namespace qyx::tier2
