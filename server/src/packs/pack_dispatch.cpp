#include "packs/pack_dispatch.hpp"

#include "tools/area_arms.hpp"

namespace qyx::packs {

tools::ArmReply dispatch_pack_tool(std::string_view, const nlohmann::json&, const hub::HubDispatchPtr&, std::string_view,
                                   std::stop_token) {
  return tools::ArmReply::not_mine();
}

void install_pack_dispatch() { tools::install_pack_arm(dispatch_pack_tool); }

}  // namespace qyx::packs
