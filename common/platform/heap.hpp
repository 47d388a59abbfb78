// The C library's heap as a server under load needs it: glibc gives every thread that
// allocates its own arena (up to eight per core), and a burst of concurrent turns leaves that
// many arenas holding freed memory the process never reuses. The limit is set once at start,
// before the threads come; a trim hands the free pages of every arena back after a burst.
#pragma once
#include <cstddef>

namespace qyx::platform {

// Bounds the heap's arenas (glibc M_ARENA_MAX); false when the C library refused.
bool limit_heap_arenas(int arenas);
// Returns the free memory of glibc's arenas to the system (malloc_trim); true when some was
// returned. Nothing under jemalloc, whose background threads return free pages on their own.
bool release_free_heap();
// Hands the objects cached by the calling thread's heap cache back to the shared arenas (jemalloc;
// nothing under glibc, whose per-thread cache is a few small bins).
void release_thread_cache();
// Whether the program runs on jemalloc (the server links it) rather than glibc's heap.
bool jemalloc_in_use();

}  // namespace qyx::platform
