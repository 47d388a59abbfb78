#include "api/code_search_routes.hpp"

#include "api/chat_frame.hpp"
#include "common/core/record_reader.hpp"
#include "search/code_search.hpp"

namespace qyx::core {
inline constexpr FieldOps kCodeSearchReqFields[] = {
    required<&api::CodeSearchReq::project>("project"),
    required<&api::CodeSearchReq::query>("query"),
    field<&api::CodeSearchReq::limit>("limit"),
    field<&api::CodeSearchReq::saved>("saved"),
};
inline constexpr RecordSpec kCodeSearchReqSpec{"CodeSearchReq", kCodeSearchReqFields};
template <>
struct RecordTraits<api::CodeSearchReq> : RecordOf<kCodeSearchReqSpec> {};
}  // namespace qyx::core

namespace qyx::api {

namespace {

constexpr std::uint64_t kDefaultCodeSearchLimit = 20;

// The search's answer as it is, except its failure object, which this route writes as
// {"ok":false,"error":...} in that order.
net::Response search_answer(const nlohmann::json& r) {
  const bool failure = r.is_object() && r.size() == 2 && r.contains("error") && r.contains("ok") && r["ok"] == false;
  if (!failure) return net::Response::json(200, r);
  return net::Response::json(200, nlohmann::ordered_json{{"ok", false}, {"error", r["error"]}});
}

}  // namespace

std::expected<CodeSearchReq, net::ErrorReply> extract_code_search_req(const net::Request& req) {
  return record_body<CodeSearchReq>(req);
}

nlohmann::json code_search_args(const CodeSearchReq& r) {
  // The search clamps the limit itself (0 is used as 1), so it is passed on as given.
  return nlohmann::json{{"query", r.query}, {"limit", r.limit.value_or(kDefaultCodeSearchLimit)}, {"saved", r.saved}};
}

net::Response handle_code_search(const AppState& state, net::Request& req) {
  auto body = extract_code_search_req(req);
  if (!body) return body.error();
  if (auto bad = project_path_refusal(body->project)) return *bad;
  return guarded([&]() -> net::Response {
    // The wait for the client's job holds this request's thread only; the search reports every
    // failure inside its object.
    const search::JobSender send = search::hub_job_sender(hub_for(state, req));
    return search_answer(search::code_search(send, code_search_args(*body), body->project));
  });
}

}  // namespace qyx::api
