/*
 * Passes a user's decision to the tool call that waits for it, found by the token in the path.
 */
#include "api/approval_routes.hpp"

#include "common/core/record_reader.hpp"
#include "common/net/json_body.hpp"
#include "tools/approvals.hpp"

namespace qyx::core {
inline constexpr FieldOps kApprovalReqFields[] = {required<&api::ApprovalReq::allow>("allow")};
inline constexpr RecordSpec kApprovalReqSpec{"ApprovalReq", kApprovalReqFields};
template <>
struct RecordTraits<api::ApprovalReq> : RecordOf<kApprovalReqSpec> {};
}  // namespace qyx::core

namespace qyx::api {

net::Response post_approval(const AppState&, net::Request& req) {
  auto body = net::json_body<ApprovalReq>(req, [](std::string_view t) { return core::read_json_text<ApprovalReq>(t); });
  if (!body) return body.error();
  const bool delivered = tools::decide_approval(std::string(req.param("token")), body->allow);
  // The status is 200 even when no call was waiting; only "ok" tells the two cases apart, while
  // "allow" repeats what was sent.
  return net::Response::json(200, nlohmann::json{{"allow", body->allow}, {"ok", delivered}});
}

}  // namespace qyx::api
