/*
 * Turns JSON requests into edits of the stored MCP server list or into one tool call. Each
 * body-taking handler first gets an object from object_body, then checks member types, and only
 * then reaches the list, so a malformed body is answered with 422 and nothing is written. Edits
 * run as callbacks inside change_mcp_servers, and the catalogue is invalidated after a successful
 * one. The handlers keep no state of their own between requests.
 */
#include "mcp/mcp_local_api.hpp"

#include <algorithm>
#include <optional>

#include "common/core/server_name.hpp"
#include "common/core/strings.hpp"
#include "common/net/json_body.hpp"
#include "mcp/mcp_config.hpp"
#include "mcp/mcp_host.hpp"
#include "mcp/mcp_oauth_signin.hpp"
#include "ui_server/local_access.hpp"

namespace qyx::client::mcp {

using json = nlohmann::json;

namespace {

constexpr const char* kLoopbackOnly = "local API: loopback only";
// An env or header value equal to this text stands for "unchanged": apply puts the stored value
// back in its place.
constexpr const char* kMasked = "••••";

// The refusal comes before the body is read or anything is loaded.
net::Handler guarded(std::uint16_t port, net::Handler h) { return ui_server::local_only(port, kLoopbackOnly, std::move(h)); }

// The 422 of the body extraction, for a member the handler reads itself.
net::ErrorReply refusal(const std::string& why) {
  return net::error_reply(422, "Failed to deserialize the JSON body into the target type: " + why);
}

// Yields a refusal, or nullopt when the member is acceptable. An absent member fails only if
// required, but a present one must have the type even when optional, so {"note": null} is refused.
std::optional<net::ErrorReply> wrong(const json& body, const char* key, json::value_t type, bool required) {
  auto it = body.find(key);
  if (it == body.end()) {
    if (required) return refusal(std::string("missing field `") + key + "`");
    return std::nullopt;
  }
  // number_unsigned accepts a number of any kind; other types must match exactly, so {"enabled":
  // 1} does not pass for a boolean.
  const bool ok = type == json::value_t::number_unsigned ? it->is_number() : it->type() == type;
  if (!ok) return refusal(std::string("invalid type for `") + key + "`");
  return std::nullopt;
}

std::expected<json, net::ErrorReply> object_body(const net::Request& req) {
  auto body = net::json_value_body(req);
  if (!body) return std::unexpected(body.error());
  // The handlers look members up by key, which needs an object: nlohmann throws or misbehaves on
  // an array or a plain string.
  if (!body->is_object()) return std::unexpected(refusal("expected an object"));
  return *body;
}

// An existing entry keeps every member the body does not carry but `enabled`: an absent one
// switches the entry on, as for a new entry (the page's edit sends none, so saving a filled-in
// entry switches it on). An env value the page got masked and sent back keeps its stored value.
std::optional<net::ErrorReply> apply(const json& b, ServerCfg& c, bool existing) {
  using V = json::value_t;
  // All top-level types are checked before the first assignment to c, so the get calls below
  // cannot throw. Elements inside args, env and headers are checked later, where they are copied.
  for (const char* k : {"name", "command", "url", "transport", "oauth_token_url", "oauth_client_id",
                        "oauth_client_secret", "oauth_scope", "oauth_auth_url", "oauth_redirect_uri", "note"})
    if (auto e = wrong(b, k, V::string, false)) return e;
  if (auto e = wrong(b, "args", V::array, false)) return e;
  if (auto e = wrong(b, "env", V::object, false)) return e;
  if (auto e = wrong(b, "headers", V::object, false)) return e;
  if (auto e = wrong(b, "enabled", V::boolean, false)) return e;
  auto text = [&](const char* k, std::string& out) {
    // contains must come first: operator[] on a const json has no defined result for an absent
    // key.
    if (b.contains(k)) out = b[k].get<std::string>();
    else if (!existing) out.clear();
  };
  // Has to run before the command block, which compares the command with the url as this body
  // leaves it.
  text("url", c.url);
  if (b.contains("command")) {
    const std::string cmd = b["command"].get<std::string>();
    // The catalogue shows an HTTP server's url as its command; it is not a program to store.
    if (!(existing && !c.url.empty() && cmd == c.url)) c.command = cmd;
  } else if (!existing) {
    c.command.clear();
  }
  // name is not among these because the caller settles it, and note has its own rule at the end.
  for (auto [k, m] : {std::pair{"transport", &c.transport}, {"oauth_token_url", &c.oauth_token_url},
                      {"oauth_client_id", &c.oauth_client_id}, {"oauth_client_secret", &c.oauth_client_secret},
                      {"oauth_scope", &c.oauth_scope}, {"oauth_auth_url", &c.oauth_auth_url},
                      {"oauth_redirect_uri", &c.oauth_redirect_uri}})
    text(k, *m);
  if (b.contains("args")) {
    // Collected aside and moved in at the end, so a non-string element leaves c.args whole.
    std::vector<std::string> args;
    for (const auto& a : b["args"]) {
      if (!a.is_string()) return refusal("invalid type for `args`");
      args.push_back(a.get<std::string>());
    }
    c.args = std::move(args);
  }
  // Replaces the whole map, so a key the body leaves out is dropped. out stays untouched while
  // next is built, because masked values are looked up in it. Stored {A: x, B: y} with a body of
  // {A: ••••, C: z} becomes {A: x, C: z}. A masked value under a key not stored before is kept as
  // literal text.
  auto map = [&](const char* k, std::map<std::string, std::string>& out, bool keep_masked) -> std::optional<net::ErrorReply> {
    if (!b.contains(k)) return std::nullopt;
    std::map<std::string, std::string> next;
    for (const auto& [key, v] : b[k].items()) {
      if (!v.is_string()) return refusal(std::string("invalid type for `") + k + "`");
      const std::string value = v.get<std::string>();
      auto old = out.find(key);
      next[key] = keep_masked && value == kMasked && old != out.end() ? old->second : value;
    }
    out = std::move(next);
    return std::nullopt;
  };
  if (auto e = map("env", c.env, true)) return e;
  if (auto e = map("headers", c.headers, true)) return e;
  c.enabled = b.contains("enabled") ? b["enabled"].get<bool>() : true;
  // An empty note counts as absent, so an existing entry keeps the note it has.
  if (b.contains("note") && !b["note"].get<std::string>().empty()) c.note = b["note"].get<std::string>();
  return std::nullopt;
}

// Applies the body twice: first to a blank probe, which validates it and supplies the values for
// naming and for a new entry, then, if the name is already listed, to the stored entry itself.
net::Response save_local_mcp(net::Request& req) {
  auto body = object_body(req);
  if (!body) return body.error();
  const json& b = *body;
  ServerCfg probe;
  if (auto e = apply(b, probe, false)) return *e;
  std::string name(core::trim_unicode(b.value("name", std::string())));
  if (name.empty()) name = std::string(core::trim_unicode(probe.url));
  if (name.empty()) name = core::derive_server_name(probe.command, probe.args);
  std::optional<net::ErrorReply> rejected;
  auto saved = change_mcp_servers([&](std::vector<ServerCfg>& list) {
    // Names decide identity: the first entry with this name is updated and a later duplicate is
    // left alone.
    auto it = std::ranges::find_if(list, [&](const ServerCfg& s) { return s.name == name; });
    if (it == list.end()) {
      probe.name = name;
      list.push_back(probe);
    } else {
      // existing = true lets absent members keep their stored values. The same body already passed
      // on the probe, and the type checks do not depend on the entry.
      rejected = apply(b, *it, true);
    }
  });
  if (rejected) return *rejected;
  if (!saved) return net::Response::text(400, saved.error());
  invalidate_mcp_catalog();
  return net::Response::json(200, json{{"name", name}, {"ok", true}});
}

// Removes every entry with the name. A name that is not listed is no error: the answer is still
// ok.
net::Response delete_local_mcp(net::Request& req) {
  auto body = object_body(req);
  if (!body) return body.error();
  if (auto e = wrong(*body, "name", json::value_t::string, true)) return *e;
  const std::string name = (*body)["name"];
  auto saved = change_mcp_servers([&](std::vector<ServerCfg>& list) { std::erase_if(list, [&](const ServerCfg& s) { return s.name == name; }); });
  if (!saved) return net::Response::text(400, saved.error());
  invalidate_mcp_catalog();
  return net::Response::json(200, json{{"ok", true}});
}

net::Response enable_local_mcp(net::Request& req) {
  auto body = object_body(req);
  if (!body) return body.error();
  if (auto e = wrong(*body, "name", json::value_t::string, true)) return *e;
  if (auto e = wrong(*body, "enabled", json::value_t::boolean, true)) return *e;
  const std::string name = (*body)["name"];
  const bool enabled = (*body)["enabled"];
  // The first entry of the name, seen before anything is written: an unknown name leaves the
  // file as it is.
  const auto list = load_mcp_servers();
  if (std::ranges::none_of(list, [&](const ServerCfg& s) { return s.name == name; }))
    return net::Response::text(400, "server not found");
  // The list can change between the check above and this callback, so the callback reports for
  // itself whether it met the entry.
  bool found = false;
  auto saved = change_mcp_servers([&](std::vector<ServerCfg>& l) {
    auto it = std::ranges::find_if(l, [&](const ServerCfg& s) { return s.name == name; });
    if (it == l.end()) return;
    found = true;
    it->enabled = enabled;
  });
  if (!saved) return net::Response::text(400, saved.error());
  if (!found) return net::Response::text(400, "server not found");
  invalidate_mcp_catalog();
  return net::Response::json(200, json{{"ok", true}});
}

// Once the body is accepted the status is 200, whatever mcp_call_tool returns, so a caller has to
// look into the JSON for the outcome.
net::Response call_local_mcp(net::Request& req) {
  auto body = object_body(req);
  if (!body) return body.error();
  if (auto e = wrong(*body, "server", json::value_t::string, true)) return *e;
  if (auto e = wrong(*body, "tool", json::value_t::string, true)) return *e;
  // Absent arguments become null, and a present value is handed on without a type check.
  const json arguments = body->contains("arguments") ? (*body)["arguments"] : json(nullptr);
  return net::Response::json(200, mcp_call_tool((*body)["server"], (*body)["tool"], arguments));
}

}  // namespace

// The loopback check belongs to each route, not to the router: a handler registered here without
// guarded would answer any peer.
void mount_mcp_local_api(net::Router& router, std::uint16_t ui_port) {
  router.get("/api/local/mcp", guarded(ui_port, [](net::Request&) {
    json cat = get_mcp_catalog();
    // A list that does not read is said, not shown as no servers.
    if (auto problem = mcp_servers_file_problem()) cat["error"] = *problem;
    return net::Response::json(200, cat);
  }));
  router.post("/api/local/mcp", guarded(ui_port, save_local_mcp));
  router.post("/api/local/mcp/call", guarded(ui_port, call_local_mcp));
  router.post("/api/local/mcp/delete", guarded(ui_port, delete_local_mcp));
  router.post("/api/local/mcp/enable", guarded(ui_port, enable_local_mcp));
  mount_mcp_oauth_routes(router, ui_port);
}

}  // namespace qyx::client::mcp
