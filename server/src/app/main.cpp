#include "app/server_main.hpp"

// The server's allocator is jemalloc (linked into this program only): every thread allocates
// from a cache of its own, so concurrent turns do not queue on a shared heap lock, and freed
// pages go back to the system within a third of a second by a background thread, which keeps the memory
// as flat as two glibc arenas did. Read by jemalloc before its first allocation; MALLOC_CONF
// set by the user adds to it.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "narenas:2,tcache_max:4096,background_thread:true,dirty_decay_ms:300,muzzy_decay_ms:0";
}

int main(int argc, char** argv) { return qyx::app::run_server_runtime(argc, argv); }
