/*
 * Walks four tool families in a fixed order and returns the first reply whose `mine` is set, once
 * t2_owner has assigned the name here.
 */
#include "tier2/t2git_dispatch.hpp"

#include "tier2/history_tools.hpp"
#include "tier2/report_tools.hpp"
#include "tier2/review_tools.hpp"
#include "tier2/searxng_tools.hpp"

namespace qyx::tier2 {

tools::ArmReply t2git_dispatch(const T2Call& call) {
  if (t2_owner(call.name) != T2Owner::t2git) return tools::ArmReply::not_mine();
  for (auto family : {review_tool, history_tool, report_tool, searxng_tool})
    if (tools::ArmReply r = family(call); r.mine) return r;
  return tools::ArmReply::not_mine();
}

}  // namespace qyx::tier2
