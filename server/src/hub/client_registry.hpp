// The hub's registry of connected desktop clients, keyed by client id.
#pragma once
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qyx::hub {

struct AgentClient {
  std::string id;
  std::string name;
  std::vector<std::string> tools;
  std::chrono::steady_clock::time_point last_seen{};
};

struct ClientRegistry {
  std::mutex mu;
  std::map<std::string, AgentClient> clients;
};

using ClientRegistryPtr = std::shared_ptr<ClientRegistry>;

}  // namespace qyx::hub
