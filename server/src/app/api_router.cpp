/*
 * Turns the route table into a router behind the access guard, and runs a server on it until a
 * stop is raised. The table gives each route's method, path and handler name; a map in this file
 * turns the name into a function, so a route works only when both sides spell the name alike.
 * build_api_router joins the two, adds the token route, the fallback and the layers, and returns
 * the router. serve_api then takes that router, binds it, reports the port and blocks until
 * serving ends.
 */
#include "app/api_router.hpp"

#include "api/admin_routes.hpp"
#include "api/agent_routes.hpp"
#include "api/aoci_routes.hpp"
#include "api/approval_routes.hpp"
#include "api/chat_create_routes.hpp"
#include "api/doc_convert_routes.hpp"
#include "api/chat_edit_routes.hpp"
#include "api/chat_files_routes.hpp"
#include "api/chat_fork_routes.hpp"
#include "api/chat_context_routes.hpp"
#include "api/context_audit_routes.hpp"
#include "api/chat_history_routes.hpp"
#include "api/chat_list_routes.hpp"
#include "api/chat_llm_routes.hpp"
#include "api/chat_project_routes.hpp"
#include "api/chat_queue_routes.hpp"
#include "api/chat_settings_routes.hpp"
#include "api/chat_turn_routes.hpp"
#include "api/chat_view_routes.hpp"
#include "api/code_search_routes.hpp"
#include "api/embeddings_routes.hpp"
#include "api/llm_discovery_routes.hpp"
#include "api/llm_probe_routes.hpp"
#include "api/llm_tokenize_routes.hpp"
#include "api/mcp_routes.hpp"
#include "api/ops_stats_routes.hpp"
#include "api/ping_routes.hpp"
#include "api/plugin_routes.hpp"
#include "api/pricing_routes.hpp"
#include "api/search_routes.hpp"
#include "api/sg_search_routes.hpp"
#include "api/skill_routes.hpp"
#include "api/llm_config_routes.hpp"
#include "api/spec_routes.hpp"
#include "api/quality_routes.hpp"
#include "api/token_stats_routes.hpp"
#include "api/trace_routes.hpp"
#include "api/update_routes.hpp"
#include "api/logs_routes.hpp"
#include "api/services_routes.hpp"
#include "api/status_routes.hpp"
#include "api/support_routes.hpp"
#include "app/network_guard.hpp"
#include "app/route_table.hpp"
#include "common/net/cors.hpp"
#include "common/net/http_server.hpp"

namespace qyx::app {

namespace {

// Answers requests that match no route. A route that is in the table but has no handler yet gives
// 501 instead, so a client can tell an unknown path from an unfinished one.
net::Response handle_not_found(net::Request&) { return net::Response::text(404, "not found"); }

// Areas that are not built yet answer this until their handlers replace it.
net::Response not_implemented(net::Request&) { return net::Response::text(501, "not implemented"); }

using StateHandler = net::Response (*)(const api::AppState&, net::Request&);

// The handlers that exist so far, by their name in the route table.
const std::map<std::string, StateHandler>& built_handlers() {
  // Built once, on the first call, and only read afterwards; the language makes that first
  // initialisation safe across threads. The key must equal the handler name in the route table
  // letter for letter, and some names have no handle_ prefix, such as poll_agent_job. A misspelt
  // key still compiles, but its route then answers 501. If a key is listed twice, the map keeps
  // the first entry and drops the second without a word. A new handler must have the StateHandler
  // signature to be listed here.
  static const std::map<std::string, StateHandler> handlers = {
      {"handle_get_config", api::handle_get_config},
      {"handle_search_chats", api::handle_search_chats},
      {"handle_sg_search", api::handle_sg_search},
      {"handle_get_quality_report", api::handle_get_quality_report},
      {"handle_get_chat_token_stats", api::handle_get_chat_token_stats},
      {"handle_get_token_stats", api::handle_get_token_stats},
      {"handle_set_config", api::handle_set_config},
      {"handle_list_llm_profiles", api::handle_list_llm_profiles},
      {"handle_admin_list_llm_profiles", api::handle_admin_list_llm_profiles},
      {"handle_save_llm_profile", api::handle_save_llm_profile},
      {"handle_delete_llm_profile", api::handle_delete_llm_profile},
      {"handle_set_active_llm", api::handle_set_active_llm},
      {"handle_list_admin_clients", api::handle_list_admin_clients},
      {"handle_get_ping", api::handle_get_ping},
      {"handle_get_health", api::handle_get_health},
      {"handle_get_admin_page", api::handle_get_admin_page},
      {"handle_get_admin_icon", api::handle_get_admin_icon},
      {"handle_register_client", api::handle_register_client},
      {"handle_set_client_access", api::handle_set_client_access},
      {"handle_get_session_stats", api::handle_get_session_stats},
      {"handle_list_subagents", api::handle_list_subagents},
      {"handle_get_tool_catalog", api::handle_get_tool_catalog},
      {"handle_get_skills_tree", api::handle_get_skills_tree},
      {"handle_list_skills", api::handle_list_skills},
      {"handle_get_skill", api::handle_get_skill},
      {"handle_save_skill", api::handle_save_skill},
      {"handle_copy_skill", api::handle_copy_skill},
      {"handle_delete_skill", api::handle_delete_skill},
      {"handle_skill_feedback", api::handle_skill_feedback},
      {"handle_suggest_skills", api::handle_suggest_skills},
      {"handle_import_skills", api::handle_import_skills},
      {"handle_llm_probe", api::handle_llm_probe},
      {"handle_llm_tokenize", api::handle_llm_tokenize},
      {"handle_get_pricing", api::handle_get_pricing},
      {"handle_refresh_pricing", api::handle_refresh_pricing},
      {"handle_llm_autodetect", api::handle_llm_autodetect},
      {"handle_get_custom_llm", api::handle_get_custom_llm},
      {"handle_get_local_llm", api::handle_get_local_llm},
      {"handle_list_available_llms", api::handle_list_available_llms},
      {"handle_test_llm", api::handle_test_llm},
      {"handle_probe_chat_llm", api::handle_probe_chat_llm},
      {"handle_export_chat", api::handle_export_chat},
      {"handle_get_context_index", api::handle_get_context_index},
      {"handle_warm_context_index", api::handle_warm_context_index},
      {"handle_import_python_data", api::handle_import_python_data},
      {"handle_create_chat", api::handle_create_chat},
      {"handle_get_chat", api::handle_get_chat},
      {"handle_get_chat_meta", api::handle_get_chat_meta},
      {"handle_send_message", api::handle_send_message},
      {"handle_resume_chat", api::handle_resume_chat},
      {"handle_cancel_generation", api::handle_cancel_generation},
      {"handle_unlock_chat", api::handle_unlock_chat},
      {"handle_list_chats", api::handle_list_chats},
      {"handle_list_archived_chats", api::handle_list_archived_chats},
      {"handle_delete_chat", api::handle_delete_chat},
      {"handle_restore_chat", api::handle_restore_chat},
      {"handle_clear_chat", api::handle_clear_chat},
      {"handle_rename_chat", api::handle_rename_chat},
      {"handle_pin_chat", api::handle_pin_chat},
      {"handle_tag_chat", api::handle_tag_chat},
      {"handle_get_yolo", api::handle_get_yolo},
      {"handle_set_yolo", api::handle_set_yolo},
      {"handle_get_super_mode", api::handle_get_super_mode},
      {"handle_set_super_mode", api::handle_set_super_mode},
      {"handle_get_kanban", api::handle_get_kanban},
      {"handle_put_kanban", api::handle_put_kanban},
      {"handle_delete_chat_message", api::handle_delete_chat_message},
      {"handle_fork_chat", api::handle_fork_chat},
      {"handle_import_chat", api::handle_import_chat},
      {"handle_get_chat_queue", api::handle_get_chat_queue},
      {"handle_put_chat_queue", api::handle_put_chat_queue},
      {"handle_inject_message", api::handle_inject_message},
      {"handle_get_chat_image", api::handle_get_chat_image},
      {"handle_get_tool_output", api::handle_get_tool_output},
      {"poll_agent_job", api::poll_agent_job},
      {"agent_heartbeat", api::agent_heartbeat},
      {"post_agent_result", api::post_agent_result},
      {"list_agent_clients", api::list_agent_clients},
      {"post_approval", api::post_approval},
      {"handle_patch_chat_params", api::handle_patch_chat_params},
      {"handle_get_chat_llm", api::handle_get_chat_llm},
      {"handle_set_chat_llm", api::handle_set_chat_llm},
      {"handle_set_chat_mcp", api::handle_set_chat_mcp},
      {"handle_get_chat_plugins", api::handle_get_chat_plugins},
      {"handle_set_chat_plugins", api::handle_set_chat_plugins},
      {"handle_get_chat_tools", api::handle_get_chat_tools},
      {"handle_set_chat_tools", api::handle_set_chat_tools},
      {"handle_set_web_search", api::handle_set_web_search},
      {"handle_compact_chat", api::handle_compact_chat},
      {"handle_chat_dcp", api::handle_chat_dcp},
      {"handle_build_brief", api::handle_build_brief},
      {"handle_get_chat_context", api::handle_get_chat_context},
      {"handle_get_context_audit", api::handle_get_context_audit},
      {"handle_get_context_stats", api::handle_get_context_stats},
      {"handle_set_chat_project", api::handle_set_chat_project},
      {"handle_init_chat_project", api::handle_init_chat_project},
      {"handle_get_spec_status", api::handle_get_spec_status},
      {"handle_read_spec", api::handle_read_spec},
      {"handle_write_spec", api::handle_write_spec},
      {"handle_create_spec", api::handle_create_spec},
      {"handle_get_spec_constitution", api::handle_get_spec_constitution},
      {"handle_save_spec_constitution", api::handle_save_spec_constitution},
      {"handle_converge_spec", api::handle_converge_spec},
      {"handle_convert_docx", api::handle_convert_docx},
      {"handle_convert_pdf", api::handle_convert_pdf},
      {"handle_pdf_images", api::handle_pdf_images},
      {"handle_code_search", api::handle_code_search},
      {"handle_aoci_build", api::handle_aoci_build},
      {"handle_aoci_query", api::handle_aoci_query},
      {"handle_aoci_graph", api::handle_aoci_graph},
      {"handle_openai_embeddings", api::handle_openai_embeddings},
      {"handle_update_status", api::handle_update_status},
      {"handle_update_check", api::handle_update_check},
      {"handle_get_chat_trace", api::handle_get_chat_trace},
      {"handle_get_chat_trace_report", api::handle_get_chat_trace_report},
      {"handle_get_traces_report", api::handle_get_traces_report},
      {"handle_record_incident", api::handle_record_incident},
      {"handle_get_logs", api::handle_get_logs},
      {"handle_client_errors", api::handle_client_errors},
      {"handle_get_selfheal_status", api::handle_get_selfheal_status},
      {"handle_get_semantic_status", api::handle_get_semantic_status},
      {"handle_get_services_status", api::handle_get_services_status},
      {"handle_get_embedding_status", api::handle_get_embedding_status},
      {"handle_restart_embedding", api::handle_restart_embedding},
      {"handle_services_restart", api::handle_services_restart},
      {"handle_services_index", api::handle_services_index},
      {"handle_support_report", api::handle_support_report},
      {"handle_update_apply", api::handle_update_apply},
      {"handle_update_restart", api::handle_update_restart},
      {"handle_list_plugins", api::handle_list_plugins},
      {"handle_list_switched_off_plugins", api::handle_list_switched_off_plugins},
      {"handle_reload_plugins", api::handle_reload_plugins},
      {"handle_switch_plugin", api::handle_switch_plugin},
      {"handle_remove_plugin", api::handle_remove_plugin},
      {"handle_get_plugin_audit", api::handle_get_plugin_audit},
      {"handle_get_plugin_registry", api::handle_get_plugin_registry},
      {"handle_install_plugin", api::handle_install_plugin},
      {"handle_install_registry_plugin", api::handle_install_registry_plugin},
      {"handle_plugin_inject", api::handle_plugin_inject},
      {"handle_list_mcp_servers", api::handle_list_mcp_servers},
      {"handle_add_mcp_server", api::handle_add_mcp_server},
      {"handle_update_mcp_server", api::handle_update_mcp_server},
      {"handle_delete_mcp_server", api::handle_delete_mcp_server},
      {"handle_list_mcp_tools", api::handle_list_mcp_tools},
      {"handle_mcp_call", api::handle_mcp_call},
      {"handle_import_mcp_servers", api::handle_import_mcp_servers},
  };
  return handlers;
}

}  // namespace

// Puts the whole API together without opening a socket; serve_api does that later. Both arguments
// are copied into the handlers that need them, so the router may outlive the caller's objects. It
// also means that replacing the caller's token after this call changes neither the guard nor the
// token route.
std::shared_ptr<net::Router> build_api_router(const api::AppState& state, const ServerAccessToken& access) {
  auto router = std::make_shared<net::Router>();
  const auto& built = built_handlers();
  for (const RouteEntry& r : route_table()) {
    // The lookup happens while the router is built, not on each request. An entry named
    // handle_get_ping finds its function here and is bound to it for good, so later requests never
    // consult the map.
    auto it = built.find(r.handler);
    if (it == built.end()) {
      // The route is registered even without a handler, under its own method and path. Skipping it
      // would let the request drop to the fallback and come back as 404.
      router->route(r.method, r.path, not_implemented);
    } else {
      // The plain function pointer is copied out so that the lambda holds no iterator into the
      // map.
      StateHandler h = it->second;
      // The router calls handlers with the request alone, so the lambda supplies the state as the
      // first argument. The state is captured by value, which gives each route its own copy of the
      // AppState object; a reference would dangle once the caller's object is gone. The lambda is
      // not mutable, so a handler sees its copy as const.
      router->route(r.method, r.path, [state, h](net::Request& req) { return h(state, req); });
    }
  }
  // Token and hosts are both filled in before the policy goes to the guard further down. The
  // policy is shared, while the token route below takes only what it needs from it.
  auto policy = std::make_shared<AccessPolicy>();
  policy->token = core::TokenCheck(access.token);
  policy->hosts = net::own_host_allow_list();
  // Registered by hand because its handler needs the access token and the host list, which a
  // StateHandler is not given. The hosts are copied out of the policy at this point, so the route
  // judges an Origin by the same list that the guard receives. This must stay above the line that
  // moves the policy away, since policy is null after that.
  router->get("/api/access/token", [access, hosts = policy->hosts](net::Request& req) {
    return handle_get_access_token(access, *hosts, req);
  });
  router->fallback(handle_not_found);
  // Outermost first: CORS answers preflights for any peer (a browser sends no credential on a
  // preflight, and it tells nothing but what may be asked), then the guard judges the peer,
  // the Host and the token. Only the pages of this machine's clients and the server's own page
  // pass it from this machine.
  router->layer(net::cors_layer(page_origin_allowed));
  // This is the last use of policy here: the move hands over this function's share, and policy
  // must not be read below this line.
  router->layer(access_guard(std::move(policy)));
  router->body_limit(kApiBodyLimit);
  return router;
}

// Blocks the calling thread for as long as the server runs. A failed bind returns its error before
// on_listening is called, so that callback doubles as the sign that binding worked. After it, the
// result is whatever serve() returns, whether serving ended by a stop or by a failure.
std::expected<void, std::string> serve_api(std::shared_ptr<net::Router> router, const std::string& bind,
                                           std::uint16_t port, const std::function<void(std::uint16_t)>& on_listening,
                                           std::stop_token stop) {
  // The router moves into the server, so this function keeps no share of it. Routes and layers
  // have to be complete by now.
  auto server = net::Server::bind(std::move(router), bind, port);
  if (!server) return std::unexpected(server.error());
  // The port is read back from the server instead of repeating the argument: by socket convention,
  // binding to port 0 lets the system choose, and the caller needs the real number. The callback
  // runs on this thread before serve() starts, so a slow one delays serving. If it raises the stop
  // itself, the stop_callback created next sees that at once.
  on_listening((*server)->port());
  // Runs on the thread that raises the stop (or here, when it is raised already) and returns once
  // serve() has; stop() before serve() makes serve() return at once.
  std::stop_callback on_stop(stop, [&server] { (*server)->stop(); });
  // The result is made before the locals are destroyed, and they go in reverse order: on_stop
  // first, then server. The destructor of on_stop unregisters the callback and waits if it is
  // running on another thread, so the callback never touches a destroyed server. Declaring on_stop
  // ahead of server would lose that.
  return (*server)->serve();
}

}  // namespace qyx::app
