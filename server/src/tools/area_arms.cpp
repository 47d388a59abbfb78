/*
 * Keeps two replaceable callbacks behind one mutex and forwards calls to them. Dispatch copies the
 * callback under the lock and runs the copy after releasing it, so an arm may dispatch or install
 * again without deadlock, and replacing it does not destroy the callable of a call in progress.
 */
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

// Built on first use, so an install during the static initialisation of another file finds it
// ready.
Arms& arms() {
  static Arms a;
  return a;
}

template <class Arm>
Arm install(Arm Arms::*slot, Arm arm) {
  std::lock_guard lk(arms().mu);
  return std::exchange(arms().*slot, std::move(arm));
}

template <class Arm>
Arm installed(Arm Arms::*slot) {
  std::lock_guard lk(arms().mu);
  return arms().*slot;
}

}  // namespace

AreaArm install_pack_arm(AreaArm arm) { return install(&Arms::pack, std::move(arm)); }
AreaArm install_t2_arm(AreaArm arm) { return install(&Arms::t2, std::move(arm)); }

ArmReply dispatch_pack_tool(std::string_view name, const nlohmann::json& args, const agent::ToolExecContext& ctx,
                            const OutwardServices& services, std::stop_token stop) {
  const AreaArm arm = installed(&Arms::pack);
  // Calling an empty std::function throws std::bad_function_call, so an absent arm is answered
  // here.
  if (!arm) return ArmReply::not_mine();
  return arm(name, args, ctx, services, std::move(stop));
}

ArmReply dispatch_t2_tool(std::string_view name, const nlohmann::json& args, const agent::ToolExecContext& ctx,
                          const OutwardServices& services, std::stop_token stop) {
  const AreaArm arm = installed(&Arms::t2);
  if (!arm) return ArmReply::not_mine();
  return arm(name, args, ctx, services, std::move(stop));
}

}  // namespace qyx::tools
