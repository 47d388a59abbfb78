#include "hub/client_hub.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "common/core/env.hpp"
#include "common/core/ids.hpp"
#include "common/core/strings.hpp"

namespace qyx::hub {

namespace {

constexpr std::uint64_t kDefaultHeartbeatSecs = 120;

std::string new_attempt_id() { return core::uuid_v4_hex().substr(0, 12); }

enum class Check { Wait, Deadline, HeartbeatLost, PollsGone };

// The look a waiting dispatch takes at every tick.
Check wait_check(ClientRegistry& reg, AgentClient& client, HubTime deadline) {
  const auto hb = client.heartbeat();
  const HubTime now = reg.clock->now();
  if (now >= deadline) return Check::Deadline;
  if (hb && now - *hb > std::chrono::seconds(heartbeat_limit_secs())) return Check::HeartbeatLost;
  if (client.polls_gone(now)) return Check::PollsGone;
  return Check::Wait;
}

enum class Attempt { Answered, Failed, NextCandidate };

struct AttemptResult {
  Attempt kind;
  std::expected<nlohmann::json, std::string> value;
};

AttemptResult fail(std::string text) { return {Attempt::Failed, std::unexpected(std::move(text))}; }
AttemptResult next(std::string text) { return {Attempt::NextCandidate, std::unexpected(std::move(text))}; }

// One attempt at one client: reply slot, queue, wait.
AttemptResult try_client(ClientRegistry& reg, const std::string& client_id, const AgentClientPtr& client,
                         const HubRequest& req, std::uint64_t limit_secs, std::stop_token stop) {
  const std::string job_id = new_attempt_id();
  auto [reply_tx, reply_rx] = rt::one_shot<nlohmann::json>();
  {
    std::lock_guard lk(client->pending_mu);
    client->pending_replies[job_id] = std::move(reply_tx);  // a replaced slot closes
  }
  auto drop_pending = [&] { (void)client->take_pending(job_id); };

  // The deadline runs from the start of the wait for room, so a full queue of a client that
  // stopped polling cannot hold a dispatch forever.
  const HubTime deadline = reg.clock->now() + std::chrono::seconds(limit_secs);
  LocalJob job{job_id, req.name, req.args};
  rt::Sender<LocalJob> queue = client->job_queue;
  while (true) {
    const auto r = queue.send_until(job, std::chrono::steady_clock::now() + reg.clock->tick(), stop);
    if (r == rt::SendResult::Sent) break;
    if (r == rt::SendResult::Stopped) {
      drop_pending();
      return fail(kAbandonedText);
    }
    if (r == rt::SendResult::Timeout) {
      if (reg.clock->now() >= deadline) {
        drop_pending();
        return fail(kDeadlineText);
      }
      if (client_is_alive(*client, reg.clock->now())) continue;
    }
    // Closed, or the client stopped being live while its queue was full: it is gone.
    drop_pending();
    remove_client(reg, client_id, *client);
    return next(kClientGoneText);
  }
  queue.reset();

  while (true) {
    switch (wait_check(reg, *client, deadline)) {
      case Check::Deadline:
        drop_pending();
        return fail(kDeadlineText);
      case Check::HeartbeatLost:
        drop_pending();
        remove_client(reg, client_id, *client);
        return fail(kHeartbeatLostText);
      case Check::PollsGone:
        // The poller hung up and has not polled again: nobody will take the job or answer it.
        // The next live client gets it; with none left the caller hears that none is connected.
        drop_pending();
        remove_client(reg, client_id, *client);
        return next(kNoClientText);
      case Check::Wait:
        break;
    }
    // The next look comes a tick later, or as the grace of a client that hung up runs out.
    auto wait = reg.clock->tick();
    if (const auto gone_at = client->polls_gone_at())
      wait = std::clamp<std::chrono::steady_clock::duration>(*gone_at - reg.clock->now(), {}, wait);
    std::optional<nlohmann::json> answer;
    const auto st = reply_rx.recv_until(answer, std::chrono::steady_clock::now() + wait, stop);
    if (st == rt::OneShotStatus::Ready) return {Attempt::Answered, std::move(*answer)};
    if (st == rt::OneShotStatus::Closed) return next(kNoAnswerText);
    if (st == rt::OneShotStatus::Stopped) {
      drop_pending();
      // The client ends what the job started, or skips it if it is still queued.
      client->cancel_job(job_id);
      return fail(kAbandonedText);
    }
  }
}

}  // namespace

std::uint64_t heartbeat_limit_secs() {
  const auto raw = core::env_get("QYX_CLIENT_HEARTBEAT_TIMEOUT");
  if (!raw) return kDefaultHeartbeatSecs;
  return core::parse_unsigned(*raw, UINT64_MAX, true).value_or(kDefaultHeartbeatSecs);
}

std::expected<nlohmann::json, std::string> hub_dispatch_job(ClientRegistry& reg, const HubRequest& req,
                                                             std::stop_token stop) {
  prune_dead_clients(reg);
  std::vector<std::pair<std::string, AgentClientPtr>> candidates;
  {
    std::lock_guard lk(reg.mu);
    // A job of a client that has named itself goes to that client alone, and to none while it
    // is gone; any other goes to a client of this machine, never to one of another.
    const bool own = !req.client.empty() && reg.owners.contains(req.client);
    for (const auto& entry : reg.clients)
      if (own ? entry.second->owner == req.client : entry.second->local) candidates.push_back(entry);
  }
  if (candidates.empty()) return std::unexpected(std::string(kNoClientText));

  if (candidates.size() > 1) {
    std::vector<std::pair<std::size_t, std::size_t>> loads;  // load, snapshot position
    for (std::size_t i = 0; i < candidates.size(); ++i) loads.emplace_back(candidates[i].second->load(), i);
    std::stable_sort(loads.begin(), loads.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::pair<std::string, AgentClientPtr>> sorted;
    sorted.reserve(candidates.size());
    for (const auto& [load, i] : loads) sorted.push_back(std::move(candidates[i]));
    candidates = std::move(sorted);
  }

  const std::uint64_t limit_secs = std::max(req.limit_secs, kMinJobSecs);
  // A server that stops ends every wait, so no request that waits for a client holds it up.
  std::stop_source either;
  std::stop_callback on_stop(stop, [&] { either.request_stop(); });
  std::stop_callback on_close(reg.closing.get_token(), [&] { either.request_stop(); });
  stop = either.get_token();
  std::string fallback = kNoLiveClientText;
  for (const auto& [id, client] : candidates) {
    if (!client_is_alive(*client, reg.clock->now())) continue;
    AttemptResult r = try_client(reg, id, client, req, limit_secs, stop);
    if (r.kind != Attempt::NextCandidate) return std::move(r.value);
    fallback = std::move(r.value.error());
  }
  return std::unexpected(std::move(fallback));
}

std::expected<nlohmann::json, std::string> ClientHub::dispatch_job(std::string_view kind, const nlohmann::json& args,
                                                                   std::uint64_t limit_secs, std::stop_token stop) {
  return hub_dispatch_job(*reg_, HubRequest{std::string(kind), args, limit_secs, client_}, std::move(stop));
}

HubDispatchPtr ClientHub::for_client(const std::string& client) const {
  return std::make_shared<ClientHub>(reg_, client);
}

std::expected<nlohmann::json, std::string> call_client_for_tools(HubDispatch* hub, std::string_view name,
                                                                  const nlohmann::json& args, std::stop_token stop) {
  if (!hub) return std::unexpected(std::string(kNoClientText));
  return hub->dispatch_job(name, args, kHubCallSecs, std::move(stop));
}

}  // namespace qyx::hub
