// Preloaded into prendle to make memory run out on purpose. Counts the allocations the program makes
// from its first statement on (malloc, calloc, realloc, posix_memalign, aligned_alloc, memalign and
// operator new, which reach here once each) and, as PRENDLE_FAIL_ALLOC says, fails
//   "once:N"  the N-th allocation only, as a passing shortage does;
//   "from:N"  the N-th and every one after it, as memory that has run out does.
// The program's first statement is its call to av_log_set_level, which is passed on from here; what
// the loader and the libraries' constructors allocate before it is not counted and never fails, as
// no program can report a failure there.
// With PRENDLE_FAIL_ALLOC_TRACE set, the stack of the first failed allocation goes to standard error
// (for finding where a failure is mishandled; the sweep does not set it).
// With PRENDLE_ALLOC_COUNT=PATH the number of allocations is written to PATH when the process ends
// normally, which sizes the sweep over N.
//
// A failure is a null pointer with errno ENOMEM (operator new throws std::bad_alloc), as the C
// library's own allocator fails. The real functions are reached with dlsym(RTLD_NEXT), whose own
// first allocations are served from a small static arena.
#include <dlfcn.h>
#include <execinfo.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

namespace {

using MallocFn = void* (*)(size_t);
using CallocFn = void* (*)(size_t, size_t);
using ReallocFn = void* (*)(void*, size_t);
using FreeFn = void (*)(void*);
using PosixMemalignFn = int (*)(void**, size_t, size_t);
using AlignedAllocFn = void* (*)(size_t, size_t);

MallocFn g_malloc;
CallocFn g_calloc;
ReallocFn g_realloc;
FreeFn g_free;
PosixMemalignFn g_posixMemalign;
AlignedAllocFn g_alignedAlloc;
AlignedAllocFn g_memalign;

std::atomic<bool> g_counting{false};
bool g_trace = false;  // the program has started
std::atomic<uint64_t> g_count{0};
uint64_t g_failAt = 0;      // 0: never
bool g_failOnward = false;  // from g_failAt on, rather than that one alone
std::atomic<bool> g_ready{false};
__attribute__((tls_model("initial-exec"))) thread_local int t_inside = 0;            // inside operator new: its call to malloc is the same allocation
__attribute__((tls_model("initial-exec"))) thread_local bool t_initializing = false;  // this thread is looking the real functions up

// Allocations made while dlsym looks the real functions up.
alignas(64) char g_arena[1 << 16];
std::atomic<size_t> g_arenaUsed{0};

bool FromArena(const void* p) { return p >= g_arena && p < g_arena + sizeof g_arena; }

void* ArenaAlloc(size_t size) {
  const size_t rounded = (size + 63) & ~size_t{63};
  const size_t at = g_arenaUsed.fetch_add(rounded);
  if (at + rounded > sizeof g_arena) return nullptr;
  return g_arena + at;
}

void Init() {
  static std::atomic<int> state{0};  // 0 not yet, 1 looking up, 2 done
  int expected = 0;
  if (!state.compare_exchange_strong(expected, 1)) {
    while (state.load() != 2) {
    }
    return;
  }
  t_initializing = true;
  g_malloc = reinterpret_cast<MallocFn>(dlsym(RTLD_NEXT, "malloc"));
  g_calloc = reinterpret_cast<CallocFn>(dlsym(RTLD_NEXT, "calloc"));
  g_realloc = reinterpret_cast<ReallocFn>(dlsym(RTLD_NEXT, "realloc"));
  g_free = reinterpret_cast<FreeFn>(dlsym(RTLD_NEXT, "free"));
  g_posixMemalign = reinterpret_cast<PosixMemalignFn>(dlsym(RTLD_NEXT, "posix_memalign"));
  g_alignedAlloc = reinterpret_cast<AlignedAllocFn>(dlsym(RTLD_NEXT, "aligned_alloc"));
  g_memalign = reinterpret_cast<AlignedAllocFn>(dlsym(RTLD_NEXT, "memalign"));
  t_initializing = false;
  g_ready = true;
  state.store(2);
}

// Counts one allocation; true when it is to fail.
bool Fails() {
  if (t_inside > 0 || !g_counting) return false;
  const uint64_t n = ++g_count;
  const bool fails = g_failAt != 0 && (g_failOnward ? n >= g_failAt : n == g_failAt);
  if (fails && g_trace && n == g_failAt) {
    void* frames[64];
    ++t_inside;
    backtrace_symbols_fd(frames, backtrace(frames, 64), 2);
    --t_inside;
  }
  return fails;
}

void* Null() {
  errno = ENOMEM;
  return nullptr;
}

struct Inside {
  Inside() { ++t_inside; }
  ~Inside() { --t_inside; }
};

void* NewOrFail(size_t size, bool nothrow) {
  if (!g_ready) Init();
  if (Fails()) {
    if (nothrow) return nullptr;
    throw std::bad_alloc();
  }
  Inside inside;
  // The library's operator new calls malloc and the new-handler loop; plain malloc keeps this simple.
  void* p = g_malloc(size == 0 ? 1 : size);
  if (p == nullptr && !nothrow) throw std::bad_alloc();
  return p;
}

void* AlignedNewOrFail(size_t size, size_t alignment, bool nothrow) {
  if (!g_ready) Init();
  if (Fails()) {
    if (nothrow) return nullptr;
    throw std::bad_alloc();
  }
  Inside inside;
  void* p = nullptr;
  if (g_posixMemalign(&p, alignment < sizeof(void*) ? sizeof(void*) : alignment, size == 0 ? 1 : size) != 0) p = nullptr;
  if (p == nullptr && !nothrow) throw std::bad_alloc();
  return p;
}

struct CountReport {
  ~CountReport() {
    const char* path = getenv("PRENDLE_ALLOC_COUNT");
    if (path == nullptr) return;
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return;
    char text[32];
    const int length = snprintf(text, sizeof text, "%llu\n", static_cast<unsigned long long>(g_count.load()));
    if (write(fd, text, static_cast<size_t>(length)) < 0) {
    }
    close(fd);
  }
} g_report;

}  // namespace

extern "C" {

// Before the real functions are known: served from the arena while looking them up, else look.
#define PRENDLE_READY(arena)        \
  if (!g_ready) {                   \
    if (t_initializing) return arena; \
    Init();                         \
  }

__attribute__((visibility("default"))) void* malloc(size_t size) {
  PRENDLE_READY(ArenaAlloc(size))
  if (Fails()) return Null();
  return g_malloc(size);
}

__attribute__((visibility("default"))) void* calloc(size_t count, size_t size) {
  PRENDLE_READY(ArenaAlloc(count * size))  // the arena is zero
  if (Fails()) return Null();
  return g_calloc(count, size);
}

__attribute__((visibility("default"))) void* realloc(void* p, size_t size) {
  if (FromArena(p)) {
    // Arena blocks are never resized in place: copy out what may be in use.
    void* moved = malloc(size);
    const size_t left = static_cast<size_t>(g_arena + sizeof g_arena - static_cast<char*>(p));
    if (moved != nullptr) memcpy(moved, p, size < left ? size : left);
    return moved;
  }
  PRENDLE_READY(nullptr)
  if (Fails()) return Null();
  return g_realloc(p, size);
}

__attribute__((visibility("default"))) void free(void* p) {
  if (p == nullptr || FromArena(p) || t_initializing) return;
  if (!g_ready) Init();
  g_free(p);
}

__attribute__((visibility("default"))) int posix_memalign(void** out, size_t alignment, size_t size) {
  PRENDLE_READY(ENOMEM)
  if (Fails()) return ENOMEM;
  return g_posixMemalign(out, alignment, size);
}

__attribute__((visibility("default"))) void* aligned_alloc(size_t alignment, size_t size) {
  PRENDLE_READY(nullptr)
  if (Fails()) return Null();
  return g_alignedAlloc(alignment, size);
}

__attribute__((visibility("default"))) void* memalign(size_t alignment, size_t size) {
  PRENDLE_READY(nullptr)
  if (Fails()) return Null();
  return g_memalign(alignment, size);
}

// The sanitizers' runtime asks the C library for a new thread's stack before the thread runs any of
// the program, and stops the process when that fails: the program has no part in it, so what the
// library allocates there is neither counted nor failed.
__attribute__((visibility("default"))) int pthread_getattr_np(pthread_t thread, pthread_attr_t* attributes) {
  using Fn = int (*)(pthread_t, pthread_attr_t*);
  static const auto next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "pthread_getattr_np"));
  Inside inside;
  return next(thread, attributes);
}

__attribute__((visibility("default"))) void av_log_set_level(int level) {
  using Fn = void (*)(int);
  static const auto next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "av_log_set_level"));
  // The environment is read here: the first allocations can come before the C library has set it
  // up (under the sanitizers, whose start allocates).
  if (const char* mode = getenv("PRENDLE_FAIL_ALLOC")) {
    if (strncmp(mode, "once:", 5) == 0) g_failAt = strtoull(mode + 5, nullptr, 10);
    if (strncmp(mode, "from:", 5) == 0) {
      g_failAt = strtoull(mode + 5, nullptr, 10);
      g_failOnward = true;
    }
  }
  if (getenv("PRENDLE_FAIL_ALLOC_TRACE") != nullptr) {
    void* frames[4];
    backtrace(frames, 4);  // loads the unwinder now, not when memory is short
    g_trace = true;
  }
  g_counting = true;
  next(level);
}

}  // extern "C"

__attribute__((visibility("default"))) void* operator new(size_t size) { return NewOrFail(size, false); }
__attribute__((visibility("default"))) void* operator new[](size_t size) { return NewOrFail(size, false); }
__attribute__((visibility("default"))) void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return NewOrFail(size, true);
}
__attribute__((visibility("default"))) void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return NewOrFail(size, true);
}
__attribute__((visibility("default"))) void* operator new(size_t size, std::align_val_t alignment) {
  return AlignedNewOrFail(size, static_cast<size_t>(alignment), false);
}
__attribute__((visibility("default"))) void* operator new[](size_t size, std::align_val_t alignment) {
  return AlignedNewOrFail(size, static_cast<size_t>(alignment), false);
}
__attribute__((visibility("default"))) void operator delete(void* p) noexcept { free(p); }
__attribute__((visibility("default"))) void operator delete[](void* p) noexcept { free(p); }
__attribute__((visibility("default"))) void operator delete(void* p, size_t) noexcept { free(p); }
__attribute__((visibility("default"))) void operator delete[](void* p, size_t) noexcept { free(p); }
__attribute__((visibility("default"))) void operator delete(void* p, std::align_val_t) noexcept { free(p); }
__attribute__((visibility("default"))) void operator delete[](void* p, std::align_val_t) noexcept { free(p); }
__attribute__((visibility("default"))) void operator delete(void* p, size_t, std::align_val_t) noexcept { free(p); }
__attribute__((visibility("default"))) void operator delete[](void* p, size_t, std::align_val_t) noexcept { free(p); }
