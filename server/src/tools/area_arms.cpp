#include "tools/area_arms.hpp"

#include <mutex>
#include <utility>

namespace qyx::tools {

namespace {

struct Arms {
  std::mutex mu;
  AreaArm pack;
  AreaArm t2;
};

Arms& arms() {
  static Arms a;
  return a;
}

AreaArm install(AreaArm Arms::*slot, AreaArm arm) {
  std::lock_guard lk(arms().mu);
  return std::exchange(arms().*slot, std::move(arm));
}

ArmReply ask(AreaArm Arms::*slot, std::string_view name, const nlohmann::json& args, const hub::HubDispatchPtr& hub,
             std::string_view project, std::stop_token stop) {
  AreaArm arm;
  {
    std::lock_guard lk(arms().mu);
    arm = arms().*slot;
  }
  if (!arm) return ArmReply::not_mine();
  return arm(name, args, hub, project, std::move(stop));
}

}  // namespace

AreaArm install_pack_arm(AreaArm arm) { return install(&Arms::pack, std::move(arm)); }
AreaArm install_t2_arm(AreaArm arm) { return install(&Arms::t2, std::move(arm)); }

ArmReply dispatch_pack_tool(std::string_view name, const nlohmann::json& args, const hub::HubDispatchPtr& hub,
                            std::string_view project, std::stop_token stop) {
  return ask(&Arms::pack, name, args, hub, project, std::move(stop));
}

ArmReply dispatch_t2_tool(std::string_view name, const nlohmann::json& args, const hub::HubDispatchPtr& hub,
                          std::string_view project, std::stop_token stop) {
  return ask(&Arms::t2, name, args, hub, project, std::move(stop));
}

}  // namespace qyx::tools
