/*
 * Sets a chat's project folder and plans or runs the initialisation of that folder. The first
 * handler takes the path from the body and saves it once it passes the refusal check. The second
 * works on the path stored in the chat and takes none from the body, so a different folder has to
 * be set first.
 */
#include "api/chat_project_routes.hpp"

#include <optional>
#include <string>

#include "agent/assist_text.hpp"
#include "api/chat_frame.hpp"
#include "common/core/record_reader.hpp"
#include "project_init/initialize_project.hpp"
#include "project_init/project_init.hpp"

namespace qyx::api {

struct ProjectReq {
  std::string project_path;
};
struct ProjectInitReq {
  // Off by default, so a body without it gets the plan and starts nothing.
  bool confirm = false;
  bool gitlab = false;  // nothing calls out to GitLab unless asked
  std::optional<std::string> name;
};

}  // namespace qyx::api

namespace qyx::core {
// Required, because the default empty string could not be told from a path sent empty.
inline constexpr FieldOps kProjectReqFields[] = {required<&api::ProjectReq::project_path>("project_path")};
inline constexpr RecordSpec kProjectReqSpec{"ProjectReq", kProjectReqFields};
template <>
struct RecordTraits<api::ProjectReq> : RecordOf<kProjectReqSpec> {};

inline constexpr FieldOps kProjectInitReqFields[] = {
    field<&api::ProjectInitReq::confirm>("confirm"),
    field<&api::ProjectInitReq::gitlab>("gitlab"),
    field<&api::ProjectInitReq::name>("name"),
};
inline constexpr RecordSpec kProjectInitReqSpec{"ProjectInitReq", kProjectInitReqFields};
template <>
struct RecordTraits<api::ProjectInitReq> : RecordOf<kProjectInitReqSpec> {};
}  // namespace qyx::core

namespace qyx::api {

using nlohmann::json;

net::Response handle_set_chat_project(const AppState& state, net::Request& req) {
  auto id = path_text(req, "id");
  if (!id) return id.error();
  auto body = record_body<ProjectReq>(req);
  if (!body) return body.error();
  // Quotes are removed before the check, so the text that is checked is the very one saved and
  // returned.
  const std::string path = assist::unquote_arg(body->project_path);
  if (auto bad = project_path_refusal(path, true)) return *bad;
  return guarded([&]() -> net::Response {
    auto chat = change_chat(state, *id, [&](store::Chat& c) { c.project_path = path; });
    if (!chat) return chat.error();
    // The status is worked out after the save and outside the change, so the store is not held for
    // it.
    return json_answer(
        json{{"agent_init", project_init::project_init_status(path)}, {"ok", true}, {"project_path", path}});
  });
}

net::Response handle_init_chat_project(const AppState& state, net::Request& req) {
  auto id = path_text(req, "id");
  if (!id) return id.error();
  auto body = record_body<ProjectInitReq>(req);
  if (!body) return body.error();
  auto chat = chat_of(state, *id);
  if (!chat) return chat.error();
  // A chat stored with such a folder before it was refused is not initialised there either.
  if (auto bad = project_path_refusal(chat->project_path, true)) return *bad;
  return guarded([&]() -> net::Response {
    if (!body->confirm) return json_answer(project_init::project_init_plan(chat->project_path));
    project_init::InitRequest init;
    init.folder = chat->project_path;
    init.name = body->name;
    init.confirm = true;
    init.gitlab = body->gitlab;
    auto report = project_init::initialize_project(init, hub_for(state, req));
    // The error goes out as plain text, so a client must not parse this 500 as the JSON report.
    if (!report) return net::Response::text(500, report.error());
    return json_answer(*report);
  });
}

}  // namespace qyx::api
