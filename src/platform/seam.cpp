/*
 * Holds the installed PlatformSeam in an atomic pointer and reports platform calls and object
 * lifetimes to it. Platform operations reach Hit through SeamCall; it records the call, works out
 * whether a planned failure applies, runs the hook and hands the code back. ObjectBase stamps an
 * object with the generation of the seam it was made under, so a seam's live count covers just its
 * own objects. A seam's counters and plans are guarded by its mutex, while the pointer and the
 * generation are plain atomics.
 */
#include "platform/seam.h"

#include <atomic>

#include "platform/object.h"

namespace {

// The only mutable globals of the platform besides the display description: the installed seam and
// the count of installations.
std::atomic<PlatformSeam*> g_activeSeam{nullptr};
// Zero is kept for objects made while no seam was installed; the first installation raises it to
// 1.
std::atomic<uint64_t> g_seamGeneration{0};

}  // namespace

namespace platform_detail {
PlatformSeam* ActiveSeam() { return g_activeSeam.load(std::memory_order_acquire); }
}  // namespace platform_detail

namespace platform {

ObjectBase::ObjectBase() : seamGeneration_(0) {
  if (PlatformSeam* seam = platform_detail::ActiveSeam()) {
    // A seam raises the generation before it publishes its pointer, so the acquire load that found
    // the seam also makes its generation visible here.
    seamGeneration_ = g_seamGeneration.load(std::memory_order_acquire);
    seam->ObjectMade();
  }
}

ObjectBase::~ObjectBase() {
  if (seamGeneration_ == 0) return;
  PlatformSeam* seam = platform_detail::ActiveSeam();
  // An object made under generation 1 and freed under generation 2 is not reported, or the later
  // seam's live count would drop for an object it never counted.
  if (seam && g_seamGeneration.load(std::memory_order_acquire) == seamGeneration_) seam->ObjectFreed();
}

void ObjectBase::Unref() {
  // fetch_sub returns the old count: 1 means this was the last reference, 2 means one is left.
  const ULONG before = refs_.fetch_sub(1, std::memory_order_acq_rel);
  if (before == 1)
    delete this;
  else if (before == 2)
    OnOneReferenceLeft();
}

ULONG ObjectBase::PublicAddRef(const char* op, const void* self) {
  // The returned code is dropped: AddRef yields a count, not a result, so a planned failure cannot
  // stop it.
  SeamCall(op, self);
  return refs_.fetch_add(1, std::memory_order_relaxed) + 1;
}

ULONG ObjectBase::PublicRelease(const char* op, const void* self) {
  SeamCall(op, self);
  ULONG current = refs_.load(std::memory_order_acquire);
  if (current == 0) {
    // Only reachable through a dangling pointer whose memory still holds the object; report it
    // rather than wrapping the count around.
    if (PlatformSeam* seam = platform_detail::ActiveSeam()) seam->OverRelease();
    return 0;
  }
  ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0)
    delete this;
  else if (left == 1)
    OnOneReferenceLeft();
  // A local copy, so it can still be returned after the object has deleted itself.
  return left;
}

}  // namespace platform

PlatformSeam::PlatformSeam(bool recordCalls) : recordCalls_(recordCalls) {
  g_seamGeneration.fetch_add(1, std::memory_order_acq_rel);
  g_activeSeam.store(this, std::memory_order_release);
}

PlatformSeam::~PlatformSeam() {
  PlatformSeam* expected = this;
  // Clears the pointer only if it still names this seam, so a newer installation stays in place.
  g_activeSeam.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
}

int PlatformSeam::Count(std::string_view op) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = counts_.find(op);
  return it == counts_.end() ? 0 : it->second;
}

int PlatformSeam::CountMatching(std::string_view text) const {
  std::lock_guard<std::mutex> lock(mutex_);
  int n = 0;
  for (const auto& [name, count] : counts_)
    if (name.find(text) != std::string::npos) n += count;
  return n;
}

int PlatformSeam::Total() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return total_;
}

// Planned failures, the hook, the live count and the over-release count survive a reset.
void PlatformSeam::ResetCounts() {
  std::lock_guard<std::mutex> lock(mutex_);
  counts_.clear();
  log_.clear();
  total_ = 0;
}

std::vector<std::string> PlatformSeam::Log() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return log_;
}

void PlatformSeam::FailNth(std::string_view op, int n, HRESULT code) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Stores the calls to let through: n = 3 stores 2, Hit counts that down to 0 over two calls and
  // fails the third. An n below 1 acts as 1, and a new request for the same op replaces the old
  // one.
  failures_[std::string(op)] = Failure{n < 1 ? 0 : n - 1, code, false};
}

void PlatformSeam::FailAlways(std::string_view op, HRESULT code) {
  std::lock_guard<std::mutex> lock(mutex_);
  failures_[std::string(op)] = Failure{-1, code, true};
}

void PlatformSeam::ClearFailures() {
  std::lock_guard<std::mutex> lock(mutex_);
  failures_.clear();
}

int PlatformSeam::LiveObjects() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return live_;
}

int PlatformSeam::OverReleases() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return overReleases_;
}

void PlatformSeam::OnCall(std::function<void(std::string_view op, const void* object)> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  hook_ = std::move(hook);
}

HRESULT PlatformSeam::Hit(const char* op, const void* object) {
  HRESULT result = 0;
  std::function<void(std::string_view, const void*)> hook;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (recordCalls_) {
      // The record is the test's, not the caller's: memory it cannot have is a gap in the log,
      // never a failure of the operation.
      try {
        auto counted = counts_.find(std::string_view(op));
        if (counted == counts_.end())
          counts_.emplace(op, 1);
        else
          ++counted->second;
        log_.emplace_back(op);
        // Raised after the log entry is in, so an allocation that throws leaves the total equal to
        // the log's length.
        ++total_;
      } catch (...) {
      }
    }
    auto failure = failures_.find(std::string_view(op));
    if (failure != failures_.end()) {
      if (failure->second.always) {
        result = failure->second.code;
      } else if (failure->second.remaining == 0) {
        result = failure->second.code;
        // A planned n-th failure is used up once; later calls of op run normally.
        failures_.erase(failure);
      } else {
        --failure->second.remaining;
      }
    }
    hook = hook_;
  }
  // Outside the lock, so that a hook may itself call the platform.
  if (hook) hook(op, object);
  // The code was settled before the hook ran, so a failure the hook requests takes effect from the
  // next call.
  return result;
}

void PlatformSeam::ObjectMade() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++live_;
}

void PlatformSeam::ObjectFreed() {
  std::lock_guard<std::mutex> lock(mutex_);
  --live_;
}

void PlatformSeam::OverRelease() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++overReleases_;
}
