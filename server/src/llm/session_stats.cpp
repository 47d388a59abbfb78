/*
 * Keeps running session counters in memory and mirrors them to a JSON file. Changes go through the
 * handle from lock(), which loads the file at first use; if a save was asked for, the dying handle
 * turns the counters into text under mu_, numbers it and passes it to publish(). A background
 * thread then writes the newest text. mu_ guards the counters and file_mu_ the hand-over to the
 * writer; the two are not held together, so a slow write does not hold up counting.
 */
#include "llm/session_stats.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <utility>

#include "base/diag_log.hpp"
#include "base/settings.hpp"
#include "common/core/fs.hpp"
#include "common/core/json_read.hpp"
#include "common/core/json_write.hpp"

namespace qyx::llm {

namespace {

using Member = std::uint64_t Totals::*;
// totals_json() and parse_totals() both walk this table, so a key added here makes a file saved
// without it load as zeros.
constexpr std::array<std::pair<const char*, Member>, 14> kFields{{
    {"turns", &Totals::turns},
    {"steps", &Totals::steps},
    {"llm_ms", &Totals::llm_ms},
    {"tool_ms", &Totals::tool_ms},
    {"ttft_ms", &Totals::ttft_ms},
    {"ttft_n", &Totals::ttft_n},
    {"hit", &Totals::hit},
    {"miss", &Totals::miss},
    {"completion", &Totals::completion},
    {"ctx_used", &Totals::ctx_used},
    {"ctx_limit", &Totals::ctx_limit},
    {"ctx_system", &Totals::ctx_system},
    {"ctx_tools", &Totals::ctx_tools},
    {"ctx_messages", &Totals::ctx_messages},
}};

constexpr const char* kCostKey = "cost_nano_usd";
constexpr const char* kFileName = "session_stats.json";

std::optional<std::uint64_t> count_value(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

std::string totals_json(const Totals& t) {
  std::string out;
  core::JsonWriter w(out);
  w.begin_object();
  for (const auto& [name, m] : kFields) {
    w.key(name);
    w.unsigned_integer(t.*m);
  }
  w.key(kCostKey);
  w.unsigned_integer(t.cost_nano_usd);
  w.end_object();
  return out;
}

Totals parse_totals(std::string_view text) {
  auto v = core::parse_json(text);
  if (!v || !v->is_object()) return {};
  Totals t;
  for (const auto& [name, m] : kFields) {
    auto it = v->find(name);
    // Returns a fresh Totals, not t: a file that lacks a later key must not leave half its
    // counters loaded.
    if (it == v->end()) return {};
    const auto n = count_value(*it);
    if (!n) return {};
    t.*m = *n;
  }
  if (auto it = v->find(kCostKey); it != v->end()) t.cost_nano_usd = count_value(*it).value_or(0);
  return t;
}

SessionStats::SessionStats(std::function<std::filesystem::path()> data_dir) : data_dir_(std::move(data_dir)) {}

SessionStats::Locked SessionStats::lock() {
  Locked l(this);
  if (!loaded_) {
    // Set before the read, so a missing file is tried once; counting then starts from zero and the
    // next save writes a new file.
    loaded_ = true;
    auto text = core::read_file(data_dir_() / kFileName);
    totals_ = text ? parse_totals(*text) : Totals{};
  }
  return l;
}

SessionStats::Locked::~Locked() {
  if (!save_ || !lk_.owns_lock()) return;
  std::string text = totals_json(owner_->totals_);
  // Numbered while mu_ is held, so a higher number means later counters even when two threads
  // reach publish() in the other order.
  const std::uint64_t seq = ++owner_->save_seq_;
  lk_.unlock();
  owner_->publish(std::move(text), seq);
}

SessionStats::~SessionStats() {
  flush();
  if (writer_.joinable()) writer_.join();
}

void SessionStats::publish(std::string text, std::uint64_t seq) {
  std::lock_guard lk(file_mu_);
  // If text 7 arrives after text 8 it is dropped: 8 was taken later and already includes its
  // counts.
  if (seq > newest_seq_) {
    newest_seq_ = seq;
    newest_text_ = std::move(text);
  }
  if (writing_) return;  // the writer takes these counters after its own
  // The join below runs with file_mu_ held. It cannot deadlock, because a writer clears writing_
  // during its last hold of that mutex.
  writing_ = true;
  // The last writer has left its loop (or none was started): it is joined before the next one.
  if (writer_.joinable()) writer_.join();
  writer_ = std::thread([this] { write_pending(); });
}

void SessionStats::write_pending() {
  for (;;) {
    std::string t;
    std::uint64_t s = 0;
    {
      std::lock_guard lk(file_mu_);
      // Finding nothing new and clearing writing_ share one hold of file_mu_; with a gap between
      // them, publish() could leave its text to a writer about to quit.
      if (newest_seq_ <= written_seq_) {
        writing_ = false;
        file_cv_.notify_all();
        return;
      }
      t = newest_text_;
      s = newest_seq_;
    }
    const auto dir = data_dir_();
    (void)core::ensure_dir(dir);
    // The totals in memory stay either way; the log says why the file fell behind.
    if (auto w = core::write_atomic(dir / kFileName, t); !w) base::diag_log("ERROR", "session stats: " + w.error());
    std::unique_lock lk(file_mu_);
    // Advanced after a failed write too, so the loop does not retry the same text and flush() can
    // return.
    written_seq_ = s;
    // Each write syncs the disk, and every other file write of the turns waits behind a sync:
    // the counters of a busy moment go out at most once a pause, in one write.
    file_cv_.wait_for(lk, kWritePause, [&] { return hurry_; });
  }
}

void SessionStats::flush() {
  std::unique_lock lk(file_mu_);
  hurry_ = true;
  file_cv_.notify_all();
  // Saves that arrive meanwhile prolong this wait; with nothing ever saved it ends at once.
  file_cv_.wait(lk, [&] { return !writing_ && written_seq_ >= newest_seq_; });
  hurry_ = false;
}

// Unsigned additions wrap at the 64-bit limit, as the counters should.
void SessionStats::add_llm_ms(std::uint64_t ms) { lock().totals().llm_ms += ms; }
// The temporary handle lives to the end of the statement, so the addition is made under the lock.
// It reaches the disk with a later call that saves.
void SessionStats::add_tool_ms(std::uint64_t ms) { lock().totals().tool_ms += ms; }
void SessionStats::add_steps(std::uint64_t n) { lock().totals().steps += n; }

void SessionStats::add_ttft(std::uint64_t ms) {
  auto l = lock();
  l.totals().ttft_ms += ms;
  l.totals().ttft_n += 1;
}

void SessionStats::add_tokens(std::uint64_t hit, std::uint64_t miss, std::uint64_t completion) {
  auto l = lock();
  l.totals().hit += hit;
  l.totals().miss += miss;
  l.totals().completion += completion;
  l.save();
}

void SessionStats::count_turn() {
  auto l = lock();
  l.totals().turns += 1;
  l.save();
}

void SessionStats::set_context(std::uint64_t used, std::uint64_t limit, std::uint64_t system, std::uint64_t tools,
                               std::uint64_t messages) {
  auto l = lock();
  Totals& t = l.totals();
  t.ctx_used = used;
  t.ctx_limit = limit;
  t.ctx_system = system;
  t.ctx_tools = tools;
  t.ctx_messages = messages;
  l.save();
}

void SessionStats::add_cost(double usd) {
  if (!std::isfinite(usd) || usd <= 0) return;
  const double nano = std::round(usd * 1e9);
  // 0.0123 dollars become 12300000; 1e-10 rounds to 0 and adds nothing. The upper bound stays
  // below 2^64, where the cast would become undefined.
  if (!(nano >= 1) || nano >= 1.8e19) return;
  auto l = lock();
  l.totals().cost_nano_usd += static_cast<std::uint64_t>(nano);
  l.save();
}

Totals SessionStats::snapshot() { return lock().totals(); }

SessionStats& session_stats() {
  static SessionStats stats([] { return base::resolve_data_dir(); });
  return stats;
}

nlohmann::json session_stats_report(const Totals& t) {
  auto one_decimal = [](double v) -> nlohmann::json {
    double r = std::round(v * 10.0) / 10.0;  // half away from zero
    if (!std::isfinite(r)) return nullptr;
    return r;
  };
  // The floor of 1 ms avoids a division by zero: 500 tokens in 2000 ms give 250.0, 5 tokens with
  // no time recorded give 5000.0.
  const double llm_secs = std::max(static_cast<double>(t.llm_ms) / 1000.0, 0.001);
  nlohmann::json ttft = nullptr;
  if (t.ttft_n != 0) {
    // 4000 ms over 3 samples give 1.3; 90 ms over 3 would round to 0.0 and are reported as 0.03.
    const double secs = static_cast<double>(t.ttft_ms) / static_cast<double>(t.ttft_n) / 1000.0;
    ttft = one_decimal(secs);
    if (ttft.is_number() && ttft.get<double>() < 0) ttft = 0.0;
    // A fast endpoint answers within 50 ms: the mean is then given to the millisecond, not as a
    // 0.0 that reads as no figure at all.
    if (ttft.is_number() && ttft.get<double>() == 0.0 && t.ttft_ms > 0) ttft = std::round(secs * 1000.0) / 1000.0;
  }
  return {{"context",
           {{"limit", t.ctx_limit},
            {"messages", t.ctx_messages},
            {"system", t.ctx_system},
            {"tools", t.ctx_tools},
            {"used", t.ctx_used}}},
          {"cost_usd", static_cast<double>(t.cost_nano_usd) / 1e9},
          {"llm_ms", t.llm_ms},
          {"steps", t.steps},
          {"tokens",
           {{"completion", t.completion},
            {"hit", t.hit},
            {"miss", t.miss},
            {"prompt", t.hit + t.miss},
            {"total", t.hit + t.miss + t.completion}}},
          {"tool_ms", t.tool_ms},
          {"tps", one_decimal(static_cast<double>(t.completion) / llm_secs)},
          {"ttft_ms", ttft},
          {"turns", t.turns}};
}

}  // namespace qyx::llm
