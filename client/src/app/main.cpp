// qyx-client's entry. The client takes no command-line arguments.
#include <cstdio>
#include <unistd.h>

#include "app/client_main.hpp"

int main() {
  const int code = qyx::client::app::client_main();
  // The worker threads are never joined: closing the window ends them with the process.
  std::fflush(nullptr);
  ::_exit(code);
}
