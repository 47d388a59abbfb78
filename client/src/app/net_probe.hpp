// A one-time diagnostic of the path to the LLM router (QYX_ROUTER_URL): does its host resolve,
// does a GET get an answer. The NET lines are evidence for support; nothing else uses them.
#pragma once
#include <string_view>

namespace qyx::client::app {

// Thread body: reads QYX_ROUTER_URL (unset or blank: no line), drops its trailing "/" and
// probes it as "ROUTER".
void net_probe_thread();
// One probe: the DNS line (host and port as written, port 443 unless the URL names one) and the
// HTTP line (GET with a 6 s limit, URL shown with its secrets masked).
void log_net_probe(std::string_view name, std::string_view url);

}  // namespace qyx::client::app
