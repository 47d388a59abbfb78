#include "tier2/t2_dispatch.hpp"

#include "tier2/t2b_dispatch.hpp"
#include "tools/area_arms.hpp"

namespace qyx::tier2 {

tools::ArmReply dispatch_t2_tool(std::string_view name, const nlohmann::json& args, const hub::HubDispatchPtr&,
                                 std::string_view project, std::stop_token) {
  return t2b_dispatch(name, args, project);
}

void install_t2_dispatch() { tools::install_t2_arm(dispatch_t2_tool); }

}  // namespace qyx::tier2
