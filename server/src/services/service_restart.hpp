// Bringing one supervised service back, whoever asks (the supervisor pass after two failed
// probes, or the page): Docker made to run first for the container services, then the
// service's own action. The routine only acts; the caller records the outcome.
#pragma once
#include <chrono>
#include <expected>
#include <stop_token>
#include <string>

#include "services/service_settings.hpp"

namespace qyx::services {

// The limits and waits of a restart; tests shorten them.
struct RestartTiming {
  std::chrono::milliseconds info_limit{5000};      // each "docker info"
  std::chrono::milliseconds desktop_limit{90000};  // "docker desktop start"
  std::chrono::milliseconds check_pause{2000};     // before each later "docker info"
  int checks = 30;
  std::chrono::milliseconds compose_limit{180000};
  std::chrono::milliseconds start_limit{45000};    // "docker start <container>"
};

// Makes sure the Docker engine answers: "docker info", else "docker desktop start" (its
// outcome ignored) and up to `checks` more tries; "Docker Desktop не поднялся" after the last.
std::expected<void, std::string> ensure_docker(const RestartTiming& timing = {}, std::stop_token stop = {});

// The success message, or the failure message. "sourcegraph", "zoekt", "searxng" and unknown
// ids run ensure_docker first; "embed" and "git-daemon" act at once.
std::expected<std::string, std::string> restart_service(const std::string& id, const ServicesSettings& settings,
                                                        const RestartTiming& timing = {}, std::stop_token stop = {});

}  // namespace qyx::services
