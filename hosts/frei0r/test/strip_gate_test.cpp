// The strip reassembly with a stand-in for the effect that records every write: strips arriving at
// once from several threads make one whole frame written while all their calls are in progress;
// calls one after another are never strips, however their pointers lie; a frame whose strips do
// not all arrive shows the cut on each strip that did, after the time limit.
#include "../strip_gate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr int kWidth = 8, kRows = 4;  // the constructed size: one strip
constexpr size_t kStripBytes = size_t{kWidth} * kRows * 4;
constexpr uint8_t kRendered = 0xAB, kCut = 0xC7, kUntouched = 0x11;

// Frames of n strips for the two inputs and the output, laid out as MLT hands them over.
struct Buffers {
  std::vector<uint8_t> a, b, out;
  explicit Buffers(int strips) : a(kStripBytes * strips, 1), b(a.size(), 2), out(a.size(), kUntouched) {}
  strips::Call Strip(int i, double time = 0.5) {
    const size_t at = kStripBytes * static_cast<size_t>(i);
    return {time, a.data() + at, b.data() + at, out.data() + at};
  }
};

// Fills what it renders with kRendered and what it cuts with kCut, and records each write with
// the number of calls in progress at that moment. Until `release` is set, a render of a single
// strip waits (it stands for the effect's time while the other strips arrive).
class Recorder final : public strips::Work {
 public:
  struct Write {
    const uint8_t* out;
    int rows;
    bool render;
    int inProgress;
  };
  strips::Gate* gate = nullptr;
  std::atomic<int> holdUntilInFrame{0};     // a single-strip render waits until this many calls joined,
  std::atomic<int> holdUntilInProgress{0};  // or until this many calls are inside the gate

  bool Render(const strips::Call& c, int rows) override {
    if (rows == kRows) WaitForJoins();
    Log(c, rows, true);
    std::memset(c.out, kRendered, kStripBytes / kRows * rows);
    return true;
  }
  void Cut(const strips::Call& c, int rows) override {
    Log(c, rows, false);
    std::memset(c.out, kCut, kStripBytes / kRows * rows);
  }
  std::vector<Write> Writes() {
    std::lock_guard<std::mutex> hold(lock_);
    return writes_;
  }

 private:
  void WaitForJoins() {
    const int inFrame = holdUntilInFrame.exchange(0), inProgress = holdUntilInProgress.exchange(0);
    // A bound far past any scheduling delay, so that a broken gate fails the test instead of hanging.
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (gate->InFrame() < inFrame || gate->InProgress() < inProgress) {
      if (std::chrono::steady_clock::now() > end) return ADD_FAILURE() << "the other calls never came";
      std::this_thread::yield();
    }
  }
  void Log(const strips::Call& c, int rows, bool render) {
    std::lock_guard<std::mutex> hold(lock_);
    writes_.push_back({c.out, rows, render, gate->InProgress()});
  }
  std::mutex lock_;
  std::vector<Write> writes_;
};

// n calls at once, one per strip, in the order given.
void RunAtOnce(strips::Gate& gate, Recorder& work, Buffers& frame, const std::vector<int>& order, double time = 0.5) {
  std::latch start(static_cast<ptrdiff_t>(order.size()));
  std::vector<std::thread> threads;
  for (int strip : order)
    threads.emplace_back([&, strip] {
      start.arrive_and_wait();
      gate.Run(frame.Strip(strip, time), work);
    });
  for (std::thread& t : threads) t.join();
}

bool All(const std::vector<uint8_t>& bytes, uint8_t value, size_t from = 0, size_t to = SIZE_MAX) {
  for (size_t i = from; i < std::min(to, bytes.size()); ++i)
    if (bytes[i] != value) return false;
  return true;
}

// The number learnt from the first frame, kept for the next instance of the size; then frames of
// strips in any order. Every whole frame is written once, from the top strip, while every strip's
// call is in progress.
TEST(StripGate, StripsAtOnceMakeOneWholeFrameWrittenWhileAllAreInProgress) {
  for (int n : {2, 3, 4, 7}) {
    SCOPED_TRACE(testing::Message() << n << " strips");
    strips::Memory memory;
    strips::Timing timing;
    timing.limit = 60s;  // never reached: every strip arrives
    strips::Gate first(kWidth, kRows, &memory, timing);
    Recorder work;
    work.gate = &first;
    work.holdUntilInFrame = n;
    std::vector<int> order;
    for (int i = n - 1; i >= 0; --i) order.push_back(i);
    Buffers frame(n);
    RunAtOnce(first, work, frame, order);
    EXPECT_TRUE(All(frame.out, kRendered));
    EXPECT_EQ(first.Expected(), n);
    EXPECT_EQ(memory.Recall(kWidth, kRows), n);
    std::vector<Recorder::Write> writes = work.Writes();
    ASSERT_FALSE(writes.empty());
    const Recorder::Write whole = writes.back();
    EXPECT_TRUE(whole.render);
    EXPECT_EQ(whole.out, frame.out.data());
    EXPECT_EQ(whole.rows, n * kRows);
    EXPECT_EQ(whole.inProgress, n);
    // Before it, only the first call's render of its own buffer, while its number was unknown.
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].rows, kRows);

    // A later instance of the size knows the number: one render of the whole frame, whichever strip
    // comes first.
    strips::Gate next(kWidth, kRows, &memory, timing);
    Recorder again;
    again.gate = &next;
    for (int round = 0; round < 3; ++round) {
      Buffers f(n);
      std::vector<int> shuffled(order);
      std::rotate(shuffled.begin(), shuffled.begin() + round % n, shuffled.end());
      RunAtOnce(next, again, f, shuffled, 0.1 * round);
      EXPECT_TRUE(All(f.out, kRendered)) << "round " << round;
    }
    for (const Recorder::Write& w : again.Writes()) {
      EXPECT_TRUE(w.render);
      EXPECT_EQ(w.rows, n * kRows);
      EXPECT_EQ(w.inProgress, n);
    }
    EXPECT_EQ(again.Writes().size(), 3u);
  }
}

// A host with a ring of frame buffers draws the same time into the next slot, one call after the
// other: every call is a frame of its own, written during that call only, and a slot is never
// touched after its call returned (the host has written its sentinel there). An instance of a size
// known to come in strips waits once for strips that never come, shows the cut on its own buffer
// and learns again from then on.
TEST(StripGate, CallsOneAfterAnotherAreNeverStripsHoweverTheirPointersLie) {
  for (int known : {0, 4}) {
    SCOPED_TRACE(testing::Message() << "strips known " << known);
    strips::Memory memory;
    memory.Remember(kWidth, kRows, known);
    strips::Timing timing;
    timing.limit = 50ms;
    strips::Gate gate(kWidth, kRows, &memory, timing);
    Recorder work;
    work.gate = &gate;
    constexpr int kSlots = 4;
    Buffers ring(kSlots);
    constexpr uint8_t kSentinel = 0x5E;
    for (int call = 0; call < 3 * kSlots; ++call) {
      const int slot = call % kSlots;
      gate.Run(ring.Strip(slot, 0.25 + (call >= kSlots)), work);
      const size_t from = kStripBytes * slot, to = from + kStripBytes;
      const uint8_t shown = known && call == 0 ? kCut : kRendered;
      EXPECT_TRUE(All(ring.out, shown, from, to)) << "call " << call;
      // The slot is the host's again.
      std::memset(ring.out.data() + from, kSentinel, kStripBytes);
      EXPECT_TRUE(All(ring.out, kSentinel, 0, from) && All(ring.out, kSentinel, to, call < kSlots ? to : SIZE_MAX) &&
                  (call >= kSlots - 1 || All(ring.out, kUntouched, to)))
          << "call " << call << " wrote outside its slot";
    }
    for (const Recorder::Write& w : work.Writes()) {
      EXPECT_EQ(w.rows, kRows);
      EXPECT_EQ(w.inProgress, 1);
    }
    // A few frames alone made the size known to come whole, for the next instance too.
    EXPECT_EQ(gate.Expected(), 1);
    EXPECT_EQ(memory.Recall(kWidth, kRows), 1);
  }
}

// Calls at the same moment that are not strips of one frame: each is a frame of its own, one after
// the other.
TEST(StripGate, ConcurrentCallsThatAreNotStripsOfOneFrameAreFramesOfTheirOwn) {
  struct Case {
    const char* what;
    double time;
    ptrdiff_t outShift, aShift, bShift;  // from the first call's pointers, in bytes
    bool withB;
  };
  constexpr auto kStrip = static_cast<ptrdiff_t>(kStripBytes);
  const Case cases[] = {
      {"another time", 0.75, kStrip, kStrip, kStrip, true},
      {"half a strip on", 0.5, kStrip * 3 / 2, kStrip * 3 / 2, kStrip * 3 / 2, true},
      {"the first input elsewhere", 0.5, kStrip, 2 * kStrip, kStrip, true},
      {"no second input", 0.5, kStrip, kStrip, kStrip, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    strips::Memory memory;
    strips::Gate gate(kWidth, kRows, &memory);
    Recorder work;
    work.gate = &gate;
    work.holdUntilInProgress = 2;
    Buffers frame(3);
    const strips::Call first = frame.Strip(0);
    const strips::Call second{c.time, first.a + c.aShift, c.withB ? first.b + c.bShift : nullptr, first.out + c.outShift};
    std::latch start(2);
    std::thread other([&] {
      start.arrive_and_wait();
      while (gate.InProgress() < 1) std::this_thread::yield();
      gate.Run(second, work);
    });
    start.arrive_and_wait();
    gate.Run(first, work);
    other.join();
    const std::vector<Recorder::Write> writes = work.Writes();
    ASSERT_EQ(writes.size(), 2u);
    for (const Recorder::Write& w : writes) {
      EXPECT_TRUE(w.render);
      EXPECT_EQ(w.rows, kRows);
    }
    EXPECT_EQ(writes[0].out, first.out);
    EXPECT_EQ(writes[1].out, second.out);
    EXPECT_EQ(gate.Expected(), 0);
  }
}

// A frame whose strips do not all arrive, or do not lie side by side: after the time limit (or the
// quiet time, while the number is unknown) each strip that came shows the cut, nothing else is
// written, and a number that did not hold is forgotten.
TEST(StripGate, StripsThatDoNotMakeAFrameShowTheCutEachOnItsOwn) {
  struct Case {
    int known;  // the number remembered for the size; 0: unknown
    std::vector<int> arriving;
  };
  const Case cases[] = {{4, {0, 1}}, {4, {3, 1, 2}}, {3, {2}}, {0, {0, 2}}, {0, {3, 0, 1}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "known " << c.known << ", " << c.arriving.size() << " arriving");
    strips::Memory memory;
    memory.Remember(kWidth, kRows, c.known);
    strips::Timing timing;
    timing.limit = 100ms;
    strips::Gate gate(kWidth, kRows, &memory, timing);
    Recorder work;
    work.gate = &gate;
    if (!c.known) work.holdUntilInFrame = static_cast<int>(c.arriving.size());
    Buffers frame(4);
    RunAtOnce(gate, work, frame, c.arriving);
    for (int strip = 0; strip < 4; ++strip) {
      const bool came = std::find(c.arriving.begin(), c.arriving.end(), strip) != c.arriving.end();
      EXPECT_TRUE(All(frame.out, came ? kCut : kUntouched, kStripBytes * strip, kStripBytes * (strip + 1)))
          << "strip " << strip;
    }
    for (const Recorder::Write& w : work.Writes()) EXPECT_EQ(w.rows, kRows);
    EXPECT_EQ(gate.Expected(), 0);
    EXPECT_EQ(memory.Recall(kWidth, kRows), 0);
  }
}

}  // namespace
