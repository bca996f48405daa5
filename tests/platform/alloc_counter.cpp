/*
 * The replaced forms of operator new funnel into the single-object throwing one, which checks two
 * process-wide flags, for counting and forced failure, before calling malloc; the alloccount
 * functions set those flags and reset or read the tally.
 */
#include "alloc_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};
std::atomic<bool> g_failing{false};
}  // namespace

namespace alloccount {
void Start() {
  // Zeroed before counting starts, so an allocation on another thread just after the switch is not
  // wiped.
  g_allocations = 0;
  g_counting = true;
}
long Stop() {
  g_counting = false;
  return g_allocations.load();
}
void FailAll(bool on) { g_failing = on; }
}  // namespace alloccount

// Every plain form is replaced, so that each allocation and its release meet in malloc and free.
void* operator new(std::size_t size) {
  // Counted ahead of the failure check, so refused requests count too.
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (g_failing.load(std::memory_order_relaxed)) throw std::bad_alloc();
  // malloc(0) may return null, which would look like exhaustion, so a zero size asks for one byte.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  // An exception leaving this noexcept function would terminate the program.
  try {
    return ::operator new(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return ::operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
