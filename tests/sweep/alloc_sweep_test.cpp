// Every allocation of a host session fails in turn, one per run, each run in a fresh module
// instance: the throwing forms of operator new throw std::bad_alloc, the nothrow forms return
// null. Neither the exports nor the frei0r entry points let an exception out, leak memory or
// platform objects, or fail more than the frames the failure belongs to. The same again with memory
// running out at that allocation for the rest of its step, so that the clean-up after a failure
// fails too: the frames after that step still render as in a clean run.
//
// CI sweeps every allocation of the small session in four shards. The same sweep at the sizes a
// host uses: PRENDLE_SWEEP_FULL=1 build/asan/test_sweep (PRENDLE_SWEEP_STRIDE=N takes every N-th).
#include <gtest/gtest.h>

#include "failing_new.h"
#include "plugin/module.h"
#include "sweep_fixture.h"

namespace {

class FailAllocation final : public Injection {
 public:
  // `shortage`: every allocation from the k-th on fails until the step it began in is over.
  explicit FailAllocation(int64_t k, bool shortage = false) : k_(k), shortage_(shortage) {}
  void Arm() override {
    live_ = failingnew::Live();
    if (shortage_)
      failingnew::ArmFrom(k_);
    else
      failingnew::Arm(k_);
  }
  bool Failed() override { return failingnew::Failed(); }
  void StepDone() override {
    if (shortage_ && failingnew::Failed()) failingnew::Spare();
  }
  void Disarm() override {
    count = failingnew::Disarm();
    leaked = failingnew::Live() - live_;
  }
  int64_t count = 0, leaked = 0;

 private:
  int64_t k_;
  bool shortage_;
  int64_t live_ = 0;
};

void Sweep(Session& session, int shard, const std::string& name, bool shortage = false) {
  FailAllocation warmUp(0);  // process-wide values made once (the display description) are made here
  session.Run(warmUp);
  FailAllocation cleanRun(0);
  const RunOutcome clean = session.Run(cleanRun);
  ASSERT_EQ(cleanRun.leaked, 0) << "the clean session leaks";
  ASSERT_GT(cleanRun.count, 0);
  if (shard == 0) std::printf("%s session: %lld allocations\n", name.c_str(), static_cast<long long>(cleanRun.count));
  const int stride = SweepStride();
  int swept = 0;
  for (int64_t k = 1 + shard * stride; k <= cleanRun.count; k += kShards * stride) {
    PlatformSeam seam(false);  // counts objects only: it must not allocate itself
    FailAllocation failing(k, shortage);
    const RunOutcome run = session.Run(failing);
    std::string what = name;
    what += shortage ? ", allocations from " : ", allocation ";
    what += std::to_string(k);
    EXPECT_TRUE(failing.Failed()) << what << " was not reached";
    EXPECT_EQ(failing.leaked, 0) << what << ": allocations left behind";
    ExpectSound(clean, run, seam, what, false, !(shortage && name.starts_with("frei0r")));
    ++swept;
    if (::testing::Test::HasFailure()) break;  // one failing allocation tells the story
  }
  std::printf("%s shard %d: %d allocations failed in turn\n", name.c_str(), shard, swept);
}

// Each allocation of the load failing in turn, the first being the effect instance itself: the load
// fails, no instance is left, and nothing of the platform or the heap stays behind.
TEST(AllocationAtLoad, EachFailureFailsTheLoadCleanly) {
  ProcessAttach(nullptr);  // process-wide values made once are made here
  ProcessDetach();
  FailAllocation warmUp(0);
  warmUp.Arm();
  ASSERT_TRUE(ProcessAttach(nullptr));
  ProcessDetach();
  warmUp.Disarm();
  for (int64_t k = 1; k <= warmUp.count; ++k) {
    PlatformSeam seam(false);
    FailAllocation failing(k);
    failing.Arm();
    const bool loaded = ProcessAttach(nullptr);
    const bool instance = g_effect != nullptr;
    ProcessDetach();
    failing.Disarm();
    EXPECT_FALSE(loaded) << "allocation " << k;
    EXPECT_FALSE(instance) << "allocation " << k;
    EXPECT_EQ(failing.leaked, 0) << "allocation " << k;
    EXPECT_EQ(seam.LiveObjects(), 0) << "allocation " << k;
    if (::testing::Test::HasFailure()) break;
  }
  std::printf("load: %lld allocations failed in turn\n", static_cast<long long>(warmUp.count));
}

class AllocationSweep : public SweepShard {};

TEST_P(AllocationSweep, EveryCase) {
  const std::unique_ptr<Session> session = MakeSession(FrontEnd());
  ASSERT_NE(session, nullptr);
  Sweep(*session, Shard(), FrontEnd());
}

INSTANTIATE_SWEEP_SHARDS(AllocationSweep);

class ShortageSweep : public SweepShard {};

TEST_P(ShortageSweep, EveryCase) {
  const std::unique_ptr<Session> session = MakeSession(FrontEnd());
  ASSERT_NE(session, nullptr);
  Sweep(*session, Shard(), FrontEnd() + " shortage", true);
}

INSTANTIATE_SWEEP_SHARDS(ShortageSweep);

}  // namespace
