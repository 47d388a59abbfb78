// The API's fixed table of method, path pattern and handler name.
#pragma once
#include <string>
#include <vector>

namespace qyx::app {

struct RouteEntry {
  std::string method;
  std::string path;
  std::string handler;
};

const std::vector<RouteEntry>& route_table();

}  // namespace qyx::app
