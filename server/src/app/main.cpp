#include "app/server_main.hpp"

// The server's allocator is jemalloc (linked into this program only): every thread allocates
// from a cache of its own, so concurrent turns do not queue on a shared heap lock. The caches
// are kept small (a few objects of each size), since dozens of turn threads each holding a full
// cache made most of a burst's peak; the threads hand theirs back after each job. Freed pages go
// back to the system a tenth of a second after their last use, by a background thread rather
// than by the thread that freed them (given back at once, on the turns' own threads, they cost
// every turn time). With half a second, the pages a burst's preparations had freed were still
// held while its turns streamed, more of them each burst as the chats grew, and each burst of
// 64 turns peaked higher than the one before; with two seconds, more so. Objects of up to 1 KB
// (parsed JSON, short strings) are kept on slabs of one page rather than of up to five: a slab is
// freed only when its last object is, and the few objects that outlive a burst of turns then hold
// one page each instead of five, so each burst no longer peaked higher than the one before. Read
// by jemalloc before its first allocation; MALLOC_CONF set by the user adds to it.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf =
    "narenas:2,tcache_max:4096,tcache_nslots_small_min:8,tcache_nslots_small_max:16,tcache_nslots_large:4,"
    "lg_tcache_nslots_mul:-1,background_thread:true,dirty_decay_ms:100,muzzy_decay_ms:0,slab_sizes:1-1024:1";
}

int main(int argc, char** argv) { return qyx::app::run_server_runtime(argc, argv); }
