#include "context/client_call.hpp"

#include <optional>
#include <string>

#include "common/rt/blocking_pool.hpp"

namespace qyx::context {

std::expected<nlohmann::json, std::string> call_client(const hub::HubDispatchPtr& hub, std::string_view job,
                                                       const nlohmann::json& args,
                                                       std::chrono::steady_clock::time_point deadline) {
  if (!hub) return std::unexpected(std::string("no hub"));
  using Answer = std::expected<nlohmann::json, std::string>;
  // The task handle raises the dispatch's stop token when it goes out of scope, which is what
  // ends the hub's wait (and its pending entry) after a time-out.
  auto task = rt::spawn_blocking([hub, kind = std::string(job), args](std::stop_token stop) -> Answer {
    return hub->dispatch_job(kind, args, kClientJobLimitSecs, stop);
  });
  std::optional<Answer> answer;
  if (task.wait_until(answer, deadline) == rt::OneShotStatus::Ready && answer) return std::move(*answer);
  if (const std::string* why = task.start_error()) return std::unexpected(*why);
  return std::unexpected(std::string(kClientCallTimeout));
}

}  // namespace qyx::context
