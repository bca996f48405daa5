#include "strip_gate.h"

#include <algorithm>

namespace strips {

namespace {

using Clock = std::chrono::steady_clock;

// The effect refuses sides past this: a taller frame of strips is shown as cuts.
constexpr int kMaxRows = 16384;

// Pointers are compared as numbers: the calls' buffers are unrelated objects to the language.
intptr_t Distance(const void* from, const void* to) {
  return static_cast<intptr_t>(reinterpret_cast<uintptr_t>(to) - reinterpret_cast<uintptr_t>(from));
}

template <typename T>
T* Moved(T* p, intptr_t bytes) {
  return p ? reinterpret_cast<T*>(reinterpret_cast<uintptr_t>(p) + static_cast<uintptr_t>(bytes)) : nullptr;
}

}  // namespace

int Memory::Recall(int width, int height) {
  std::lock_guard<std::mutex> hold(lock_);
  for (const Entry& e : entries_)
    if (e.width == width && e.height == height) return e.strips;
  return 0;
}

Memory::Entry& Memory::Find(int width, int height) {
  for (Entry& e : entries_)
    if (e.width == width && e.height == height) return e;
  Entry& e = entries_[next_];
  next_ = (next_ + 1) % kEntries;
  e = {width, height, 0, 0};
  return e;
}

void Memory::Remember(int width, int height, int strips) {
  std::lock_guard<std::mutex> hold(lock_);
  Entry& e = Find(width, height);
  e.strips = strips;
  e.alone = 0;
}

int Memory::Alone(int width, int height) {
  std::lock_guard<std::mutex> hold(lock_);
  return ++Find(width, height).alone;
}

Memory& SharedMemory() {
  static constinit Memory memory;
  return memory;
}

Gate::Gate(int width, int height, Memory* memory, Timing timing)
    : width_(width),
      height_(height),
      stripBytes_(static_cast<size_t>(width) * static_cast<size_t>(height) * 4),
      memory_(memory),
      timing_(timing),
      expected_(memory ? memory->Recall(width, height) : 0) {}

int Gate::Expected() const {
  std::lock_guard<std::mutex> hold(lock_);
  return expected_;
}

int Gate::InProgress() const {
  std::lock_guard<std::mutex> hold(lock_);
  return inProgress_;
}

int Gate::InFrame() const {
  std::lock_guard<std::mutex> hold(lock_);
  return frame_.count;
}

bool Gate::Joins(const Call& call, int* offset) const {
  const Call& first = frame_.first;
  if (frame_.count >= kMaxStrips || call.time != first.time) return false;
  if ((call.a == nullptr) != (first.a == nullptr) || (call.b == nullptr) != (first.b == nullptr)) return false;
  const intptr_t delta = Distance(first.out, call.out);
  if ((call.a && Distance(first.a, call.a) != delta) || (call.b && Distance(first.b, call.b) != delta)) return false;
  const auto strip = static_cast<intptr_t>(stripBytes_);
  if (delta == 0 || delta % strip != 0) return false;
  const intptr_t strips = delta / strip;
  // The frame spans fewer than kMaxStrips strips.
  if (std::max<intptr_t>(frame_.highest, strips) - std::min<intptr_t>(frame_.lowest, strips) >= kMaxStrips) return false;
  for (int i = 0; i < frame_.count; ++i)
    if (frame_.members[i]->offset == strips) return false;
  *offset = static_cast<int>(strips);
  return true;
}

void Gate::Add(Member* member) {
  frame_.members[frame_.count++] = member;
  frame_.lowest = std::min(frame_.lowest, member->offset);
  frame_.highest = std::max(frame_.highest, member->offset);
}

// Until the frame has `expected` strips, or, with the number unknown, until none has arrived for
// the quiet time; never past the time limit from the frame's first call.
void Gate::WaitForStrips(std::unique_lock<std::mutex>& hold, int expected) {
  const Clock::time_point deadline = frame_.started + timing_.limit;
  if (expected > 1) {
    changed_.wait_until(hold, deadline, [&] { return frame_.count >= expected; });
    return;
  }
  for (;;) {
    const int seen = frame_.count;
    const Clock::time_point until = std::min(deadline, Clock::now() + timing_.quiet);
    const bool more = changed_.wait_until(hold, until, [&] { return frame_.count != seen; });
    if (!more || frame_.count >= kMaxStrips || Clock::now() >= deadline) return;
  }
}

void Gate::Release(bool whole) {
  for (int i = 0; i < frame_.count; ++i) {
    frame_.members[i]->whole = whole;
    frame_.members[i]->released = true;
  }
  frame_ = Frame{};
  changed_.notify_all();
}

void Gate::Learn(int strips) {
  alone_ = 0;
  expected_ = strips;
  if (memory_) memory_->Remember(width_, height_, strips);
}

void Gate::Run(const Call& call, Work& work) {
  std::unique_lock<std::mutex> hold(lock_);
  ++inProgress_;
  struct Leave {
    Gate& gate;
    ~Leave() {
      std::lock_guard<std::mutex> hold(gate.lock_);
      --gate.inProgress_;
    }
  } leave{*this};
  Enter(hold, call, work);
}

// Returns with the lock released.
void Gate::Enter(std::unique_lock<std::mutex>& hold, const Call& call, Work& work) {
  int offset = 0;
  if (frame_.open && frame_.gathering && Joins(call, &offset)) {
    // A strip of the frame in progress: its first call writes it, or tells it to show the cut.
    Member me;
    me.offset = offset;
    Add(&me);
    changed_.notify_all();
    changed_.wait(hold, [&] { return me.released; });
    const bool whole = me.whole;
    hold.unlock();
    if (!whole) work.Cut(call, height_);
    return;
  }

  // The first call of a frame: after the frame in progress, if any, has returned.
  changed_.wait(hold, [&] { return !frame_.open; });
  frame_.open = frame_.gathering = true;
  frame_.first = call;
  frame_.started = Clock::now();
  Member leader;
  Add(&leader);
  const int expected = expected_;

  if (expected <= 1) {
    // Not known to come in strips: the call's own buffer is the frame, rendered at once. While the
    // number is unknown the call then stays a quiet time for strips that come late.
    hold.unlock();
    const bool rendered = work.Render(call, height_);
    hold.lock();
    if (expected == 0 && frame_.count == 1) WaitForStrips(hold, 0);
    if (frame_.count == 1) {
      // Alone: after a few such frames the size is known to come whole, and waits no more.
      if (expected == 0 && (memory_ ? memory_->Alone(width_, height_) : ++alone_) >= kAloneFrames) Learn(1);
      Release(false);
      hold.unlock();
      if (!rendered) work.Cut(call, height_);
      return;
    }
    // Calls joined it: a frame of strips after all, rendered again whole below.
  }

  WaitForStrips(hold, expected);
  frame_.gathering = false;
  const int count = frame_.count;
  const bool sideBySide = frame_.highest - frame_.lowest == count - 1;
  const bool complete = expected > 1 ? count == expected : true;  // more than one: this one is not alone
  const bool whole = complete && sideBySide && height_ * count <= kMaxRows;
  if (whole) {
    Learn(count);
  } else if (expected > 1) {
    Learn(0);  // learnt again from the frames to come
  }
  if (whole) {
    const intptr_t top = static_cast<intptr_t>(frame_.lowest) * static_cast<intptr_t>(stripBytes_);
    const Call frame{call.time, Moved(call.a, top), Moved(call.b, top), Moved(call.out, top)};
    const int rows = height_ * count;
    // The other strips' calls wait meanwhile and can join nothing: the frame is theirs alone.
    hold.unlock();
    if (!work.Render(frame, rows)) work.Cut(frame, rows);
    hold.lock();
  }
  Release(whole);
  hold.unlock();
  if (!whole) work.Cut(call, height_);
}

}  // namespace strips
