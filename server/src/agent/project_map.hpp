// The automatic project map of a fresh turn: three read-only look-ups (code-index query,
// client-side semantic search, project map summary) turned into one context block and six
// tool-event records, and the process-wide back-off table that suspends them for a project
// whose code-index query failed.
#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/project_services.hpp"
#include "common/rt/blocking_pool.hpp"
#include "hub/hub_dispatch.hpp"

namespace qyx::agent {

// Shortest trimmed user text and shortest search text that start the look-ups.
inline constexpr std::size_t kRetrievalMinChars = 8;
// Longest search text.
inline constexpr std::size_t kRetrievalMaxChars = 320;
// Hits of each source that reach the block.
inline constexpr std::size_t kRetrievalHitsKept = 5;
// Hits asked of the code index: max(3 × kept, 12), so the path filter leaves enough.
inline constexpr std::size_t kAociHitsAsked = 15;
// Characters of a semantic hit's text shown in the block.
inline constexpr std::size_t kSemanticTextChars = 120;
inline constexpr std::size_t kMapMaxFiles = 140;
inline constexpr std::size_t kMapMaxSymbols = 700;
// Each look-up's own limit; the failure texts name it.
inline constexpr std::chrono::seconds kLookupLimit{8};
// How long a failed project's look-ups stay suspended.
inline constexpr std::chrono::seconds kAociBackoffFor{300};

// Project path (key form, outer quotes stripped) to the failure that suspended its look-ups.
// One lock, held only for a single lookup, insertion or removal; shared by every chat, so a
// failure in one chat suspends the look-ups of all chats on the same project. In memory only.
class AociBackoffTable {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  struct Read {
    std::string text;
    bool first_read = false;  // the entry had not been read before
  };

  // `now` is the monotonic clock, replaceable in tests; empty means steady_clock.
  explicit AociBackoffTable(Clock now = {});
  AociBackoffTable(const AociBackoffTable&) = delete;
  AociBackoffTable& operator=(const AociBackoffTable&) = delete;

  // The live entry of `path`, marking it read; an expired entry is removed and gives nothing.
  std::optional<Read> get(std::string_view path);
  // Inserts or replaces the entry: fresh expiry kAociBackoffFor from now, not read yet.
  void put(std::string_view path, std::string_view text);
  void remove(std::string_view path);

 private:
  struct Entry {
    std::string text;
    std::chrono::steady_clock::time_point expires;
    bool read = false;
  };
  Clock now_;
  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
};

// The one table of the process.
AociBackoffTable& aoci_backoff_table();

// The process table's operations (see AociBackoffTable).
std::optional<AociBackoffTable::Read> aoci_backoff_get(std::string_view path);
void aoci_backoff_put(std::string_view path, std::string_view text);
void aoci_backoff_remove(std::string_view path);

// The note given instead of the look-ups while a project is suspended (no trailing line break).
std::string aoci_backoff_note(std::string_view failure);

// The search text of a user text: the part before the first "\n## ", trimmed, carriage returns
// as blanks, white-space runs folded to one blank, at most kRetrievalMaxChars characters.
std::string normalize_retrieval_text(std::string_view text);

// Path filters of the hits: archived ("_attic/") and obsolete trees are left out; virtual
// environments ("/.venv/") only from the semantic hits.
bool keep_aoci_hit(const nlohmann::json& hit);
bool keep_semantic_hit(const nlohmann::json& hit);

struct ProjectMapOutcome {
  std::string block;                    // appended to the last user message
  std::vector<nlohmann::json> records;  // tool-event records; none with a back-off note
};

struct ProjectMapOptions {
  // Limit of each look-up (tests shorten it; the failure texts keep naming 8 s).
  std::chrono::steady_clock::duration lookup_limit = kLookupLimit;
  // Null: the process table.
  AociBackoffTable* backoff = nullptr;
  // Null: the process's blocking pool.
  rt::BlockingPool* pool = nullptr;
};

// Runs the look-ups for a fresh turn's request and returns the block with its six records; or
// only the back-off note (no records) once for a suspended or missing project; or nothing when
// the texts are too short, the path is blank or the note was already given. Blocks the calling
// thread: each look-up for at most its limit, plus the settings load. A look-up past its limit
// is abandoned: it finishes on the pool and its result is discarded. No failure escapes; the
// job arguments (which carry the embedding key) are neither logged nor recorded.
std::optional<ProjectMapOutcome> auto_project_map(const hub::HubDispatchPtr& hub, const ProjectServices& services,
                                                  std::string_view project_path, std::string_view user_text,
                                                  const ProjectMapOptions& options = {});

}  // namespace qyx::agent
