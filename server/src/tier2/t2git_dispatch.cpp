#include "tier2/t2git_dispatch.hpp"

namespace qyx::tier2 {

tools::ArmReply t2git_dispatch(const T2Call& call) {
  if (t2_owner(call.name) != T2Owner::t2git) return tools::ArmReply::not_mine();
  return tools::ArmReply::not_mine();
}

}  // namespace qyx::tier2
