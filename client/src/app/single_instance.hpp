// One client per UI port: a port that answers with a page naming the program belongs to a
// running client, which is brought to the front; any other program on it is a conflict.
#pragma once
#include <cstdint>
#include <string>

namespace qyx::client::app {

enum class InstanceCheck { PortFree, HandedOver, PortTaken };

// The rule for the UI port, with its INFO or ERROR line. On a hand-over the running client's
// window is raised, or, when it has none, its page is opened in the default browser.
InstanceCheck check_single_instance(std::uint16_t ui_port);

// The top-level window of exactly this title (_NET_CLIENT_LIST, _NET_WM_NAME) mapped if it was
// iconified and made active; false when there is no display or no such window.
bool activate_window_titled(const std::string& title);
// xdg-open with the URL, started detached and not waited for; a failure is ignored.
void open_in_browser(const std::string& url);

}  // namespace qyx::client::app
