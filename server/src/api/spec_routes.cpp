/*
 * Exposes a project's spec files, constitution and converge step over HTTP. Requests pass through
 * one of two readers, spec_query for query strings and body_of for JSON bodies, and both refuse a
 * bad project path before the workflow layer is called. Results of writing calls go through
 * stored, which turns an error into a 400. Converging is the one route that reaches out to the
 * client, running commands there and handing their outcomes to the workflow layer.
 */
#include "api/spec_routes.hpp"

#include "api/chat_frame.hpp"
#include "common/core/record_reader.hpp"
#include "common/net/json_body.hpp"
#include "common/net/query_fields.hpp"
#include "hub/client_hub.hpp"
#include "workflow/constitution.hpp"
#include "workflow/spec_converge.hpp"
#include "workflow/spec_files.hpp"
#include "workflow/spec_status.hpp"

namespace qyx::core {
// A write needs all four keys; content has no default, so leaving it out is refused rather than
// emptying the file.
inline constexpr FieldOps kSpecWriteReqFields[] = {
    required<&api::SpecWriteReq::project>("project"),
    required<&api::SpecWriteReq::slug>("slug"),
    required<&api::SpecWriteReq::file>("file"),
    required<&api::SpecWriteReq::content>("content"),
};
inline constexpr RecordSpec kSpecWriteReqSpec{"SpecWriteReq", kSpecWriteReqFields};
template <>
struct RecordTraits<api::SpecWriteReq> : RecordOf<kSpecWriteReqSpec> {};

inline constexpr FieldOps kSpecCreateReqFields[] = {
    required<&api::SpecCreateReq::project>("project"),
    required<&api::SpecCreateReq::kind>("kind"),
    required<&api::SpecCreateReq::title>("title"),
    field<&api::SpecCreateReq::description>("description"),
};
inline constexpr RecordSpec kSpecCreateReqSpec{"SpecCreateReq", kSpecCreateReqFields};
template <>
struct RecordTraits<api::SpecCreateReq> : RecordOf<kSpecCreateReqSpec> {};

inline constexpr FieldOps kSpecConstitutionReqFields[] = {
    required<&api::SpecConstitutionReq::project>("project"),
    required<&api::SpecConstitutionReq::content>("content"),
};
inline constexpr RecordSpec kSpecConstitutionReqSpec{"SpecConstitutionReq", kSpecConstitutionReqFields};
template <>
struct RecordTraits<api::SpecConstitutionReq> : RecordOf<kSpecConstitutionReqSpec> {};

// Commands may be left out, in which case the spec is converged with no command results.
inline constexpr FieldOps kSpecConvergeReqFields[] = {
    required<&api::SpecConvergeReq::project>("project"),
    required<&api::SpecConvergeReq::slug>("slug"),
    field<&api::SpecConvergeReq::commands>("commands"),
};
inline constexpr RecordSpec kSpecConvergeReqSpec{"SpecConvergeReq", kSpecConvergeReqFields};
template <>
struct RecordTraits<api::SpecConvergeReq> : RecordOf<kSpecConvergeReqSpec> {};
}  // namespace qyx::core

namespace qyx::api {

namespace {

using nlohmann::json;

// Only project is required, because the status and constitution routes use nothing else; a route
// that needs slug must test for it itself. After success, at("project") cannot throw.
auto spec_query(const net::Request& req)
    -> std::expected<std::map<std::string, std::string, std::less<>>, net::ErrorReply> {
  auto q = net::query_fields(req, {{"project", true}, {"slug", false}, {"file", false}});
  if (!q) return std::unexpected(std::move(q.error()));
  if (auto bad = project_path_refusal(q->at("project"))) return std::unexpected(std::move(*bad));
  return q;
}

// T needs a RecordTraits specialisation above and a project member, since the path check is done
// here for every body type.
template <class T>
std::expected<T, net::ErrorReply> body_of(const net::Request& req) {
  auto body = net::json_body<T>(req, [](std::string_view t) { return core::read_json_text<T>(t); });
  if (body)
    if (auto bad = project_path_refusal(body->project)) return std::unexpected(std::move(*bad));
  return body;
}

// What converge_spec reads of one client answer: `ok` and `code` copied as they came (null
// when absent or not an object); a failed dispatch is ok false, code -1.
json command_result(const std::string& cmd, const std::expected<json, std::string>& r) {
  if (!r) return json{{"cmd", cmd}, {"code", -1}, {"ok", false}};
  // The contains test must come first, as operator[] on a const json does not handle an absent
  // key. An answer {"ok": true, "code": 0} is copied as is, {"ok": true} gets code null, and a
  // bare string gives null for both.
  auto member = [&](const char* key) { return r->is_object() && r->contains(key) ? (*r)[key] : json(nullptr); };
  return json{{"cmd", cmd}, {"code", member("code")}, {"ok", member("ok")}};
}

// The store's object on success, 400 with its text otherwise.
net::Response stored(const workflow::SpecResult& r) {
  if (!r) return net::error_reply(400, r.error());
  return net::Response::json(200, *r);
}

}  // namespace

net::Response handle_get_spec_status(const AppState&, net::Request& req) {
  auto q = spec_query(req);
  if (!q) return q.error();
  return net::Response::json(200, workflow::spec_status_all(q->at("project")));
}

net::Response handle_read_spec(const AppState&, net::Request& req) {
  auto q = spec_query(req);
  if (!q) return q.error();
  auto slug = q->find("slug");
  // An absent slug is a 400, while a file that cannot be read is a 404. Without a file name
  // spec.md is read, and the answer names the file used.
  if (slug == q->end()) return net::error_reply(400, "slug required");
  auto file = q->find("file");
  const std::string name = file == q->end() ? "spec.md" : file->second;
  auto content = workflow::read_spec_file(q->at("project"), slug->second, name);
  if (!content) return net::error_reply(404, content.error());
  return net::Response::json(200, json{{"content", *content}, {"file", name}, {"ok", true}, {"slug", slug->second}});
}

net::Response handle_write_spec(const AppState&, net::Request& req) {
  auto b = body_of<SpecWriteReq>(req);
  if (!b) return b.error();
  return stored(workflow::write_spec_file(b->project, b->slug, b->file, b->content));
}

net::Response handle_create_spec(const AppState&, net::Request& req) {
  auto b = body_of<SpecCreateReq>(req);
  if (!b) return b.error();
  return stored(workflow::spec_create(b->project, b->kind, b->title, b->description));
}

net::Response handle_get_spec_constitution(const AppState&, net::Request& req) {
  auto q = spec_query(req);
  if (!q) return q.error();
  auto text = workflow::read_constitution(q->at("project"));
  // No constitution is not an error: content is null with ok true, which keeps it distinct from an
  // empty text.
  return net::Response::json(200, json{{"content", text ? json(*text) : json(nullptr)}, {"ok", true}});
}

net::Response handle_save_spec_constitution(const AppState&, net::Request& req) {
  auto b = body_of<SpecConstitutionReq>(req);
  if (!b) return b.error();
  return stored(workflow::write_constitution(b->project, b->content));
}

// Runs the given commands through the client, one after another, and converges the spec on their
// outcomes.
net::Response handle_converge_spec(const AppState& st, net::Request& req) {
  auto b = body_of<SpecConvergeReq>(req);
  if (!b) return b.error();
  // Checked before the loop, so a bad project or slug is refused before a command has run and had
  // effects on the client.
  if (auto target = workflow::check_converge_target(b->project, b->slug); !target)
    return net::error_reply(400, target.error());
  std::vector<json> results;
  // Commands past kConvergeRouteCommands are not run and leave no result. A failed command does
  // not stop the loop; it is recorded and the next one runs, so results keep the order of the
  // commands.
  for (std::size_t i = 0; i < b->commands.size() && i < kConvergeRouteCommands; ++i) {
    const std::string& cmd = b->commands[i];
    // The project folder is the working directory, so relative paths in a command start there.
    const json args{{"cmd", cmd}, {"cwd", b->project}, {"kind", "cmd"}};
    results.push_back(command_result(cmd, hub::call_client_for_tools(hub_for(st, req).get(), "local_exec", args)));
  }
  return stored(workflow::converge_spec(b->project, b->slug, results));
}

}  // namespace qyx::api
