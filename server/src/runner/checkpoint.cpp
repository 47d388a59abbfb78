#include "runner/checkpoint.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>

#include "common/core/json_value.hpp"
#include "common/core/time.hpp"
#include "runner/turn_tasks.hpp"
#include "store/chat_ops.hpp"

namespace qyx::runner {

using nlohmann::json;

std::uint64_t checkpoint_interval_secs() { return env_count("QYX_CHECKPOINT_SECS", kDefaultCheckpointSecs); }

std::string tool_event_key(const json& record) {
  const std::string kind = core::string_member(record, "kind");
  if (kind == "assistant") return "assistant|" + core::string_member(record, "text");
  return kind + "|" + core::string_member(record, "id") + "|" + core::string_member(record, "name");
}

void merge_checkpoint_events(std::vector<json>& stored, const std::vector<json>& log, std::uint64_t turn) {
  if (log.empty()) return;
  std::set<std::string> keys;
  for (const auto& e : stored) keys.insert(tool_event_key(e));
  for (json r : log) {
    if (r.is_object()) r["turn"] = turn;
    if (!keys.insert(tool_event_key(r)).second) continue;
    stored.push_back(std::move(r));
  }
  if (stored.size() > kCheckpointEventsMax)
    stored.erase(stored.begin(), stored.begin() + static_cast<std::ptrdiff_t>(stored.size() - kCheckpointEventsMax));
}

bool checkpoint_once(const CheckpointInput& in) {
  if (!in.store) return false;
  const auto log = agent::read_cell(in.tool_events);
  const json stats = agent::read_cell(in.stats);
  return in.store->with_db([&](sqlite3* db) {
    if (in.still_current && !in.still_current()) return false;
    auto chat = store::load_chat_locked(db, in.chat_id);
    if (!chat) return false;
    merge_checkpoint_events(chat->tool_events, log, in.turn);
    chat->stats = stats;
    chat->updated_at = core::now_rfc3339();
    return store::save_chat_locked(db, *chat);
  });
}

namespace {

using Clock = std::chrono::steady_clock;

// The checkpoints of every running turn, taken on one thread rather than one a turn: each
// turn's next one is due an interval after its previous one ended, and a stopped turn's entry
// goes at once. The thread runs as a turn task while any entry is left, so the end of the
// process stops it.
class CheckpointClock {
 public:
  static CheckpointClock& get() {
    static CheckpointClock* c = new CheckpointClock;  // never destroyed: entries may outlive exit
    return *c;
  }

  void add(CheckpointInput in, std::stop_token stop, Clock::duration interval) {
    // Built outside the lock: a stop raised already runs the waker at once, and it takes the lock.
    auto e = std::make_unique<Entry>(std::move(in), stop, interval, this);
    bool start = false;
    {
      std::lock_guard lk(mu_);
      e->due = Clock::now() + interval;
      entries_.push_back(std::move(e));
      start = !running_;
      running_ = true;
    }
    cv_.notify_all();
    if (start) turn_tasks().spawn([this](std::stop_token shutdown) { run(shutdown); });
  }

 private:
  struct Wake {
    CheckpointClock* clock;
    void operator()() const noexcept { clock->wake(); }
  };
  struct Entry {
    Entry(CheckpointInput i, std::stop_token s, Clock::duration every, CheckpointClock* c)
        : in(std::move(i)), stop(std::move(s)), interval(every), on_stop(stop, Wake{c}) {}
    CheckpointInput in;
    std::stop_token stop;
    Clock::duration interval;
    Clock::time_point due{};
    std::stop_callback<Wake> on_stop;
  };

  void wake() {
    { std::lock_guard lk(mu_); }
    cv_.notify_all();
  }

  void run(std::stop_token shutdown) {
    std::stop_callback on_shutdown(shutdown, Wake{this});
    std::unique_lock lk(mu_);
    for (;;) {
      std::vector<std::unique_ptr<Entry>> gone;
      for (auto it = entries_.begin(); it != entries_.end();) {
        if ((*it)->stop.stop_requested()) {
          gone.push_back(std::move(*it));
          it = entries_.erase(it);
        } else {
          ++it;
        }
      }
      if (shutdown.stop_requested() || entries_.empty()) {
        running_ = false;
        lk.unlock();
        return;  // `gone` goes outside the lock: an entry's waker may be waiting for it
      }
      Entry* next = nullptr;
      for (auto& e : entries_)
        if (!next || e->due < next->due) next = e.get();
      if (next->due <= Clock::now()) {
        lk.unlock();
        gone.clear();
        // Only this thread removes entries, so `next` stays while the lock is let go.
        (void)checkpoint_once(next->in);
        lk.lock();
        next->due = Clock::now() + next->interval;
        continue;
      }
      if (!gone.empty()) {
        lk.unlock();
        gone.clear();
        lk.lock();
        continue;
      }
      cv_.wait_until(lk, next->due);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Entry>> entries_;
  bool running_ = false;
};

}  // namespace

CheckpointStop spawn_checkpoint_task(CheckpointInput in) {
  CheckpointStop handle;
  const std::uint64_t secs = checkpoint_interval_secs();
  if (secs == 0) return handle;
  const auto interval = std::chrono::seconds(std::min<std::uint64_t>(secs, 1ull << 32));
  CheckpointClock::get().add(std::move(in), handle.token(), interval);
  return handle;
}

}  // namespace qyx::runner
