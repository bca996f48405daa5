// A stand-in effect module for the command-line tests: copies clip A or B at progress 0 and 1 like
// the real one, blends them in between, and misbehaves on purpose:
//   FAKE_MODULE_FAIL: reports a failure for every progress above 0.5;
//   FAKE_MODULE_SLOW: takes 50 ms per frame, so a signal arrives in the middle of a run.
// With PRENDLE_FAKE_FLAKY in the environment, the first call at each progress between the ends fails
// (a passing failure) and the next one at that progress renders.
// With PRENDLE_FAKE_HOLD=PATH, every call between the ends first makes the file PATH.ready, so a
// test knows the run is rendering, and then waits until the file PATH exists: the run stays in the
// middle for as long as the test needs, whatever the machine's speed.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "prendle/vfx.h"

extern "C" int32_t vxDLLGetEffInfo(EffInfo* info) {
  if (info != nullptr) std::strcpy(info->effectName, "fake");
  return 1;
}

extern "C" int32_t vxDLLApplyEffect(uint32_t hostContext, EffApplyParams* params, int32_t) {
  if (hostContext == 0) return 1;
  const int stride = vxFrameStride(static_cast<const VxFrameHeader*>(params->frameHeader)->width);
  const float p = params->progress;
#if defined(FAKE_MODULE_FAIL)
  if (p > 0.5f && p != 1.0f) return -1;
#endif
  static float failedAt = -1.0f;  // one module copy per render thread: no sharing
  if (p != 0.0f && p != 1.0f && p != failedAt && std::getenv("PRENDLE_FAKE_FLAKY")) {
    failedAt = p;
    return -1;
  }
#if defined(FAKE_MODULE_SLOW)
  if (const char* hold = std::getenv("PRENDLE_FAKE_HOLD"); hold != nullptr && p != 0.0f && p != 1.0f) {
    const std::string ready = std::string(hold) + ".ready";
    if (access(ready.c_str(), F_OK) != 0) {
      if (FILE* f = std::fopen(ready.c_str(), "w")) std::fclose(f);
    }
    // Released by the test; the limit only keeps a broken test from hanging the run for ever.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (access(hold, F_OK) != 0 && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
#endif
  for (int r = 0; r < params->regionHeight; ++r) {
    const size_t offset = static_cast<size_t>(params->regionX) * 3 + static_cast<size_t>(params->regionY + r) * stride;
    for (int i = 0; i < params->regionWidth * 3; ++i) {
      const float a = params->clipABits[offset + i];
      const float b = params->clipBBits[offset + i];
      params->outputBits[offset + i] = static_cast<uint8_t>(a + (b - a) * p + 0.5f);
    }
  }
  return 1;
}
