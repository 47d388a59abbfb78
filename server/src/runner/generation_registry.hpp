// Running generations, one per chat: the cancel cell a cancel request signals. The generation
// holds the cell's CancelOwner for as long as it runs, so watchers also wake when it ends.
#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/rt/cancel_cell.hpp"

namespace qyx::runner {

struct GenerationRegistry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<rt::CancelCell>> running;
};

using GenerationRegistryPtr = std::shared_ptr<GenerationRegistry>;

}  // namespace qyx::runner
