/*
 * Passes frames to one background thread that writes them to the sinks in the order they were
 * submitted. Frame pointers circulate from free_ to the caller, into queue_, and back to free_,
 * guarded by one mutex and one condition variable. The caller repeats Acquire, fill and Submit,
 * then calls Finish once to drain the queue and close the sinks. Destruction without Finish
 * abandons whatever is still queued.
 */
#include "encode_worker.h"

#include <chrono>

namespace {
using Clock = std::chrono::steady_clock;
double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
}  // namespace

EncodeWorker::EncodeWorker(const std::vector<MediaSink*>& sinks, int width, int height, int poolSize)
    : sinks_(sinks) {
  pool_.reserve(static_cast<size_t>(poolSize));
  for (int i = 0; i < poolSize; ++i) pool_.emplace_back(width, height);
  // Addresses are taken only once pool_ is complete, because a growing vector would move its
  // frames and leave these pointers dangling.
  for (auto& frame : pool_) free_.push_back(&frame);
  thread_ = std::thread([this] { Run(); });
}

EncodeWorker::~EncodeWorker() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void EncodeWorker::RethrowFailure() {
  if (failure_) std::rethrow_exception(failure_);
}

BgrFrame* EncodeWorker::Acquire() {
  const auto start = Clock::now();
  std::unique_lock<std::mutex> lock(mutex_);
  // A worker that failed puts no more frames back, so the wait must end on failure_ too or the
  // caller would hang.
  changed_.wait(lock, [this] { return !free_.empty() || failure_; });
  RethrowFailure();
  BgrFrame* frame = free_.back();
  free_.pop_back();
  waitedSeconds_ += Seconds(Clock::now() - start);
  return frame;
}

void EncodeWorker::Submit(BgrFrame* frame) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    RethrowFailure();
    queue_.push_back(frame);
  }
  changed_.notify_all();
}

void EncodeWorker::Finish() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    finishing_ = true;
  }
  changed_.notify_all();
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return done_; });
  RethrowFailure();
}

void EncodeWorker::Run() {
  for (;;) {
    BgrFrame* frame = nullptr;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this] { return stopping_ || !queue_.empty() || finishing_; });
      // Tested before the queue, so the destructor does not wait for queued frames to be encoded.
      if (stopping_) break;
      if (queue_.empty()) break;  // finishing, and everything is encoded
      frame = queue_.front();
      queue_.pop_front();
    }
    const auto start = Clock::now();
    try {
      for (MediaSink* sink : sinks_) sink->Write(*frame);
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex_);
      failure_ = std::current_exception();
      // Finish waits on done_ alone, so a failure has to set it as well.
      done_ = true;
      changed_.notify_all();
      return;
    }
    busySeconds_ += Seconds(Clock::now() - start);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      free_.push_back(frame);
    }
    changed_.notify_all();
  }
  std::exception_ptr failure;
  bool finish = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    finish = finishing_ && !stopping_;
  }
  if (finish) {
    const auto start = Clock::now();
    try {
      for (MediaSink* sink : sinks_) sink->Finish();
    } catch (...) {
      failure = std::current_exception();
    }
    busySeconds_ += Seconds(Clock::now() - start);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (failure) failure_ = failure;
  done_ = true;
  changed_.notify_all();
}
