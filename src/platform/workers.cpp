#include "platform/workers.h"

#include <atomic>
#include <cstdlib>
#include <new>

#include "platform/seam.h"

#ifdef _WIN32
// The Win32 calls the workers make, declared here: windows.h would clash with the platform's own
// declarations of the same types.
extern "C" {
typedef void* WorkerHandle;
struct WorkerLockWord {
  void* word;
};
__declspec(dllimport) void __stdcall AcquireSRWLockExclusive(WorkerLockWord* lock);
__declspec(dllimport) void __stdcall ReleaseSRWLockExclusive(WorkerLockWord* lock);
__declspec(dllimport) int __stdcall SleepConditionVariableSRW(WorkerLockWord* condition, WorkerLockWord* lock,
                                                              unsigned long milliseconds, unsigned long flags);
__declspec(dllimport) void __stdcall WakeAllConditionVariable(WorkerLockWord* condition);
__declspec(dllimport) WorkerHandle __stdcall CreateThread(void* attributes, size_t stackBytes,
                                                          unsigned long(__stdcall* start)(void*), void* parameter,
                                                          unsigned long flags, unsigned long* id);
__declspec(dllimport) int __stdcall TerminateThread(WorkerHandle thread, unsigned long code);
__declspec(dllimport) unsigned long __stdcall WaitForSingleObject(WorkerHandle object, unsigned long milliseconds);
__declspec(dllimport) int __stdcall CloseHandle(WorkerHandle object);
__declspec(dllimport) void __stdcall Sleep(unsigned long milliseconds);
__declspec(dllimport) int __stdcall SwitchToThread();
__declspec(dllimport) int __stdcall GetProcessAffinityMask(WorkerHandle process, uintptr_t* processMask,
                                                           uintptr_t* systemMask);
__declspec(dllimport) WorkerHandle __stdcall GetCurrentProcess();
}
constexpr unsigned long kInfinite = 0xFFFFFFFFul;
#else
#include <sched.h>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#endif

namespace platform {
namespace {

inline void Pause() {
#if defined(__i386__) || defined(__x86_64__)
  __builtin_ia32_pause();
#endif
}

inline void Yield() {
#ifdef _WIN32
  SwitchToThread();
#else
  sched_yield();
#endif
}

// Pauses a worker spends looking for the next job before it sleeps: a frame hands out several jobs
// in quick succession (each pass's draw, its sums), and a sleeping worker takes tens of
// microseconds to wake.
constexpr int32_t kSpinBeforeSleep = 2000;

// The processors this process may run on.
int32_t AvailableProcessors() {
#ifdef _WIN32
  uintptr_t process = 0, system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || process == 0) return 1;
  return __builtin_popcountll(static_cast<unsigned long long>(process));
#else
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  const int count = CPU_COUNT(&set);
  return count > 0 ? count : 1;
#endif
}

int32_t FromEnvironment() {
  const char* text = std::getenv("PRENDLE_THREADS");
  if (!text || !*text) return 0;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (*end != '\0' || value < 1) return 0;  // not a count: the default
  return value > kMaxThreads ? kMaxThreads : static_cast<int32_t>(value);
}

int32_t DefaultThreads() {
  const int32_t available = AvailableProcessors();
  const int32_t count = available < kDefaultThreadCap ? available : kDefaultThreadCap;
  return count > kMaxThreads ? kMaxThreads : count;
}

// One job at a time: task(context, i) for i < count. `ticket` holds the job's generation in its
// high half and the next index to hand out in its low half, so a worker that read an older job
// can never take an index of a newer one; the caller waits until `completed` reaches the count.
class Pool {
 public:
  void Run(int32_t count, TaskFunction task, void* context, int32_t helpers);
  void Stop();
  void Abandon() { started_.store(0, std::memory_order_relaxed); }
  int32_t Started() const { return started_.load(std::memory_order_relaxed); }
  std::atomic<bool> busy{false};

 private:
  struct Job {
    TaskFunction task = nullptr;
    void* context = nullptr;
    int32_t count = 0;
    int32_t helpers = 0;  // workers 0 .. helpers - 1 take part
    uint32_t generation = 0;
  };
  void Work(const Job& job);
  void Worker(int32_t index);
  bool StartThread(int32_t index);
  void Lock();
  void Unlock();
  void SleepLocked();  // waits for a wake-up; the lock is held before and after
  void WakeAll();

  std::atomic<uint64_t> ticket_{0};
  std::atomic<int32_t> completed_{0};
  std::atomic<uint32_t> published_{0};
  std::atomic<bool> stop_{false};
  Job job_;  // guarded by the lock
  int32_t sleepers_ = 0;
  // Workers 0 .. started_ - 1 are running; changed only by a caller holding `busy`.
  std::atomic<int32_t> started_{0};
#ifdef _WIN32
  WorkerLockWord lock_ = {nullptr};  // an SRW lock
  WorkerLockWord wake_ = {nullptr};  // a condition variable
  struct ThreadStart {
    Pool* pool;
    int32_t index;
  };
  ThreadStart starts_[kMaxThreads] = {};
  WorkerHandle threads_[kMaxThreads] = {};
  std::atomic<int32_t> parked_{0};
  static unsigned long __stdcall ThreadMain(void* parameter);
#else
  std::mutex mutex_;
  std::condition_variable wake_;
  std::thread threads_[kMaxThreads];
#endif
};

#ifdef _WIN32
void Pool::Lock() { AcquireSRWLockExclusive(&lock_); }
void Pool::Unlock() { ReleaseSRWLockExclusive(&lock_); }
void Pool::SleepLocked() { SleepConditionVariableSRW(&wake_, &lock_, kInfinite, 0); }
void Pool::WakeAll() { WakeAllConditionVariable(&wake_); }
#else
void Pool::Lock() { mutex_.lock(); }
void Pool::Unlock() { mutex_.unlock(); }
void Pool::SleepLocked() {
  std::unique_lock<std::mutex> lock(mutex_, std::adopt_lock);
  wake_.wait(lock);
  lock.release();
}
void Pool::WakeAll() { wake_.notify_all(); }
#endif

void Pool::Work(const Job& job) {
  const uint64_t high = static_cast<uint64_t>(job.generation) << 32;
  uint64_t t = ticket_.load(std::memory_order_relaxed);
  for (;;) {
    if ((t & ~0xFFFFFFFFull) != high) return;
    const int32_t index = static_cast<int32_t>(t & 0xFFFFFFFFull);
    if (index >= job.count) return;
    if (!ticket_.compare_exchange_weak(t, t + 1, std::memory_order_acquire, std::memory_order_relaxed)) continue;
    job.task(job.context, index);
    completed_.fetch_add(1, std::memory_order_release);
    t = ticket_.load(std::memory_order_relaxed);
  }
}

void Pool::Worker(int32_t index) {
  uint32_t seen = 0;
  for (;;) {
    for (int32_t spin = 0; spin < kSpinBeforeSleep; ++spin) {
      if (published_.load(std::memory_order_acquire) != seen || stop_.load(std::memory_order_acquire)) break;
      Pause();
    }
    Lock();
    while (published_.load(std::memory_order_relaxed) == seen && !stop_.load(std::memory_order_relaxed)) {
      ++sleepers_;
      SleepLocked();
      --sleepers_;
    }
    if (stop_.load(std::memory_order_relaxed)) {
      Unlock();
      return;
    }
    const Job job = job_;
    Unlock();
    seen = job.generation;
    if (index < job.helpers) Work(job);
  }
}

#ifdef _WIN32
unsigned long __stdcall Pool::ThreadMain(void* parameter) {
  const ThreadStart start = *static_cast<ThreadStart*>(parameter);
  start.pool->Worker(start.index);
  // Stopped: the module is being unloaded, by a thread that holds the loader's lock and waits for
  // every worker to get here. Ending the thread would need that lock, so the worker waits here,
  // running none of the module's code, until the unloading thread ends it.
  start.pool->parked_.fetch_add(1, std::memory_order_release);
  for (;;) Sleep(kInfinite);
}

bool Pool::StartThread(int32_t index) {
  if (SeamCall("CreateThread", nullptr)) return false;
  starts_[index] = ThreadStart{this, index};
  WorkerHandle thread = CreateThread(nullptr, 0, &Pool::ThreadMain, &starts_[index], 0, nullptr);
  if (!thread) return false;
  threads_[index] = thread;
  return true;
}
#else
bool Pool::StartThread(int32_t index) {
  if (SeamCall("CreateThread", nullptr)) return false;
  try {
    threads_[index] = std::thread([this, index] { Worker(index); });
  } catch (...) {  // std::system_error, or the thread's state could not be allocated
    return false;
  }
  return true;
}
#endif

void Pool::Run(int32_t count, TaskFunction task, void* context, int32_t helpers) {
  // Workers not yet running start now; a thread that cannot start leaves its share to the rest.
  int32_t started = started_.load(std::memory_order_relaxed);
  while (started < helpers && StartThread(started)) started_.store(++started, std::memory_order_relaxed);
  if (helpers > started) helpers = started;
  if (helpers > count - 1) helpers = count - 1;
  if (helpers <= 0) {
    for (int32_t i = 0; i < count; ++i) task(context, i);
    return;
  }
  Lock();
  Job job;
  job.task = task;
  job.context = context;
  job.count = count;
  job.helpers = helpers;
  job.generation = job_.generation + 1;
  if (job.generation == 0) job.generation = 1;  // 0 is what a new worker has seen
  job_ = job;
  completed_.store(0, std::memory_order_relaxed);
  ticket_.store(static_cast<uint64_t>(job.generation) << 32, std::memory_order_relaxed);
  published_.store(job.generation, std::memory_order_release);
  const bool sleeping = sleepers_ > 0;
  Unlock();
  if (sleeping) WakeAll();
  Work(job);
  for (int32_t spin = 0; completed_.load(std::memory_order_acquire) < count; ++spin) {
    if (spin < 4096)
      Pause();
    else
      Yield();
  }
}

void Pool::Stop() {
  const int32_t started = started_.load(std::memory_order_relaxed);
  if (started == 0) return;
  Lock();
  stop_.store(true, std::memory_order_release);
  Unlock();
  WakeAll();
#ifdef _WIN32
  // Inside the module's detach: see ThreadMain. A worker that never parks (the system ended it)
  // is not waited for beyond a few seconds.
  for (int32_t wait = 0; parked_.load(std::memory_order_acquire) < started && wait < 5000; ++wait) Sleep(1);
  for (int32_t i = 0; i < started; ++i) {
    TerminateThread(threads_[i], 0);
    WaitForSingleObject(threads_[i], 1000);
    CloseHandle(threads_[i]);
    threads_[i] = nullptr;
  }
  parked_.store(0, std::memory_order_relaxed);
#else
  for (int32_t i = 0; i < started; ++i) threads_[i].join();
#endif
  started_.store(0, std::memory_order_relaxed);
  stop_.store(false, std::memory_order_relaxed);
}

// Never destroyed: a worker may still be looking at it while the process ends.
Pool& ThePool() {
  alignas(Pool) static unsigned char storage[sizeof(Pool)];
  static Pool* pool = new (storage) Pool;
  return *pool;
}

std::atomic<int32_t> g_setCount{0};

#ifndef _WIN32
// The shared object that holds this code may be unloaded without the module's detach (a plug-in
// that links the effect): its workers end with it.
[[gnu::destructor]] void StopOnUnload() { StopWorkers(); }
#endif

}  // namespace

int32_t WorkerThreads() {
  if (const int32_t set = g_setCount.load(std::memory_order_relaxed)) return set;
  static const int32_t fromEnvironment = FromEnvironment();
  if (fromEnvironment) return fromEnvironment;
  static const int32_t byDefault = DefaultThreads();
  return byDefault;
}

void SetWorkerThreads(int32_t count) {
  g_setCount.store(count < 0 ? 0 : (count > kMaxThreads ? kMaxThreads : count), std::memory_order_relaxed);
}

int32_t StartedWorkers() { return ThePool().Started(); }

void RunTasks(int32_t count, TaskFunction task, void* context) {
  if (count <= 0) return;
  const int32_t threads = WorkerThreads();
  Pool& pool = ThePool();
  if (threads <= 1 || count == 1 || pool.busy.exchange(true, std::memory_order_acquire)) {
    for (int32_t i = 0; i < count; ++i) task(context, i);
    return;
  }
  pool.Run(count, task, context, threads - 1);
  pool.busy.store(false, std::memory_order_release);
}

void StopWorkers() {
  Pool& pool = ThePool();
  while (pool.busy.exchange(true, std::memory_order_acquire)) Yield();
  pool.Stop();
  pool.busy.store(false, std::memory_order_release);
}

void AbandonWorkers() {
  Pool& pool = ThePool();
  pool.busy.store(true, std::memory_order_relaxed);
  pool.Abandon();
  pool.busy.store(false, std::memory_order_relaxed);
}

}  // namespace platform
