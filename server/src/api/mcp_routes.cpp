/*
 * Manages the stored list of MCP servers and puts single questions to them. Listing, adding,
 * updating, deleting and importing work on the stored configuration; the two tool routes look a
 * server up by name, start its process, shake hands, send one request and end it, so no session
 * outlives the HTTP request. Input is read first and the work then runs inside guarded(). A failed
 * lookup answers 404, a failed exchange 502, and a failed edit 409 or 500 depending on whether the
 * list could be read.
 */
#include "api/mcp_routes.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "api/chat_frame.hpp"
#include "common/core/record_reader.hpp"
#include "common/core/strings.hpp"
#include "common/net/query_fields.hpp"
#include "plugins/mcp_stdio.hpp"
#include "plugins/server_mcp.hpp"

namespace qyx::api {

// args may be left out and is then empty. There is no env here; of these request bodies only
// McpUpdateReq has such a member.
struct AddMcpReq {
  std::string name;
  std::string command;
  std::vector<std::string> args;
};
// Optional members keep "absent" apart from "empty": without args the stored list stays, while an
// empty array clears it.
struct McpUpdateReq {
  std::optional<std::string> command;
  std::optional<std::vector<std::string>> args;
  std::optional<std::map<std::string, std::string>> env;
};
// The configuration arrives as a string inside the JSON body and is parsed by the import function,
// not by the record reader.
struct ImportMcpReq {
  std::string text;
};
struct McpCallReq {
  std::string server;
  std::string tool;
  nlohmann::json arguments;  // absent: null
};

}  // namespace qyx::api

namespace qyx::core {
// The specialisations in this block must come before the handlers, whose record_body calls
// instantiate the reader for these types. Members marked required have to be in the body; the
// others keep their default when absent.
inline constexpr FieldOps kAddMcpReqFields[] = {required<&api::AddMcpReq::name>("name"),
                                                required<&api::AddMcpReq::command>("command"),
                                                field<&api::AddMcpReq::args>("args")};
inline constexpr RecordSpec kAddMcpReqSpec{"AddMcpReq", kAddMcpReqFields};
template <>
struct RecordTraits<api::AddMcpReq> : RecordOf<kAddMcpReqSpec> {};

inline constexpr FieldOps kMcpUpdateReqFields[] = {field<&api::McpUpdateReq::command>("command"),
                                                   field<&api::McpUpdateReq::args>("args"),
                                                   field<&api::McpUpdateReq::env>("env")};
inline constexpr RecordSpec kMcpUpdateReqSpec{"McpUpdateReq", kMcpUpdateReqFields};
template <>
struct RecordTraits<api::McpUpdateReq> : RecordOf<kMcpUpdateReqSpec> {};

inline constexpr FieldOps kImportMcpReqFields[] = {required<&api::ImportMcpReq::text>("text")};
inline constexpr RecordSpec kImportMcpReqSpec{"ImportMcpReq", kImportMcpReqFields};
template <>
struct RecordTraits<api::ImportMcpReq> : RecordOf<kImportMcpReqSpec> {};

inline constexpr FieldOps kMcpCallReqFields[] = {required<&api::McpCallReq::server>("server"),
                                                 required<&api::McpCallReq::tool>("tool"),
                                                 field<&api::McpCallReq::arguments>("arguments")};
inline constexpr RecordSpec kMcpCallReqSpec{"McpCallReq", kMcpCallReqFields};
template <>
struct RecordTraits<api::McpCallReq> : RecordOf<kMcpCallReqSpec> {};
}  // namespace qyx::core

namespace qyx::api {

using nlohmann::json;
using nlohmann::ordered_json;
using plugins::ServerCfg;

namespace {

net::ErrorReply server_not_found() { return net::error_reply(404, "mcp server not found"); }

// A list that does not read is the caller's to mend (409); any other failure is the write's.
net::ErrorReply edit_failure(const std::string& error) {
  // The cause is recognised by how the message begins, so text put in front of kServerMcpBroken
  // would turn the 409 into a 500.
  return net::error_reply(error.starts_with(plugins::kServerMcpBroken) ? 409 : 500, error);
}

// Names are compared exactly, and the first match wins. Both callers answer nullopt with 404.
std::optional<ServerCfg> find_server(const std::string& name) {
  for (auto& c : plugins::load_server_mcp_configs())
    if (c.name == name) return std::move(c);
  return std::nullopt;
}

// Starts the server, runs the handshake and the one request, and ends the process whatever
// came of them, before the caller answers.
std::expected<json, std::string> one_exchange(const ServerCfg& cfg, std::uint64_t id, std::string_view method,
                                              const json& params) {
  auto session = plugins::mcp_stdio_spawn(cfg);
  // Nothing was started in this case, so there is no child to end.
  if (!session) return std::unexpected(session.error());
  // The outcome is held in a variable instead of being returned at once, so that a failed
  // handshake or request also reaches the kill and the wait below.
  std::expected<json, std::string> out = json(nullptr);
  if (auto init = plugins::mcp_stdio_initialize(*session); !init)
    out = std::unexpected(init.error());
  else
    out = plugins::mcp_stdio_request(*session, id, method, params);
  // Ended at once, its whole group with it, and reaped; no shutdown request is sent.
  session->child->kill();
  // Must follow the kill: waiting first could block for as long as the server chose to keep
  // running.
  plugins::wait_child_exit(*session);
  return out;
}

net::Response count_answer(std::size_t n) { return json_answer(json{{"ok", true}, {"servers", n}}); }

}  // namespace

net::Response handle_list_mcp_servers(const AppState&, net::Request&) {
  return guarded([] {
    // This call hands back the read error together with the servers, which the answer below needs.
    const auto listing = plugins::read_server_mcp_configs();
    // ordered_json keeps the order of insertion, so error, if there is one, stands before servers;
    // plain json would sort the keys.
    ordered_json servers = ordered_json::array();
    for (const auto& c : listing.servers) servers.push_back(plugins::server_cfg_json(c));
    ordered_json out;
    // A file that does not read is no empty list: the answer says which file and why.
    if (listing.error) out["error"] = *listing.error;
    out["servers"] = std::move(servers);
    return net::Response::json(200, out);
  });
}

net::Response handle_add_mcp_server(const AppState&, net::Request& req) {
  auto body = record_body<AddMcpReq>(req);
  if (!body) return body.error();
  return guarded([&]() -> net::Response {
    ServerCfg cfg;
    cfg.name = std::string(core::trim_unicode(body->name));
    cfg.command = std::string(core::trim_unicode(body->command));
    // Checked after trimming, so a name or command of blanks alone is refused like an empty one.
    if (cfg.name.empty() || cfg.command.empty()) return net::error_reply(400, "name and command required");
    if (auto bad = name_too_long("name", cfg.name)) return *bad;
    cfg.args = std::move(body->args);
    if (auto r = plugins::upsert_server_mcp_config(cfg); !r) return edit_failure(r.error());
    // Counted from the list loaded again after the save, so entries that were already there are
    // included.
    return count_answer(plugins::load_server_mcp_configs().size());
  });
}

net::Response handle_update_mcp_server(const AppState&, net::Request& req) {
  auto name = path_text(req, "name");
  if (!name) return name.error();
  auto body = record_body<McpUpdateReq>(req);
  if (!body) return body.error();
  return guarded([&]() -> net::Response {
    // Set only inside the callback once the entry is found, which later tells an unknown name from
    // a completed update.
    std::optional<ServerCfg> changed;
    auto saved = plugins::edit_server_mcp_configs_if([&](std::vector<ServerCfg>& list) {
      const auto it = std::find_if(list.begin(), list.end(), [&](const ServerCfg& c) { return c.name == *name; });
      if (it == list.end()) return false;
      // A copy, because the erase below invalidates the iterator and may remove the element it
      // points to.
      ServerCfg c = *it;
      // A blank command keeps the stored one; any other is stored as sent.
      if (body->command && !core::trim_unicode(*body->command).empty()) c.command = *body->command;
      if (body->args) c.args = *body->args;
      if (body->env) c.env = *body->env;
      // Removes every entry of that name before the changed one is appended, so duplicates
      // collapse and the entry moves to the end: a, b, a becomes b, a. The copy has the values of
      // the first match.
      std::erase_if(list, [&](const ServerCfg& e) { return e.name == *name; });
      list.push_back(c);
      changed = std::move(c);
      return true;
    });
    // The write error is looked at first: changed may already be set when saving fails, and must
    // not be answered as a success.
    if (!saved) return edit_failure(saved.error());
    if (!changed) return server_not_found();
    ordered_json out;
    out["ok"] = true;
    out["server"] = plugins::server_cfg_json(*changed);
    return net::Response::json(200, out);
  });
}

net::Response handle_delete_mcp_server(const AppState&, net::Request& req) {
  auto name = path_text(req, "name");
  if (!name) return name.error();
  return guarded([&]() -> net::Response {
    // Set by the callback to the length after the removal. Unlike the update, an unknown name is
    // no error here: nothing is erased and the count is answered with ok.
    std::size_t left = 0;
    auto saved = plugins::edit_server_mcp_configs([&](std::vector<ServerCfg>& list) {
      std::erase_if(list, [&](const ServerCfg& c) { return c.name == *name; });
      left = list.size();
    });
    // A removal that did not reach the disk is no success: the entry would come back.
    if (!saved) return edit_failure(saved.error());
    return count_answer(left);
  });
}

net::Response handle_import_mcp_servers(const AppState&, net::Request& req) {
  auto body = record_body<ImportMcpReq>(req);
  if (!body) return body.error();
  return guarded([&]() -> net::Response {
    auto added = plugins::import_mcp_servers_json(body->text);
    // The import supplies its own status with the message, so edit_failure is not used here.
    if (!added) return net::error_reply(added.error().status, added.error().message);
    return json_answer(json{{"added", *added}, {"ok", true}});
  });
}

net::Response handle_list_mcp_tools(const AppState&, net::Request& req) {
  auto q = net::query_fields(req, {{"server", true}});
  if (!q) return q.error();
  return guarded([&]() -> net::Response {
    // The iterator is used unchecked, relying on query_fields to have refused a request that lacks
    // server.
    const auto cfg = find_server(q->find("server")->second);
    if (!cfg) return server_not_found();
    auto r = one_exchange(*cfg, 2, "tools/list", json::object());
    if (!r) return net::error_reply(502, r.error());
    // A result without a tools array is answered as an empty list, not as a failure.
    json tools = json::array();
    if (r->is_object())
      if (const auto it = r->find("tools"); it != r->end() && it->is_array()) tools = std::move(*it);
    return json_answer(json{{"server", cfg->name}, {"tools", std::move(tools)}});
  });
}

net::Response handle_mcp_call(const AppState&, net::Request& req) {
  auto body = record_body<McpCallReq>(req);
  if (!body) return body.error();
  return guarded([&]() -> net::Response {
    const auto cfg = find_server(body->server);
    if (!cfg) return server_not_found();
    // Arguments left out of the body are passed on as JSON null, not as an empty object.
    auto r = one_exchange(*cfg, 3, "tools/call", json{{"arguments", body->arguments}, {"name", body->tool}});
    if (!r) return net::error_reply(502, r.error());
    // ok says only that the exchange worked. MCP reports a tool's own failure inside the result,
    // through isError, and the result is passed on as it came.
    return json_answer(json{{"ok", true}, {"result", std::move(*r)}});
  });
}

}  // namespace qyx::api
