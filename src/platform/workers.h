// The module's worker threads: a frame's independent pieces of work (bands of rows) run on them and
// on the calling thread at once, inside one call. No piece may depend on another's running first or
// on which thread runs it, so the results are those of one thread doing every piece in turn.
//
// The threads start when a call first has work for them, never at load, and stop at unload (the
// module's process detach, or the unload of whatever shared object holds this code). A thread that
// cannot be started leaves its share to the others, in the end to the calling thread alone: work is
// never refused. One caller at a time has the workers; a caller that finds them busy (another thread
// rendering) does its pieces itself.
#pragma once

#include <cstdint>
#include <type_traits>

namespace platform {

using TaskFunction = void (*)(void* context, int32_t index);

// Runs task(context, i) for every i in [0, count) and returns when all have run.
void RunTasks(int32_t count, TaskFunction task, void* context);

template <class Function>
void ForEachTask(int32_t count, Function&& function) {
  using Type = std::remove_reference_t<Function>;
  RunTasks(count, [](void* context, int32_t index) { (*static_cast<Type*>(context))(index); },
           const_cast<void*>(static_cast<const void*>(&function)));
}

// Calls function(begin, end) for consecutive bands of the rows [first, end), of rows `width` pixels
// wide, spread over the workers: bands of about kBandPixels pixels (whole rows, at least one), so
// that a small frame's rows stay on the calling thread and a large one's fill every worker.
inline constexpr int64_t kBandPixels = 32768;
template <class Function>
void ForEachRowBand(int32_t first, int32_t end, int32_t width, Function&& function) {
  if (first >= end) return;
  const int64_t wide = width > 0 ? width : 1;
  const int32_t rows = static_cast<int32_t>((kBandPixels + wide - 1) / wide);
  const int32_t bands = static_cast<int32_t>((static_cast<int64_t>(end) - first + rows - 1) / rows);
  ForEachTask(bands, [&](int32_t band) {
    const int32_t begin = first + band * rows;
    function(begin, end - begin < rows ? end : begin + rows);
  });
}

// Threads that RunTasks spreads work over, the caller included: the count set below, else the
// environment variable PRENDLE_THREADS (1: the calling thread alone), else the default, which is
// the processors this process may run on, at most kDefaultThreadCap.
int32_t WorkerThreads();
inline constexpr int32_t kDefaultThreadCap = 8;
inline constexpr int32_t kMaxThreads = 64;
// 0 returns to the environment's or the default count; larger than kMaxThreads is kMaxThreads.
void SetWorkerThreads(int32_t count);
// Worker threads running now (not counting callers).
int32_t StartedWorkers();

// Stops the worker threads and waits until they have ended; the next RunTasks that needs them
// starts them again. Waits for a RunTasks in progress on another thread to finish first.
void StopWorkers();
// Forgets the workers without touching them: for a process that is ending, whose other threads
// the system has already ended (Windows' process detach).
void AbandonWorkers();

}  // namespace platform
