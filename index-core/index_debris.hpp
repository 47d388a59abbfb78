// The temporary files a writer of the index leaves in .qyx when it is stopped between writing one
// and renaming it over its target (a kill, a crash, a full disk): found by their pattern in .qyx
// and its two shard folders, whatever final name they were for. Their writer no longer runs when
// its pid is gone, or, for the files written under the index lock, when the caller holds that
// lock and the pid is another process's (no other writer can be at work then).
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qyx::index {

namespace fs = std::filesystem;

struct IndexTemporary {
  std::string path;  // below .qyx, with "/"
  std::uint64_t bytes = 0;
};

// The temporaries of index files whose writer no longer runs, in path order. `lock_held`: the
// caller holds the project's index lock. Never fails: an unreadable folder has none.
std::vector<IndexTemporary> stale_index_temporaries(const fs::path& root, bool lock_held);

// Removes them (the caller holds the index lock); the number removed.
std::uint64_t remove_stale_index_temporaries(const fs::path& root);

}  // namespace qyx::index
