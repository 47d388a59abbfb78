#include "common/platform/heap.hpp"

#include <malloc.h>

namespace qyx::platform {

bool limit_heap_arenas(int arenas) { return ::mallopt(M_ARENA_MAX, arenas < 1 ? 1 : arenas) == 1; }

bool release_free_heap() { return ::malloc_trim(0) == 1; }

}  // namespace qyx::platform
