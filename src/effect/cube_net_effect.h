// The cube-net transition: clip A on the five panels of a box net that folds up while the net turns
// and flies off toward one of eight directions, uncovering clip B or black.
//
// Effect time t is progress, or 1 - progress when reversed (EffectTime). On that scale the flaps fold
// while t goes from 0 to kFoldEnd and stay folded after, the flight runs over all of 0 to 1, the
// emissive shading fades out below t = kFadeEnd, and the panels are rebuilt when t crosses
// kPhaseSplit or the reverse bit changes.
#pragma once

#include <cstdint>

#include "render/scene_effect.h"

class CubeNetEffect final : public SceneEffect {
 public:
  static constexpr int kPanelSlots = 12;  // only slots 0 to 4 are ever filled
  static constexpr float kFoldEnd = 0.5f;     // effect time at which the flaps stand folded
  static constexpr double kPhaseSplit = 0.1;  // the panels' two phases: t <= 0.1 and t > 0.1
  static constexpr double kFadeEnd = 0.25;    // effect time at which emission has given way to the lights

  CubeNetEffect();   // the base set-up first; the effect's own only when the base became ready
  ~CubeNetEffect();  // gives up every reference, then the base teardown runs

  HRESULT BuildScene() override;
  HRESULT UpdateScene(float time) override;

  // Rebuilds the flight animation when the direction flags or the render size differ from the last
  // complete build. Failures are not reported: the frame renders with whatever flightAnim holds.
  void BuildFlightPath(uint32_t directionFlags);
  // The effect time of a progress under the current reverse bit, in double: the one place where
  // progress becomes time.
  double EffectTime(float progress) const;
  // Tears the panels down and builds them again at effect time t when forced, or when the phase
  // (t above kPhaseSplit) or the reverse bit changed since the last build.
  HRESULT SyncPhase(double t, bool force);
  // Fills slots 0 to 4 with the panels of the net, hinge keys at time0 and time1. Any failure
  // empties all twelve slots.
  HRESULT BuildPanels(float time0, float time1);

  // Fields, in their documented order.
  int32_t reverse;
  float progress;
  uint32_t lastDirection;
  int32_t lastWidth;
  int32_t lastHeight;
  int32_t lastReverse;
  int32_t lastPhase;  // -1: no panels built for any phase
  IDirect3DRMMaterial* material;
  IDirect3DRMMeshBuilder* panelMesh[kPanelSlots];
  IDirect3DRMFrame* panelFrame[kPanelSlots];
  IDirect3DRMAnimation* hingeAnim[kPanelSlots];
  IDirect3DRMAnimation* flightAnim;
  IDirect3DRMAnimationSet* animSet;
  IDirect3DRMFrame* fillLightFrame;
  IDirect3DRMLight* fillLight;

 private:
  void ReleasePanelSlots();
};
