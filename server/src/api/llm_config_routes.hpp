// Routes of the global LLM settings (config.json) and the LLM profile store.
#pragma once
#include "api/app_state.hpp"
#include "common/net/http_server.hpp"

namespace qyx::api {

net::Response handle_get_config(const AppState&, net::Request&);
net::Response handle_set_config(const AppState&, net::Request&);
net::Response handle_list_llm_profiles(const AppState&, net::Request&);
net::Response handle_admin_list_llm_profiles(const AppState&, net::Request&);
net::Response handle_save_llm_profile(const AppState&, net::Request&);
net::Response handle_delete_llm_profile(const AppState&, net::Request&);
net::Response handle_set_active_llm(const AppState&, net::Request&);

// Held around the read-modify-write of config.json.
std::mutex& config_file_mutex();

}  // namespace qyx::api
