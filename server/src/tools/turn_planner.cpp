#include "tools/turn_planner.hpp"

#include <mutex>
#include <utility>

namespace qyx::tools {

namespace {

std::mutex& planner_mu() {
  static std::mutex mu;
  return mu;
}

TurnPlanner& installed_planner() {
  static TurnPlanner planner;
  return planner;
}

}  // namespace

TurnPlanner install_turn_planner(TurnPlanner planner) {
  std::lock_guard lk(planner_mu());
  return std::exchange(installed_planner(), std::move(planner));
}

std::optional<agent::PlannerChoice> plan_turn(const PlanRequest& request, std::stop_token stop) {
  TurnPlanner planner;
  {
    std::lock_guard lk(planner_mu());
    planner = installed_planner();
  }
  if (!planner) return std::nullopt;
  return planner(request, std::move(stop));
}

}  // namespace qyx::tools
