/*
 * Tracks the clients that poll for jobs. register_poll creates or refreshes an entry, next_job
 * hands a queued job to a poll, wait_job_cancel watches a job while it runs, and deliver_result
 * passes the answer to the dispatch waiting on its reply slot. reg.mu guards the registry's maps,
 * while a client's times, replies, cancels and queue reader have mutexes of their own. Where both
 * are needed, reg.mu is taken first, and it is not held during the long waits.
 */
#include "hub/client_registry.hpp"

#include <algorithm>

namespace qyx::hub {

namespace {

class SystemHubClock final : public HubClock {
 public:
  HubTime now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::steady_clock::duration tick() const override { return std::chrono::seconds(2); }
};

}  // namespace

HubClockPtr system_hub_clock() {
  static const HubClockPtr clock = std::make_shared<SystemHubClock>();
  return clock;
}

nlohmann::json to_json(const LocalJob& job) {
  return nlohmann::json{{"args", job.args}, {"id", job.id}, {"name", job.name}};
}

// The queue is bounded, so a dispatch has to wait for room when it is full. last_seen starts at
// now, so a new client counts as live at once.
AgentClient::AgentClient(std::vector<std::string> tools, HubTime now, PollOrigin origin)
    : offered_tools(std::move(tools)), owner(std::move(origin.owner)), local(origin.local), last_seen(now) {
  auto [tx, rx] = rt::channel<LocalJob>(kJobQueueCapacity);
  job_queue = std::move(tx);
  queue_reader.emplace(std::move(rx));
}

// Counts dispatches still waiting for an answer, queued or running; the hub tries the client with
// the fewest first.
std::size_t AgentClient::load() {
  std::lock_guard lk(pending_mu);
  return pending_replies.size();
}

HubTime AgentClient::seen() {
  std::lock_guard lk(times_mu);
  return last_seen;
}

std::optional<HubTime> AgentClient::heartbeat() {
  std::lock_guard lk(times_mu);
  return last_heartbeat;
}

// last_heartbeat stays empty until the first heartbeat, and the hub applies its heartbeat limit
// only once it is set.
void AgentClient::touch(HubTime now, bool heartbeat) {
  std::lock_guard lk(times_mu);
  last_seen = now;
  if (heartbeat) last_heartbeat = now;
}

void AgentClient::poll_arrived(HubTime now) {
  std::lock_guard lk(times_mu);
  last_seen = now;
  polls_closed.reset();
}

void AgentClient::poll_opened() {
  std::lock_guard lk(times_mu);
  ++open_polls;
  polls_closed.reset();
}

// Only a hang-up that leaves no poll open sets the mark: of two open polls, the first to hang up
// just lowers the count. A poll that ends normally sets nothing.
void AgentClient::poll_closed(HubTime now, bool peer_gone) {
  std::lock_guard lk(times_mu);
  if (open_polls > 0) --open_polls;
  if (peer_gone && open_polls == 0) polls_closed = now;
}

std::optional<HubTime> AgentClient::polls_gone_at() {
  std::lock_guard lk(times_mu);
  if (open_polls > 0 || !polls_closed) return std::nullopt;
  return *polls_closed + kPollsClosedGrace;
}

bool AgentClient::polls_gone(HubTime now) {
  const auto at = polls_gone_at();
  return at && now >= *at;
}

// Lookup and removal share one lock, so when an answer meets a dispatch that gives up, only one of
// them gets the slot.
std::optional<rt::OneShotSender<nlohmann::json>> AgentClient::take_pending(const std::string& job_id) {
  std::lock_guard lk(pending_mu);
  auto it = pending_replies.find(job_id);
  if (it == pending_replies.end()) return std::nullopt;
  auto slot = std::move(it->second);
  pending_replies.erase(it);
  return slot;
}

// The set answers lookups and the deque keeps the order, so that past kCancelledKept the oldest
// mark goes. Checking the insert keeps an id from entering the deque twice.
void AgentClient::cancel_job(const std::string& job_id) {
  {
    std::lock_guard lk(cancel_mu_);
    if (cancelled_.insert(job_id).second) cancel_order_.push_back(job_id);
    while (cancel_order_.size() > kCancelledKept) {
      cancelled_.erase(cancel_order_.front());
      cancel_order_.pop_front();
    }
  }
  cancel_cv_.notify_all();
}

bool AgentClient::job_cancelled(const std::string& job_id) {
  std::lock_guard lk(cancel_mu_);
  return cancelled_.contains(job_id);
}

void AgentClient::forget_cancel(const std::string& job_id) {
  std::lock_guard lk(cancel_mu_);
  if (cancelled_.erase(job_id) > 0) std::erase(cancel_order_, job_id);
}

// True only for a cancelled job; the time limit, a stop and a lost peer give false. Waiting in
// slices of at most 500 ms lets peer_alive be asked again in between.
bool AgentClient::wait_cancel(const std::string& job_id, std::chrono::steady_clock::time_point until,
                              std::stop_token stop, const std::function<bool()>& peer_alive) {
  constexpr auto kPeerCheck = std::chrono::milliseconds(500);
  std::unique_lock lk(cancel_mu_);
  while (true) {
    if (cancelled_.contains(job_id)) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until || stop.stop_requested()) return false;
    if (peer_alive) {
      // The callback runs without the lock, so a slow one does not hold up cancel_job; the set is
      // read again afterwards for a cancel that came meanwhile.
      lk.unlock();
      const bool alive = peer_alive();
      lk.lock();
      if (!alive) return false;
      if (cancelled_.contains(job_id)) return true;
    }
    cancel_cv_.wait_until(lk, stop, std::min(until, now + kPeerCheck), [&] { return cancelled_.contains(job_id); });
  }
}

bool client_is_alive(AgentClient& client, HubTime now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - client.seen()).count() < kLiveSecs &&
         !client.polls_gone(now);
}

void prune_dead_clients(ClientRegistry& reg) {
  const HubTime now = reg.clock->now();
  std::lock_guard lk(reg.mu);
  // This drops only the registry's reference; a dispatch or poll that holds the client can go on
  // using it.
  std::erase_if(reg.clients, [&](auto& kv) { return !client_is_alive(*kv.second, now); });
}

bool remove_client(ClientRegistry& reg, const std::string& id, const AgentClient& client) {
  std::lock_guard lk(reg.mu);
  auto it = reg.clients.find(id);
  // The address is compared because the client may have registered again under this id, and a
  // dispatch giving up on the old entry must not remove the new one.
  if (it == reg.clients.end() || it->second.get() != &client) return false;
  reg.clients.erase(it);
  return true;
}

// A known id keeps the tools and origin it was created with; only its times are refreshed.
AgentClientPtr register_poll(ClientRegistry& reg, const std::string& id, std::vector<std::string> tools,
                             PollOrigin origin) {
  {
    std::lock_guard lk(reg.mu);
    auto it = reg.clients.find(id);
    if (it != reg.clients.end()) {
      it->second->poll_arrived(reg.clock->now());
    } else {
      if (!origin.owner.empty()) reg.owners.insert(origin.owner);
      reg.clients.emplace(id, std::make_shared<AgentClient>(std::move(tools), reg.clock->now(), std::move(origin)));
    }
  }
  AgentClientPtr entry;
  {
    // The lock was released in between, so a dispatch may have removed the entry; the result is
    // then null.
    std::lock_guard lk(reg.mu);
    auto it = reg.clients.find(id);
    if (it != reg.clients.end()) entry = it->second;
  }
  if (entry) entry->poll_arrived(reg.clock->now());
  return entry;
}

void keep_turn_client(ClientRegistry& reg, const std::string& chat_id, const std::string& client) {
  std::lock_guard lk(reg.mu);
  if (client.empty()) reg.turn_clients.erase(chat_id);
  else reg.turn_clients[chat_id] = client;
}

std::string turn_client(ClientRegistry& reg, const std::string& chat_id) {
  std::lock_guard lk(reg.mu);
  auto it = reg.turn_clients.find(chat_id);
  return it == reg.turn_clients.end() ? std::string() : it->second;
}

void record_heartbeat(ClientRegistry& reg, const std::string& id) {
  std::lock_guard lk(reg.mu);
  auto it = reg.clients.find(id);
  if (it != reg.clients.end()) it->second->touch(reg.clock->now(), true);
}

// The queue has one reader, and the poll that holds it is the one that waits; a second poll
// meanwhile gets nothing at once.
std::optional<LocalJob> next_job(ClientRegistry& reg, AgentClient& client, std::chrono::milliseconds wait,
                                 std::stop_token stop, const std::function<bool()>& peer_alive) {
  std::optional<rt::Receiver<LocalJob>> reader;
  {
    std::lock_guard lk(client.reader_mu);
    if (!client.queue_reader) return std::nullopt;
    // A job handed back by a poll that hung up left the queue before the jobs still in it, so it
    // goes first, unless it was cancelled.
    if (client.returned_job) {
      auto job = std::move(*client.returned_job);
      client.returned_job.reset();
      if (!client.job_cancelled(job.id)) return job;
      client.forget_cancel(job.id);
    }
    reader.swap(client.queue_reader);
  }
  // Puts the reader back however the wait ends.
  struct PutBack {
    AgentClient& c;
    std::optional<rt::Receiver<LocalJob>>& r;
    ~PutBack() {
      std::lock_guard lk(c.reader_mu);
      c.queue_reader.swap(r);
    }
  } put_back{client, reader};

  // Counted as an open poll while it waits; one whose poller hung up marks the client as
  // possibly gone, which its next poll undoes.
  bool peer_gone = false;
  client.poll_opened();
  // Holds peer_gone by reference, so on exit it reports the value the wait ended with.
  struct Closed {
    ClientRegistry& reg;
    AgentClient& c;
    bool& gone;
    ~Closed() { c.poll_closed(reg.clock->now(), gone); }
  } closed{reg, client, peer_gone};

  std::stop_source either;
  std::stop_callback on_stop(stop, [&] { either.request_stop(); });
  std::stop_callback on_close(reg.closing.get_token(), [&] { either.request_stop(); });
  const auto alive = [&] {
    if (!peer_alive || peer_alive()) return true;
    peer_gone = true;
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + wait;
  constexpr auto kPeerCheck = std::chrono::milliseconds(500);
  LocalJob job;
  while (!either.stop_requested() && alive()) {
    const auto slice = std::min(deadline, std::chrono::steady_clock::now() + kPeerCheck);
    const auto got = reader->recv_until(job, slice, either.get_token());
    if (got == rt::RecvStatus::Ok) {
      // Nobody waits for a job given up while it was queued.
      if (client.job_cancelled(job.id)) {
        client.forget_cancel(job.id);
        continue;
      }
      // The poller may have hung up while the job was being received; the job is then kept for the
      // next poll. The lock below ends with its block, before put_back takes the same mutex.
      if (alive()) return job;
      std::lock_guard lk(client.reader_mu);
      client.returned_job = std::move(job);
      return std::nullopt;
    }
    if (got != rt::RecvStatus::Timeout || std::chrono::steady_clock::now() >= deadline) break;
  }
  return std::nullopt;
}

bool wait_job_cancel(ClientRegistry& reg, const std::string& id, const std::string& job_id,
                     std::chrono::milliseconds wait, const std::function<bool()>& peer_alive) {
  AgentClientPtr client;
  {
    // The shared pointer keeps the client usable during the wait even if its entry is removed.
    std::lock_guard lk(reg.mu);
    auto it = reg.clients.find(id);
    if (it != reg.clients.end()) client = it->second;
  }
  if (!client) return false;
  // A client busy with a job has no poll open: its watch of the job stands in for one, so a
  // client that goes away mid-job is noticed as one whose polls all hung up.
  bool peer_gone = false;
  const auto alive = [&] {
    if (!peer_alive || peer_alive()) return true;
    peer_gone = true;
    return false;
  };
  client->poll_opened();
  const bool cancelled =
      client->wait_cancel(job_id, std::chrono::steady_clock::now() + wait, reg.closing.get_token(), alive);
  client->poll_closed(reg.clock->now(), peer_gone);
  return cancelled;
}

void deliver_result(ClientRegistry& reg, const std::string& client_id, const std::string& job_id,
                    nlohmann::json result) {
  std::optional<rt::OneShotSender<nlohmann::json>> slot;
  {
    std::lock_guard lk(reg.mu);
    auto it = reg.clients.find(client_id);
    if (it != reg.clients.end()) {
      slot = it->second->take_pending(job_id);
      it->second->forget_cancel(job_id);
    }
  }
  // Without a slot, as when the dispatch gave up or the answer came twice, the result is dropped.
  if (slot) slot->set(std::move(result));
}

std::vector<std::pair<std::string, std::vector<std::string>>> list_clients(ClientRegistry& reg) {
  // This locks reg.mu itself, so it has to run before the lock below.
  prune_dead_clients(reg);
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  std::lock_guard lk(reg.mu);
  out.reserve(reg.clients.size());
  for (const auto& [id, c] : reg.clients) out.emplace_back(id, c->offered_tools);
  return out;
}

}  // namespace qyx::hub
