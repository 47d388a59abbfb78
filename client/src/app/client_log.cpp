#include "app/client_log.hpp"

#include <cstdio>
#include <string>

namespace qyx::client::app {

void write_client_log(std::string_view level, std::string_view message) {
  std::string line = "[qyx-client] ";
  line.append(level).append(" ").append(message).append("\n");
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace qyx::client::app
