// What every sweep checks of one run with one injected failure, against a clean run of the same
// session: each result is 1 or -1; a failed frame leaves the status word and the output as they
// were; the frame the failure hit, when it still answers 1, shows the clean run's bytes (a frame
// drawn wrong is no frame done; an anti-aliased frame may average fewer passes instead); a frame after the failure gives the clean run's result, status and
// bytes; the platform objects are all released, none twice.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <tuple>

#include "platform/seam.h"
#include "session.h"

// The sweep's shards: each takes every kShards-th case, so ctest runs them side by side.
constexpr int kShards = 4;

// One shard of a sweep over one front end; each front end's shards are tests of their own, so that
// gtest's sharding gives every ctest shard one of each.
class SweepShard : public ::testing::TestWithParam<std::tuple<std::string, int>> {
 protected:
  const std::string& FrontEnd() const { return std::get<0>(GetParam()); }
  int Shard() const { return std::get<1>(GetParam()); }
};
#define INSTANTIATE_SWEEP_SHARDS(Suite)                                                                        \
  INSTANTIATE_TEST_SUITE_P(Shards, Suite,                                                                      \
                           ::testing::Combine(::testing::ValuesIn(FrontEnds()), ::testing::Range(0, kShards)), \
                           [](const auto& info) {                                                              \
                             return std::get<0>(info.param) + "_" + std::to_string(std::get<1>(info.param));  \
                           })

// Every `stride`-th case only (PRENDLE_SWEEP_STRIDE, 1 when unset).
inline int SweepStride() {
  const char* text = std::getenv("PRENDLE_SWEEP_STRIDE");
  const int stride = text ? std::atoi(text) : 1;
  return stride > 0 ? stride : 1;
}

// Frames after the failure that do not match the clean run, as "step N" texts.
inline std::string Unrecovered(const RunOutcome& clean, const RunOutcome& run) {
  std::string steps;
  if (!run.loaded) return steps;
  for (size_t i = run.failedStep + 1; i < run.steps.size(); ++i) {
    const StepOutcome &a = run.steps[i], &b = clean.steps[i];
    if (a.skipped) continue;
    if (a.result != b.result || a.status != b.status || a.output != b.output) {
      steps += ' ';
      steps += std::to_string(i);
    }
  }
  return steps;
}

// `lostSurface`: the failure stands for a surface lost for good, the one case where a frame counts as
// done with its output left as it was. `checkHit` false: the front end shows something else for a
// frame it could not render (frei0r's cut), and nothing tells it from a rendered one.
inline void ExpectSound(const RunOutcome& clean, const RunOutcome& run, const PlatformSeam& seam,
                        const std::string& what, bool lostSurface = false, bool checkHit = true) {
  for (size_t i = 0; i < run.steps.size(); ++i) {
    const StepOutcome& s = run.steps[i];
    EXPECT_TRUE(s.result == 1 || s.result == -1) << what << ", step " << i << ": result " << s.result;
    if (s.result == -1) {
      EXPECT_EQ(s.status, -7) << what << ", step " << i << ": a failed frame wrote the status";
      bool untouched = true;
      for (uint8_t byte : s.output) untouched = untouched && byte == 0xA5;
      EXPECT_TRUE(untouched) << what << ", step " << i << ": a failed frame wrote the output";
    }
  }
  if (checkHit && run.loaded && run.failedStep >= 0 && static_cast<size_t>(run.failedStep) < run.steps.size()) {
    const StepOutcome &hit = run.steps[run.failedStep], &want = clean.steps[run.failedStep];
    bool untouched = true;
    for (uint8_t byte : hit.output) untouched = untouched && byte == 0xA5;
    if (hit.result == 1 && !hit.skipped && !hit.antialiased && !(lostSurface && untouched)) {
      EXPECT_TRUE(hit.output == want.output)
          << what << ", step " << run.failedStep << ": the frame the failure hit answers 1 but differs from the clean run";
    }
  }
  EXPECT_EQ(Unrecovered(clean, run), "") << what << ": frames after the failure (during step "
                                         << run.failedStep << ", -1 the load) differ from the clean run";
  EXPECT_EQ(seam.LiveObjects(), 0) << what << ": platform objects left alive";
  EXPECT_EQ(seam.OverReleases(), 0) << what << ": an object released once too often";
}
