#include "packs/pack_dispatch.hpp"

namespace qyx::packs {

tools::ArmReply dispatch_pack_tool(std::string_view, const nlohmann::json&, const hub::HubDispatchPtr&, std::string_view,
                                   std::stop_token) {
  return tools::ArmReply::not_mine();
}

}  // namespace qyx::packs
