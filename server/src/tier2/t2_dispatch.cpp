#include "tier2/t2_dispatch.hpp"

#include "tools/area_arms.hpp"

namespace qyx::tier2 {

tools::ArmReply dispatch_t2_tool(std::string_view, const nlohmann::json&, const hub::HubDispatchPtr&, std::string_view,
                                 std::stop_token) {
  return tools::ArmReply::not_mine();
}

void install_t2_dispatch() { tools::install_t2_arm(dispatch_t2_tool); }

}  // namespace qyx::tier2
