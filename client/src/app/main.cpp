// qyx-client's entry. The client takes no command-line arguments but "--version", which only
// writes its version line.
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "app/client_log.hpp"
#include "app/client_main.hpp"
#include "app/crash_log.hpp"
#include "qyx_version.hpp"

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    qyx::client::app::install_crash_hook();
    qyx::client::app::write_client_log("INFO", std::string("qyx-client ") + qyx::kVersion);
    return 0;
  }
  const int code = qyx::client::app::client_main();
  // The worker threads are never joined: closing the window ends them with the process.
  std::fflush(nullptr);
  ::_exit(code);
}
