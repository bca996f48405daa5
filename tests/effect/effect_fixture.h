// Shared pieces of the cube-net effect tests: an effect built under the platform seam on the default
// display, brought to a render target on request, with the transforms and views the tests read.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "diag/diag.h"
#include "effect/cube_net_effect.h"
#include "effect/panel_net.h"
#include "platform/display.h"
#include "platform/views.h"
#include "platform/results.h"
#include "platform/seam.h"
#include "prendle/vfx.h"

inline D3DVECTOR Transform(const D3DVECTOR& p, const Matrix4& m) {  // row vector: p * m
  return {p.x * m[0][0] + p.y * m[1][0] + p.z * m[2][0] + m[3][0],
          p.x * m[0][1] + p.y * m[1][1] + p.z * m[2][1] + m[3][1],
          p.x * m[0][2] + p.y * m[1][2] + p.z * m[2][2] + m[3][2]};
}

struct Trace {
  std::string format;
  std::optional<std::string> argument;
};
inline std::vector<Trace>& Traces() {
  static std::vector<Trace> traces;
  return traces;
}
inline void CaptureTrace(const char* format, const char* argument) {
  Traces().push_back({format, argument ? std::optional<std::string>(argument) : std::nullopt});
}

class EffectTest : public ::testing::Test {
 protected:
  EffectTest() {
    Traces().clear();
    SetTraceHook(CaptureTrace);
  }
  ~EffectTest() override {
    effect.reset();
    // Every reference the effect took is given back, and none twice.
    EXPECT_EQ(seam.LiveObjects(), 0);
    EXPECT_EQ(seam.OverReleases(), 0);
    SetTraceHook(nullptr);
  }

  // A render target, texture and scene at w x h: BuildScene has run for the kept progress.
  void Prepare(int32_t w, int32_t h) {
    const double rebuild = CubeNetEffect::EffectTime(effect->previousProgress, effect->reverse);
    ASSERT_EQ(effect->PrepareTargets(pixels::MakeGeometry(0, 0, w, h, vxFrameStride(w), 0), rebuild), 1);
  }

  // One frame's scene update as the frame path makes it: progress kept, then the scene placed at
  // the frame's effect time.
  HRESULT Update(float progress, bool reverse = false) {
    effect->reverse = reverse;
    effect->previousProgress = progress;
    return effect->UpdateScene(CubeNetEffect::EffectTime(progress, reverse));
  }

  int PanelsPresent() const {
    int n = 0;
    for (int i = 0; i < CubeNetEffect::kPanelSlots; ++i)
      n += (effect->panelMesh[i] != nullptr) + (effect->panelFrame[i] != nullptr) + (effect->hingeAnim[i] != nullptr);
    return n;
  }

  PlatformSeam seam;  // installed before the effect is made and removed after it is gone
  std::unique_ptr<CubeNetEffect> effect = std::make_unique<CubeNetEffect>();
};
