// Routes that find and check LLM endpoints: a scan of local ports and the hosted provider, the
// custom definition file, the local endpoint's models, the profiles a client may use, and a test
// of a stored profile. Endpoint failures are reported inside 200 answers.
#pragma once
#include "api/app_state.hpp"
#include "common/net/http_server.hpp"

namespace qyx::api {

// The fourth autodetect candidate; QYX_HOSTED_LLM_BASE replaces it (tests point it at loopback).
std::string hosted_provider_base();

net::Response handle_llm_autodetect(const AppState&, net::Request&);
net::Response handle_get_custom_llm(const AppState&, net::Request&);
net::Response handle_get_local_llm(const AppState&, net::Request&);
net::Response handle_list_available_llms(const AppState&, net::Request&);
net::Response handle_test_llm(const AppState&, net::Request&);

}  // namespace qyx::api
