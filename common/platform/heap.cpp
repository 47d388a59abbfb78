#include "common/platform/heap.hpp"

#include <dlfcn.h>
#include <malloc.h>

#include <cstddef>

namespace qyx::platform {

namespace {

// jemalloc's control call when the program was linked with it, else nothing.
using Mallctl = int (*)(const char*, void*, std::size_t*, void*, std::size_t);
Mallctl jemalloc_ctl() {
  static const auto fn = reinterpret_cast<Mallctl>(::dlsym(RTLD_DEFAULT, "mallctl"));
  return fn;
}

}  // namespace

bool limit_heap_arenas(int arenas) {
  // jemalloc bounds its arenas from its own settings; glibc's heap is not used then.
  if (jemalloc_ctl()) return true;
  return ::mallopt(M_ARENA_MAX, arenas < 1 ? 1 : arenas) == 1;
}

bool release_free_heap() {
  // jemalloc's background threads hand back the pages left unused for its decay time; purging
  // at once would only make the next burst fault them in again, each fault and each purge
  // flushing the TLB of every core the process runs on.
  if (jemalloc_ctl()) return false;
  return ::malloc_trim(0) == 1;
}

void release_thread_cache() {
  if (auto ctl = jemalloc_ctl()) (void)ctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0);
}

bool jemalloc_in_use() { return jemalloc_ctl() != nullptr; }

}  // namespace qyx::platform
