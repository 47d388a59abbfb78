// The session counters (Totals): fourteen unsigned counters and the turns' stored cost, shared by
// every turn, sub-agent and handler behind one lock, kept in session_stats.json in the data folder so they survive
// restarts. Loaded at the first use of the lock; written only after the token additions, the
// turn count and the context measure, by a writer thread, so no turn waits for the disk.
#pragma once
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace qyx::llm {

struct Totals {
  std::uint64_t turns = 0;
  std::uint64_t steps = 0;
  std::uint64_t llm_ms = 0;
  std::uint64_t tool_ms = 0;
  std::uint64_t ttft_ms = 0;
  std::uint64_t ttft_n = 0;
  std::uint64_t hit = 0;
  std::uint64_t miss = 0;
  std::uint64_t completion = 0;
  std::uint64_t ctx_used = 0;
  std::uint64_t ctx_limit = 0;
  std::uint64_t ctx_system = 0;
  std::uint64_t ctx_tools = 0;
  std::uint64_t ctx_messages = 0;
  // The sum of the turns' costs as each was priced when it ran, in billionths of a dollar: the
  // session's cost is never priced again from its tokens.
  std::uint64_t cost_nano_usd = 0;
  friend bool operator==(const Totals&, const Totals&) = default;
};

// The file's form: one compact object, the fourteen counters in field order, then the cost.
std::string totals_json(const Totals& t);
// All counters from the file's text; zeros when it is not JSON, not an object, or lacks any of
// the fourteen keys (or one is not an unsigned count). The cost is read when present: a file
// written before it was kept loads its counters with a cost of 0.
Totals parse_totals(std::string_view text);

class SessionStats {
 public:
  // Where session_stats.json lives, asked at every load and save.
  explicit SessionStats(std::function<std::filesystem::path()> data_dir);
  // Waits for the file's writer: the newest counters asked for are on disk first.
  ~SessionStats();
  SessionStats(const SessionStats&) = delete;
  SessionStats& operator=(const SessionStats&) = delete;

  // The stats lock and the counters behind it. Never hold it across a wait.
  class Locked {
   public:
    Locked(Locked&&) = default;
    // A save asked for is written once the lock is let go (see save()).
    ~Locked();
    Totals& totals() { return owner_->totals_; }
    // Writes session_stats.json from the counters as they are when this handle ends
    // (write_atomic), on a writer thread of its own: a turn never waits for the disk's sync.
    // When another save is being written, the writer writes this one's counters after its own.
    // The writer pauses half a second after each write, so a busy moment costs one write, and
    // ends once the file holds the newest counters. A failed write leaves the file behind and
    // logs one ERROR line, nothing more.
    void save() { save_ = true; }

   private:
    friend class SessionStats;
    explicit Locked(SessionStats* s) : owner_(s), lk_(s->mu_) {}
    SessionStats* owner_;
    std::unique_lock<std::mutex> lk_;
    bool save_ = false;
  };
  Locked lock();

  void add_llm_ms(std::uint64_t ms);
  void add_tool_ms(std::uint64_t ms);
  void add_steps(std::uint64_t n);
  void add_ttft(std::uint64_t ms);
  void add_tokens(std::uint64_t hit, std::uint64_t miss, std::uint64_t completion);  // saves
  void count_turn();                                                                  // saves
  // A finished turn's stored cost in dollars (not finite or not above 0 adds nothing).
  void add_cost(double usd);  // saves
  void set_context(std::uint64_t used, std::uint64_t limit, std::uint64_t system, std::uint64_t tools,
                   std::uint64_t messages);  // saves
  Totals snapshot();
  // Returns once every save asked for so far is on disk (or has failed).
  void flush();

 private:
  // Hands the newest counters' text to the writer, starting it when none runs.
  void publish(std::string text, std::uint64_t seq);
  // The writer: writes the newest text until none is newer than the file.
  void write_pending();
  std::function<std::filesystem::path()> data_dir_;
  std::mutex mu_;
  bool loaded_ = false;
  Totals totals_;
  std::uint64_t save_seq_ = 0;  // under mu_
  // The file's writer: the newest text asked for, its number, the one written, whether a
  // caller is writing now.
  std::mutex file_mu_;
  std::string newest_text_;
  std::uint64_t newest_seq_ = 0, written_seq_ = 0;
  bool writing_ = false;
  std::condition_variable file_cv_;
  bool hurry_ = false;  // a flush or the end waits: no pause between writes
  static constexpr std::chrono::milliseconds kWritePause{500};
  std::thread writer_;
};

// The report readers get: tokens per second, mean first-token time in seconds (null without
// samples), token sums, the last context measure and the turns' stored cost (`cost_usd`); keys in
// ascending byte order.
nlohmann::json session_stats_report(const Totals& t);

// The one of the process, in resolve_data_dir().
SessionStats& session_stats();

inline void stats_add_llm_ms(std::uint64_t ms) { session_stats().add_llm_ms(ms); }
inline void stats_add_tool_ms(std::uint64_t ms) { session_stats().add_tool_ms(ms); }
inline void stats_add_steps(std::uint64_t n) { session_stats().add_steps(n); }
inline void stats_add_ttft(std::uint64_t ms) { session_stats().add_ttft(ms); }
inline void stats_add_tokens(std::uint64_t hit, std::uint64_t miss, std::uint64_t completion) {
  session_stats().add_tokens(hit, miss, completion);
}
inline void stats_add_cost(double usd) { session_stats().add_cost(usd); }
// A send request prepared a turn: turns + 1, then saved.
inline void save_session_stats_locked() { session_stats().count_turn(); }
// The generation task measured the turn's context: the five ctx_ counters replaced, then saved.
inline void stats_set_context_measure(std::uint64_t used, std::uint64_t limit, std::uint64_t system,
                                      std::uint64_t tools, std::uint64_t messages) {
  session_stats().set_context(used, limit, system, tools, messages);
}
// A copy of all fourteen, for the session statistics report.
inline Totals session_totals() { return session_stats().snapshot(); }
// The report of a copy of the process's counters (the lock is held only for the copy).
inline nlohmann::json session_stats_json() { return session_stats_report(session_totals()); }

}  // namespace qyx::llm
