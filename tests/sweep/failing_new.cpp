/*
 * Routes the program's operator new and delete through malloc and free, with atomic counters in
 * between. Each operator new form asks FailsNow first, so a chosen failure never reaches malloc
 * and leaves the live count alone. Arm or ArmFrom starts a run, Spare may end a shortage within
 * it, and Disarm ends it.
 */
#include "failing_new.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> g_armed{false};
std::atomic<int64_t> g_count{0};
std::atomic<int64_t> g_failAt{0};
std::atomic<bool> g_failed{false};
std::atomic<bool> g_failFromOn{false};  // every allocation from g_failAt on fails
std::atomic<int64_t> g_live{0};

// True when this allocation is the one to fail.
bool FailsNow() {
  if (!g_armed.load(std::memory_order_relaxed)) return false;
  const int64_t n = g_count.fetch_add(1, std::memory_order_relaxed) + 1;
  const int64_t at = g_failAt.load(std::memory_order_relaxed);
  // With failAt 3, Arm fails only n = 3, while ArmFrom fails 3, 4, 5 and so on. The at > 0 test
  // keeps 0 meaning that none fails, since every n exceeds 0.
  if (n != at && !(g_failFromOn.load(std::memory_order_relaxed) && at > 0 && n > at)) return false;
  g_failed.store(true, std::memory_order_relaxed);
  return true;
}

void* Allocate(std::size_t size) {
  // operator new must return a non-null pointer even for size 0, where malloc may return null.
  void* p = std::malloc(size ? size : 1);
  if (p) g_live.fetch_add(1, std::memory_order_relaxed);
  return p;
}

void Free(void* p) {
  // Deleting null is legal and was never counted, so it must not lower the live count.
  if (!p) return;
  g_live.fetch_sub(1, std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

namespace failingnew {

void Arm(int64_t failAt) {
  g_count = 0;
  g_failAt = failAt;
  g_failFromOn = false;
  g_failed = false;
  // Armed last, once the count and flags are reset.
  g_armed = true;
}

void ArmFrom(int64_t failFrom) {
  // Arm clears g_failFromOn, so it has to run first.
  Arm(failFrom);
  g_failFromOn = true;
}

void Spare() {
  g_failFromOn = false;
  // Numbering starts at 1, so 0 matches no allocation; g_failed stays set for Failed.
  g_failAt = 0;
}

int64_t Disarm() {
  // g_failed is kept, so Failed still answers after disarming.
  g_armed = false;
  return g_count.load();
}

bool Failed() { return g_failed.load(); }

int64_t Live() { return g_live.load(); }

}  // namespace failingnew

void* operator new(std::size_t size) {
  if (FailsNow()) throw std::bad_alloc();
  if (void* p = Allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (FailsNow()) throw std::bad_alloc();
  if (void* p = Allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return FailsNow() ? nullptr : Allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return FailsNow() ? nullptr : Allocate(size);
}
void operator delete(void* p) noexcept { Free(p); }
void operator delete[](void* p) noexcept { Free(p); }
void operator delete(void* p, std::size_t) noexcept { Free(p); }
void operator delete[](void* p, std::size_t) noexcept { Free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Free(p); }
