// The sub-agent registry, role presets and slot-limit size.
#include "common/core/json_value.hpp"
#include "agent/subagent_registry.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "common/core/env.hpp"
#include "common/core/strings.hpp"

namespace qyx::agent {

namespace {

using nlohmann::json;

// Tracks sub-agents from queueing to their end, and supplies the role presets and the concurrency
// limit. Records sit in one map under the registry mutex and move from queued to running to done,
// error or killed; a status other than the first two counts as finished. Methods return copies or
// JSON, but a copied record shares its usage and cancel cells with the stored one. Usage cells
// have their own mutex, which is taken only after the registry mutex is released. A parent
// collects each finished record once, through subagent_result_json.
bool is_finished(const SubagentRecord& r) { return r.status != "queued" && r.status != "running"; }

// The first end counts: a kill stops the clock, the turn's own end after it does not move it.
void mark_finished(SubagentRecord& r) {
  if (!r.finished) r.finished = std::chrono::steady_clock::now();
}

// A stored total of zero falls back to the usage cell, so a record can show tokens before its
// final count is set. The fallback locks that cell, so call this without the registry mutex.
std::uint64_t record_tokens(const SubagentRecord& r) {
  return r.tokens != 0 ? r.tokens : subagent_usage_tokens(r.usage);
}

}  // namespace

std::uint64_t subagent_usage_tokens(const json& usage) {
  if (!usage.is_object()) return 0;
  // A missing counter adds zero: hit 100 and out 5 without miss give 105.
  return core::count_member(usage, "hit").value_or(0) + core::count_member(usage, "miss").value_or(0) +
         core::count_member(usage, "out").value_or(0);
}

std::uint64_t subagent_usage_tokens(const SharedCellPtr<json>& usage) {
  if (!usage) return 0;
  // Held for the whole sum, so the three counters come from the same moment.
  std::lock_guard lk(usage->mu);
  return subagent_usage_tokens(usage->value);
}

json subagent_list_entry(const SubagentRecord& r, std::chrono::steady_clock::time_point now) {
  const auto end = r.finished ? *r.finished : now;
  // Guards against a `now` earlier than the creation time: the negative difference would turn into
  // a huge number in the unsigned cast below.
  const auto elapsed = end < r.created ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(end - r.created).count();
  return json{{"id", r.id},
              {"parent", r.parent},
              {"child_chat_id", r.child_chat_id},
              {"title", r.title},
              {"role", r.role},
              {"status", r.status},
              {"elapsed_ms", static_cast<std::uint64_t>(elapsed)},
              {"tokens", record_tokens(r)},
              {"output", std::string(core::utf8_prefix(r.output, kSubagentListOutputChars))},
              {"error", r.error}};
}

SubagentRecord SubagentRegistry::insert_subagent(std::string id, std::string parent, std::string child_chat_id,
                                                 std::string title, std::string role) {
  SubagentRecord r;
  r.id = std::move(id);
  r.parent = std::move(parent);
  r.child_chat_id = std::move(child_chat_id);
  r.title = std::move(title);
  r.role = std::move(role);
  r.created = std::chrono::steady_clock::now();
  r.status = "queued";
  // Held by shared pointer, so the stored record and every copy of it see the same counters.
  r.usage = std::make_shared<SharedCell<json>>();
  r.usage->value = json::object();
  r.cancel = std::make_shared<rt::CancelCell>();
  std::lock_guard lk(mu_);
  // An id already present gets its whole record replaced, with fresh cells, and holders of the
  // earlier copy keep the earlier cells. The map stores a copy, so the record returned below
  // shares its usage and cancel cells with the stored one.
  records_.insert_or_assign(r.id, r);
  return r;
}

std::optional<SubagentRecord> SubagentRegistry::get_subagent(std::string_view id) const {
  std::lock_guard lk(mu_);
  const auto it = records_.find(id);
  if (it == records_.end()) return std::nullopt;
  // A snapshot: later changes of status or output do not show in it, while the shared cells stay
  // live.
  return it->second;
}

std::vector<json> SubagentRegistry::list_subagents(std::optional<std::string_view> parent) const {
  // Copies first: the usage cells are read after the registry lock is let go.
  std::vector<SubagentRecord> copies;
  {
    std::lock_guard lk(mu_);
    copies.reserve(records_.size());
    for (const auto& [id, r] : records_)
      if (!parent || r.parent == *parent) copies.push_back(r);
  }
  // Earliest start first is longest running first; ties keep id order.
  std::stable_sort(copies.begin(), copies.end(),
                   [](const SubagentRecord& a, const SubagentRecord& b) { return a.created < b.created; });
  // One time for the whole list, so the elapsed values of unfinished entries can be compared with
  // each other.
  const auto now = std::chrono::steady_clock::now();
  std::vector<json> out;
  out.reserve(copies.size());
  for (const auto& r : copies) out.push_back(subagent_list_entry(r, now));
  return out;
}

bool SubagentRegistry::kill_subagent(std::string_view id) {
  std::shared_ptr<rt::CancelCell> cancel;
  {
    std::lock_guard lk(mu_);
    const auto it = records_.find(id);
    // A finished record is left alone, so a second kill of the same id returns false and does not
    // cancel again.
    if (it == records_.end() || is_finished(it->second)) return false;
    // The status is set before the cancel signal goes out, so a thread woken by the signal already
    // finds the record killed.
    it->second.status = "killed";
    mark_finished(it->second);
    // This copy keeps the cell alive after the lock is released, even if the record is replaced in
    // the meantime.
    cancel = it->second.cancel;
  }
  // Outside the registry lock: the cell's watchers run on this thread.
  if (cancel) cancel->cancel();
  return true;
}

bool SubagentRegistry::mark_subagent_running(std::string_view id) {
  std::lock_guard lk(mu_);
  const auto it = records_.find(id);
  // An unknown id does not stop the run; false is kept for a record that was killed, telling the
  // caller not to start.
  if (it == records_.end()) return true;
  if (it->second.status == "killed") return false;
  // Only a queued record moves on, so a late call cannot bring a done or failed one back to
  // running.
  if (it->second.status == "queued") it->second.status = "running";
  return true;
}

bool SubagentRegistry::record_subagent_done(std::string_view id, std::string output, std::uint64_t tokens) {
  std::lock_guard lk(mu_);
  const auto it = records_.find(id);
  if (it == records_.end()) return false;
  // Replaces whatever status is there, a kill included, though the end time of that kill stays.
  // `delivered` is not reset, so a record already collected is not handed out again.
  it->second.status = "done";
  mark_finished(it->second);
  it->second.output = std::move(output);
  it->second.tokens = tokens;
  return true;
}

bool SubagentRegistry::record_subagent_failed(std::string_view id, std::string error, std::uint64_t tokens) {
  std::lock_guard lk(mu_);
  const auto it = records_.find(id);
  if (it == records_.end()) return false;
  // Only the exact text "cancelled" is recorded as a kill; other text gives "error". The
  // comparison has to come before `error` is moved into the record below.
  it->second.status = error == "cancelled" ? "killed" : "error";
  mark_finished(it->second);
  it->second.error = std::move(error);
  it->second.tokens = tokens;
  return true;
}

std::vector<json> SubagentRegistry::subagent_result_json(std::string_view parent) {
  std::vector<SubagentRecord> taken;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, r] : records_) {
      if (r.parent != parent || !is_finished(r) || r.delivered) continue;
      // Marked under the same lock that selects the record, so two callers collecting at once
      // cannot both receive it. A second call returns only what has finished since.
      r.delivered = true;
      taken.push_back(r);
    }
  }
  std::vector<json> out;
  out.reserve(taken.size());
  for (const auto& r : taken) {
    json rec{{"id", r.id},
             {"role", r.role},
             {"status", r.status},
             {"tokens", record_tokens(r)},
             {"child_chat_id", r.child_chat_id},
             {"output", std::string(core::utf8_prefix(r.output, kSubagentResultOutputChars))}};
    // A record without a title carries none, so readers show it as missing.
    if (!r.title.empty()) rec["title"] = r.title;
    out.push_back(std::move(rec));
  }
  return out;
}

const std::shared_ptr<SubagentRegistry>& subagent_registry_handle() {
  // Never destroyed: detached sub-agent threads may record their outcome during exit.
  static const auto* handle = new std::shared_ptr<SubagentRegistry>(std::make_shared<SubagentRegistry>());
  return *handle;
}

SubagentRegistry& subagent_registry() { return *subagent_registry_handle(); }

std::optional<SubagentRolePreset> subagent_role_preset(std::string_view role) {
  struct Entry {
    std::string_view accepted;
    SubagentRolePreset preset;
  };
  static constexpr SubagentRolePreset kCritic{
      "critic", "Критик",
      "Ты — субагент-критик Vandrel. Проверь acceptance/validation и верни ТОЛЬКО ok, blocking, warnings, fix_ops.",
      std::nullopt};
  static constexpr SubagentRolePreset kArchitect{
      "architect", "Архитектор",
      "Ты — субагент-архитектор Vandrel. Верни ТОЛЬКО типизированный план {goal,steps,acceptance,risks}, не меняя "
      "файлы.",
      std::nullopt};
  static constexpr SubagentRolePreset kArchitectBuilder{
      "architect_builder", "Архитектор-строитель",
      "Ты — фирменный субагент «Архитектор-строитель». Проектируешь здания и интерьеры: сначала изучаешь project DB "
      "(autocad_project_state/context), затем возвращаешь типизированный план {goal,steps,acceptance,risks}. Не "
      "рисуй и не меняй файлы; используй project DB и typed tools, не mcp_list/entity_list/LISP.",
      "autocad"};
  static constexpr SubagentRolePreset kArchitectProgrammer{
      "architect_programmer", "Архитектор-программист",
      "Ты — фирменный субагент «Архитектор-программист». Проектируешь архитектуру кода и план изменений: анализируй "
      "репозиторий, зависимости, тесты; верни типизированный план {goal,steps,acceptance,risks} и список файлов. Не "
      "меняй файлы; используй search/read/analysis tools.",
      std::nullopt};
  // Two of the accepted names are aliases: "builder_architect" and "software_architect" return the
  // presets of "architect_builder" and "architect_programmer", so the preset carries the main name
  // and not the one asked for. The match is exact, including case.
  static constexpr std::array<Entry, 6> kTable{{
      {"critic", kCritic},
      {"architect", kArchitect},
      {"architect_builder", kArchitectBuilder},
      {"builder_architect", kArchitectBuilder},
      {"architect_programmer", kArchitectProgrammer},
      {"software_architect", kArchitectProgrammer},
  }};
  for (const auto& e : kTable)
    if (e.accepted == role) return e.preset;
  return std::nullopt;
}

// Unset or unparsable text gives 4 and other values are held to 1..32: "0" gives 1, "8" gives 8
// and "100" gives 32.
std::size_t subagent_max_from(std::optional<std::string_view> value) {
  constexpr std::size_t kDefault = 4, kMax = 32;
  if (!value) return kDefault;
  const auto n = core::parse_unsigned(*value, std::numeric_limits<std::uint64_t>::max(), true);
  if (!n) return kDefault;
  if (*n == 0) return 1;
  return *n > kMax ? kMax : static_cast<std::size_t>(*n);
}

std::size_t subagent_max() {
  // Initialised on the first call and then fixed for the life of the process, so later changes to
  // the environment variable have no effect.
  static const std::size_t permits = [] {
    const auto v = core::env_get("QYX_SUBAGENT_MAX");
    return v ? subagent_max_from(std::string_view(*v)) : subagent_max_from(std::nullopt);
  }();
  return permits;
}

rt::FairSemaphore& subagent_slots() {
  // The first call creates the semaphore and later calls share it, so the limit covers the whole
  // process and not one parent.
  static rt::FairSemaphore* slots = new rt::FairSemaphore(subagent_max());  // outlives detached threads
  return *slots;
}

}  // namespace qyx::agent
