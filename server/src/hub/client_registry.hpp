// The hub's registry of connected desktop clients: one lock around a map from client id to a
// shared `AgentClient`, each with its job queue, the answers it still owes and the times it was
// last heard from. The registry lock is always taken before a client's own locks, and no lock
// is held across a wait. Time is read from the registry's clock so tests can move it by hand.
#pragma once
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/rt/channel.hpp"
#include "common/rt/one_shot.hpp"

namespace qyx::hub {

using HubTime = std::chrono::steady_clock::time_point;

// The time the hub's rules are measured in (liveness, deadline, heartbeat age), and how long a
// waiting dispatch sleeps in real time between two looks at them.
class HubClock {
 public:
  virtual ~HubClock() = default;
  virtual HubTime now() const = 0;
  virtual std::chrono::steady_clock::duration tick() const = 0;
};
using HubClockPtr = std::shared_ptr<const HubClock>;

// The steady clock with a 2 s tick.
HubClockPtr system_hub_clock();

// One job as a poll hands it over; its JSON form has the keys args, id, name.
struct LocalJob {
  std::string id;  // 12 lower-case hex digits, new for every attempt
  std::string name;
  nlohmann::json args;
};
nlohmann::json to_json(const LocalJob& job);

inline constexpr std::size_t kJobQueueCapacity = 16;
inline constexpr std::size_t kCancelledKept = 256;
// A client not heard from for this many whole seconds is no longer live.
inline constexpr std::int64_t kLiveSecs = 60;
// A client whose waiting polls all ended because the poller closed the connection, and that
// has not polled again for this long, is gone (a killed client never polls again).
inline constexpr std::chrono::seconds kPollsClosedGrace{5};

// One desktop poller as the hub knows it. Shared: a dispatch keeps using a client that was
// removed from the registry meanwhile.
// Where a poll came from: the client that names itself in it (X-QYX-Client; empty when none)
// and whether it came over loopback, from the server's own machine.
struct PollOrigin {
  std::string owner;
  bool local = true;
};

struct AgentClient {
  AgentClient(std::vector<std::string> tools, HubTime now, PollOrigin origin = {});
  AgentClient(const AgentClient&) = delete;
  AgentClient& operator=(const AgentClient&) = delete;

  const std::vector<std::string> offered_tools;  // as the first poll sent them; only listed
  const std::string owner;  // the desktop client this poller belongs to, as its first poll named it
  const bool local;         // its first poll came from the server's own machine
  rt::Sender<LocalJob> job_queue;                // copy it before sending from a thread

  std::mutex pending_mu;
  std::map<std::string, rt::OneShotSender<nlohmann::json>> pending_replies;  // job id → reply slot

  std::mutex reader_mu;
  std::optional<rt::Receiver<LocalJob>> queue_reader;  // empty while a poll waits with it
  std::optional<LocalJob> returned_job;  // taken by a poll whose peer was gone; the next poll's first

  std::mutex times_mu;
  std::optional<HubTime> last_heartbeat;
  HubTime last_seen;
  std::size_t open_polls = 0;           // polls waiting for a job right now
  std::optional<HubTime> polls_closed;  // when the last open poll's peer went; cleared by a poll

  std::size_t load();  // answers still owed
  HubTime seen();
  std::optional<HubTime> heartbeat();
  void touch(HubTime now, bool heartbeat);
  // A poll arrived: the client is not gone, whatever an earlier poll's connection did.
  void poll_arrived(HubTime now);
  // A waiting poll begins and ends; `peer_gone` when it ended because its connection closed.
  void poll_opened();
  void poll_closed(HubTime now, bool peer_gone);
  // Every waiting poll's connection closed at least kPollsClosedGrace ago, with no poll since.
  bool polls_gone(HubTime now);
  // When polls_gone will hold unless the client polls again; nothing while a poll is open or
  // none hung up.
  std::optional<HubTime> polls_gone_at();
  // The reply slot of `job_id`, taken out; nothing when it is not pending.
  std::optional<rt::OneShotSender<nlohmann::json>> take_pending(const std::string& job_id);

  // Jobs whose caller stopped waiting: a poll skips them, and the client, which watches each
  // job it runs, ends what that job started. The oldest are forgotten past kCancelledKept.
  void cancel_job(const std::string& job_id);
  bool job_cancelled(const std::string& job_id);
  void forget_cancel(const std::string& job_id);
  // Waits up to `until` (real time) for `job_id` to be cancelled, ending early on `stop` or when
  // `peer_alive` (asked twice a second) says the watcher has gone.
  bool wait_cancel(const std::string& job_id, std::chrono::steady_clock::time_point until, std::stop_token stop,
                   const std::function<bool()>& peer_alive);

 private:
  std::mutex cancel_mu_;
  std::condition_variable_any cancel_cv_;
  std::set<std::string> cancelled_;
  std::deque<std::string> cancel_order_;
};
using AgentClientPtr = std::shared_ptr<AgentClient>;

struct ClientRegistry {
  explicit ClientRegistry(HubClockPtr clock = system_hub_clock()) : clock(std::move(clock)) {}
  const HubClockPtr clock;
  std::mutex mu;
  std::map<std::string, AgentClientPtr> clients;
  // Every client id a poll has named itself with (AgentClient::owner), kept while the process
  // lives: a job for one of them waits for that client, never another.
  std::set<std::string> owners;
  // The client of each chat's last turn, which its resume and its sub-agents keep.
  std::map<std::string, std::string> turn_clients;
  // Raised when the server stops, so waiting polls answer at once and never hold up the stop.
  std::stop_source closing;
};
using ClientRegistryPtr = std::shared_ptr<ClientRegistry>;

// Fewer than 60 whole seconds since the client was last seen, and its polls are not gone
// (AgentClient::polls_gone).
bool client_is_alive(AgentClient& client, HubTime now);
// Removes every client that is not live.
void prune_dead_clients(ClientRegistry& reg);
// Removes the entry under `id` when it is still `client` (a re-registered client keeps its new
// entry). True when something was removed.
bool remove_client(ClientRegistry& reg, const std::string& id, const AgentClient& client);

// A poll's registration: a new id gets an entry with `tools`; a known one is only marked seen.
// The entry as it stands after that, or null when a dispatch removed it in between.
AgentClientPtr register_poll(ClientRegistry& reg, const std::string& id, std::vector<std::string> tools,
                             PollOrigin origin = {});
// The client a chat's turn runs its jobs on: set by a turn that names its client, read by the
// chat's later calls that name none (a resume through the API).
void keep_turn_client(ClientRegistry& reg, const std::string& chat_id, const std::string& client);
std::string turn_client(ClientRegistry& reg, const std::string& chat_id);
// Marks a registered client seen and heard; an unknown id changes nothing.
void record_heartbeat(ClientRegistry& reg, const std::string& id);
// Waits up to `wait` (real time) for the client's next job. Nothing when another poll holds
// the reader, the wait ran out, `stop` or the registry's closing was raised, or `peer_alive`
// (asked about twice a second) says the poller has gone; a job taken just as the poller went
// is kept for the next poll. The reader goes back on every path, so a poll cut off mid-wait
// never closes the queue.
std::optional<LocalJob> next_job(ClientRegistry& reg, AgentClient& client, std::chrono::milliseconds wait,
                                 std::stop_token stop = {}, const std::function<bool()>& peer_alive = {});
// Waits up to `wait` for the job `job_id` of client `id` to be cancelled (AgentClient::wait_cancel);
// false at once for an unknown client, and when the registry's closing is raised. The wait
// counts as an open poll of the client, so a watcher that hangs up marks it as possibly gone.
bool wait_job_cancel(ClientRegistry& reg, const std::string& id, const std::string& job_id,
                     std::chrono::milliseconds wait, const std::function<bool()>& peer_alive = {});
// Hands an answer to the dispatch waiting on `job_id`, but only when `client_id` is the client
// the job went to; anything else is dropped without notice.
void deliver_result(ClientRegistry& reg, const std::string& client_id, const std::string& job_id,
                    nlohmann::json result);
// Every registered client's id and offered tools, after pruning.
std::vector<std::pair<std::string, std::vector<std::string>>> list_clients(ClientRegistry& reg);

}  // namespace qyx::hub
