// A long session through vxDLLApplyEffect: 10,000 frames whose size, direction, options, field mode
// and progress change at random (fixed seed), as an editor scrubbing through many transitions asks
// for them. What must not grow with the number of frames: resident memory, the platform objects
// alive and the time a frame takes.
//
// The time is compared, never held to a figure: the last thousand frames run interleaved with a
// fresh instance replaying the first thousand, so both medians see the same machine load, and the
// soaked instance may not be more than twice as slow. Figures go to standard output.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "effect/cube_net_effect.h"
#include "pictures/png_writer.h"
#include "platform/seam.h"
#include "plugin/dispatch.h"
#include "plugin/module.h"
#include "prendle/vfx.h"

namespace {

constexpr int kFrames = 10000;
#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer holds freed memory in quarantine, so resident memory says nothing there.
constexpr bool kMeasureMemory = false;
#else
constexpr bool kMeasureMemory = true;
#endif
constexpr int kWindow = 1000;  // frames in each of the first and last medians
constexpr int32_t kMaxWidth = 160, kMaxHeight = 120;

struct Setting {
  int32_t width, height;
  uint32_t directionFlags, options;
  int32_t fieldMode;
  float progress;
};

// xorshift32: the same sequence on every platform and standard library.
struct Random {
  uint32_t state;
  uint32_t Next() {
    state ^= state << 13, state ^= state >> 17, state ^= state << 5;
    return state;
  }
  int32_t Range(int32_t lo, int32_t hi) { return lo + static_cast<int32_t>(Next() % static_cast<uint32_t>(hi - lo + 1)); }
  bool OneIn(uint32_t n) { return Next() % n == 0; }
};

// Each frame changes some of the last frame's setting: size, direction and options often enough
// that every cache is rebuilt thousands of times, anti-aliasing now and then (it costs eight passes).
std::vector<Setting> Session(int frames) {
  Random random{20261224u};
  std::vector<Setting> session;
  Setting s{64, 48, VX_DIR_DOWN_RIGHT, 0, 0, 0.5f};
  for (int i = 0; i < frames; ++i) {
    if (random.OneIn(4)) {
      s.width = random.Range(8, kMaxWidth);
      s.height = random.Range(6, kMaxHeight);
    }
    if (random.OneIn(4)) s.directionFlags = 1u << random.Range(0, 7);
    if (random.OneIn(4)) s.options = (random.OneIn(2) ? uint32_t{VX_OPT_REVERSE} : 0u) | (random.OneIn(6) ? 0x10u : 0u);
    if (random.OneIn(8)) s.fieldMode = random.OneIn(3) ? random.Range(1, 2) : 0;
    // Mostly inside the transition, sometimes exactly at its ends (the copy path).
    s.progress = random.OneIn(50) ? static_cast<float>(random.Range(0, 1)) : static_cast<float>(random.Range(1, 999)) / 1000.0f;
    session.push_back(s);
  }
  return session;
}

// Host buffers for the largest frame; each frame uses its start with its own width's stride.
struct Clips {
  std::vector<uint8_t> a, b, out;
  Clips() : a(Bytes()), b(Bytes()), out(Bytes()) {
    // Clip A warm with slow green bands, clip B a dark blue ramp: told apart at a glance at any
    // stride (the bands run along the bytes, whatever width a frame gives them).
    for (size_t i = 0; i < a.size(); ++i) {
      const size_t pixel = i / 3, channel = i % 3;
      a[i] = static_cast<uint8_t>(channel == 2 ? 230 : channel == 1 ? (pixel / 40 % 6) * 40 : 40);
      b[i] = static_cast<uint8_t>(channel == 0 ? 120 + pixel % 100 : 30);
    }
  }
  static size_t Bytes() { return static_cast<size_t>(vxFrameStride(kMaxWidth)) * kMaxHeight; }
  // The output bytes a frame of this setting produces (in field mode its field's rows).
  std::vector<uint8_t> Region(const Setting& s) const {
    return {out.begin(), out.begin() + static_cast<std::ptrdiff_t>(vxFrameStride(s.width)) * s.height};
  }
};

struct Call {
  VxFrameHeader header;
  EffApplyParams params;
  int32_t status = 0;
  Call(const Setting& s, Clips& clips) {
    vxFrameHeaderInit(&header, s.width, s.height);
    vxApplyParamsInit(&params, &header, clips.out.data(), clips.a.data(), clips.b.data(), &status);
    params.directionFlags = s.directionFlags;
    params.options = s.options;
    params.progress = s.progress;
  }
};

using Clock = std::chrono::steady_clock;

double Microseconds(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double Median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

double ResidentMiB() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

TEST(Soak, TenThousandChangingFramesGrowNothing) {
  ProcessDetach();
  const std::vector<Setting> session = Session(kFrames);
  Clips clips;
  PlatformSeam seam;
  ASSERT_TRUE(ProcessAttach(nullptr));

  // The count of objects alive after the first frame's setting is rendered: whatever the frames
  // between built and dropped, rendering that setting again must leave exactly as many.
  Call first(session[0], clips);
  ASSERT_EQ(vxDLLApplyEffect(1, &first.params, session[0].fieldMode), 1);
  const int liveAfterFirst = seam.LiveObjects();
  const std::vector<uint8_t> firstPicture = clips.Region(session[0]);

  std::vector<double> soakedTimes, freshTimes;
  double residentAt100 = 0;
  std::unique_ptr<CubeNetEffect> fresh;
  const int interleaveFrom = kFrames - kWindow;
  for (int i = 0; i < kFrames; ++i) {
    if (i == interleaveFrom) {
      fresh = std::make_unique<CubeNetEffect>();
      ASSERT_TRUE(fresh->ready);
    }
    if (fresh) {
      // The fresh instance's frame i - interleaveFrom, the same as the soaked one's then.
      const Setting& s = session[i - interleaveFrom];
      Call call(s, clips);
      const Clock::time_point start = Clock::now();
      const int32_t result = ApplyFrame(fresh.get(), &call.params, s.fieldMode);
      freshTimes.push_back(Microseconds(Clock::now() - start));
      ASSERT_EQ(result, 1) << "fresh frame " << i - interleaveFrom;
    }
    Call call(session[i], clips);
    const Clock::time_point start = Clock::now();
    const int32_t result = vxDLLApplyEffect(1, &call.params, session[i].fieldMode);
    soakedTimes.push_back(Microseconds(Clock::now() - start));
    ASSERT_EQ(result, 1) << "frame " << i;
    // The seam logs every call; only its counts of live objects matter here.
    seam.ResetCounts();
    if (i + 1 == 100) residentAt100 = ResidentMiB();
  }
  const double residentAtEnd = ResidentMiB();
  fresh.reset();

  Call again(session[0], clips);
  ASSERT_EQ(vxDLLApplyEffect(1, &again.params, session[0].fieldMode), 1);
  const int liveAtEnd = seam.LiveObjects();
  EXPECT_EQ(liveAtEnd, liveAfterFirst);
  EXPECT_TRUE(clips.Region(session[0]) == firstPicture) << "the first frame renders differently after the session";
  pictures::WriteBgr(pictures::OutputDir() / "soak-first-frame-again.png", clips.out.data(), session[0].width,
                    session[0].height, vxFrameStride(session[0].width));
  ProcessDetach();
  EXPECT_EQ(seam.LiveObjects(), 0);
  EXPECT_EQ(seam.OverReleases(), 0);

  const std::vector<double> firstTimes(soakedTimes.begin(), soakedTimes.begin() + kWindow);
  const std::vector<double> lastTimes(soakedTimes.end() - kWindow, soakedTimes.end());
  const double firstMedian = Median(firstTimes), lastMedian = Median(lastTimes), freshMedian = Median(freshTimes);
  std::printf("soak: %d frames; resident %.1f MiB after frame 100, %.1f MiB after frame %d\n", kFrames, residentAt100,
              residentAtEnd, kFrames);
  std::printf("soak: median us per frame: first %d %.1f, last %d %.1f, fresh instance beside the last %.1f\n", kWindow,
              firstMedian, kWindow, lastMedian, freshMedian);
  std::printf("soak: platform objects alive after the first setting %d, after it again at the end %d\n", liveAfterFirst,
              liveAtEnd);
  if (kMeasureMemory) {
    EXPECT_LT(residentAtEnd - residentAt100, 4.0) << "MiB grown since frame 100";
  }
  EXPECT_LT(lastMedian, 2.0 * freshMedian) << "the soaked instance renders slower than a fresh one";
}

}  // namespace
