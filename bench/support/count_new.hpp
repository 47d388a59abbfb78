// Counts every call of operator new in the program, for benchmarks that report allocations.
// Include it in exactly one source file of a benchmark program: it replaces the global
// operator new and delete, which go straight to glibc's allocator (so a program that also
// counts malloc sees C++ allocations apart from C ones).
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

extern "C" void* __libc_malloc(std::size_t);

namespace qyx::bench {
inline std::atomic<std::size_t> g_news{0};
// operator new calls so far.
inline std::size_t new_calls() { return g_news.load(std::memory_order_relaxed); }
}  // namespace qyx::bench

void* operator new(std::size_t n) {
  qyx::bench::g_news.fetch_add(1, std::memory_order_relaxed);
  if (void* p = __libc_malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
