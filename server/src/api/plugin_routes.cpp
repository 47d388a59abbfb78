/*
 * Turns plugin requests into calls on the plugins library and maps the outcomes to HTTP statuses.
 * A request with a body is first read into one of the structs below through its field table; its
 * handler then trims the id or target, refuses bad input, and only after that starts the work.
 * Installs share one error mapping, and switching and removing share one action helper. The inject
 * route differs: it checks a plugin's token, starts a chat turn and holds the request open until
 * that turn's events have been read.
 */
#include "api/plugin_routes.hpp"

#include <string>

#include "api/chat_frame.hpp"
#include "common/core/constant_time.hpp"
#include "common/core/env.hpp"
#include "common/core/ids.hpp"
#include "common/core/record_reader.hpp"
#include "common/core/strings.hpp"
#include "plugins/manifest.hpp"
#include "plugins/plugin_install.hpp"
#include "plugins/plugin_manager.hpp"
#include "plugins/plugin_services.hpp"
#include "plugins/plugin_state.hpp"
#include "plugins/plugin_utils.hpp"
#include "runner/send.hpp"

namespace qyx::api {

// sha256 and signature are passed on as received; only target is trimmed by the handler.
struct PluginInstallReq {
  std::string target;
  std::string sha256;
  std::string signature;
  bool link = false;
  // The user agreed to run a downloaded bundle that nothing vouches for.
  bool allow_unsigned = false;
};
struct PluginRegistryReq {
  std::string id;
  bool allow_unsigned = false;
};
// The default of enabled does not decide anything for a request that leaves it out, since the
// field table marks it as required.
struct PluginSwitchReq {
  std::string id;
  bool enabled = true;
};
struct PluginRemoveReq {
  std::string id;
};
struct PluginInjectReq {
  std::string plugin_id;
  std::string chat_id;
  std::string message;
};

}  // namespace qyx::api

namespace qyx::core {
// These tables sit in qyx::core because a specialization of RecordTraits has to be declared in a
// namespace enclosing the template. They must also come before the handlers, whose record_body
// calls name these structs. A new member needs an entry here to be read from the body.
inline constexpr FieldOps kPluginInstallReqFields[] = {
    field<&api::PluginInstallReq::target>("target"), field<&api::PluginInstallReq::sha256>("sha256"),
    field<&api::PluginInstallReq::signature>("signature"), field<&api::PluginInstallReq::link>("link"),
    field<&api::PluginInstallReq::allow_unsigned>("allow_unsigned")};
inline constexpr RecordSpec kPluginInstallReqSpec{"PluginInstallReq", kPluginInstallReqFields};
template <>
struct RecordTraits<api::PluginInstallReq> : RecordOf<kPluginInstallReqSpec> {};

// id is not marked as required, so the handler itself answers 400 when it is empty after trimming.
inline constexpr FieldOps kPluginRegistryReqFields[] = {field<&api::PluginRegistryReq::id>("id"),
                                                      field<&api::PluginRegistryReq::allow_unsigned>("allow_unsigned")};
inline constexpr RecordSpec kPluginRegistryReqSpec{"PluginRegistryReq", kPluginRegistryReqFields};
template <>
struct RecordTraits<api::PluginRegistryReq> : RecordOf<kPluginRegistryReqSpec> {};

inline constexpr FieldOps kPluginSwitchReqFields[] = {required<&api::PluginSwitchReq::id>("id"),
                                                      required<&api::PluginSwitchReq::enabled>("enabled")};
inline constexpr RecordSpec kPluginSwitchReqSpec{"PluginSwitchReq", kPluginSwitchReqFields};
template <>
struct RecordTraits<api::PluginSwitchReq> : RecordOf<kPluginSwitchReqSpec> {};

inline constexpr FieldOps kPluginRemoveReqFields[] = {required<&api::PluginRemoveReq::id>("id")};
inline constexpr RecordSpec kPluginRemoveReqSpec{"PluginRemoveReq", kPluginRemoveReqFields};
template <>
struct RecordTraits<api::PluginRemoveReq> : RecordOf<kPluginRemoveReqSpec> {};

// chat_id may be left out because the handler has a fallback for it; the plugin id and the message
// have none.
inline constexpr FieldOps kPluginInjectReqFields[] = {required<&api::PluginInjectReq::plugin_id>("plugin_id"),
                                                      field<&api::PluginInjectReq::chat_id>("chat_id"),
                                                      required<&api::PluginInjectReq::message>("message")};
inline constexpr RecordSpec kPluginInjectReqSpec{"PluginInjectReq", kPluginInjectReqFields};
template <>
struct RecordTraits<api::PluginInjectReq> : RecordOf<kPluginInjectReqSpec> {};
}  // namespace qyx::core

namespace qyx::api {

using nlohmann::json;

namespace {

constexpr std::size_t kAuditItems = 200;
constexpr const char* kBadToken = "bad plugin token";

std::string trimmed(std::string_view s) { return std::string(core::trim_unicode(s)); }

// The header's value when it is visible ASCII and tabs only, trimmed; otherwise none.
std::string presented_token(const net::Request& req) {
  // A missing header and one with a forbidden byte both come back as an empty string, so the
  // caller has a single failure path. A token containing "é" is refused this way, as its UTF-8
  // bytes are above 126.
  const auto v = req.header("x-qyx-plugin-token");
  if (!v) return {};
  for (const char ch : *v) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 32 || c > 126)) return {};
  }
  return std::string(core::trim(*v));
}

// The status hangs on how the error text begins: with kDownloadFailurePrefix it is 502, otherwise
// 500. Putting other words before that prefix would turn a download failure into a 500.
net::Response install_answer(const std::expected<json, std::string>& r) {
  // A download that failed is the remote side's failure, not this server's.
  if (!r) return net::error_reply(r.error().starts_with(plugins::kDownloadFailurePrefix) ? 502 : 500, r.error());
  return json_answer(*r);
}

}  // namespace

// Blocks the caller while it drains the events, and skips malformed ones instead of failing:
// unparsable data becomes a discarded value, which is not an object. Text events with "Hel" and
// "lo" followed by done give "Hello". A stream that ends early gives the text gathered so far,
// possibly none.
std::string read_turn_reply(llm::EventReceiver& events) {
  std::string reply;
  while (auto ev = events.recv()) {
    if (ev->name == "done" || ev->name == "terminal") break;
    if (ev->name != "text") continue;
    const json data = json::parse(ev->data, nullptr, false);
    if (!data.is_object() || data.value("type", json()) != "text") continue;
    if (const auto c = data.find("content"); c != data.end() && c->is_string()) reply += c->get_ref<const std::string&>();
  }
  return reply;
}

net::Response handle_list_plugins(const AppState&, net::Request&) {
  return guarded([] { return json_answer(json{{"plugins", plugins::plugins_to_json()}}); });
}

net::Response handle_list_switched_off_plugins(const AppState&, net::Request&) {
  return guarded([] { return json_answer(json{{"switched_off", plugins::switched_off_plugins_json()}}); });
}

// The list comes from the same plugins_to_json call as the plain listing; the answer differs only
// by its ok member.
net::Response handle_reload_plugins(const AppState&, net::Request&) {
  return guarded([] { return json_answer(json{{"ok", true}, {"plugins", plugins::plugins_to_json()}}); });
}

net::Response handle_get_plugin_audit(const AppState&, net::Request&) {
  return guarded([] { return json_answer(json{{"items", plugins::read_plugin_audit(kAuditItems)}}); });
}

net::Response handle_get_plugin_registry(const AppState&, net::Request&) {
  return guarded([] { return json_answer(json{{"items", plugins::load_plugin_registry()}}); });
}

net::Response handle_install_plugin(const AppState& state, net::Request& req) {
  auto body = record_body<PluginInstallReq>(req);
  if (!body) return body.error();
  return guarded([&]() -> net::Response {
    const std::string target = trimmed(body->target);
    if (target.empty()) return net::error_reply(400, "target is required");
    // The caller's mistake, answered before anything is fetched.
    if (auto refusal = plugins::unverified_link_refusal(target, body->sha256, body->signature, body->allow_unsigned))
      return net::error_reply(400, *refusal);
    return install_answer(plugins::install_plugin_from_url(target, body->sha256, body->signature, body->link,
                                                           hub_for(state, req), {false, body->allow_unsigned}));
  });
}

net::Response handle_install_registry_plugin(const AppState& state, net::Request& req) {
  auto body = record_body<PluginRegistryReq>(req);
  if (!body) return body.error();
  return guarded([&]() -> net::Response {
    const std::string id = trimmed(body->id);
    if (id.empty()) return net::error_reply(400, "id is required");
    // One requester value serves both the check and the install, so the two judge the request by
    // the same allow_unsigned.
    const plugins::InstallRequester who{false, body->allow_unsigned};
    if (auto refusal = plugins::registry_install_refusal(id, who)) return net::error_reply(400, *refusal);
    return install_answer(plugins::run_plugin_manager(json{{"action", "install"}, {"id", id}}, hub_for(state, req), {}, who));
  });
}

namespace {

// One of the plugin manager's actions on an installed plugin, asked by the user through the page.
net::Response user_plugin_action(const AppState& state, net::Request& req, const std::string& action,
                                 const std::string& raw_id) {
  // The checks go from cheap to costly, each with its own status: a malformed id is 400, an id
  // with no plugin folder is 404, and a failed action is 500. The form of the id is checked before
  // it is used to look up a folder.
  const std::string id = trimmed(raw_id);
  if (!plugins::is_plugin_id(id)) return net::error_reply(400, "plugin_manager: нужен корректный id");
  if (auto dir = plugins::resolve_plugin_dir(id); !dir) return net::error_reply(404, dir.error());
  auto r = plugins::run_plugin_manager(json{{"action", action}, {"id", id}}, hub_for(state, req), {},
                                       plugins::kUserInstall);
  if (!r) return net::error_reply(500, r.error());
  return json_answer(*r);
}

}  // namespace

net::Response handle_switch_plugin(const AppState& state, net::Request& req) {
  auto body = record_body<PluginSwitchReq>(req);
  if (!body) return body.error();
  // The one flag picks between two manager actions; the rest of the path is the same as for
  // removal.
  return guarded([&] { return user_plugin_action(state, req, body->enabled ? "enable" : "disable", body->id); });
}

net::Response handle_remove_plugin(const AppState& state, net::Request& req) {
  auto body = record_body<PluginRemoveReq>(req);
  if (!body) return body.error();
  return guarded([&] { return user_plugin_action(state, req, "remove", body->id); });
}

// The token is settled before the chat id and message are looked at, so a caller without it learns
// nothing about those. All refusals come before prepare_send, because from there on a turn may be
// running.
net::Response handle_plugin_inject(const AppState& state, net::Request& req) {
  auto body = record_body<PluginInjectReq>(req);
  if (!body) return body.error();
  return guarded([&]() -> net::Response {
    const std::string plugin_id = trimmed(body->plugin_id);
    const std::string presented = presented_token(req);
    // Every token failure reads the same, so a caller cannot tell an unknown plugin from a
    // wrong token; an id that could not be a folder name touches nothing.
    if (!plugins::is_plugin_id(plugin_id)) return net::error_reply(401, kBadToken);
    const auto expected = plugins::plugin_inject_token(plugin_id);
    if (!expected || !core::equal_constant_time(presented, *expected)) return net::error_reply(401, kBadToken);

    std::string chat_id = trimmed(body->chat_id);
    // The string found for the plugin stands in for a missing chat id. It goes through the same
    // unsafe_chat_id check below as one sent by the caller.
    if (chat_id.empty()) chat_id = plugins::find_plugin(plugin_id);
    if (chat_id.empty()) return net::error_reply(400, "chat_id is required");
    // Trimming serves only to detect a blank message; the turn receives the text with its original
    // whitespace.
    if (core::trim_unicode(body->message).empty()) return net::error_reply(400, "message is empty");
    if (auto refusal = unsafe_chat_id(chat_id)) return *refusal;

    runner::SendReq send;
    send.message = body->message;
    auto events = runner::prepare_send({state.store, state.hub, state.generations, nullptr}, chat_id, std::move(send));
    if (!events) return events.error();
    // The request waits here until the turn ends, so the answer carries the complete text that was
    // read and not a stream.
    const std::string reply = read_turn_reply(*events);
    return json_answer(json{{"chat_id", chat_id}, {"ok", true}, {"plugin_id", plugin_id}, {"reply", reply}});
  });
}

}  // namespace qyx::api
