// Every platform call of a host session fails in turn, one per run, each run in a fresh module
// instance (IsLost reports a lost surface instead). Besides the oracles of every sweep, each frame
// after the failing one renders exactly what the clean run renders: a failure is the frame's own
// and never sticks.
//
// CI sweeps every call of the small session in four shards; PRENDLE_SWEEP_FULL=1 sweeps the
// session at the sizes a host uses, PRENDLE_SWEEP_STRIDE=N every N-th call.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "platform/results.h"
#include "platform/workers.h"
#include "sweep_fixture.h"

namespace {

// Operations whose outcome is not a result code: they cannot be made to fail.
bool Failable(const std::string& op) {
  for (const char* suffix : {"::AddRef", "::Release", "::GetSize", "::GetWidth", "::GetHeight", "::GetVertexCount"})
    if (op.ends_with(suffix)) return false;
  return op != "D3DRMQuaternionFromRotation" && op != "GetDesktopWindow";
}

class FailCall final : public Injection {
 public:
  FailCall(PlatformSeam& seam, std::string op, int nth) : seam_(seam), op_(std::move(op)), nth_(nth) {}
  void Arm() override {
    seam_.ResetCounts();
    if (!op_.empty())
      seam_.FailNth(op_, nth_, op_ == "IDirectDrawSurface::IsLost" ? DDERR_SURFACELOST : DDERR_GENERIC);
  }
  bool Failed() override { return !op_.empty() && seam_.Count(op_) >= nth_; }
  void Disarm() override { seam_.ClearFailures(); }

 private:
  PlatformSeam& seam_;
  std::string op_;
  int nth_;
};

void Sweep(Session& session, int shard, const std::string& name) {
  std::vector<std::string> calls;
  RunOutcome clean;
  {
    PlatformSeam seam;
    FailCall none(seam, "", 0);
    clean = session.Run(none);
    calls = seam.Log();
  }
  // Each call as the n-th call of its operation.
  struct Case {
    std::string op;
    int nth;
  };
  std::vector<Case> cases;
  std::map<std::string, int> seen;
  for (const std::string& op : calls) {
    const int nth = ++seen[op];
    if (Failable(op)) cases.push_back({op, nth});
  }
  // Each run through the exports ends with the module's detach, which stops the worker threads, so
  // every run starts them again and their start is among the calls failed in turn.
  if (name == "exports" && platform::WorkerThreads() > 1) {
    EXPECT_NE(std::find(calls.begin(), calls.end(), "CreateThread"), calls.end());
  }
  if (shard == 0)
    std::printf("%s session: %zu platform calls, %zu that can fail\n", name.c_str(), calls.size(), cases.size());
  const int stride = SweepStride();
  int swept = 0;
  for (size_t k = static_cast<size_t>(shard * stride); k < cases.size(); k += static_cast<size_t>(kShards * stride)) {
    PlatformSeam seam;
    FailCall failing(seam, cases[k].op, cases[k].nth);
    const RunOutcome run = session.Run(failing);
    std::string what = name;
    what += ", ";
    what += cases[k].op;
    what += " call ";
    what += std::to_string(cases[k].nth);
    ExpectSound(clean, run, seam, what, cases[k].op == "IDirectDrawSurface::IsLost");
    ++swept;
    if (::testing::Test::HasFailure()) break;
  }
  std::printf("%s shard %d: %d platform calls failed in turn\n", name.c_str(), shard, swept);
}

class FaultSweep : public SweepShard {};

TEST_P(FaultSweep, EveryCase) {
  const std::unique_ptr<Session> session = MakeSession(FrontEnd());
  ASSERT_NE(session, nullptr);
  Sweep(*session, Shard(), FrontEnd());
}

INSTANTIATE_SWEEP_SHARDS(FaultSweep);

}  // namespace
