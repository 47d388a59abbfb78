// qyx-client's entry; start-up fills it as the client's areas arrive.
#include <cstring>
#include <string>

#include "app/client_log.hpp"
#include "app/crash_log.hpp"
#include "qyx_version.hpp"

int main(int argc, char** argv) {
  qyx::client::app::install_crash_hook();
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    qyx::client::app::write_client_log("INFO", std::string("qyx-client ") + qyx::kVersion);
    return 0;
  }
  qyx::client::app::write_client_log("INFO", "qyx-client: nothing to start yet");
  return 0;
}
