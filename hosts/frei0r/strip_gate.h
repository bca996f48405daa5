// The reassembly of MLT's strips. With a `threads` property on a frei0r transition MLT splits the
// frame into n horizontal strips of equal height, constructs the instance at the strip's size
// (width x height / n) and calls f0r_update2 for one frame from n worker threads at once on that
// one instance, each with the inputs and output advanced to its strip. A strip of a 3D transition
// cannot be rendered from the strip alone, so the strip calls of one frame wait inside their calls
// until the frame's strips have all arrived, and one of them renders the whole frame while every
// strip's call is still in progress; then they all return. No call ever writes a buffer whose call
// has returned: a call that arrives while no call of the instance is in progress is its own frame
// until another call joins it while it runs.
//
// A call joins the frame in progress when its time is the frame's, its three pointers are the
// first call's moved by one and the same whole number of strips, and no call of the frame has that
// strip yet. The number of strips of a frame is learnt from a frame whose strips lay side by side
// and is remembered per construct size across instances (MLT replaces its instances now and then):
//  - while it is unknown, the first call renders its own buffer as a whole frame at once and then
//    stays a short quiet time; calls that join meanwhile make it a frame of strips, gathered until
//    none has arrived for the quiet time, then rendered whole over all of them. A few frames that
//    stay alone (at that size, across instances) make the size known to come whole: its calls then return as soon as they have
//    rendered (a call that joins one while it renders still makes it a frame of strips);
//  - once known, the first call waits for the frame's other strips. If they have not all arrived
//    within the time limit, each call shows the cut on its own strip and the number is forgotten
//    (it is learnt again from the next frames), so a host that calls the instance one frame at a
//    time pays the wait once at most.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace strips {

// One call of f0r_update2: its time and frame pointers (the output is never null).
struct Call {
  double time = 0.0;
  const uint8_t* a = nullptr;
  const uint8_t* b = nullptr;
  uint8_t* out = nullptr;
};

// What a call of a frame inside the transition does with the frame it ends up with. `frame` holds
// the pointers of the frame's top row, `rows` its height at the constructed width.
class Work {
 public:
  // Renders the frame into its output; false when it could not (the output is then untouched).
  virtual bool Render(const Call& frame, int rows) = 0;
  // Shows the cut on the frame: what a strip shows that cannot be put together with the others.
  virtual void Cut(const Call& frame, int rows) = 0;

 protected:
  ~Work() = default;
};

// How many strips made a frame at each construct size, across instances.
class Memory {
 public:
  int Recall(int width, int height);
  void Remember(int width, int height, int strips);  // 0 forgets
  // One more frame that stayed alone while the number was unknown; how many so far.
  int Alone(int width, int height);

 private:
  static constexpr int kEntries = 16;
  struct Entry {
    int width, height, strips, alone;
  };
  Entry& Find(int width, int height);  // made when missing, in place of the oldest
  std::mutex lock_;
  Entry entries_[kEntries] = {};
  int next_ = 0;
};

// The one memory of the plug-in's instances.
Memory& SharedMemory();

struct Timing {
  std::chrono::milliseconds limit{1000};  // the longest a frame waits for its strips
  std::chrono::milliseconds quiet{50};    // while the number is unknown: no new strip for this long ends a frame
};

class Gate {
 public:
  static constexpr int kMaxStrips = 64;  // MLT uses at most 32 threads for slices
  static constexpr int kAloneFrames = 3;  // frames alone that make a size known to come whole

  Gate(int width, int height, Memory* memory, Timing timing = {});
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // One call of a frame inside the transition, from any thread. Returns when the call's own output
  // holds its frame, its strip of a whole frame, or the cut; nothing of the call is touched after.
  void Run(const Call& call, Work& work);

  // Strips per frame as this instance knows them (0 while unknown).
  int Expected() const;
  // Calls inside Run now, and of them the calls of the frame in progress.
  int InProgress() const;
  int InFrame() const;

 private:
  // A call waiting inside the frame in progress; it lives on that call's stack.
  struct Member {
    int offset = 0;  // in strips from the frame's first call
    bool released = false;
    bool whole = false;  // the frame was rendered over every strip
  };
  struct Frame {
    bool open = false;       // a frame is in progress (its first call has not returned)
    bool gathering = false;  // calls may still join it
    Call first{};
    std::chrono::steady_clock::time_point started{};
    Member* members[kMaxStrips] = {};
    int count = 0;
    int lowest = 0, highest = 0;
  };

  void Enter(std::unique_lock<std::mutex>& hold, const Call& call, Work& work);
  bool Joins(const Call& call, int* offset) const;
  void Add(Member* member);
  void WaitForStrips(std::unique_lock<std::mutex>& hold, int expected);
  void Release(bool whole);
  void Learn(int strips);

  const int width_;
  const int height_;
  const size_t stripBytes_;
  Memory* const memory_;
  const Timing timing_;

  mutable std::mutex lock_;
  std::condition_variable changed_;
  int expected_ = 0;  // 1: known to come whole
  int alone_ = 0;     // frames alone while the number was unknown, without a memory
  int inProgress_ = 0;
  Frame frame_;
};

}  // namespace strips
